// The PROXY header at the start of a connection from a load balancer: read before the
// first request, when the peer may (or must) send one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "model/connection.h"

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

// At a connection's first read, before its first request is parsed: the client's address
// from a PROXY header when the peer is a trusted proxy that sends one, and whether
// X-Forwarded-For is to be read; false when the connection is to end unserved. Reads
// into the connection's buffer; the bytes after the header stay in its Pending.
bool TakeClientFromProxyHeader(TConnection& connection);
// Whether a connection from the socket's peer may (or must) begin with a PROXY header.
bool MayBeginWithProxyHeader(const TSocket& socket);
// The request's client: the one its X-Forwarded-For names when the peer is trusted for
// it, else the peer.
void UseForwardedClient(TConnection& connection, std::string_view forwardedFor);

}  // namespace torvid
