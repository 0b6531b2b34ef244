// A set of sockets waited on together: a socket armed in it is reported, once, to one
// waiting thread when input (or the peer's end, or a failure) waits on it, so that a
// connection between requests holds no thread of its own. Any number of threads may wait on
// one set at once; each report goes to exactly one of them.
//
// A socket is watched in one of two ways, as the backend allows:
// - armed for one report at a time (ArmSocket; every backend): the socket is disarmed as it
//   is reported, and armed again by its owner before each wait, when input that waits
//   already is reported at once;
// - kept for its whole life (KeepSocket; only where SocketsCanBeKept(), epoll): added once
//   and never armed again, every arrival of input (or of the peer's end, or a failure) is
//   reported, whether or not someone is serving the socket at the time. The caller decides
//   who takes a report, and must look for input itself (InputOrEndWaiting) where it may have
//   left some unread, since input that waited before a report is not reported again.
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
// Whether this backend keeps sockets (KeepSocket): epoll does; select over groups does not,
// and arms each socket for one report (ArmSocket).
bool SocketsCanBeKept();
// Adds the socket for good: each arrival from now on is reported once, to one waiter, with
// key, or with key | kPeerEndedKeyBit when the report includes the peer's end or a failure.
// Input that waits already is reported at once, also when the socket is kept again (known:
// kept in this set before; a socket armed in it before may be kept from then on, at the
// cost of one more call), which gives it a new key: a socket whose report was taken but
// not acted on is reported again so. key may not hold kPeerEndedKeyBit nor the bit below it
// (1 << 30), which the backend uses for itself. False when the set cannot take the socket (or the backend keeps none).
inline constexpr std::uint64_t kPeerEndedKeyBit = std::uint64_t{1} << 31;
bool KeepSocket(EventSet* set, SocketHandle s, std::uint64_t key, bool known);
// Whether input, the peer's end or a failure waits on the socket now; never waits.
bool InputOrEndWaiting(SocketHandle s);
// Takes the socket out of the set, armed or not, before it is closed.
void RemoveSocket(EventSet* set, SocketHandle s);
// Waits up to timeoutMs milliseconds (-1: without limit) for armed sockets to be ready and
// takes the keys of up to capacity of them at once (count, at least 1 when Ready).
EventWait WaitForEvents(EventSet* set, std::uint64_t* keys, int capacity, int& count,
                        std::int32_t timeoutMs);

}  // namespace platform
