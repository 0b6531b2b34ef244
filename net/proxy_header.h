// The PROXY protocol header a load balancer puts before the first byte of a connection it
// forwards, naming the client it took the connection from: version 1 (one text line) and
// version 2 (binary). Parsed strictly: anything that does not match the protocol exactly
// is refused, never guessed at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace torvid {

enum class TProxyParse {
  NeedMore,   // a header may be coming: more bytes are needed to tell
  NotProxy,   // the bytes begin no PROXY header (an HTTP request, say)
  Malformed,  // a PROXY header that breaks the protocol (Error says how)
  Complete,   // a whole header, Consumed bytes long
};

struct TProxyHeader {
  std::size_t Consumed = 0;
  // False when the header names no client to take (a v1 UNKNOWN, a v2 LOCAL command, a
  // family other than IPv4 and IPv6): the connection's own peer stays the client.
  bool HasClient = false;
  platform::IpAddress Client;
  std::uint16_t ClientPort = 0;  // host order
  std::string Error;
};

// The longest v1 line, CR LF included, and the largest v2 header (16 bytes and a length
// of up to 65535).
inline constexpr std::size_t kMaxProxyV1Line = 107;
inline constexpr std::size_t kMaxProxyV2Header = 16 + 65535;

// Reads the header at the start of bytes (which may hold the request after it too).
TProxyParse ParseProxyHeader(std::string_view bytes, TProxyHeader& header);

}  // namespace torvid
