#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/settings.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "temp_folder.h"

namespace torvid {
namespace {

namespace fs = std::filesystem;

const char* const kLogNames[] = {"access_log", "agent_log", "data_log", "error_log",
                                 "referer_log"};
const std::string kStamp = R"(\d{4}-[1-9]\d?-\d\d \d\d:\d\d:\d\d)";

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines ended by CR LF; a stray LF or CR inside a record would show as a broken line.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last line end";
  return lines;
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = torvid_test::FreshTempPath("torvid_logs_");
    fs::create_directories(base_);
    folder_ = base_ / "log";
    saved_ = Settings;
    Settings.LogFolder = folder_.string();
  }
  void TearDown() override {
    CloseLogs();
    Settings = saved_;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string Read(const char* name) {
    CloseLogs();  // every record is in the file once its writer returns; closing is tidy
    return ReadWhole(folder_ / name);
  }

  fs::path base_, folder_;
  TSettings saved_;
};

TEST_F(LogsTest, OpenCreatesTheFolderAndAllFiveLogs) {
  ASSERT_FALSE(fs::exists(folder_));
  OpenLogs();
  EXPECT_TRUE(fs::is_directory(folder_));
  for (const char* name : kLogNames) {
    EXPECT_TRUE(fs::is_regular_file(folder_ / name)) << name;
    EXPECT_EQ(fs::file_size(folder_ / name), 0u) << name;
  }
}

TEST_F(LogsTest, ExistingLogsAreAppendedToNeverTruncated) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "error_log", std::ios::binary) << "old line\r\n";
  OpenLogs();
  WriteErrorLog("first");
  CloseLogs();
  OpenLogs();  // a second start appends as well
  WriteErrorLog("second");
  const std::vector<std::string> lines = CrLfLines(Read("error_log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + " first"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + " second"))) << lines[2];
}

TEST_F(LogsTest, AccessRecordFields) {
  OpenLogs();
  WriteAccessLog({"3;127.0.0.1"}, {"GET;/index.html;"}, 404, -1);  // no User-Agent, error reply
  WriteAccessLog({"1", "10.1.2.3"}, {"POST", "/a;b.htm", "Agent;x/1.0"}, 200, 0);
  WriteAccessLog({"2;10.1.2.3"}, {"GET;/big.html;UA"}, 200, 3000000000LL);
  const std::vector<std::string> lines = CrLfLines(Read("access_log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(;3;127\.0\.0\.1;GET;/index\.html;;404;-)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + R"(;1;10\.1\.2\.3;POST;/a;b\.htm;Agent;x/1\.0;200;0)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + R"(;2;10\.1\.2\.3;GET;/big\.html;UA;200;3000000000)")))
      << lines[2];
}

TEST_F(LogsTest, DataBlockLayout) {
  OpenLogs();
  WriteDataLog("[Start Param] work=", "/srv/work");
  const std::string text = Read("data_log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(kStamp + "\r\n\\[Request\\]\r\n\\[Start Param\\] work=\r\n"
                                "\\[Response\\]\r\n/srv/work\r\n")))
      << text;
}

TEST(EscapeLogField, WritesEveryControlByteAsHex) {
  struct Case {
    std::string field, logged;
  };
  for (const Case& c : {Case{"plain;text/1.0", "plain;text/1.0"},
                        Case{"a\r\nb", "a\\x0d\\x0ab"},
                        Case{std::string("nul\0x", 5), "nul\\x00x"},
                        Case{"\t\x1f\x7f", "\\x09\\x1f\\x7f"},
                        Case{" ~", " ~"},
                        Case{"\x80\xb9\xa4\xff", "\x80\xb9\xa4\xff"},  // GBK passes unchanged
                        Case{"", ""}}) {
    EXPECT_EQ(EscapeLogField(c.field), c.logged);
  }
}

// A request cannot add a line of its own to either log.
TEST_F(LogsTest, ControlBytesInFieldsCannotForgeLines) {
  OpenLogs();
  WriteAccessLog({"1;127.0.0.1"},
                 {"GET", "/x.html", "UA\r\n2024-1-01 00:00:00;1;6.6.6.6;GET;/y.html;;200;1"}, 200, 5);
  WriteErrorLog("access to /srv/a\nb failed for 1.2.3.4, reason: none\r");
  std::vector<std::string> access = CrLfLines(Read("access_log"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_NE(access[0].find("UA\\x0d\\x0a2024-1-01"), std::string::npos) << access[0];
  std::vector<std::string> error = CrLfLines(Read("error_log"));
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      error[0], std::regex(kStamp + R"( access to /srv/a\\x0ab failed for 1\.2\.3\.4, reason: none\\x0d)")))
      << error[0];
}

