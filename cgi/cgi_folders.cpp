#include "cgi/cgi_folders.h"

#include <string_view>

#include "base/text.h"
#include "model/settings.h"
#include "platform/file.h"

namespace torvid {

namespace {

bool IsSeparator(char c) { return std::string_view(platform::kPathSeparators).find(c) != std::string_view::npos; }

// Takes the next component off the front of rest (separators before it skipped); empty at
// the end.
std::string_view NextComponent(std::string_view& rest, bool skipDots) {
  for (;;) {
    std::size_t start = 0;
    while (start < rest.size() && IsSeparator(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view component = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (!skipDots || component != ".") return component;
  }
}

// Every component of the folder, in order, names the path's component at its place; the
// path must go on below the folder (a file or a folder in it), or be the folder itself.
bool Below(std::string_view path, std::string_view folder) {
  for (;;) {
    const std::string_view name = NextComponent(folder, false);
    if (name.empty()) return true;
    const std::string_view written = NextComponent(path, true);
    if (written.empty() || !platform::NamesTheSameEntry(written, name)) return false;
  }
}

}  // namespace

bool CgiFoldersSet() { return !Settings.CgiFolders.empty(); }

bool InCgiFolder(const std::string& path) {
  for (const std::string& folder : Settings.CgiFolders)
    if (Below(path, folder)) return true;
  return false;
}

bool RunsAProgram(const std::string& path) {
  return CgiFoldersSet() ? InCgiFolder(path) : EndsWith(path, ".exe");
}

}  // namespace torvid
