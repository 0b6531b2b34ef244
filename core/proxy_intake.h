// The PROXY header at the start of a connection from a load balancer: read before the
// first request, when the peer may (or must) send one.
#pragma once
#include <cstdint>
#include <string>

#include "net/proxy_header.h"
#include "net/socket.h"

namespace torvid {

enum class TProxyIntake {
  NoHeader,  // the connection begins with its first request (its bytes are in pending)
  Header,    // a header was read (header says whether it names a client)
  Refused,   // the connection is to be closed: a malformed header, or one not allowed
  Ended,     // the connection ended (or failed) before a header could be told
};

// Reads until a PROXY header, or the lack of one, is certain; every byte read after the
// header stays in pending for the request reader. trusted: the peer may send a header
// (must, with required); an untrusted peer is only watched for one when required, and
// refused when it sends one. A refusal writes one error-log line naming the peer.
TProxyIntake TakeProxyHeader(TSocket& socket, char* buffer, std::int32_t size, bool trusted,
                             bool required, std::string& pending, TProxyHeader& header);

}  // namespace torvid
