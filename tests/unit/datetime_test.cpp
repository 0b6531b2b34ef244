/*
 * Checks the conversions between 64-bit file times and 32-bit Unix seconds, the clock reading, the
 * month names and the time zone bias. The bias comes from the process's TZ variable and lands in
 * the global TimeZoneBias, so its test runs in a fixture that puts both back, lest a later test
 * see another zone.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace torvid {
namespace {

// The file time of Unix second 0. File times count steps of 100 ns, so kSecond steps make one
// second.
constexpr std::uint64_t kEpoch = 116444736000000000ULL;
constexpr std::uint64_t kSecond = 10000000ULL;

TEST(FileTimeToUnix, ClampsToTheThirtyTwoBitRange) {
  struct Case {
    std::uint64_t fileTime;
    std::int32_t unix;
  };
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + kSecond - 1, 0},  // less than a second after 1970
      {kEpoch - 1, 0},
      {0, 0},
      {kEpoch + kSecond, 1},
      {kEpoch + 784111777ULL * kSecond + 5, 784111777},  // fraction dropped
      {kEpoch + 2147483647ULL * kSecond, 2147483647},    // 2038-01-19 03:14:07
      {kEpoch + 2147483648ULL * kSecond, 2147483647},    // one second later
      {UINT64_MAX, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(FileTimeToUnix(c.fileTime), c.unix) << c.fileTime;
}

TEST(UnixToFileTime, HalvesAndUnsignedSeconds) {
  // Both start at 1 so that a half left unwritten shows. The halves expected below, 0x019DB1DE and
  // 0xD53E8000, together are kEpoch.
  std::uint32_t low = 1, high = 1;
  UnixToFileTime(0, low, high);
  EXPECT_EQ(low, 0xD53E8000u);
  EXPECT_EQ(high, 0x019DB1DEu);
  EXPECT_EQ(UnixToFileTime(0), kEpoch);
  // 0xFFFFFFFF is 2106-02-07 06:28:15, not -1.
  EXPECT_EQ(UnixToFileTime(0xFFFFFFFFu), kEpoch + 4294967295ULL * kSecond);
  UnixToFileTime(0xFFFFFFFFu, low, high);
  EXPECT_EQ((static_cast<std::uint64_t>(high) << 32) | low, kEpoch + 4294967295ULL * kSecond);
  EXPECT_EQ(FileTimeToUnix(UnixToFileTime(1234567890)), 1234567890);
}

TEST(UnixNow, MatchesTheSystemClock) {
  // The clock is read on both sides of the call, so the check holds even when the second turns in
  // between.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int32_t now = UnixNow();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(MonthAbbrev, NamesEachMonth) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(MonthAbbrev(m), names[m - 1]) << m;
  EXPECT_EQ(MonthAbbrev(0), "");
  EXPECT_EQ(MonthAbbrev(13), "");
}

// Sets TZ for one test (POSIX zone strings need no zone database) and restores it after.
class TimeZoneBiasTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    savedBias_ = TimeZoneBias;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    TimeZoneBias = savedBias_;
  }
  // Leaves TZ and TimeZoneBias changed; TearDown undoes both.
  static std::int32_t BiasIn(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    InitTimeZoneBias();
    return TimeZoneBias;
  }

 private:
  // Empty when TZ was not set at all, which TearDown restores by unsetting it rather than by
  // setting an empty text.
  std::optional<std::string> saved_;
  std::int32_t savedBias_ = 0;
};

// A POSIX zone string gives what is added to local time to reach UTC, so zones east of Greenwich
// are negative: "IST-5:30" gives -(5 * 3600 + 30 * 60) = -19800.
TEST_F(TimeZoneBiasTest, IsUtcMinusLocalTime) {
  EXPECT_EQ(BiasIn("UTC0"), 0);
  EXPECT_EQ(BiasIn("CST-8"), -28800);  // UTC+8
  EXPECT_EQ(BiasIn("EST5"), 18000);    // UTC-5
  EXPECT_EQ(BiasIn("IST-5:30"), -19800);
}

}  // namespace
}  // namespace torvid
