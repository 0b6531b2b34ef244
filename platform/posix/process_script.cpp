// The parts of child-process handling that read no pipe: anchoring relative paths, and the
// "#!" line that names a script's program.
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first line of a script is read from at most this many bytes; a longer line is
// taken as cut there.
constexpr std::size_t kFirstLineLimit = 1000;

// A program on the search path as env finds it: the first folder holding an executable
// regular file of that name (an empty folder entry is the current folder).
bool FindOnSearchPath(const std::string& name, std::string& found) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos
                                                                           : colon - start);
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// Reads the script's first bytes; false when the file cannot be opened or read (a folder
// cannot be read).
bool ReadFirstBytes(const std::string& path, std::string& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.resize(kFirstLineLimit);
  ssize_t n;
  do {
    n = read(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return false;
  }
  bytes.resize(static_cast<std::size_t>(n));
  return true;
}

// The text after "#!" up to the line end, without blanks around it; a CR before the LF
// (a script saved with CR LF line ends) counts as a blank.
std::string InterpreterLine(const std::string& bytes) {
  std::string line = bytes.substr(2, bytes.find('\n') == std::string::npos
                                         ? std::string::npos
                                         : bytes.find('\n') - 2);
  while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.pop_back();
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return line.substr(i);
}

bool IsEnvProgram(const std::string& program) {
  return program == "env" || (program.size() > 4 && program.ends_with("/env"));
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string folder = CurrentFolder();
  if (folder.empty()) return path;
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

int FindScriptProgram(const std::string& scriptPath, const std::string& /*scriptFolder*/,
                      std::string& programPath, std::string& argument) {
  std::string bytes;
  if (!ReadFirstBytes(scriptPath, bytes)) return kScriptNotFound;
  if (bytes.size() < 2 || bytes[0] != '#' || bytes[1] != '!') return kNoScriptProgram;
  const std::string line = InterpreterLine(bytes);
  std::size_t blank = 0;
  while (blank < line.size() && !IsBlank(line[blank])) ++blank;
  std::string program = line.substr(0, blank);
  std::string rest = blank < line.size() ? line.substr(blank) : std::string();
  std::size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  rest.erase(0, i);
  if (program.empty()) return kNoScriptProgram;

  // "env NAME" names the program that env would find; env with options of its own
  // ("-S ...") stays the program, with those options as its argument.
  const bool plainName = !rest.empty() && rest[0] != '-' &&
                         rest.find_first_of(" \t") == std::string::npos;
  if (IsEnvProgram(program) && plainName) {
    std::string found;
    if (!FindOnSearchPath(rest, found)) {
      errno = ENOENT;
      return kScriptNotFound;
    }
    program = found;
    rest.clear();
  }
  programPath = program;
  argument = rest;
  return kScriptProgramFound;
}

}  // namespace platform
