// A set of sockets waited on together: a socket armed in it is reported, once, to one
// waiting thread when input (or the peer's end, or a failure) waits on it, so that a
// connection between requests holds no thread of its own. Any number of threads may wait on
// one set at once; each report goes to exactly one of them.
#pragma once
#include <cstdint>

#include "platform/net.h"

namespace platform {

struct EventSet;  // opaque, owned by the caller until DestroyEventSet

enum class EventWait {
  Ready,     // a socket's key was taken
  TimedOut,  // the time passed without one
  Closed,    // the set was closed: every wait from now on ends so at once
};

// A new empty set; nullptr (with the system's error code) when the system has none to give.
EventSet* CreateEventSet();
// Ends every wait on the set, those running and those to come, with Closed. The sockets in
// it stay open and armed; nothing is reported any more.
void CloseEventSet(EventSet* set);
// Frees the set; no thread may wait on it any more.
void DestroyEventSet(EventSet* set);

// Arms the socket (adding it when it is not in the set yet): the next readiness is given
// to one waiter with this key, and the socket is then disarmed until it is armed again.
// Input that waits already is reported at once. key may be any value but the largest.
// known: the socket has been armed in this set before (a hint that saves a system call
// where the system adds and re-arms by different calls; a wrong hint costs one more).
// False when the set cannot take the socket (it is full, or the system refused); the
// socket is then not in the set.
bool ArmSocket(EventSet* set, SocketHandle s, std::uint64_t key, bool known);
// Takes the socket out of the set, armed or not, before it is closed.
void RemoveSocket(EventSet* set, SocketHandle s);
// Waits up to timeoutMs milliseconds (-1: without limit) for armed sockets to be ready and
// takes the keys of up to capacity of them at once (count, at least 1 when Ready).
EventWait WaitForEvents(EventSet* set, std::uint64_t* keys, int capacity, int& count,
                        std::int32_t timeoutMs);

}  // namespace platform
