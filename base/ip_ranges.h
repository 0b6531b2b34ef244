// Addresses and ranges of addresses as an operator or a proxy writes them: "192.0.2.7",
// "2001:db8::1", "10.0.0.0/8", "fd00::/8". An IPv4 address reached through an IPv6 socket
// (::ffff:a.b.c.d) is the IPv4 address for every comparison.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace torvid {

// A strict address text: dotted IPv4 of four decimal numbers 0-255 without leading zeros,
// or an IPv6 address (no brackets, no zone). False for anything else.
bool ParseIpAddressText(std::string_view text, platform::IpAddress& address);

// The address as compared: an IPv4-mapped IPv6 address becomes its IPv4 address.
platform::IpAddress Unmapped(const platform::IpAddress& address);

struct TIpRange {
  platform::IpAddress First;  // unmapped, the bits past the prefix cleared
  int PrefixBits = 0;         // 0-32 for IPv4, 0-128 for IPv6
  bool Contains(const platform::IpAddress& address) const;
};

// A list of addresses and ranges separated by commas and/or blanks; a bare address is a
// range of one. False, with the entry that is not acceptable in bad, when one is not.
bool ParseIpRanges(std::string_view text, std::vector<TIpRange>& ranges, std::string& bad);

bool InRanges(const std::vector<TIpRange>& ranges, const platform::IpAddress& address);

}  // namespace torvid
