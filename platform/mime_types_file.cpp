// A media-type list in the mime.types form ("type ext1 ext2 ...", "#" comments), read the
// same way on every platform: the POSIX backend's first pass, and a test's own list.
#include "platform/file.h"
#include "platform/mime_source.h"

namespace platform {

namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsWhiteSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsWhiteSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// One line: "type ext1 ext2 ..."; a line whose first word begins with "#" is a comment.
void AddLine(const std::string& line, std::vector<MimeEntry>& entries) {
  const std::vector<std::string> words = Words(line);
  if (words.empty() || words[0][0] == '#') return;
  for (std::size_t i = 1; i < words.size(); ++i) entries.emplace_back(words[0], "." + words[i]);
}

}  // namespace

std::vector<MimeEntry> ReadMimeTypesFile(const std::string& path) {
  std::vector<MimeEntry> entries;
  FileOpenRequest request;
  request.read = true;
  request.shareRead = true;
  const FileHandle f = OpenFile(path, request);  // never inherited by a child
  if (f == kInvalidFile) return entries;
  std::string line;
  char block[4096];
  std::int64_t n;
  while ((n = ReadFile(f, block, sizeof block)) > 0) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (block[i] == '\n') {
        AddLine(line, entries);
        line.clear();
      } else {
        line.push_back(block[i]);
      }
    }
  }
  AddLine(line, entries);  // a last line without a line end
  CloseFile(f);
  return entries;
}

}  // namespace platform
