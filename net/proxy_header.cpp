#include "net/proxy_header.h"

#include <cstring>

#include "base/ip_ranges.h"

namespace torvid {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr char kV2SignatureBytes[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr std::string_view kV2Signature(kV2SignatureBytes, 12);
constexpr std::size_t kV2HeadSize = 16;

// Whether bytes could still be the start of the signature (or hold all of it).
bool MayBegin(std::string_view bytes, std::string_view signature) {
  const std::size_t n = bytes.size() < signature.size() ? bytes.size() : signature.size();
  return bytes.substr(0, n) == signature.substr(0, n);
}

TProxyParse Refuse(TProxyHeader& header, const char* why) {
  header.Error = why;
  return TProxyParse::Malformed;
}

// The text up to the next blank (or the end); rest keeps what follows the blank.
std::string_view NextWord(std::string_view& rest, bool& blankFollows) {
  const std::size_t blank = rest.find(' ');
  blankFollows = blank != std::string_view::npos;
  const std::string_view word = rest.substr(0, blank);
  rest = blankFollows ? rest.substr(blank + 1) : std::string_view();
  return word;
}

// A port: decimal 0-65535 without leading zeros.
bool ParsePortText(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// An address of the family the protocol word names: dotted for TCP4, IPv6 for TCP6.
bool ParseFamilyAddress(std::string_view text, bool v6, platform::IpAddress& address) {
  return (text.find(':') != std::string_view::npos) == v6 && ParseIpAddressText(text, address);
}

// "PROXY TCP4|TCP6 source destination sport dport\r\n", or "PROXY UNKNOWN ...\r\n".
TProxyParse ParseV1(std::string_view bytes, TProxyHeader& header) {
  const std::size_t crlf = bytes.find("\r\n");
  if (crlf == std::string_view::npos) {
    if (bytes.size() >= kMaxProxyV1Line) return Refuse(header, "a version 1 line without CR LF within 107 bytes");
    if (bytes.find('\n') != std::string_view::npos) return Refuse(header, "a version 1 line ended without CR LF");
    return TProxyParse::NeedMore;
  }
  if (crlf + 2 > kMaxProxyV1Line) return Refuse(header, "a version 1 line longer than 107 bytes");
  std::string_view rest = bytes.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  header.Consumed = crlf + 2;
  bool blank = false;
  const std::string_view protocol = NextWord(rest, blank);
  if (protocol == "UNKNOWN") {
    // Whatever follows up to the line end is to be ignored.
    header.HasClient = false;
    return TProxyParse::Complete;
  }
  if (protocol != "TCP4" && protocol != "TCP6") return Refuse(header, "a version 1 protocol other than TCP4, TCP6, UNKNOWN");
  const bool v6 = protocol == "TCP6";
  std::string_view words[4];
  for (int i = 0; i < 4; ++i) {
    if (!blank) return Refuse(header, "a version 1 line with fewer than four fields after the protocol");
    words[i] = NextWord(rest, blank);
  }
  if (blank) return Refuse(header, "a version 1 line with more than four fields after the protocol");
  platform::IpAddress destination;
  std::uint16_t destinationPort = 0;
  if (!ParseFamilyAddress(words[0], v6, header.Client) || !ParseFamilyAddress(words[1], v6, destination))
    return Refuse(header, "a version 1 address that is not of the protocol's family");
  if (!ParsePortText(words[2], header.ClientPort) || !ParsePortText(words[3], destinationPort))
    return Refuse(header, "a version 1 port that is not a number 0-65535");
  header.HasClient = true;
  return TProxyParse::Complete;
}

std::uint16_t BigEndian16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Signature, version and command, family and transport, length, addresses, TLVs.
TProxyParse ParseV2(std::string_view bytes, TProxyHeader& header) {
  if (bytes.size() < kV2HeadSize) return TProxyParse::NeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned version = p[12] >> 4, command = p[12] & 0x0F;
  const unsigned family = p[13] >> 4, transport = p[13] & 0x0F;
  const std::size_t length = BigEndian16(p + 14);
  if (version != 2) return Refuse(header, "a version 2 signature with another version");
  if (command > 1) return Refuse(header, "a version 2 command other than LOCAL and PROXY");
  if (family > 3) return Refuse(header, "a version 2 address family that does not exist");
  if (transport > 2) return Refuse(header, "a version 2 transport that does not exist");
  // Each family's addresses: two of 4, 16 or 108 bytes, and two ports for the IP ones.
  static constexpr std::size_t kAddressBlock[] = {0, 12, 36, 216};
  if (length < kAddressBlock[family]) return Refuse(header, "a version 2 address block too short for its family");
  if (bytes.size() < kV2HeadSize + length) return TProxyParse::NeedMore;
  header.Consumed = kV2HeadSize + length;
  // LOCAL: the balancer's own connection (a health check). A stream of IPv4 or IPv6 is
  // a client to take; any other forwarded connection keeps its peer.
  header.HasClient = command == 1 && (family == 1 || family == 2) && transport == 1;
  if (!header.HasClient) return TProxyParse::Complete;
  const unsigned char* addresses = p + kV2HeadSize;
  platform::IpAddress client;
  client.IsV6 = family == 2;
  const std::size_t width = client.IsV6 ? 16 : 4;
  std::memcpy(client.Bytes.data(), addresses, width);
  header.Client = client;
  header.ClientPort = BigEndian16(addresses + 2 * width);
  return TProxyParse::Complete;
}

}  // namespace

TProxyParse ParseProxyHeader(std::string_view bytes, TProxyHeader& header) {
  header = TProxyHeader();
  if (bytes.empty()) return TProxyParse::NeedMore;
  if (MayBegin(bytes, kV1Prefix))
    return bytes.size() < kV1Prefix.size() ? TProxyParse::NeedMore : ParseV1(bytes, header);
  if (MayBegin(bytes, kV2Signature))
    return bytes.size() < kV2Signature.size() ? TProxyParse::NeedMore : ParseV2(bytes, header);
  return TProxyParse::NotProxy;
}

}  // namespace torvid
