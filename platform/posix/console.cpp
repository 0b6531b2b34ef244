// The console: texts converted from GBK to the locale's character set with iconv, the
// start-up message box on standard error, and the stop signals.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/thread.h"

namespace platform {

void EnsureStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is fd itself.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void AdoptLocale() {
  setlocale(LC_ALL, "");
  // Only the character set matters to the server; numbers keep the C form so that no
  // formatting routine ever writes a decimal comma into a header or a log.
  setlocale(LC_NUMERIC, "C");
}

namespace {

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string AsciiOrQuestionMarks(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Character sets in which GBK bytes already mean what they say.
bool IsGbkFamily(const char* codeset) {
  return SameName(codeset, "GBK") || SameName(codeset, "GB18030") ||
         SameName(codeset, "CP936");
}

// A GBK double-byte character begins here: a lead byte 81-FE and a trail byte 40-FE
// other than 7F. Both bytes then become "?", so that the trail byte (which may lie in the
// ASCII range) is not shown as a stray character.
std::size_t BytesOfBadCharacter(const char* p, std::size_t left) {
  const auto lead = static_cast<unsigned char>(p[0]);
  if (left >= 2 && lead >= 0x81 && lead <= 0xFE) {
    const auto trail = static_cast<unsigned char>(p[1]);
    if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) return 2;
  }
  return 1;
}

std::string Convert(iconv_t cd, const std::string& gbk) {
  std::string out;
  char* in = const_cast<char*>(gbk.data());
  std::size_t inLeft = gbk.size();
  char chunk[1024];
  while (inLeft > 0) {
    char* o = chunk;
    std::size_t oLeft = sizeof chunk;
    const std::size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(chunk, static_cast<std::size_t>(o - chunk));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ (invalid or unconvertible) or EINVAL (cut short at the end).
    const std::size_t bad = errno == EILSEQ ? BytesOfBadCharacter(in, inLeft) : inLeft;
    out.append(bad, '?');
    in += bad;
    inLeft -= bad;
  }
  char* o = chunk;
  std::size_t oLeft = sizeof chunk;
  iconv(cd, nullptr, nullptr, &o, &oLeft);  // the closing shift of a stateful target
  out.append(chunk, static_cast<std::size_t>(o - chunk));
  return out;
}

}  // namespace

std::string GbkToConsole(const std::string& gbk) {
  if (IsAscii(gbk)) return gbk;
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && IsGbkFamily(codeset)) return gbk;
  // A descriptor per call: iconv descriptors are not shared safely between threads, and
  // console lines are rare.
  const iconv_t cd = iconv_open(codeset != nullptr ? codeset : "ASCII", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return AsciiOrQuestionMarks(gbk);
  std::string out = Convert(cd, gbk);
  iconv_close(cd);
  return out;
}

void ShowMessageBoxAndExit(const std::string& captionGbk, const std::string& textGbk) {
  WriteConsoleLine(captionGbk + ": " + textGbk, true);
  ExitProcess(1);
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

namespace {

std::atomic<bool> watching{false};
void (*stopHandler)(StopRequest) = nullptr;
void (*reloadHandler)() = nullptr;
sigset_t watchedSignals;

// Every request is handed on as it comes: a second stop request during a drain ends it.
void WaitForWatchedSignals(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&watchedSignals, &signal) != 0) continue;
    if (signal == SIGHUP || signal == SIGUSR1)
      reloadHandler();
    else
      stopHandler(signal == SIGTERM ? StopRequest::Drain : StopRequest::Now);
  }
}

}  // namespace

void WatchStopRequests(void (*onStop)(StopRequest), void (*onReload)()) {
  if (onStop == nullptr || watching.exchange(true)) return;
  stopHandler = onStop;
  reloadHandler = onReload;
  sigemptyset(&watchedSignals);
  sigaddset(&watchedSignals, SIGINT);
  sigaddset(&watchedSignals, SIGTERM);
  if (onReload != nullptr) {
    sigaddset(&watchedSignals, SIGHUP);
    sigaddset(&watchedSignals, SIGUSR1);
  }
  // Blocked here, the signals stay blocked in every thread started later; only the
  // watcher takes them, with sigwait.
  pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  SystemThread* watcher = StartThread(WaitForWatchedSignals, nullptr, false);
  if (watcher == nullptr) {
    // Nobody would take the signals: let them end the process as they normally do.
    pthread_sigmask(SIG_UNBLOCK, &watchedSignals, nullptr);
    return;
  }
  CloseThread(watcher);
}

std::string StopRequestNames() { return "SIGINT or SIGTERM"; }

}  // namespace platform
