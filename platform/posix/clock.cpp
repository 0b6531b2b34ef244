// System time from clock_gettime, local time from localtime_r.
#include "platform/clock.h"

#include <cstdint>
#include <ctime>

#include <time.h>

namespace platform {

namespace {

constexpr std::int64_t kEpochOffset = 116444736000000000LL;  // 1601 to 1970 in 100 ns
constexpr std::int64_t kUnitsPerSecond = 10000000LL;

std::uint64_t ClampToFileTime(std::int64_t units) {
  return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

}  // namespace

std::uint64_t SystemTimeAsFileTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ClampToFileTime(static_cast<std::int64_t>(now.tv_sec) * kUnitsPerSecond +
                         now.tv_nsec / 100 + kEpochOffset);
}

std::uint64_t UtcFileTimeToLocal(std::uint64_t utc) {
  // Beyond the signed range (tens of thousands of years ahead) no zone applies.
  if (utc > static_cast<std::uint64_t>(INT64_MAX / 2)) return utc;
  // The seconds of the Unix epoch that this FILETIME names, rounded down, pick the zone's
  // offset at that moment (daylight saving included).
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(utc) - kEpochOffset;
  std::int64_t seconds = sinceEpoch / kUnitsPerSecond;
  if (sinceEpoch < 0 && sinceEpoch % kUnitsPerSecond != 0) --seconds;
  const time_t t = static_cast<time_t>(seconds);
  tm local;
  if (localtime_r(&t, &local) == nullptr) return utc;
  return ClampToFileTime(static_cast<std::int64_t>(utc) +
                         static_cast<std::int64_t>(local.tm_gmtoff) * kUnitsPerSecond);
}

CalendarTime LocalNow() {
  // The clock SystemTimeAsFileTime reads: time() takes the kernel's coarse clock, which can
  // still name the last second for a moment after clock_gettime names the next, and a stamp
  // cached by the one would then be formatted from the other.
  timespec precise{};
  clock_gettime(CLOCK_REALTIME, &precise);
  const time_t now = precise.tv_sec;
  tm local{};
  localtime_r(&now, &local);
  return CalendarTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace platform
