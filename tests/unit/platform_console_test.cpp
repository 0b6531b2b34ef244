// Console texts: GBK converted to the locale's character set, the start-up message box
// and the stop-signal watcher.
#include "platform/console.h"

#include <cstring>
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/thread.h"

namespace {

using namespace platform;

// Switches the process locale for one test and restores it afterwards.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(PlatformConsole, GbkBecomesUtf8UnderAUtf8Locale) {
  LocaleScope scope("C.UTF-8");
  ASSERT_TRUE(scope.ok());
  // 工作 and 丂 (whose GBK trail byte 0x40 is "@" in ASCII).
  EXPECT_EQ(GbkToConsole("\xb9\xa4\xd7\xf7"), "\xe5\xb7\xa5\xe4\xbd\x9c");
  EXPECT_EQ(GbkToConsole("a\x81\x40z"), "a\xe4\xb8\x82z");
  // Bytes that are no GBK: each becomes "?", and the conversion goes on after them.
  EXPECT_EQ(GbkToConsole("x\xffy\xb9\xa4"), "x?y\xe5\xb7\xa5");
  EXPECT_EQ(GbkToConsole("end\xb9"), "end?");  // a lead byte cut off at the end
}

TEST(PlatformConsole, UnconvertibleCharactersBecomeOneQuestionMarkPerByte) {
  LocaleScope scope("C");
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(GbkToConsole("plain text"), "plain text");
  EXPECT_EQ(GbkToConsole("[\xb9\xa4\xd7\xf7]"), "[????]");
  EXPECT_EQ(GbkToConsole("\x81\x40"), "??");  // not "?@"
}

TEST(PlatformConsoleDeathTest, MessageBoxWritesCaptionAndTextThenExitsWithOne) {
  EXPECT_EXIT(ShowMessageBoxAndExit("Torvid", "Port in use\nsecond line"),
              ::testing::ExitedWithCode(1), "Torvid: Port in use\nsecond line\n");
}

void Say(const char* text) {
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

// Ends the process at the second stop request, so a test sees that each one arrives.
void CountStops(StopRequest request) {
  static int stops = 0;
  Say(request == StopRequest::Drain ? "drain;" : "now;");
  if (++stops == 2) _exit(0);
}

void Reload() { Say("reload;"); }

// Each request reaches the watcher thread, in the order sent, as what it asks for: the
// reload requests, then SIGTERM as a drain and SIGINT as a stop at once.
TEST(PlatformConsoleDeathTest, EachSignalReachesTheWatcherThreadAsWhatItAsks) {
  EXPECT_EXIT(
      {
        WatchStopRequests(CountStops, Reload);
        // Sent to the process: only the watcher takes them, since every thread blocks them.
        for (int signal : {SIGHUP, SIGUSR1, SIGTERM, SIGINT}) {
          kill(getpid(), signal);
          SleepMilliseconds(200);
        }
        SleepMilliseconds(10000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "reload;reload;drain;now;");
}

}  // namespace
