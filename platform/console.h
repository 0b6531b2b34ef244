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

// What a request to stop asks for.
enum class StopRequest {
  Drain,  // SIGTERM: stop taking connections and let what is in flight finish first
  Now,    // SIGINT, and every console event on Windows: the orderly stop at once
};
// Takes over the system's requests to stop the process (StopRequestNames), and where the
// system has them the requests to reopen files (SIGHUP and SIGUSR1 on POSIX), from the
// calling thread and every thread it starts later (call before any thread exists), and
// starts a thread that calls onStop for each stop request that arrives and onReload (when
// not null) for each reload request.
void WatchStopRequests(void (*onStop)(StopRequest), void (*onReload)() = nullptr);
// The names of those requests, for the operator ("SIGINT or SIGTERM" on POSIX).
std::string StopRequestNames();

}  // namespace platform
