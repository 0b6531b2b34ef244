// The drain that SIGTERM begins: the listener has stopped accepting; every request in
// flight is finished and answered with "Connection: close", connections that wait
// between requests are closed at once, and the stop waits a bounded time for the rest
// before it goes on as the orderly stop does.
#pragma once

#include "core/waiting_room.h"

namespace torvid {

// Marks the server draining (safe from the stop-signal thread); from now on answers close
// their connections.
void BeginDrain();
bool Draining();
// Ends a drain's wait at once (a second stop request).
void EndDrainNow();
// Closes the connections waiting between requests (and those that come back to wait),
// then waits until no connection is open, EndDrainNow is called or limitMs has passed.
// Does nothing unless draining.
void DrainConnections(TWaitingRoom& room, int limitMs);

}  // namespace torvid
