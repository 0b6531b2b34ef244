/*
 * Settles which client a connection stands for, first from a PROXY header at its start, then from
 * the X-Forwarded-For of its requests. TakeClientFromProxyHeader runs the read loop of
 * TakeProxyHeader, which parses what has gathered in Pending and lets Judge weigh the result
 * against the peer's standing. ForwardedTrusted then tells the request reader whether to call
 * UseForwardedClient, which falls back to the PeerAddr kept here.
 */
#include "core/proxy_intake.h"

#include "base/text.h"
#include "base/ip_ranges.h"
#include "http/forwarded_for.h"
#include "log/logs.h"
#include "model/connection_buffer.h"
#include "model/settings.h"

namespace torvid {

namespace {

TProxyIntake Refuse(const TSocket& socket, const std::string& why) {
  WriteErrorLog("Connection from " + AddressText(socket.RemoteAddress) +
                " closed: " + why);
  return TProxyIntake::Refused;
}

// What the parse says, judged by whether the peer may send a header.
TProxyIntake Judge(const TSocket& socket, TProxyParse parse, bool trusted, bool required,
                   const TProxyHeader& header) {
  if (parse == TProxyParse::NotProxy) {
    // The requirement binds trusted peers only: an untrusted one without a header goes on as
    // NoHeader.
    if (trusted && required) return Refuse(socket, "a trusted proxy sent no PROXY header");
    return TProxyIntake::NoHeader;
  }
  if (!trusted) return Refuse(socket, "a PROXY header from a peer that is not a trusted proxy");
  if (parse == TProxyParse::Malformed) return Refuse(socket, "malformed PROXY header: " + header.Error);
  return TProxyIntake::Header;
}

}  // namespace

TProxyIntake TakeProxyHeader(TSocket& socket, char* buffer, std::int32_t size, bool trusted,
                             bool required, std::string& pending, TProxyHeader& header) {
  for (;;) {
    const TProxyParse parse = ParseProxyHeader(pending, header);
    // Checked before each further read, so a header that never finishes cannot make pending grow
    // without bound.
    if (parse == TProxyParse::NeedMore && pending.size() > kMaxProxyV2Header)
      return Refuse(socket, "a PROXY header longer than the protocol allows");
    if (parse != TProxyParse::NeedMore) {
      const TProxyIntake intake = Judge(socket, parse, trusted, required, header);
      if (intake == TProxyIntake::Header) pending.erase(0, header.Consumed);
      return intake;
    }
    const std::int32_t count = socket.Read(buffer, size);
    // Bytes that arrive together with an error are dropped.
    if (count <= 0 || socket.LastError != 0) return TProxyIntake::Ended;
    pending.append(buffer, static_cast<std::size_t>(count));
  }
}

bool MayBeginWithProxyHeader(const TSocket& socket) {
  return Settings.ProxyProtocolRequired || InRanges(Settings.TrustedProxies, socket.RemoteAddress);
}

bool TakeClientFromProxyHeader(TConnection& c) {
  const bool trusted = InRanges(Settings.TrustedProxies, c.Socket->RemoteAddress);
  c.ForwardedTrusted = trusted;
  // Nothing is read for such a peer, so a PROXY line from it reaches the request parser as
  // ordinary bytes.
  if (!trusted && !Settings.ProxyProtocolRequired) return true;
  c.PeerAddr = c.RemoteAddr;
  TProxyHeader header;
  switch (TakeProxyHeader(*c.Socket, c.Buffer, kBufferSize, trusted,
                          Settings.ProxyProtocolRequired, c.Pending, header)) {
    case TProxyIntake::NoHeader:
      return true;
    case TProxyIntake::Header:
      // The header settles the client for the whole connection.
      c.ForwardedTrusted = false;
      // A header that names no client leaves the peer's address, with X-Forwarded-For still
      // ignored.
      if (header.HasClient) c.RemoteAddr = c.RemoteHost = AddressText(header.Client);
      return true;
    case TProxyIntake::Refused:
    case TProxyIntake::Ended:
      break;
  }
  return false;
}

void UseForwardedClient(TConnection& c, std::string_view forwardedFor) {
  platform::IpAddress client;
  // Both branches assign, so a client named by an earlier request on a kept connection never
  // carries over to the next.
  if (ClientFromForwardedFor(forwardedFor, Settings.TrustedProxies, client))
    c.RemoteAddr = AddressText(client);
  else
    c.RemoteAddr = c.PeerAddr;
  c.RemoteHost = c.RemoteAddr;
}

}  // namespace torvid
