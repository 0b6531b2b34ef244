#include "http/http_date.h"

#include <atomic>
#include <cstring>

#include "base/datetime.h"
#include "base/text.h"

namespace torvid {

const std::array<const char*, 7> DayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1601-01-01, where file times count from, to 1970-01-01.
constexpr std::int64_t kDaysFrom1601To1970 = 134774;
// 1601-01-01 was a Monday.
constexpr std::int64_t kWeekdayOf1601 = 1;
// The range of years a calendar may hold when it is turned into a file time.
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

// A broken-down UTC time. Fields are 16 bits wide, so a parsed number lands here modulo
// 65536 just as it does in the system's calendar record.
struct TCalendar {
  std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it). Years
// are shifted to start in March so the leap day is the last day of its year; the count
// then goes by 400-year eras of 146097 days.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(std::int64_t days, std::int64_t& y, int& m, int& d) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  d = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yearOfEra + era * 400 + (m <= 2);
}

// The file time of a calendar, or false when the calendar names no real instant of the
// range a file time may hold.
bool CalendarToFileTime(const TCalendar& c, std::uint64_t& fileTime) {
  if (c.Year < kFirstYear || c.Year > kLastYear || c.Month < 1 || c.Month > 12) return false;
  if (c.Day < 1 || c.Day > DaysInMonth(c.Year, c.Month)) return false;
  if (c.Hour > 23 || c.Minute > 59 || c.Second > 59) return false;
  const std::int64_t days = DaysFromCivil(c.Year, c.Month, c.Day) + kDaysFrom1601To1970;
  const std::int64_t seconds = days * kSecondsPerDay + c.Hour * 3600 + c.Minute * 60 + c.Second;
  fileTime = static_cast<std::uint64_t>(seconds) * kFileTimeUnitsPerSecond;
  return true;
}

// The next run of digits of s as a 16-bit field; false when there is none or its value
// does not fit in 32 bits. The byte after the run is swallowed, whatever it is.
bool TakeField(std::string& s, std::uint16_t& field) {
  std::string token;
  std::int32_t value = 0;
  TakeNumber(s, token);
  if (!ParseDecimal(token, value)) return false;
  field = static_cast<std::uint16_t>(value);
  return true;
}

// The next run of letters of s as a month number (any case); false for anything but the
// twelve three-letter abbreviations.
bool TakeMonth(std::string& s, std::uint16_t& month) {
  std::string token;
  TakeLetters(s, token);
  const std::string upper = UpperCaseAscii(token);
  for (int m = 1; m <= 12; ++m) {
    if (upper == UpperCaseAscii(MonthAbbrev(m))) {
      month = static_cast<std::uint16_t>(m);
      return true;
    }
  }
  return false;
}

// Two-digit (and other short) years: below 50 in this century, otherwise the last.
std::uint16_t CompleteYear(std::uint16_t year) {
  if (year >= 200) return year;
  return static_cast<std::uint16_t>(year + (year < 50 ? 2000 : 1900));
}

// The date text of the second last formatted, for every thread at once. A sequence
// count that is odd while a thread replaces the text (a sequence lock): a reader copies
// the second and the text and takes them only when the count was even and unchanged
// around the copy. The text lives in atomic words, so a copy racing a replacement is
// merely discarded, never undefined. Writers never wait: a thread that finds another one
// replacing the text keeps its own copy uncached.
constexpr std::size_t kDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT", years 1970-2106
constexpr std::size_t kDateWords = (kDateLength + 7) / 8;

struct TDateCache {
  std::atomic<std::uint64_t> Sequence{0};
  std::atomic<std::int64_t> Second{-1};
  std::array<std::atomic<std::uint64_t>, kDateWords> Words{};
};

TDateCache DateCache;

bool ReadCachedDate(std::int64_t second, char (&text)[kDateWords * 8]) {
  const std::uint64_t before = DateCache.Sequence.load(std::memory_order_acquire);
  if (before % 2 != 0 || DateCache.Second.load(std::memory_order_acquire) != second)
    return false;
  // Acquire loads: the count's second reading cannot move before the words' reading.
  for (std::size_t i = 0; i < kDateWords; ++i) {
    const std::uint64_t word = DateCache.Words[i].load(std::memory_order_acquire);
    std::memcpy(text + i * 8, &word, 8);
  }
  return DateCache.Sequence.load(std::memory_order_relaxed) == before;
}

void StoreCachedDate(std::int64_t second, const char (&text)[kDateWords * 8]) {
  std::uint64_t sequence = DateCache.Sequence.load(std::memory_order_relaxed);
  if (sequence % 2 != 0 ||
      !DateCache.Sequence.compare_exchange_strong(sequence, sequence + 1,
                                                  std::memory_order_acquire))
    return;
  // Release stores: none can be seen before the odd count that marks the replacement.
  DateCache.Second.store(second, std::memory_order_release);
  for (std::size_t i = 0; i < kDateWords; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + i * 8, 8);
    DateCache.Words[i].store(word, std::memory_order_release);
  }
  DateCache.Sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace

void AssignCachedHttpDate(std::int32_t second, std::string& date) {
  char text[kDateWords * 8] = {};
  if (ReadCachedDate(second, text)) {
    date.assign(text, kDateLength);
    return;
  }
  date = FormatHttpDate(static_cast<std::uint32_t>(second));
  if (date.size() == kDateLength) {
    std::memcpy(text, date.data(), kDateLength);
    StoreCachedDate(second, text);
  }
}

std::string CachedHttpDate(std::int32_t second) {
  std::string date;
  AssignCachedHttpDate(second, date);
  return date;
}

std::string CurrentHttpDate() { return CachedHttpDate(UnixNow()); }
void AssignCurrentHttpDate(std::string& date) { AssignCachedHttpDate(UnixNow(), date); }

std::string FormatHttpDate(std::uint32_t t) {
  const std::int64_t seconds =
      static_cast<std::int64_t>(UnixToFileTime(t) / kFileTimeUnitsPerSecond);
  const std::int64_t days = seconds / kSecondsPerDay;
  const std::int64_t secondOfDay = seconds % kSecondsPerDay;
  std::int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days - kDaysFrom1601To1970, year, month, day);

  std::string text = DayNames[static_cast<std::size_t>((days + kWeekdayOf1601) % 7)];
  text += ", ";
  text += IntToTextPadded(day, 2);
  text += ' ';
  text += MonthAbbrev(month);
  text += ' ';
  text += IntToText(year);
  text += ' ';
  text += IntToTextPadded(secondOfDay / 3600, 2);
  text += ':';
  text += IntToTextPadded(secondOfDay / 60 % 60, 2);
  text += ':';
  text += IntToTextPadded(secondOfDay % 60, 2);
  text += " GMT";
  return text;
}

std::int32_t ParseHttpDate(const std::string& text) {
  std::string s = text;
  std::string word;
  // The leading word (a weekday name, normally) is dropped unread.
  SplitAt(s, word, ' ');

  TCalendar c;
  if (!TakeField(s, c.Day) || !TakeMonth(s, c.Month) || !TakeField(s, c.Year)) return -1;
  c.Year = CompleteYear(c.Year);
  if (!TakeField(s, c.Hour) || !TakeField(s, c.Minute) || !TakeField(s, c.Second)) return -1;
  // Anything after the seconds (zone name, offset) is ignored: the time is UTC.

  std::uint64_t fileTime = 0;
  if (!CalendarToFileTime(c, fileTime)) return -1;
  return FileTimeToUnix(fileTime);
}

}  // namespace torvid
