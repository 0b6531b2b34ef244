// Modules on Windows: dynamic-link libraries through LoadLibrary and GetProcAddress.
#include "platform/module.h"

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

Module* LoadModule(const std::string& baseName, std::string& problem) {
  problem.clear();
  const std::string file = ModuleFileName(baseName);
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) {
    const std::string beside = folder + "\\" + file;
    // The module's own imports are looked for beside it first.
    if (HMODULE h = LoadLibraryExA(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
      return ToModule(h);
    if (IsFile(beside)) problem = LoaderError();
  }
  // The ordinary search, less the current folder: a module planted in a served or a
  // working folder must never be loaded. SetDllDirectory("") takes the current folder out
  // of the search for the process.
  SetDllDirectoryA("");
  // No box for a module that cannot be loaded: the server runs without it.
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  const HMODULE h = LoadLibraryA(file.c_str());
  SetErrorMode(oldMode);
  return h != nullptr ? ToModule(h) : nullptr;
}

ModuleProc FindSymbol(Module* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<ModuleProc>(
      reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name)));
}

}  // namespace platform
