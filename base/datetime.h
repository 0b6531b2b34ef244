// Unix times (32-bit seconds since 1970-01-01 00:00:00 UTC) and FILETIME values (100-ns
// intervals since 1601-01-01 00:00:00 UTC).
#pragma once
#include <cstdint>
#include <string>

namespace torvid {

constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

std::int32_t FileTimeToUnix(std::uint64_t fileTime);
void UnixToFileTime(std::uint32_t t, std::uint32_t& low, std::uint32_t& high);
std::uint64_t UnixToFileTime(std::uint32_t t);
std::int32_t UnixNow();
std::string MonthAbbrev(int month);

// UTC minus local time in seconds; 0 until InitTimeZoneBias has run.
extern std::int32_t TimeZoneBias;
void InitTimeZoneBias();

}  // namespace torvid
