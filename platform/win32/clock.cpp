// System time from GetSystemTimeAsFileTime, local time from FileTimeToLocalFileTime and
// GetLocalTime.
#include "platform/clock.h"

#include <windows.h>

namespace platform {

namespace {

std::uint64_t FromFileTime(const FILETIME& t) {
  // Widened before the shift, because shifting a 32-bit DWORD by 32 is undefined; high 1 and low 5
  // give 4294967301.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME ToFileTime(std::uint64_t value) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return t;
}

}  // namespace

std::uint64_t SystemTimeAsFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FromFileTime(now);
}

std::uint64_t UtcFileTimeToLocal(std::uint64_t utc) {
  const FILETIME in = ToFileTime(utc);
  FILETIME out;
  // On failure the caller gets the UTC value back, with no sign of it. The offset applied is
  // today's daylight-saving one, even for a time in another season.
  if (!FileTimeToLocalFileTime(&in, &out)) return utc;
  return FromFileTime(out);
}

CalendarTime LocalNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  // Milliseconds are dropped, not rounded.
  return CalendarTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace platform
