// Text and number routines the parsers and formatters are written with. Strings are byte
// strings: letters, digits and case are ASCII only, bytes 0x80-0xFF pass unchanged.
// Positions given to these routines count from 1, as in every parser of the server.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/config.h"

namespace platform {
struct IpAddress;
}

namespace torvid {

std::string IntToText(std::int64_t n);
// A number's digits added to the end of out, without a text of their own.
void AppendNumber(std::string& out, std::int64_t n);
std::string IntToTextPadded(std::int64_t n, int width);
std::string ByteToHex(unsigned char b);  // two lower-case hex digits
// The value of a hex digit (either case), -1 for any other byte.
int HexDigitValue(char c);
bool AllDigits(std::string_view s);
// Digits only, no sign or blanks; values above 2147483647 are refused.
bool ParseDecimal(std::string_view s, std::int32_t& value);
std::int32_t ParseContentLength(std::string_view s);
std::pair<std::uint32_t, std::uint32_t> MinMax(std::uint32_t a, std::uint32_t b);
// Dotted form of an IPv4 address held in network byte order.
std::string IPv4ToText(std::uint32_t addressNetOrder);
// The text of a client's or the server's address: dotted IPv4, or the RFC 5952 form of an
// IPv6 address. An IPv4-mapped IPv6 address (an IPv4 client of a dual-stack socket) is
// the IPv4 client it stands for and is written dotted.
std::string AddressText(const platform::IpAddress& address);

// Whether s holds a control byte: one below 0x20, or 0x7F. Eight bytes are looked at in
// one step, since every byte of every request's head is checked for them.
bool HoldsControlByte(std::string_view s);
// The same with HTAB let through.
bool HoldsControlByteOtherThanTab(std::string_view s);

// Blanks are space and tab only.
bool IsBlank(char c);
std::string TrimBlanksLeft(std::string_view s);
std::string TrimBlanksRight(std::string_view s);
std::string TrimBlanks(std::string_view s);
// The part of s between its leading and trailing blanks (a view into s: no copy).
std::string_view WithoutBlanksAround(std::string_view s);
void DeleteFirstChar(std::string& s);
std::string RightChars(std::string_view s, std::int64_t n);
std::string CopyFrom(std::string_view s, std::int64_t i);
void DeleteFrom(std::string& s, std::int64_t i);
std::string UpperCaseAscii(std::string_view s);
std::string LowerCaseAscii(std::string_view s);
// Whether a and b are the same text when ASCII letters are compared without their case.
// Inline: every header line of every request is compared with a few dozen names, and
// most of those comparisons end at the lengths.
inline bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || static_cast<unsigned char>((x | 0x20) - 'a') > 'z' - 'a') return false;
  }
  return true;
}
// Empties s. Its storage stays for the next value unless it has grown past keptRoom bytes:
// a string reused for one request after another then neither allocates on every request
// nor holds on to a rare large value. An empty s is left as it is (most are, and this
// runs for every field of every request): the storage of a value goes when the value does.
inline void ClearKeepingRoom(std::string& s, std::size_t keptRoom) {
  if (s.empty()) return;
  if (s.capacity() > keptRoom)
    std::string().swap(s);
  else
    s.clear();
}
std::string UniqueCopy(const std::string& s);
std::size_t CStrLength(const char* p);
// Length of the text at the front of a buffer: up to its first NUL, or the whole buffer.
std::size_t CStrLength(const char* p, std::size_t size);
void ZeroFill(void* block, std::size_t n);
std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value);

// Front-consuming splitters: s loses its front; head receives it. SplitAt gives true only
// when s held no separator (head took all of it).
bool SplitAt(std::string& s, std::string& head, char sep);
bool SplitAtBlank(std::string& s, std::string& head);
bool SplitAtBlankUpper(std::string& s, std::string& head);
bool TakeNumber(std::string& s, std::string& token);
bool TakeLetters(std::string& s, std::string& token);

bool ReplaceAll(std::string_view oldText, std::string_view newText, std::string& s);
// Splits at the last of the platform's path separators (platform::kPathSeparators) and at
// the last "." of the final component.
void SplitPath(const std::string& path, std::string& folder, std::string& name, std::string& ext);
// Whether c is one of the platform's path separators. Inline, a comparison per separator:
// paths are scanned with it byte by byte on every request.
inline bool IsPathSeparator(char c) {
  for (const char* s = platform::kPathSeparators; *s != '\0'; ++s)
    if (*s == c) return true;
  return false;
}

// Inline: paths are matched with them a few times on every request.
inline bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace torvid
