#include "base/url.h"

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

bool DecodeUrlPath(std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Single pass: a decoded byte is never looked at again, so an escape may yield any byte.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (s.size() - i < 3) return false;  // the escape is cut short
      const int high = HexDigitValue(s[i + 1]);
      const int low = HexDigitValue(s[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 3;
    } else {
      if (!IsPathChar(c) && c != '/') return false;
      out += static_cast<char>(c);
      ++i;
    }
  }
  s = std::move(out);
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