TEST_F(LogsTest, RecordsFromManyThreadsStayWhole) {
  OpenLogs();
  constexpr int kThreads = 8, kRecords = 250;
  const std::string padding(300, 'p');  // long records make a torn write likelier to show
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kRecords; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        WriteAccessLog({"1;127.0.0.1"}, {"GET;/" + id + ".html;" + padding}, 200, i);
        WriteErrorLog("error " + id + " " + padding);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex accessLine(kStamp + R"(;1;127\.0\.0\.1;GET;/(\d+-\d+)\.html;p{300};200;\d+)");
  std::set<std::string> ids;
  for (const std::string& line : CrLfLines(Read("access_log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, accessLine)) << line;
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRecords));
  const std::regex errorLine(kStamp + R"( error \d+-\d+ p{300})");
  const std::vector<std::string> errors = CrLfLines(Read("error_log"));
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : errors) ASSERT_TRUE(std::regex_match(line, errorLine)) << line;
}

// Appending: a record goes to the file's end as it is when written, so lines that another
// writer (a second process, a rotation tool) added meanwhile are kept, never overwritten.
TEST_F(LogsTest, RecordsGoAfterLinesAnotherWriterAdded) {
#ifdef _WIN32
  GTEST_SKIP() << "a log is opened sharing reads only: on Windows no other writer can open it";
#endif
  OpenLogs();
  WriteErrorLog("first");
  std::ofstream(folder_ / "error_log", std::ios::binary | std::ios::app) << "from outside\r\n";
  WriteErrorLog("second");
  const std::vector<std::string> lines = CrLfLines(Read("error_log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + " first"))) << lines[0];
  EXPECT_EQ(lines[1], "from outside");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + " second"))) << lines[2];
}

// Four threads that write numbered access records ("/T-I.html", 200 bytes of padding)
// until stopped.
class RecordWriters {
 public:
  RecordWriters() {
    for (int t = 0; t < 4; ++t)
      threads_.emplace_back([this, t] {
        for (int i = 0; !done_; ++i, ++written_)
          WriteAccessLog({"1;127.0.0.1"},
                         {"GET;/" + std::to_string(t) + "-" + std::to_string(i) + ".html;" +
                          std::string(200, 'p')},
                         200, i);
      });
  }
  // Stops the writers and gives how many records they wrote.
  int Stop() {
    done_ = true;
    for (std::thread& thread : threads_) thread.join();
    return written_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> written_{0};
  std::vector<std::thread> threads_;
};

// The logs may close and open again while threads write (a second OpenLogs, the orderly
// stop): every record still lands whole in its log (or, while it is closed, nowhere).
TEST_F(LogsTest, ClosingAndOpeningWhileThreadsWriteKeepsRecordsWhole) {
  OpenLogs();
  RecordWriters writers;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CloseLogs();
    OpenLogs();
  }
  writers.Stop();
  const std::regex accessLine(kStamp + R"(;1;127\.0\.0\.1;GET;/\d+-\d+\.html;p{200};200;\d+)");
  const std::vector<std::string> lines = CrLfLines(Read("access_log"));
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, accessLine)) << line;
  for (const char* name : {"agent_log", "data_log", "error_log", "referer_log"})
    EXPECT_EQ(ReadWhole(folder_ / name), "") << name;
}

// A rotation moves the file away and asks for it to be opened again by name, while
// threads write: every record lands whole in the old file or in the new one, none twice.
TEST_F(LogsTest, ReopeningWhileThreadsWriteLosesAndSplitsNoRecord) {
#ifdef _WIN32
  GTEST_SKIP() << "an open log cannot be renamed on Windows";
#endif
  OpenLogs();
  RecordWriters writers;
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    fs::rename(folder_ / "access_log", folder_ / ("access_log." + std::to_string(round)));
    ReopenLogs();
  }
  const int written = writers.Stop();
  const std::regex accessLine(kStamp + R"(;1;127\.0\.0\.1;GET;/(\d+-\d+)\.html;p{200};200;\d+)");
  std::set<std::string> seen;
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename().string().rfind("access_log", 0) != 0) continue;
    for (const std::string& line : CrLfLines(ReadWhole(entry.path()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, accessLine)) << line;
      seen.insert(m[1]);
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(written));
  EXPECT_EQ(seen.size(), lines) << "a record written twice";
  EXPECT_EQ(Read("error_log"), "");
}

// A log that cannot be opened again (its folder has gone) keeps writing to the file it
// had, and says so in one error line per log.
TEST_F(LogsTest, ALogThatCannotBeReopenedKeepsItsFileWithOneErrorLine) {
#ifdef _WIN32
  GTEST_SKIP() << "an open log's folder cannot be renamed on Windows";
#endif
  OpenLogs();
  const fs::path moved = base_ / "moved";
  fs::rename(folder_, moved);
  ReopenLogs();
  WriteAccessLog({"1;127.0.0.1"}, {"GET;/after.html;"}, 200, 5);
  CloseLogs();
  EXPECT_FALSE(fs::exists(folder_));
  const std::vector<std::string> errors = CrLfLines(ReadWhole(moved / "error_log"));
  ASSERT_EQ(errors.size(), 5u);
  for (std::size_t i = 0; i < errors.size(); ++i)
    EXPECT_NE(errors[i].find("Cannot reopen the log file " + (folder_ / kLogNames[i]).string() + ": "),
              std::string::npos) << errors[i];
  EXPECT_NE(ReadWhole(moved / "access_log").find(";GET;/after.html;;200;5\r\n"), std::string::npos);
}

