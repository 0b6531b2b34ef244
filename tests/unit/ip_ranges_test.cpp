/*
 * Checks the parsing of single IP addresses and of range lists, and the matching of an address
 * against a parsed list. Texts go through ParseIpRanges into a vector, which InRanges then tests
 * with addresses built by Address. Refused texts are tried as well as accepted ones.
 */
#include "base/ip_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace torvid {
namespace {

// A text that fails to parse marks the test failed but does not stop it, so the caller still gets
// an address back.
platform::IpAddress Address(const std::string& text) {
  platform::IpAddress address;
  EXPECT_TRUE(ParseIpAddressText(text, address)) << text;
  return address;
}

TEST(IpRanges, AddressTextsAreStrict) {
  for (const char* good : {"0.0.0.0", "192.0.2.7", "255.255.255.255", "::1", "2001:db8::7", "::ffff:10.0.0.1"}) {
    platform::IpAddress address;
    EXPECT_TRUE(ParseIpAddressText(good, address)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4",
                          "a.b.c.d", "1..2.3", "[::1]", "fe80::1%eth0", "1.2.3.4:80", "::g"}) {
    platform::IpAddress address;
    EXPECT_FALSE(ParseIpAddressText(bad, address)) << bad;
  }
}

TEST(IpRanges, ListsOfAddressesAndRangesMatchBothFamilies) {
  std::vector<TIpRange> ranges;
  std::string bad;
  // Entries may be parted by a comma, a space or both; a bare address counts as a range of one.
  ASSERT_TRUE(ParseIpRanges("10.0.0.0/8, 192.0.2.7 fd00::/8,2001:db8::1/128 127.0.0.1/32", ranges, bad));
  ASSERT_EQ(ranges.size(), 5u);
  struct Case {
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0", true},     {"10.255.255.255", true}, {"11.0.0.0", false},
      {"192.0.2.7", true},    {"192.0.2.8", false},     {"fd12::5", true},
      {"fe00::1", false},     {"2001:db8::1", true},    {"2001:db8::2", false},
      {"127.0.0.1", true},    {"127.0.0.2", false},
      {"::ffff:10.1.2.3", true},  // an IPv4 client of an IPv6 socket
      {"::a00:1", false},         // IPv6 whose low bits look like 10.0.0.1
  };
  for (const Case& c : cases) EXPECT_EQ(InRanges(ranges, Address(c.address)), c.inside) << c.address;
  // The same vector is reused: each parse replaces its contents, so the empty text below leaves no
  // ranges.
  ASSERT_TRUE(ParseIpRanges("0.0.0.0/0", ranges, bad));
  EXPECT_TRUE(InRanges(ranges, Address("203.0.113.9")));
  EXPECT_FALSE(InRanges(ranges, Address("::1")));
  ASSERT_TRUE(ParseIpRanges("", ranges, bad));
  EXPECT_TRUE(ranges.empty());
}

TEST(IpRanges, AnEntryThatIsNoRangeRefusesTheListAndIsNamed) {
  for (const char* entry : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "host.example", "10.0.0.0/8/8"}) {
    std::vector<TIpRange> ranges;
    std::string bad;
    // The valid first entry must be dropped too, so a refused list never applies in part.
    EXPECT_FALSE(ParseIpRanges(std::string("127.0.0.1,") + entry, ranges, bad)) << entry;
    EXPECT_EQ(bad, entry);
    EXPECT_TRUE(ranges.empty());
  }
}

}  // namespace
}  // namespace torvid
