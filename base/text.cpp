/*
 * Text helpers that work on bytes and ASCII classes, without consulting the locale: number
 * conversion, control byte scans, trimming, splitting and replacing. The splitting and taking
 * functions consume their input: each call moves a piece from the front of s into the second
 * argument and shortens s, so callers repeat the call on the same string. Functions that take a
 * position count from 1. They hold no shared state, so calls on separate strings do not affect
 * each other.
 */
#include "base/text.h"

#include <charconv>
#include <cstring>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace torvid {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Shared by TakeNumber and TakeLetters: skip what is not in the class, move the run that
// follows into token, swallow the byte after it.
template <class Pred>
bool TakeRun(std::string& s, std::string& token, Pred inClass) {
  token.clear();
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start < s.size() && !inClass(s[start])) ++start;
  std::size_t end = start;
  while (end < s.size() && inClass(s[end])) ++end;
  // For digits, "ab12,x" gives token "12" and leaves "x". When no byte is in the class, token
  // stays empty, s is emptied and the result is still true; false means only that s was empty at
  // entry.
  token.assign(s, start, end - start);
  if (end < s.size()) ++end;
  s.erase(0, end);
  return true;
}

}  // namespace

std::string IntToText(std::int64_t n) { return std::to_string(n); }

void AppendNumber(std::string& out, std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string IntToTextPadded(std::int64_t n, int width) {
  std::string text = IntToText(n);
  // Pads but never cuts: 7 at width 3 gives "007", while 1234 at width 3 stays "1234".
  if (width > 0 && text.size() < static_cast<std::size_t>(width))
    text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

std::string ByteToHex(unsigned char b) {
  return std::string{kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

bool IsControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// Whether one of the eight bytes of word is below 0x20 or is 0x7F: a byte below 0x20 is
// the only one whose subtraction of 0x20 borrows into its high bit while that bit was
// clear, and 0x7F the only one that its exclusive or with 0x7F makes zero.
bool WordHoldsControlByte(std::uint64_t word) {
  const std::uint64_t del = word ^ (kEveryByte * 0x7F);
  // The byte 0x09 minus 0x20 gives 0xE9, whose high bit is new, so it counts; bytes from 0x80 up
  // are masked out by ~word and ~del. A borrow can also mark the byte above a real hit, so the
  // result holds for the word as a whole and does not tell which byte it was.
  return (((word - kEveryByte * 0x20) & ~word) | ((del - kEveryByte) & ~del)) & kHighBits;
}

// The bytes of s eight at a time, the rest one at a time: whether any for which
// WordHoldsControlByte speaks is a control byte that refused says so.
template <class Refused>
bool HoldsByte(std::string_view s, Refused refused) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    // Copying avoids an unaligned read, and the byte order of the machine does not change the
    // answer.
    std::memcpy(&word, s.data() + i, 8);
    // This skip is why refused may pick out control bytes only: any other byte it refused would go
    // unseen here. A marked word may still pass, as one with just a tab does for
    // HoldsControlByteOtherThanTab.
    if (!WordHoldsControlByte(word)) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (refused(s[j])) return true;
  }
  for (; i < s.size(); ++i)
    if (refused(s[i])) return true;
  return false;
}

}  // namespace

bool HoldsControlByte(std::string_view s) { return HoldsByte(s, IsControlByte); }

bool HoldsControlByteOtherThanTab(std::string_view s) {
  return HoldsByte(s, [](char c) { return c != '\t' && IsControlByte(c); });
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsAsciiDigit(c)) return false;
  return true;
}

bool ParseDecimal(std::string_view s, std::int32_t& value) {
  // Signs and blanks are refused here, as is empty text; value is left untouched on every failure.
  if (!AllDigits(s)) return false;
  // Accumulated in 64 bits so that a value past the 32-bit range is seen and refused
  // instead of wrapping (a wrapped Content-Length would frame a body wrongly).
  std::int64_t n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
    // Checked at each digit, so n never exceeds 2147483647 before the next multiplication and even
    // a very long run of digits cannot overflow 64 bits.
    if (n > INT32_MAX) return false;
  }
  value = static_cast<std::int32_t>(n);
  return true;
}

std::int32_t ParseContentLength(std::string_view s) {
  std::int32_t value = 0;
  // Refused text gives 0, the same as "0"; a caller that must tell them apart needs ParseDecimal.
  return ParseDecimal(s, value) ? value : 0;
}

std::pair<std::uint32_t, std::uint32_t> MinMax(std::uint32_t a, std::uint32_t b) {
  return a <= b ? std::pair{a, b} : std::pair{b, a};
}

