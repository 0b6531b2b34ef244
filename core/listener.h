// The listening sockets (the plain port and, when set, the TLS port) and their accepts,
// which hand every accepted connection over to be served.
//
// A listening socket with no connection waiting is watched in the event set the
// connections wait in: the worker its report wakes accepts (AcceptReported) and serves
// each new connection whose first bytes are there already itself, with no hand-over to
// another thread and no wait in the set. The listener's own thread accepts only when a
// worker hands the accepting back (an accept failed otherwise than for want of a
// connection: a shortage of descriptors, a broken socket, the stop), or where the set
// cannot watch the socket.
#pragma once
#include <cstdint>
#include <memory>

#include "model/connection.h"
#include "net/socket.h"
#include "platform/net.h"

namespace torvid {

// What the listener asks of the server for the connections it accepts.
struct TListenerHooks {
  // Counts and registers an accepted connection (its address filled in); nullptr when it
  // was refused, closed and uncounted. Never waits.
  std::unique_ptr<TConnection> (*Admit)(std::unique_ptr<TSocket> socket);
  // Hands an admitted connection over to wait for its first bytes. Never waits.
  void (*Hand)(std::unique_ptr<TConnection> connection);
  // Arms the listening socket in the event set for one report, named by the listening
  // socket's index; false when the set cannot take it.
  bool (*Watch)(std::uint32_t index, platform::SocketHandle s);
  // Takes the listening socket out of the set, before it is closed.
  void (*Unwatch)(std::uint32_t index, platform::SocketHandle s);
};

// Binds, listens and accepts until StopListener; set-up failures end the process.
void RunListener(const TListenerHooks& hooks);
// Makes RunListener return (safe to call from the stop-signal thread).
void StopListener();

// On a worker that the set's report of listening socket index woke: accepts, and puts
// into taken up to room of the connections it is to serve itself, each admitted and
// marked to read without waiting (its first bytes may not be there yet); the others are
// handed over to wait. It stops once taken is full, or, when the set is crowded (its
// next report of the socket would come only after many others), once no connection waits.
// The socket is armed again, or handed back to the listener's thread. Returns how many
// connections it put into taken.
int AcceptReported(std::uint32_t index, std::unique_ptr<TConnection>* taken, int room,
                   bool crowded);

}  // namespace torvid
