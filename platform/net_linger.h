// Ending a connection without losing the last answer, and telling passing accept failures
// from broken listening sockets.
#pragma once
#include <cstddef>

#include "platform/net.h"

namespace platform {

// Shuts down the sending side (the peer reads the answer to its end), then reads and drops
// what the peer still sends, until it closes, maxBytes have come or timeoutMs pass: closing
// with unread input would reset the connection and could destroy the answer in flight.
void DrainBeforeClose(SocketHandle s, int timeoutMs, std::size_t maxBytes);
// True when bytes the peer sent wait unread now (or whether they do cannot be told); false
// when none do, also when the peer has closed its side.
bool InputWaiting(SocketHandle s);

// True for accept failures that concern one connection only (aborted by the peer,
// interrupted, a network error of that connection), after which the listening socket
// still works.
bool IsPassingAcceptError(int code);
// True for the failure of an accept without waiting when no connection waits.
bool IsNoConnectionWaiting(int code);
// True for accept failures from a shortage of descriptors or memory: the listening socket
// still works once connections end, and setting it up again would need a descriptor too.
bool IsResourceShortage(int code);

// Raises the soft limit on open descriptors to the hard limit (one connection holds one),
// and has the system make room for the descriptors of many connections up front.
void RaiseDescriptorLimit();

}  // namespace platform
