#include "base/url.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace torvid {

namespace {

bool OneOf(unsigned char c, const char* set) {
  return c != 0 && std::strchr(set, static_cast<char>(c)) != nullptr;
}

}  // namespace

bool IsAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsSafe(unsigned char c) { return OneOf(c, "$-._"); }
bool IsExtra(unsigned char c) { return OneOf(c, "!'()*,"); }
bool IsReserved(unsigned char c) { return OneOf(c, "&+/:;=?@"); }
bool IsUnsafe(unsigned char c) { return IsControl(c) || OneOf(c, "\"#%<>"); }

// Whatever the other classes leave over: space, [ \ ] ^ ` { | } ~ and all bytes from 0x80,
// which is what lets GBK text through.
bool IsNational(unsigned char c) {
  return !IsAlpha(c) && !IsDigit(c) && !IsReserved(c) && !IsExtra(c) && !IsSafe(c) &&
         !IsUnsafe(c);
}

bool IsUrlChar(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || IsSafe(c) || IsExtra(c) || IsNational(c);
}

bool IsPathChar(unsigned char c) { return OneOf(c, ":&+=@") || IsUrlChar(c); }

namespace {

// The bytes a path may hold as they stand, worked out once from the classes above: every
// byte of every request's path is checked against it.
const std::array<bool, 256> kLiteralPathBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[b] = IsPathChar(b) || b == '/';
  }
  return table;
}();

}  // namespace

bool DecodeUrlPath(std::string& s) {
  // Checked whole first, so that a refused path is left as it was; then decoded in place:
  // an escape of three bytes yields one, so the decoded text never overtakes the bytes
  // still to be read. A path without escapes (most are) is left as it is.
  bool escaped = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      if (!kLiteralPathBytes[c]) return false;
      ++i;
      continue;
    }
    if (s.size() - i < 3) return false;  // the escape is cut short
    const int high = HexDigitValue(s[i + 1]);
    const int low = HexDigitValue(s[i + 2]);
    if (high < 0 || low < 0) return false;
    i += 3;
    escaped = true;
  }
  if (!escaped) return true;
  // Single pass of decoding: a decoded byte is never looked at again, so an escape may
  // yield any byte.
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++out) {
    if (s[i] == '%') {
      s[out] = static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 3;
    } else {
      s[out] = s[i++];
    }
  }
  s.resize(out);
  return true;
}

namespace {

// CR and LF pass: the line may still carry its end.
bool RefusedInRequestLine(unsigned char c) { return c < 0x20 && c != '\r' && c != '\n'; }

}  // namespace

bool EscapeQuotedKeeps(std::string_view line) {
  for (char ch : line)
    if (ch == '"' || RefusedInRequestLine(static_cast<unsigned char>(ch))) return false;
  return true;
}

bool EscapeQuoted(std::string& line) {
  std::string out;
  out.reserve(line.size());
  bool quoted = false;
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (RefusedInRequestLine(c)) return false;
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      out += '%';
      out += ByteToHex(c);
    } else {
      out += ch;
    }
  }
  if (quoted) return false;
  line = std::move(out);
  return true;
}

}  // namespace torvid
