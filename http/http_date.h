// HTTP dates (RFC 1123 form out; RFC 1123 and RFC 850 forms in).
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace torvid {

extern const std::array<const char*, 7> DayNames;
std::string FormatHttpDate(std::uint32_t t);
// Seconds since 1970 (0 for earlier instants, 2147483647 from 2038-01-19 03:14:08 on), or -1.
std::int32_t ParseHttpDate(const std::string& text);

}  // namespace torvid
