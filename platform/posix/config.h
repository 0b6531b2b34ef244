// The POSIX backend's constants. Included through platform/config.h only.
#pragma once

// The calling convention of the plug-in entry points: the platform's C convention.
#define TORVID_MODULE_CALL

namespace platform {

// The separator the server writes between path components.
constexpr char kPathSeparator = '/';
// Every byte that separates path components on this platform.
constexpr const char* kPathSeparators = "/";
// Writes to a file opened for appending from many threads at once each land whole at its
// end (O_APPEND): they need no lock of their own.
constexpr bool kAppendsLandWhole = true;

// Whether the program the system finds for a script goes before the operator's interpreters
// for script extensions: here the script's own "#!" line, which wins.
constexpr bool kScriptProgramBeforeInterpreters = true;
}  // namespace platform
