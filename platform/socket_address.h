// The system's socket address for an IpAddress and a port, and back, and the IPv6 text
// forms: the same on both backends, since POSIX sockets and Windows Sockets share these
// structures and conversions. Included by
// the backends' socket code only.
#pragma once
#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace platform {

// Fills out for the address and port (host order); the length says which family it holds.
int ToSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out);
// The address and the port (network order) of an IPv4 or IPv6 socket address.
void FromSockaddr(const sockaddr_storage& in, IpAddress& address, std::uint32_t& portNetOrder);
// The port (host order) of an IPv4 or IPv6 socket address; 0 for any other family.
std::uint16_t PortOf(const sockaddr_storage& in);

}  // namespace platform
