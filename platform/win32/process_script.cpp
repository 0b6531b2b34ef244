// The parts of child-process handling that read no pipe: anchoring relative paths, and the
// program that the shell associates with a script (FindExecutable).
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/file.h"
#include "platform/win32/wide_name.h"

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// FindExecutable by the rule of wide_name.h: a script and folder named in UTF-8 are
// looked up by their wide names, and the program comes back in UTF-8, so that the command
// line built from both is UTF-8 throughout and starts by its wide form too.
int FindProgramOf(const std::string& scriptPath, const std::string& scriptFolder,
                  std::string& program) {
  const win32::WideName wideScript(scriptPath);
  const win32::WideName wideFolder(scriptFolder);
  INT_PTR result;
  if (wideScript.valid() && wideFolder.valid()) {
    wchar_t found[MAX_PATH + 1] = {};
    result = reinterpret_cast<INT_PTR>(FindExecutableW(
        wideScript.c_str(), scriptFolder.empty() ? nullptr : wideFolder.c_str(), found));
    if (result > 32) program = win32::WideToUtf8(found);
  } else {
    char found[MAX_PATH + 1] = {};
    result = reinterpret_cast<INT_PTR>(FindExecutableA(
        scriptPath.c_str(), scriptFolder.empty() ? nullptr : scriptFolder.c_str(), found));
    if (result > 32) program = found;
  }
  return result > 32 ? kScriptProgramFound : static_cast<int>(result);
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  // "C:\x" and "\\server\share\x" are absolute already.
  if (HasDrive(path) && path.size() >= 3 && IsSeparator(path[2])) return path;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return path;
  const std::string folder = CurrentFolder();
  if (folder.empty()) return path;
  // "\x" is on the current folder's drive; "C:x" (relative to a drive's own current
  // folder) is anchored the way the system reads it.
  if (IsSeparator(path[0])) return HasDrive(folder) ? folder.substr(0, 2) + path : path;
  if (HasDrive(path)) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return n > 0 && n < sizeof full ? std::string(full, n) : path;
  }
  return IsSeparator(folder.back()) ? folder + path : folder + "\\" + path;
}

int FindScriptProgram(const std::string& scriptPath, const std::string& scriptFolder,
                      std::string& programPath, std::string& argument) {
  // The shell's association of the script's type: above 32 with the program's path, 31
  // when no program is associated, 2 when the file is missing. The answer is a program
  // alone; the script goes after it on the command line.
  std::string program;
  const int code = FindProgramOf(scriptPath, scriptFolder, program);
  if (code == kScriptProgramFound) {
    programPath = program;
    argument.clear();
  } else if (code == kScriptNotFound) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  return code;
}

}  // namespace platform
