// The POSIX backend's constants. Included through platform/config.h only.
#pragma once

// The calling convention of the plug-in entry points: the platform's C convention.
#define TORVID_MODULE_CALL

namespace platform {

// The separator the server writes between path components.
constexpr char kPathSeparator = '/';
// Every byte that separates path components on this platform.
constexpr const char* kPathSeparators = "/";

// Whether the program the system finds for a script goes before the operator's interpreters
// for script extensions: here the script's own "#!" line, which wins.
constexpr bool kScriptProgramBeforeInterpreters = true;
}  // namespace platform