std::string IPv4ToText(std::uint32_t addressNetOrder) {
  unsigned char bytes[4];
  // The bytes are taken in memory order, which for a network order value is the printed order on
  // any machine.
  std::memcpy(bytes, &addressNetOrder, sizeof bytes);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

namespace {

// ::ffff:a.b.c.d
bool IsV4Mapped(const platform::IpAddress& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.Bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

std::string AddressText(const platform::IpAddress& address) {
  if (!address.IsV6) return IPv4ToText(address.V4NetOrder());
  if (!IsV4Mapped(address)) return platform::IPv6Text(address);
  std::uint32_t v4 = 0;
  std::memcpy(&v4, address.Bytes.data() + 12, sizeof v4);
  return IPv4ToText(v4);
}

std::string TrimBlanksLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string TrimBlanksRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

// The result points into the bytes of s and is valid only as long as they are.
std::string_view WithoutBlanksAround(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimBlanks(std::string_view s) { return std::string(WithoutBlanksAround(s)); }

void DeleteFirstChar(std::string& s) {
  if (!s.empty()) s.erase(0, 1);
}

std::string RightChars(std::string_view s, std::int64_t n) {
  if (n <= 0) return {};
  // n is positive here, so the cast cannot turn a negative count into a huge one.
  if (static_cast<std::uint64_t>(n) >= s.size()) return std::string(s);
  return std::string(s.substr(s.size() - static_cast<std::size_t>(n)));
}

std::string CopyFrom(std::string_view s, std::int64_t i) {
  // Position 3 of "abcde" gives "cde"; a position below 1 gives the whole text, one past the end
  // gives nothing.
  if (i < 1) return std::string(s);
  if (static_cast<std::uint64_t>(i) > s.size()) return {};
  return std::string(s.substr(static_cast<std::size_t>(i - 1)));
}

void DeleteFrom(std::string& s, std::int64_t i) {
  // Unlike in CopyFrom, a position below 1 changes nothing. Position 3 of "abcde" leaves "ab".
  if (i < 1 || static_cast<std::uint64_t>(i) > s.size()) return;
  s.erase(static_cast<std::size_t>(i - 1));
}

std::string UpperCaseAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCaseAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// std::string never shares storage between values, so a plain copy is already unique.
std::string UniqueCopy(const std::string& s) { return std::string(s.data(), s.size()); }

std::size_t CStrLength(const char* p) { return p == nullptr ? 0 : std::strlen(p); }

std::size_t CStrLength(const char* p, std::size_t size) {
  if (p == nullptr) return 0;
  // Looks at no more than size bytes, so the block needs no terminator; without one the length is
  // size.
  const void* nul = std::memchr(p, 0, size);
  return nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - p);
}

void ZeroFill(void* block, std::size_t n) {
  if (n > 0) std::memset(block, 0, n);
}

std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value) {
  return platform::AtomicExchange(variable, value);
}

bool SplitAt(std::string& s, std::string& head, char sep) {
  head.clear();
  if (s.empty()) return false;
  // Blanks at the ends would otherwise yield empty pieces; blanks doubled in the middle still do.
  if (sep == ' ' && s.find(' ') != std::string::npos) s = TrimBlanks(s);
  const std::size_t pos = s.find(sep);
  head.assign(s, 0, pos);
  s.erase(0, pos);
  // Read before the separator goes. "a,b" gives "a" with false, then "b" with true. For "a," the
  // separator is still there, so the result is false although s ends up empty. False also comes
  // back for an s that was empty at entry.
  const bool last = s.empty();
  if (!last) s.erase(0, 1);
  return last;
}

bool SplitAtBlank(std::string& s, std::string& head) {
  head.clear();
  if (s.empty()) return false;
  // No trimming here, unlike SplitAt with a blank: " a" gives an empty head first and leaves "a".
  const std::size_t pos = s.find(' ');
  head.assign(s, 0, pos);
  s.erase(0, pos);
  const bool last = s.empty();
  if (!last) s.erase(0, 1);
  return last;
}

bool SplitAtBlankUpper(std::string& s, std::string& head) {
  const bool last = SplitAtBlank(s, head);
  head = UpperCaseAscii(head);
  return last;
}

bool TakeNumber(std::string& s, std::string& token) { return TakeRun(s, token, IsAsciiDigit); }

bool TakeLetters(std::string& s, std::string& token) { return TakeRun(s, token, IsAsciiLetter); }

bool ReplaceAll(std::string_view oldText, std::string_view newText, std::string& s) {
  // Empty text is found at every position, so the loop below would never end.
  if (oldText.empty()) return false;
  bool replaced = false;
  std::size_t start = 0;
  // The search resumes after the inserted text, so a replacement containing oldText
  // cannot loop.
  for (;;) {
    const std::size_t pos = s.find(oldText, start);
    if (pos == std::string::npos) break;
    // This rewrites s in place, so neither oldText nor newText may be a view into s.
    s.replace(pos, oldText.size(), newText);
    replaced = true;
    start = pos + newText.size();
  }
  return replaced;
}

void SplitPath(const std::string& path, std::string& folder, std::string& name,
               std::string& ext) {
  const std::string_view separators = platform::kPathSeparators;
  const std::size_t lastSep = path.find_last_of(separators);
  const std::size_t nameStart = lastSep == std::string::npos ? 0 : lastSep + 1;
  // The outputs must be other strings than path, which is still read after this assignment.
  folder.assign(path, 0, nameStart);
  // The first find makes sure that the name itself has a dot, so rfind cannot land in the folder.
  // With '/' as separator, "/a.b/file" has no extension, "/a.b/x.tar.gz" splits into "/a.b/",
  // "x.tar" and ".gz", and ".profile" is all extension with an empty name.
  const std::size_t dot = path.find('.', nameStart) == std::string::npos
                              ? std::string::npos
                              : path.rfind('.');
  if (dot == std::string::npos) {
    name.assign(path, nameStart);
    ext.clear();
  } else {
    name.assign(path, nameStart, dot - nameStart);
    ext.assign(path, dot);
  }
}

}  // namespace torvid
