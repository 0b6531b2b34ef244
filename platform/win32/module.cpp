// Modules on Windows: dynamic-link libraries through LoadLibrary and GetProcAddress.
#include "platform/module.h"

#include <vector>

#include <windows.h>

#include "platform/file.h"

namespace platform {

namespace {

Module* ToModule(HMODULE handle) { return reinterpret_cast<Module*>(handle); }

std::string LoaderError() {
  const std::string text = SystemMessage(LastSystemError());
  return text.empty() ? "unknown loader error" : text;
}

bool IsFile(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::string ModuleFileName(const std::string& baseName) { return baseName + ".dll"; }

namespace {

// Loads the file at an absolute path, its own imports looked for beside it first; no box
// for a file that cannot be loaded.
HMODULE LoadFrom(const std::string& path) {
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  const HMODULE h = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetErrorMode(oldMode);
  return h;
}

std::string SystemFolder(UINT (WINAPI *query)(LPSTR, UINT)) {
  char folder[MAX_PATH];
  const UINT n = query(folder, sizeof folder);
  return n > 0 && n < sizeof folder ? std::string(folder, n) : std::string();
}

bool IsAbsoluteFolder(const std::string& folder) {
  const bool drive = folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
  const bool share = folder.size() >= 2 && (folder[0] == '\\' || folder[0] == '/') &&
                     (folder[1] == '\\' || folder[1] == '/');
  return drive || share;
}

// The folders of the ordinary search after the executable's own: the system folder, the
// Windows folder, then the program search path (PATH). The current folder is none of
// them, and neither is a relative entry of PATH (which names a folder below it): a module
// planted in a served or a working folder is never loaded.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders = {SystemFolder(GetSystemDirectoryA),
                                      SystemFolder(GetWindowsDirectoryA)};
  const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  std::string path(size, '\0');
  const DWORD n = size > 0 ? GetEnvironmentVariableA("PATH", path.data(), size) : 0;
  path.resize(n < size ? n : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (IsAbsoluteFolder(folder)) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

std::string Joined(const std::string& folder, const std::string& file) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + file;
  return folder + "\\" + file;
}

}  // namespace

Module* LoadModule(const std::string& baseName, std::string& problem) {
  problem.clear();
  const std::string file = ModuleFileName(baseName);
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) {
    const std::string beside = Joined(folder, file);
    if (HMODULE h = LoadFrom(beside)) return ToModule(h);
    if (IsFile(beside)) problem = LoaderError();
  }
  // The ordinary search done here, folder by folder, with absolute paths only: the
  // system's own would look in the current folder too, and would stop at a broken file
  // beside the executable.
  for (const std::string& searched : SearchFolders()) {
    if (searched.empty()) continue;
    const std::string candidate = Joined(searched, file);
    if (!IsFile(candidate)) continue;
    if (HMODULE h = LoadFrom(candidate)) return ToModule(h);
  }
  return nullptr;
}

ModuleProc FindSymbol(Module* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<ModuleProc>(
      reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name)));
}

}  // namespace platform
