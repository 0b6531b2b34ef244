// System time.
#pragma once
#include <cstdint>

namespace platform {

// The current UTC time as a FILETIME: 100-ns intervals since 1601-01-01 00:00:00 UTC.
std::uint64_t SystemTimeAsFileTime();
// A UTC FILETIME converted to local time (the zone's current bias, daylight saving included).
std::uint64_t UtcFileTimeToLocal(std::uint64_t utc);

struct CalendarTime {
  int year, month, day, hour, minute, second;  // month 1..12
};
// The current local date and time.
CalendarTime LocalNow();

}  // namespace platform
