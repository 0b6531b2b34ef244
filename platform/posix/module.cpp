// Modules on POSIX: shared objects through dlopen.
#include "platform/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/file.h"

namespace platform {

namespace {

// dlopen's handle is the module: the opaque type is never dereferenced.
Module* ToModule(void* handle) { return static_cast<Module*>(handle); }

// Every symbol is bound at load time (RTLD_NOW): a module with an unresolved reference
// fails to load here instead of ending the server at its first call. RTLD_LOCAL keeps its
// symbols out of the way of anything loaded later.
void* Open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

std::string ModuleFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

Module* LoadModule(const std::string& baseName, std::string& problem) {
  problem.clear();
  const std::string file = ModuleFileName(baseName);
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) {
    const std::string beside = folder == "/" ? "/" + file : folder + "/" + file;
    if (void* handle = Open(beside.c_str())) return ToModule(handle);
    if (IsFile(beside)) problem = LoaderError();
  }
  // A name without a slash is looked up along LD_LIBRARY_PATH, the executable's run path,
  // the loader cache and the system folders, never in the current folder.
  if (void* handle = Open(file.c_str())) return ToModule(handle);
  return nullptr;
}

ModuleProc FindSymbol(Module* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  // POSIX defines the conversion of dlsym's object pointer to a function pointer.
  return reinterpret_cast<ModuleProc>(dlsym(module, name));
}

}  // namespace platform
