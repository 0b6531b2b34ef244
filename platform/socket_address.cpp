/*
 * Converts between IpAddress and the system's socket structures, copying IPv6 address bytes as
 * they stand. IsV6 picks the structure on the way out, ss_family on the way back. No state is kept
 * between calls.
 */
#include "platform/socket_address.h"

#include <cstring>
#include <string>

namespace platform {

int ToSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
  // Clearing the whole storage leaves the fields not set below, such as the IPv6 scope id, at
  // zero.
  std::memset(&out, 0, sizeof out);
  if (address.IsV6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.Bytes.data(), 16);
    return static_cast<int>(sizeof a);
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address.V4NetOrder();
  return static_cast<int>(sizeof a);
}

void FromSockaddr(const sockaddr_storage& in, IpAddress& address, std::uint32_t& portNetOrder) {
  address = IpAddress();
  // Any family but AF_INET6 is read as IPv4, so PortOf checks the family before it calls.
  if (in.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
    address.IsV6 = true;
    std::memcpy(address.Bytes.data(), &a.sin6_addr, 16);
    portNetOrder = a.sin6_port;
    return;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(in);
  address = IpAddress::V4(a.sin_addr.s_addr);
  portNetOrder = a.sin_port;
}

std::uint16_t PortOf(const sockaddr_storage& in) {
  if (in.ss_family != AF_INET && in.ss_family != AF_INET6) return 0;
  IpAddress unused;
  std::uint32_t portNetOrder = 0;
  FromSockaddr(in, unused, portNetOrder);
  // The port is 16 bits widened to 32, so it is narrowed before the swap: on a little-endian
  // machine port 80 arrives as 0x5000 and leaves as 0x0050.
  return ntohs(static_cast<std::uint16_t>(portNetOrder));
}

// The IPv6 text forms, through the system's own conversions (both systems have them).
bool ParseIPv6(const std::string& text, IpAddress& address) {
  in6_addr bytes;
  // Returning before the first assignment leaves the caller's address unchanged when the text does
  // not parse.
  if (inet_pton(AF_INET6, text.c_str(), &bytes) != 1) return false;
  address = IpAddress();
  address.IsV6 = true;
  std::memcpy(address.Bytes.data(), &bytes, 16);
  return true;
}

std::string IPv6Text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr bytes;
  std::memcpy(&bytes, address.Bytes.data(), 16);
  if (inet_ntop(AF_INET6, &bytes, text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace platform
