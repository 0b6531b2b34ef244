// Dynamic modules: loading the plug-in library and looking up its entry points.
#pragma once
#include <string>

// TORVID_MODULE_CALL, the calling convention of the plug-in entry points, comes from the
// backend's configuration.
#include "platform/config.h"

namespace platform {

struct Module;  // opaque; a loaded module is never unloaded
// Any entry point as the loader gives it; the caller casts it to the entry's real type.
using ModuleProc = void (*)();

// The file name of the module called baseName on this platform ("qelcgi" gives
// "libqelcgi.so").
std::string ModuleFileName(const std::string& baseName);

// Loads the module called baseName: first the file beside the running executable, then
// through the loader's ordinary search (never from the current folder). Null when neither
// loads. When a file beside the executable exists but cannot be loaded, problem receives
// the loader's reason (otherwise it stays empty): a broken module is worth telling about,
// a missing one is not.
Module* LoadModule(const std::string& baseName, std::string& problem);

// The entry point called name, or null when the module has none.
ModuleProc FindSymbol(Module* module, const char* name);

}  // namespace platform
