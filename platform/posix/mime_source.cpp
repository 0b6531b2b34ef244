// The media-type database on POSIX: pass 1 from /etc/mime.types, pass 2 from a built-in
// table of the common web types.
#include "platform/mime_source.h"

#include <cstdio>

namespace platform {

namespace {

constexpr const char* kMimeTypesPath = "/etc/mime.types";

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

struct BuiltInType {
  const char* extension;
  const char* type;
};

// Registered (IANA) types of what web sites commonly serve.
constexpr BuiltInType kBuiltInTypes[] = {
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"xhtml", "application/xhtml+xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
};

std::vector<MimeEntry> BuiltInTable() {
  std::vector<MimeEntry> entries;
  for (const BuiltInType& t : kBuiltInTypes)
    entries.emplace_back(std::string(".") + t.extension, t.type);
  return entries;
}

}  // namespace

std::vector<MimeEntry> ReadMimeTypesFile(const std::string& path) {
  std::vector<MimeEntry> entries;
  FILE* f = std::fopen(path.c_str(), "re");  // "e": close-on-exec
  if (f == nullptr) return entries;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      AddLine(line, entries);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  AddLine(line, entries);  // a last line without a line end
  std::fclose(f);
  return entries;
}

std::vector<MimeEntry> ReadMimeDatabase(int pass) {
  if (pass == 1) return ReadMimeTypesFile(kMimeTypesPath);
  if (pass == 2) return BuiltInTable();
  return {};
}

}  // namespace platform
