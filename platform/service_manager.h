// The service manager that started the server (systemd on Linux): its readiness and
// stopping notices, and the listening socket it may hand over at start (socket
// activation), so that a privileged port needs no privilege of the server's own. Both
// protocols are plain: a datagram to a unix socket, and descriptors from 3 on named by
// two environment variables. Windows has neither: there the calls do nothing.
#pragma once
#include <cstdint>

#include "platform/net.h"

namespace platform {

// Sends one notice ("READY=1", "STOPPING=1") to the socket that $NOTIFY_SOCKET names (a
// path, or an abstract name written with a leading "@"); does nothing when it is unset
// or cannot be reached.
void NotifyServiceManager(const char* state);

// The listening socket handed over at start, when $LISTEN_PID names this process and
// $LISTEN_FDS is at least 1: descriptor 3, made close-on-exec, with the address and port
// it is bound to. The variables are removed from the environment, so that no CGI program
// takes the socket for its own. kInvalidSocket when none was handed over; a descriptor
// that is not a listening TCP socket is refused with one line on standard error.
SocketHandle TakeHandedListeningSocket(IpAddress& address, std::uint16_t& port);

}  // namespace platform
