#include "http/request_target.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace torvid {

namespace {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved and sub-delims of RFC 3986: what a reg-name holds besides %XX escapes.
// Worked out once: every byte of every request's Host is looked at with it.
constexpr std::array<bool, 256> kRegNameBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    table[static_cast<std::size_t>(b)] =
        IsAlpha(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  }
  return table;
}();

bool IsRegNameChar(char c) { return kRegNameBytes[static_cast<unsigned char>(c)]; }

bool IsRegName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!IsRegNameChar(s[i])) {
      return false;
    }
  }
  return true;
}

// "[" hex digits, colons and dots (an embedded IPv4 address) "]", with at least one colon.
bool IsIpLiteral(std::string_view s) {
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  const std::string_view inside = s.substr(1, s.size() - 2);
  return inside.find(':') != std::string_view::npos &&
         std::all_of(inside.begin(), inside.end(), [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 section 3.1).
bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

bool IsHostAndPort(std::string_view value) {
  if (value.empty()) return false;
  // An IPv6 literal holds colons of its own: the port's colon is the one after "]".
  const std::size_t hostEnd = value.front() == '[' ? value.find(']') + 1 : value.rfind(':');
  if (hostEnd == 0) return false;  // "[" without its "]"
  const std::string_view host = value.substr(0, hostEnd);
  if (!(IsIpLiteral(host) || (host.front() != '[' && IsRegName(host)))) return false;
  if (hostEnd >= value.size()) return true;
  return value[hostEnd] == ':' && AllDigits(value.substr(hostEnd + 1));
}

TTargetForm SplitAbsoluteTarget(std::string_view target, std::string_view& authority,
                                std::string& originForm) {
  const std::size_t mark = target.find("://");
  if (mark == std::string_view::npos || !IsScheme(target.substr(0, mark))) return TTargetForm::Origin;
  const std::string_view scheme = target.substr(0, mark);
  if (!SameIgnoringCase(scheme, "http") && !SameIgnoringCase(scheme, "https")) return TTargetForm::Refused;
  const std::string_view rest = target.substr(mark + 3);
  const std::size_t end = rest.find_first_of("/?");
  authority = rest.substr(0, end);
  if (!IsHostAndPort(authority)) return TTargetForm::Refused;
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  originForm.clear();
  if (tail.empty() || tail.front() != '/') originForm += '/';
  originForm += tail;
  return TTargetForm::Absolute;
}

}  // namespace torvid
