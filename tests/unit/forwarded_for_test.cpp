#include "http/forwarded_for.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace torvid {
namespace {

TEST(ForwardedFor, TheRightMostUntrustedAddressIsTheClient) {
  std::vector<TIpRange> trusted;
  std::string bad;
  ASSERT_TRUE(ParseIpRanges("10.0.0.0/8 fd00::/8", trusted, bad));
  struct Case {
    const char* field;
    const char* client;  // nullptr: the field is not taken
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"198.51.100.1, 203.0.113.9", "203.0.113.9"},         // the left one the client wrote
      {"198.51.100.1, 203.0.113.9, 10.0.0.5", "203.0.113.9"},  // a trusted hop skipped
      {"203.0.113.9,10.1.1.1,fd00::3", "203.0.113.9"},
      {"2001:db8::9 , 10.0.0.5", "2001:db8::9"},
      {"10.0.0.9, 10.0.0.5", "10.0.0.9"},  // every hop trusted: the left-most
      {"forged, 203.0.113.9", "203.0.113.9"},  // never read past the untrusted one
      {"", nullptr},
      {"203.0.113.9, unknown", nullptr},
      {"203.0.113.9, 10.0.0.5:8080", nullptr},
      {"203.0.113.9,", nullptr},
      {"[2001:db8::9]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    platform::IpAddress client = platform::IpAddress::V4(0x01010101);
    EXPECT_EQ(ClientFromForwardedFor(c.field, trusted, client), c.client != nullptr);
    EXPECT_EQ(AddressText(client), c.client != nullptr ? c.client : "1.1.1.1");
  }
}

}  // namespace
}  // namespace torvid
