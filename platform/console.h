// The console: the start-up message box, and texts converted from the server's character
// set (GBK) to the one the locale names.
#pragma once
#include <string>

namespace platform {

// Opens the null device on standard input, output or error where the server was started
// with one of them closed, so no file or socket of the server is ever given their numbers.
void EnsureStandardHandles();

// Adopts the character set the environment names (LC_ALL, LC_CTYPE, LANG).
void AdoptLocale();

// The text in the console's character set; unconvertible bytes become "?".
std::string GbkToConsole(const std::string& gbk);

// Writes one GBK line (a line end is added) to standard output or standard error.
void WriteConsoleLine(const std::string& gbk, bool toStandardError = false);

// The start-up message box: caption, ": ", text (its own line breaks kept) and a line end on
// standard error, then the process ends with status 1.
[[noreturn]] void ShowMessageBoxAndExit(const std::string& captionGbk, const std::string& textGbk);

// Ends the process at once with the status, running no clean-up of the process.
[[noreturn]] void ExitProcess(int status);

// Takes over the system's requests to stop the process (StopRequestNames) from the calling
// thread and every thread it starts later (call before any thread exists), and starts a
// thread that calls onStop once when one arrives.
void WatchStopRequests(void (*onStop)());
// The names of those requests, for the operator ("SIGINT or SIGTERM" on POSIX).
std::string StopRequestNames();
// The same for the request to load the certificate and key again: SIGHUP on POSIX, each
// one a call of onReload on a thread of its own. Windows has no such request (a no-op).
// Call it before WatchStopRequests, before any thread exists.
void WatchReloadRequests(void (*onReload)());

}  // namespace platform
