/*
 * Builds PROXY protocol headers of both versions as byte strings and checks what ParseProxyHeader
 * makes of them. The first test walks a table of inputs: each row names the expected verdict and,
 * for a complete header, the bytes consumed and the client it gives. The second cuts valid headers
 * short at each length from one byte up. Version 2 rows are assembled by V2 from a signature, two
 * descriptor bytes and an address block, so a row can spoil one part and leave the rest valid.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace torvid {
namespace {

// The length is given because the fifth byte is a NUL: built from the bare literal, the string
// would end after four bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version/command, family/transport, length, then the block.
std::string V2(unsigned char verCmd, unsigned char famProto, const std::string& block,
               int length = -1) {
  const std::size_t n = length < 0 ? block.size() : static_cast<std::size_t>(length);
  // The block length goes out high byte first, so 216 becomes 0x00 0xD8. Signature and these four
  // bytes make 16, the size of a header with an empty block.
  return kSig + std::string{static_cast<char>(verCmd), static_cast<char>(famProto),
                            static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + block;
}

// Source address, destination address, then the two ports, high byte first: 0x3039 is the 12345
// the rows expect. The explicit 12 keeps the zero bytes.
const std::string kV4Block("\xC0\x00\x02\x07" "\x0A\x00\x00\x01" "\x30\x39" "\x00\x50", 12);
// Two 16-byte addresses and 4 bytes of ports, 36 in all. The source port 0xD431 is 54321.
const std::string kV6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                             std::string(15, '\0') + "\x01" + std::string("\xD4\x31\x01\xBB", 4);

// The defaults let a row without a complete header stop after its verdict.
struct Case {
  const char* name;
  std::string bytes;
  TProxyParse parse;
  std::size_t consumed = 0;  // for Complete
  std::string client = "";    // "" : no client named
  int port = 0;
};

TEST(ProxyHeader, VersionOneAndTwoValidAndMalformed) {
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 12345 80\r\n";
  // Consumed counts the header alone, never the request behind it: 16 + 12 = 28 for IPv4, 5 more
  // for the TLV, and 21 for the UNKNOWN line followed by GET. The overlong UNKNOWN line has 114
  // bytes without CR LF, so it is malformed rather than unfinished.
  const Case cases[] = {
      {"v1 TCP4, request after it", v1 + request, TProxyParse::Complete, v1.size(), "192.0.2.7", 12345},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 65535 0\r\n", TProxyParse::Complete, 36, "2001:db8::7", 65535},
      {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n", TProxyParse::Complete, 15},
      {"v1 UNKNOWN with anything", "PROXY UNKNOWN x y z\r\nGET", TProxyParse::Complete, 21},
      {"v1 cut short", "PROXY TCP4 192.0.2.7 10.0", TProxyParse::NeedMore},
      {"v1 prefix cut short", "PRO", TProxyParse::NeedMore},
      {"v1 TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n", TProxyParse::Malformed},
      {"v1 TCP6 with IPv4", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", TProxyParse::Malformed},
      {"v1 leading zero", "PROXY TCP4 192.0.2.07 10.0.0.1 1 2\r\n", TProxyParse::Malformed},
      {"v1 port leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 01 2\r\n", TProxyParse::Malformed},
      {"v1 port too large", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n", TProxyParse::Malformed},
      {"v1 two blanks", "PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n", TProxyParse::Malformed},
      {"v1 field missing", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n", TProxyParse::Malformed},
      {"v1 field too many", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n", TProxyParse::Malformed},
      {"v1 lone LF", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n", TProxyParse::Malformed},
      {"v1 other protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n", TProxyParse::Malformed},
      {"v1 no CR LF in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'), TProxyParse::Malformed},
      {"v1 lower case", "proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n", TProxyParse::NotProxy},
      {"v2 PROXY IPv4 with a request", V2(0x21, 0x11, kV4Block) + request, TProxyParse::Complete, 28, "192.0.2.7", 12345},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kV6Block), TProxyParse::Complete, 52, "2001:db8::7", 54321},
      {"v2 TLVs skipped", V2(0x21, 0x11, kV4Block + std::string("\x04\x00\x02xy", 5)), TProxyParse::Complete, 33, "192.0.2.7", 12345},
      {"v2 LOCAL", V2(0x20, 0x00, ""), TProxyParse::Complete, 16},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Block), TProxyParse::Complete, 28},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, ""), TProxyParse::Complete, 16},
      {"v2 PROXY unix", V2(0x21, 0x31, std::string(216, 'u')), TProxyParse::Complete, 232},
      {"v2 PROXY IPv4 datagram", V2(0x21, 0x12, kV4Block), TProxyParse::Complete, 28},
      {"v2 block cut short", V2(0x21, 0x11, kV4Block).substr(0, 20), TProxyParse::NeedMore},
      {"v2 signature cut short", kSig.substr(0, 7), TProxyParse::NeedMore},
      {"v2 version 1", V2(0x11, 0x11, kV4Block), TProxyParse::Malformed},
      {"v2 command 2", V2(0x22, 0x11, kV4Block), TProxyParse::Malformed},
      {"v2 family 4", V2(0x21, 0x41, kV4Block), TProxyParse::Malformed},
      {"v2 transport 3", V2(0x21, 0x13, kV4Block), TProxyParse::Malformed},
      {"v2 IPv4 block too short", V2(0x21, 0x11, kV4Block.substr(0, 11)), TProxyParse::Malformed},
      {"v2 IPv6 block too short", V2(0x21, 0x21, kV4Block), TProxyParse::Malformed},
      {"an HTTP request", request, TProxyParse::NotProxy},
      {"empty lines before a request", "\r\nGET / HTTP/1.1\r\n", TProxyParse::NotProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProxyHeader header;
    ASSERT_EQ(ParseProxyHeader(c.bytes, header), c.parse);
    if (c.parse == TProxyParse::Malformed) {
      EXPECT_FALSE(header.Error.empty());
    }
    if (c.parse != TProxyParse::Complete) continue;
    EXPECT_EQ(header.Consumed, c.consumed);
    // An empty client demands that none is reported, as for LOCAL, UNSPEC, unix and datagram
    // headers, even where the block holds addresses.
    EXPECT_EQ(header.HasClient, !c.client.empty());
    if (!header.HasClient) continue;
    EXPECT_EQ(AddressText(header.Client), c.client);
    EXPECT_EQ(header.ClientPort, c.port);
  }
}

// Every prefix of a valid header asks for more, never judges early.
TEST(ProxyHeader, EveryPrefixOfAValidHeaderNeedsMore) {
  for (const std::string& whole :
       {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 12345 80\r\n"), V2(0x21, 0x11, kV4Block)}) {
    // The loop stops one byte short of the whole, so the version 2 header is tried with 1 to 27 of
    // its 28 bytes.
    for (std::size_t n = 1; n < whole.size(); ++n) {
      TProxyHeader header;
      EXPECT_EQ(ParseProxyHeader(whole.substr(0, n), header), TProxyParse::NeedMore) << n;
    }
  }
}

}  // namespace
}  // namespace torvid