TEST_F(LogsTest, EmptyFolderSettingTurnsLoggingOff) {
  OpenLogs();
  Settings.LogFolder.clear();
  OpenLogs();
  WriteErrorLog("dropped");
  WriteAccessLog({"1;127.0.0.1"}, {"GET;/a.html;"}, 200, 1);
  Settings.LogFolder = folder_.string();
  EXPECT_EQ(Read("error_log"), "");
  EXPECT_EQ(Read("access_log"), "");
}

// Writers called after the logs are closed write nothing (CloseLogs runs in the orderly
// stop while a late writer may still come).
TEST_F(LogsTest, WritersAfterCloseWriteNothing) {
  OpenLogs();
  WriteErrorLog("kept");
  CloseLogs();
  WriteErrorLog("after close");
  const std::vector<std::string> lines = CrLfLines(ReadWhole(folder_ / "error_log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" kept"), std::string::npos);
}

using LogsDeathTest = LogsTest;

// A log never opened holds the handle value 0, which is standard input: a record written
// before OpenLogs must not land in whatever file descriptor 0 is. The check runs in a
// fresh process, where no test has opened the logs yet; that process judges by itself
// (exit status 0: nothing arrived) and removes its own folder.
TEST_F(LogsDeathTest, WritersBeforeOpenLeaveDescriptorZeroAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor 0 as standard input is POSIX's; a Windows handle 0 names nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const fs::path standardInput = base_ / "stdin_file";
        if (std::freopen(standardInput.string().c_str(), "w", stdin) == nullptr) std::exit(2);
        WriteErrorLog("stray error");
        WriteAccessLog({"1;127.0.0.1"}, {"GET;/a.html;"}, 200, 1);
        WriteDataLog("stray", "data");
        const bool untouched = fs::file_size(standardInput) == 0;
        fs::remove_all(base_);
        std::exit(untouched ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stamp taken within one second of the local clock, and that second's fields.
struct TStampedSecond {
  std::string stamp;
  platform::CalendarTime time{};
};
TStampedSecond StampWithinOneSecond() {
  TStampedSecond taken;
  // Retry across a second boundary so that the stamp is compared with a stable clock.
  for (int tries = 0; tries < 5; ++tries) {
    taken.time = platform::LocalNow();
    taken.stamp = LogTimeStamp();
    const platform::CalendarTime after = platform::LocalNow();
    if (taken.time.second == after.second && taken.time.minute == after.minute) break;
  }
  return taken;
}

void ExpectStampOf(const TStampedSecond& taken) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(taken.stamp, m,
                               std::regex(R"((\d+)-(\d+)-(\d\d) (\d\d):(\d\d):(\d\d))")))
      << taken.stamp;
  EXPECT_NE(m[2].str().front(), '0') << taken.stamp;
  const platform::CalendarTime& t = taken.time;
  const int fields[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::stoi(m[i + 1]), fields[i]) << taken.stamp;
}

TEST(LogTimeStamp, YearAndMonthBareTheRestTwoDigits) { ExpectStampOf(StampWithinOneSecond()); }

// The text is kept for the second it names only: the next second's stamps name that one.
TEST(LogTimeStamp, StampsFollowTheClockFromSecondToSecond) {
  const TStampedSecond first = StampWithinOneSecond();
  ExpectStampOf(first);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (platform::LocalNow().second == first.time.second &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const TStampedSecond next = StampWithinOneSecond();
  EXPECT_NE(next.stamp, first.stamp);
  ExpectStampOf(next);
}

// The forked child works in this test's folder, which TearDown then removes.
TEST_F(LogsDeathTest, FolderThatCannotBeMadeEndsStartWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "fast");
  std::ofstream(base_ / "plainfile") << "x";
  Settings.LogFolder = (base_ / "plainfile").string();
  EXPECT_EXIT(OpenLogs(), ::testing::ExitedWithCode(1),
              "cannot create the log folder .*plainfile");
  Settings.LogFolder = (base_ / "missing" / "log").string();  // one level only
  EXPECT_EXIT(OpenLogs(), ::testing::ExitedWithCode(1),
              "cannot create the log folder .*missing.log");
}

TEST_F(LogsDeathTest, LogThatCannotBeOpenedEndsStartWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "fast");
  fs::create_directories(folder_ / "data_log");  // a folder where a log should be
  EXPECT_EXIT(OpenLogs(), ::testing::ExitedWithCode(1), "cannot open the log file .*data_log");
}

}  // namespace
}  // namespace torvid
