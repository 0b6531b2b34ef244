// HTTP dates (RFC 1123 form out; RFC 1123 and RFC 850 forms in).
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace torvid {

extern const std::array<const char*, 7> DayNames;
std::string FormatHttpDate(std::uint32_t t);
// The Date of a response: the current second in the HTTP form.
std::string CurrentHttpDate();
// The same into date, in place of what it held: its storage is reused.
void AssignCurrentHttpDate(std::string& date);
// The HTTP date of a second, from a cache shared by all threads that holds the text of
// the second last asked for: formatted again only when another second is asked for, and
// read without a lock.
std::string CachedHttpDate(std::int32_t second);
void AssignCachedHttpDate(std::int32_t second, std::string& date);  // into date, as above
// Seconds since 1970 (0 for earlier instants, 2147483647 from 2038-01-19 03:14:08 on), or -1.
std::int32_t ParseHttpDate(const std::string& text);

}  // namespace torvid
