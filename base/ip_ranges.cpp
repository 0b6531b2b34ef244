/*
 * Parses address and range texts into a masked first address plus a prefix length, and tests
 * addresses against them. Both the stored range and the tested address go through Unmapped and
 * then ClearHostBits, so that membership comes down to comparing bytes. The two sides must keep
 * being normalised in the same way, or ranges stop matching.
 */
#include "base/ip_ranges.h"

#include <cstdint>
#include <cstring>

namespace torvid {

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// A decimal number without leading zeros (a lone 0 is fine), at most max.
bool ParseSmallNumber(std::string_view text, int max, int& value) {
  // Three digits at most also keep the sum below far from overflowing.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (!IsDecimal(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool ParseDottedIPv4(std::string_view text, platform::IpAddress& address) {
  platform::IpAddress parsed;
  for (int field = 0; field < 4; ++field) {
    // The last field takes all that is left, so a fifth number, as in "1.2.3.4.5", leaves "4.5",
    // which fails on its dot.
    const std::size_t dot = field < 3 ? text.find('.') : text.size();
    int value = 0;
    if (dot == std::string_view::npos || !ParseSmallNumber(text.substr(0, dot), 255, value))
      return false;
    parsed.Bytes[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(value);
    text.remove_prefix(field < 3 ? dot + 1 : dot);
  }
  address = parsed;
  return true;
}

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Clears every bit of the address past the prefix.
void ClearHostBits(platform::IpAddress& address, int prefixBits) {
  for (int bit = prefixBits; bit < 128; ++bit)
    address.Bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
}

bool ParseRange(std::string_view entry, TIpRange& range) {
  const std::size_t slash = entry.find('/');
  platform::IpAddress address;
  if (!ParseIpAddressText(entry.substr(0, slash), address)) return false;
  address = Unmapped(address);
  const int width = address.IsV6 ? 128 : 32;
  int bits = width;
  if (slash != std::string_view::npos && !ParseSmallNumber(entry.substr(slash + 1), width, bits))
    return false;
  ClearHostBits(address, bits);
  range.First = address;
  range.PrefixBits = bits;
  return true;
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

bool ParseIpAddressText(std::string_view text, platform::IpAddress& address) {
  if (text.find(':') == std::string_view::npos) return ParseDottedIPv4(text, address);
  return platform::ParseIPv6(std::string(text), address);
}

platform::IpAddress Unmapped(const platform::IpAddress& address) {
  if (!address.IsV6 || std::memcmp(address.Bytes.data(), kV4MappedPrefix, 12) != 0) return address;
  platform::IpAddress v4;
  std::memcpy(v4.Bytes.data(), address.Bytes.data() + 12, 4);
  return v4;
}

bool TIpRange::Contains(const platform::IpAddress& address) const {
  platform::IpAddress a = Unmapped(address);
  if (a.IsV6 != First.IsV6) return false;
  ClearHostBits(a, PrefixBits);
  return a.Bytes == First.Bytes;
}

bool ParseIpRanges(std::string_view text, std::vector<TIpRange>& ranges, std::string& bad) {
  // Collected apart, so that ranges keeps its old content when an entry is refused. Text without
  // entries succeeds and empties ranges.
  std::vector<TIpRange> parsed;
  while (!text.empty()) {
    if (IsSeparator(text[0])) {
      text.remove_prefix(1);
      continue;
    }
    std::size_t end = 0;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    TIpRange range;
    if (!ParseRange(text.substr(0, end), range)) {
      bad.assign(text.substr(0, end));
      return false;
    }
    parsed.push_back(range);
    text.remove_prefix(end);
  }
  ranges = std::move(parsed);
  return true;
}

bool InRanges(const std::vector<TIpRange>& ranges, const platform::IpAddress& address) {
  for (const TIpRange& range : ranges)
    if (range.Contains(address)) return true;
  return false;
}

}  // namespace torvid
