// Console texts: GBK converted to the locale's character set, the start-up message box
// and the stop-signal watcher.
#include "platform/console.h"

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

void StopNow() {
  const char text[] = "stop requested\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  _exit(0);
}

// A server started with standard input and error closed gets the null device there, so
// the next file it opens cannot take number 0 (which the file routines read as "none").
TEST(PlatformConsoleDeathTest, ClosedStandardHandlesGetTheNullDevice) {
  EXPECT_EXIT(
      {
        close(0);
        close(2);
        EnsureStandardHandles();
        const bool filled = fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
        const int next = open("/dev/null", O_RDONLY);
        _exit(filled && next > 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PlatformConsoleDeathTest, StopSignalReachesTheWatcherThread) {
  EXPECT_EXIT(
      {
        WatchStopRequests(StopNow);
        // Sent to the process: only the watcher takes it, since every thread blocks it.
        kill(getpid(), SIGTERM);
        SleepMilliseconds(10000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "stop requested");
}

}  // namespace
