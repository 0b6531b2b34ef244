// The console: texts converted from GBK (code page 936) to the console's code page, the
// start-up message box (also written on standard error), and the console's stop events.
#include "platform/console.h"

#include <atomic>
#include <clocale>
#include <cstdio>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include "platform/thread.h"

namespace platform {

namespace {

constexpr UINT kGbkCodePage = 936;

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::wstring GbkToWide(const std::string& gbk) {
  if (gbk.empty()) return std::wstring();
  const int size = static_cast<int>(gbk.size());
  const int n = MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring(gbk.begin(), gbk.end());
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), size, wide.data(), n);
  // A byte that is no GBK character comes back as U+FFFD, which a Unicode code page would
  // keep: it is shown as "?" like every other character that does not convert.
  for (wchar_t& c : wide)
    if (c == 0xFFFD) c = L'?';
  return wide;
}

// The code page of what the server writes: the console's when standard output is one,
// else the system's ANSI code page (a file or a pipe).
UINT OutputCodePage() {
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    const UINT cp = GetConsoleOutputCP();
    if (cp != 0) return cp;
  }
  return GetACP();
}

}  // namespace

void EnsureStandardHandles() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    const HANDLE h = GetStdHandle(w);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    const DWORD access = w == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    const HANDLE nul = CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(w, nul);
  }
  // The server's lines go out as written, on both platforms: a line ends in LF, and a text
  // that means CR LF (the bind failure's blank line) carries it itself. Text mode would
  // add a CR before every LF, and a second one to those CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void AdoptLocale() {
  setlocale(LC_ALL, "");
  // Numbers keep the C form so that no formatting routine writes a decimal comma into a
  // header or a log.
  setlocale(LC_NUMERIC, "C");
}

std::string GbkToConsole(const std::string& gbk) {
  if (IsAscii(gbk)) return gbk;
  const UINT cp = OutputCodePage();
  if (cp == kGbkCodePage) return gbk;
  const std::wstring wide = GbkToWide(gbk);
  const int size = static_cast<int>(wide.size());
  // Code pages 65000 and 65001 take no default character; no character fails there.
  const bool unicode = cp == CP_UTF7 || cp == CP_UTF8;
  const int n = WideCharToMultiByte(cp, 0, wide.data(), size, nullptr, 0,
                                    unicode ? nullptr : "?", nullptr);
  if (n <= 0) return std::string(gbk.size(), '?');
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, wide.data(), size, out.data(), n, unicode ? nullptr : "?", nullptr);
  return out;
}

void ShowMessageBoxAndExit(const std::string& captionGbk, const std::string& textGbk) {
  // Standard error first: a service or a process without a desktop has nobody to read the
  // box (where there is no desktop, MessageBox fails at once).
  WriteConsoleLine(captionGbk + ": " + textGbk, true);
  MessageBoxW(nullptr, GbkToWide(textGbk).c_str(), GbkToWide(captionGbk).c_str(),
              MB_OK | MB_ICONERROR);
  ExitProcess(1);
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: no other thread runs on, no clean-up of the process or its libraries.
  ::TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // not reached
}

namespace {

std::atomic<bool> watching{false};
void (*stopHandler)(StopRequest) = nullptr;
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: wait here while the orderly
      // stop runs (it ends the process itself; the system's own limit applies).
      SetEvent(stopEvent);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void WaitForStopEvent(void*) {
  WaitForSingleObject(stopEvent, INFINITE);
  // No console event asks for a drain: each is the orderly stop at once.
  stopHandler(StopRequest::Now);
}

}  // namespace

// Windows has no reload request to take: onReload is never called.
void WatchStopRequests(void (*onStop)(StopRequest), void (*)()) {
  if (onStop == nullptr || watching.exchange(true)) return;
  stopHandler = onStop;
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) return;
  SystemThread* watcher = StartThread(WaitForStopEvent, nullptr, false);
  if (watcher == nullptr) return;  // the events keep their default: they end the process
  CloseThread(watcher);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string StopRequestNames() { return "Ctrl+C, Ctrl+Break or closing the console"; }

}  // namespace platform
