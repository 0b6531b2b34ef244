#include "plugin/plugin_module.h"

#include <vector>

#include "net/long_wait.h"
#include "platform/console.h"

namespace torvid {

TPluginEntryPoints Plugin;

namespace {

// Set by LoadPluginModule, never released: the module lives as long as the process.
platform::Module* PluginModule = nullptr;

template <typename Proc>
Proc LookUp(const char* name) {
  return reinterpret_cast<Proc>(platform::FindSymbol(PluginModule, name));
}

}  // namespace

bool LoadPluginModule() {
  std::string problem;
  PluginModule = platform::LoadModule(kPluginModuleName, problem);
  // A missing module is normal (the server runs without plug-in pages) and stays silent;
  // one that was put beside the server but does not load is worth a line to the operator.
  if (!problem.empty()) {
    platform::WriteConsoleLine("torvid: warning: plug-in module " +
                                   platform::ModuleFileName(kPluginModuleName) +
                                   " beside the server not loaded: " + problem,
                               true);
  }
  return PluginModule != nullptr;
}

void InitPluginModule(const char* workFolder) {
  if (PluginModule == nullptr) return;
  Plugin.FreeVcMem = LookUp<FreeVcMemProc>("FreeVcMem");
  Plugin.ReSetUrl = LookUp<ReSetUrlProc>("ReSetUrl");
  Plugin.DllExe = LookUp<DllExeProc>("DllExe");
  Plugin.InitAfx = LookUp<InitAfxProc>("InitAfx");
  if (Plugin.InitAfx == nullptr) return;
  // The result means nothing to the server; a C++ exception from the module must not end
  // the start-up.
  try {
    Plugin.InitAfx(workFolder);
  } catch (...) {
  }
}

bool PluginRewritesPaths() { return Plugin.ReSetUrl != nullptr; }

void RewritePluginPath(std::string& path) {
  if (Plugin.ReSetUrl == nullptr) return;
  const int length = static_cast<int>(path.size());
  // A NUL-terminated copy of the request's own: the module rewrites it in place, and a
  // module that fails half-way leaves the request's path untouched. Empty texts go as null.
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  char* text = length > 0 ? copy.data() : nullptr;
  int result = length;
  TLongWait away;  // the module's own code, of unknown length
  try {
    result = Plugin.ReSetUrl(text, text, length);
  } catch (...) {
    return;
  }
  // The module can only shorten the path in place; a result outside 0..length is clamped.
  if (result < 0) result = 0;
  if (result > length) result = length;
  path.assign(copy.data(), static_cast<std::size_t>(result));
}

void ReleasePluginBody(const char* block) {
  if (Plugin.FreeVcMem == nullptr) return;
  try {
    Plugin.FreeVcMem(const_cast<char*>(block));
  } catch (...) {
  }
}

}  // namespace torvid
