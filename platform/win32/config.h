// The Windows backend's constants. Included through platform/config.h only.
#pragma once

// The calling convention of the plug-in entry points: the standard one of the Windows API
// (the same as the C convention on x64, where there is only one).
#define TORVID_MODULE_CALL __stdcall

namespace platform {

// The separator the server writes between path components.
constexpr char kPathSeparator = '\\';
// Every byte that separates path components on this platform: Windows takes "/" too.
constexpr const char* kPathSeparators = "\\/";
// Appends from many threads at once are not relied on to land whole (not every
// implementation of the API keeps them apart): each write takes the file's lock alone.
constexpr bool kAppendsLandWhole = false;

// Whether the program the system finds for a script goes before the operator's interpreters
// for script extensions: here the shell's association of its type, a default that the
// operator's setting overrides.
constexpr bool kScriptProgramBeforeInterpreters = false;
}  // namespace platform
