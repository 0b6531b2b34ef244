// System time as a FILETIME and its conversion to local time.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// 1970-01-01 counted in steps of 100 nanoseconds from 1601. Subtracting it and dividing by kSecond
// turns a FILETIME into Unix seconds.
constexpr std::uint64_t kEpoch = 116444736000000000ULL;
constexpr std::uint64_t kSecond = 10000000ULL;

// Sets TZ for one test and restores it afterwards.
class ZoneScope {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // tzset makes the C library take up the new zone.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text, so the
  // destructor unsets it in that case.
  std::optional<std::string> saved_;
};

TEST(PlatformClock, SystemTimeIsTheCurrentTimeSince1601) {
  // The precise clock on both sides (std::time reads a coarse one that may lag a tick).
  const auto SecondsNow = [] {
    return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::time_t before = SecondsNow();
  const std::uint64_t now = platform::SystemTimeAsFileTime();
  const std::time_t after = SecondsNow();
  ASSERT_GT(now, kEpoch);
  const auto seconds = static_cast<std::time_t>((now - kEpoch) / kSecond);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(PlatformClock, LocalTimeAddsTheZoneOffset) {
  const std::uint64_t utc = kEpoch + 1700000000ULL * kSecond;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* zone;
    std::int64_t offsetSeconds;
  };
  // POSIX zone texts count westward, so "CST-8" lies 8 hours ahead of UTC and "EST5" 5 hours
  // behind.
  for (const Case& c : {Case{"UTC0", 0}, Case{"CST-8", 8 * 3600}, Case{"EST5", -5 * 3600}}) {
    ZoneScope zone(c.zone);
    // The unsigned difference wraps for zones behind UTC, and the cast makes it negative again:
    // EST5 gives -180000000000.
    EXPECT_EQ(static_cast<std::int64_t>(platform::UtcFileTimeToLocal(utc) - utc),
              c.offsetSeconds * static_cast<std::int64_t>(kSecond))
        << c.zone;
  }
}

TEST(PlatformClock, LocalNowGivesTheCalendarFields) {
  ZoneScope zone("CST-8");
  // Shifting by 8 hours and splitting with gmtime_r gives the expected local fields without using
  // the zone setting.
  const std::time_t before = std::time(nullptr) + 8 * 3600;
  const platform::CalendarTime now = platform::LocalNow();
  const std::time_t after = std::time(nullptr) + 8 * 3600;
  auto matches = [&](std::time_t t) {
    std::tm g;
    gmtime_r(&t, &g);
    return now.year == g.tm_year + 1900 && now.month == g.tm_mon + 1 && now.day == g.tm_mday &&
           now.hour == g.tm_hour && now.minute == g.tm_min && now.second == g.tm_sec;
  };
  // The second may change between the calls, so a match with either end is enough.
  EXPECT_TRUE(matches(before) || matches(after));
}

}  // namespace
