#include "http/http_date.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.h"

namespace torvid {
namespace {

constexpr std::int32_t kLatest = 2147483647;

struct FormatCase {
  std::uint32_t Time;
  const char* Text;
};

// Reference texts taken from an independent calendar implementation.
TEST(FormatHttpDate, KnownInstantsAndCalendarBoundaries) {
  const FormatCase cases[] = {
      {0u, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1u, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {86399u, "Thu, 01 Jan 1970 23:59:59 GMT"},
      {86400u, "Fri, 02 Jan 1970 00:00:00 GMT"},
      {784111777u, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799u, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {946684800u, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {951782399u, "Mon, 28 Feb 2000 23:59:59 GMT"},
      {951782400u, "Tue, 29 Feb 2000 00:00:00 GMT"},  // 2000 is a leap year (divisible by 400)
      {951868800u, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {1078012800u, "Sun, 29 Feb 2004 00:00:00 GMT"},
      {1109635199u, "Mon, 28 Feb 2005 23:59:59 GMT"},
      {1109635200u, "Tue, 01 Mar 2005 00:00:00 GMT"},
      {1230767999u, "Wed, 31 Dec 2008 23:59:59 GMT"},
      {2147483647u, "Tue, 19 Jan 2038 03:14:07 GMT"},
      // Beyond 2^31 the value is read as unsigned, never as a negative time.
      {2147483648u, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4107542399u, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400u, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
      {4294967295u, "Sun, 07 Feb 2106 06:28:15 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.Time), c.Text) << c.Time;
}

TEST(HttpDateRoundTrip, WholeSignedRangeInStrides) {
  // A prime stride walks through every time of day and every weekday over the range.
  constexpr std::uint32_t kStride = 9973;
  std::int64_t failures = 0;
  for (std::int64_t t = 0; t <= kLatest; t += kStride) {
    const auto text = FormatHttpDate(static_cast<std::uint32_t>(t));
    if (ParseHttpDate(text) != t) {
      ADD_FAILURE() << t << " -> " << text << " -> " << ParseHttpDate(text);
      if (++failures > 10) return;
    }
  }
}

TEST(HttpDateRoundTrip, Edges) {
  const std::int32_t edges[] = {0,         1,          59,         60,         86399,
                                86400,     951782399,  951782400,  951868799,  951868800,
                                978307199, 978307200,  1078012800, 1230767999, 1230768000,
                                kLatest - 1, kLatest};
  for (auto t : edges)
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(static_cast<std::uint32_t>(t))), t) << t;
}

struct ParseCase {
  const char* Text;
  std::int32_t Expected;
};

TEST(ParseHttpDate, AcceptedForms) {
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850 form
      {"Sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 NOV 1994 08:49:37 GMT", 784111777},
      // The first word is not read, and surrounding blanks are trimmed before it goes.
      {"Xyz 06 Nov 1994 08:49:37 GMT", 784111777},
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t ", 784111777},
      // What follows the seconds is ignored; the time is UTC.
      {"Sun, 06 Nov 1994 08:49:37 +0800", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      // Separators are not examined, only swallowed one byte at a time.
      {"Sun, 06/Nov/1994/08/49/37", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 29 Feb 2004 00:00:00 GMT", 1078012800},
      {"Tue, 19 Jan 2038 03:14:07 GMT", kLatest},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.Text), c.Expected) << c.Text;
}

TEST(ParseHttpDate, RefusedTexts) {
  const char* texts[] = {
      "",
      "Sun,",
      "Sun Nov  6 08:49:37 1994",        // asctime form: no letters after the day
      "06 Nov 1994 08:49:37 GMT",        // no leading word: its day is dropped with it
      "Sun, 06 November 1994 08:49:37",  // full month names are not abbreviations
      "Sun, 06 Nox 1994 08:49:37 GMT",
      "Sun, 06Nov 1994 08:49:37 GMT",    // the byte after the day is swallowed: "ov"
      "Sun, Nov 1994 08:49:37 GMT",      // the year is taken as the day; no month follows
      "Sun, 06 Nov 1994 08:49 GMT",      // no seconds
      "Sun, 06 Nov 1994",
      "Sun, 31 Apr 1994 08:49:37 GMT",  // April has 30 days
      "Sun, 29 Feb 1995 08:49:37 GMT",
      "Sun, 29 Feb 2100 08:49:37 GMT",  // 2100 is no leap year
      "Sun, 29 Feb 1900 08:49:37 GMT",  // nor is 1900 (valid, it would give 0)
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 06 Nov 1600 08:49:37 GMT",  // before the first year a file time can hold
      "Sun, 01 Jan 30828 00:00:00 GMT",
      "Sun, 01 Jan 200 00:00:00 GMT",   // 200 is not a short year and lies before 1601
      "Sun, 4294967302 Nov 1994 08:49:37 GMT",  // does not fit 32 bits (mod 65536 it is 6)
  };
  for (auto text : texts) EXPECT_EQ(ParseHttpDate(text), -1) << '"' << text << '"';
}

TEST(ParseHttpDate, ClampsToTheServersTimeRange) {
  const ParseCase cases[] = {
      {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
      {"Mon, 01 Jan 1601 00:00:00 GMT", 0},
      {"Tue, 19 Jan 2038 03:14:08 GMT", kLatest},
      {"Fri, 31 Dec 30827 23:59:59 GMT", kLatest},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.Text), c.Expected) << c.Text;
}

TEST(ParseHttpDate, ShortYearsAndSixteenBitFields) {
  const ParseCase cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Wed, 01 Jan 49 00:00:00 GMT", kLatest},  // 2049
      {"Sun, 01 Jan 50 00:00:00 GMT", 0},        // 1950
      {"Sat, 01 Jan 05 00:00:00 GMT", 1104537600},
      {"Sat, 01 Jan 5 00:00:00 GMT", 1104537600},
      {"Sat, 01 Jan 150 00:00:00 GMT", kLatest},  // 2050
      // Calendar fields are 16 bits wide: 65542 is stored as 6, 67530 as 1994.
      {"Sun, 65542 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 67530 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 65544:49:37 GMT", 784111777},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.Text), c.Expected) << c.Text;
}

// The cache holds one second's text: asking for another second, earlier ones included,
// never gives the text of the second cached before.
TEST(CachedHttpDate, EverySecondGetsItsOwnText) {
  const std::int32_t seconds[] = {784111777, 784111777, 784111778, 784111777, 0, kLatest, 0,
                                  784111778};
  for (std::int32_t t : seconds)
    EXPECT_EQ(CachedHttpDate(t), FormatHttpDate(static_cast<std::uint32_t>(t))) << t;
}

TEST(CachedHttpDate, CurrentDateNamesTheCurrentSecond) {
  const std::int32_t before = UnixNow();
  const std::string date = CurrentHttpDate();
  const std::int32_t after = UnixNow();
  const std::int32_t named = ParseHttpDate(date);
  EXPECT_GE(named, before) << date;
  EXPECT_LE(named, after) << date;
  EXPECT_EQ(date, FormatHttpDate(static_cast<std::uint32_t>(named)));
}

// Threads that keep asking for different seconds replace the shared text all the time;
// each must still get whole texts of the second it asked for, never a mixture.
TEST(CachedHttpDate, ThreadsReplacingTheTextEachGetTheirOwnSecond) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, &wrong] {
      // Seconds whose texts differ in every field, so a torn copy cannot look right.
      const std::int32_t mine[2] = {784111777 + n * 90061, kLatest - n * 3723};
      const std::string texts[2] = {FormatHttpDate(static_cast<std::uint32_t>(mine[0])),
                                    FormatHttpDate(static_cast<std::uint32_t>(mine[1]))};
      for (int i = 0; i < kRounds; ++i)
        if (CachedHttpDate(mine[i % 2]) != texts[i % 2]) wrong.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DayNames, StartOnSunday) {
  const char* expected[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_STREQ(DayNames[i], expected[i]);
}

}  // namespace
}  // namespace torvid
