/*
 * Converts between FILETIME counts and 32-bit Unix seconds by moving the epoch and scaling. The
 * current time and the time zone bias both go through FileTimeToUnix, so its clamping applies to
 * them too. TimeZoneBias is a plain global without a lock, written by InitTimeZoneBias.
 */
#include "base/datetime.h"

#include "platform/clock.h"

namespace torvid {

std::int32_t TimeZoneBias = 0;

namespace {
constexpr char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr std::int64_t kLastUnixTime = 2147483647;
}  // namespace

std::int32_t FileTimeToUnix(std::uint64_t fileTime) {
  // Times before 1970 have no Unix time of their own here, and times from 2038-01-19
  // 03:14:08 on do not fit in 32 bits: both are clamped instead of wrapping.
  if (fileTime < kFileTimeEpochOffset) return 0;
  const std::uint64_t seconds = (fileTime - kFileTimeEpochOffset) / kFileTimeUnitsPerSecond;
  if (seconds > static_cast<std::uint64_t>(kLastUnixTime)) return static_cast<std::int32_t>(kLastUnixTime);
  return static_cast<std::int32_t>(seconds);
}

std::uint64_t UnixToFileTime(std::uint32_t t) {
  return static_cast<std::uint64_t>(t) * kFileTimeUnitsPerSecond + kFileTimeEpochOffset;
}

void UnixToFileTime(std::uint32_t t, std::uint32_t& low, std::uint32_t& high) {
  const std::uint64_t fileTime = UnixToFileTime(t);
  low = static_cast<std::uint32_t>(fileTime & 0xFFFFFFFFu);
  high = static_cast<std::uint32_t>(fileTime >> 32);
}

std::int32_t UnixNow() { return FileTimeToUnix(platform::SystemTimeAsFileTime()); }

std::string MonthAbbrev(int month) {
  if (month < 1 || month > 12) return {};
  // Three letters a month: month 3 starts at offset 6 and gives "Mar".
  return std::string(kMonthNames + 3 * (month - 1), 3);
}

void InitTimeZoneBias() {
  const std::uint64_t utc = platform::SystemTimeAsFileTime();
  const std::uint64_t local = platform::UtcFileTimeToLocal(utc);
  // One clock reading serves both sides, so no time passes between them; local time an hour ahead
  // of UTC gives -3600.
  TimeZoneBias = FileTimeToUnix(utc) - FileTimeToUnix(local);
}

}  // namespace torvid
