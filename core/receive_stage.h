// The first pass over the connections a worker takes in one wait: each open plain
// connection's socket is read now, without waiting, into a stage of its own, before any of
// their requests is read on and routed. One ticket, taken after all of those reads, then
// stands for all of them, so that the first look at a file answers every request among
// them that asks for it, and the others cost no look of their own.
#pragma once
#include <cstdint>

#include "core/waiting_room.h"
#include "model/connection.h"
#include "model/connection_buffer.h"

namespace torvid {

class TReceiveStages {
 public:
  // The most a connection's stage holds; a request longer than that reads the rest from
  // its socket, as any request does.
  static constexpr std::int32_t kStageSize = kBufferSize / TWaitingRoom::kTakenAtOnce;

  // Lends each connection in taken[0..count) that is open (its TLS handshake or PROXY
  // header is behind it), runs no TLS session, holds no pending bytes and whose last
  // request did not wait long (TConnection::WaitedLong) what its socket has now (TConnection::Staged): its bytes, or its end. A socket with nothing now is
  // left as it is, for its reader to read as it would have.
  void ReadAhead(TWaitingRoom::TTaken& taken, int count);

 private:
  TConnectionBuffer memory_;  // the stages, one after another; none without memory
};

// A connection given back to wait before its reader ran: staged bytes become its pending
// bytes; true when it has pending bytes, since its socket would not report them again, so
// it must be served on. A staged end is dropped, since a wait reports the end again.
bool UnstageForWait(TConnection& connection);

}  // namespace torvid
