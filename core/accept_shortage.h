// What the listener does when an accept fails for a shortage of descriptors or memory:
// the connections already served go on, and each new one is closed at once rather than
// left waiting in the queue until a descriptor comes free.
#pragma once
#include "platform/net.h"

namespace torvid {

// Has a descriptor in reserve for shedding connections; called when the listening socket
// is set up, before any connection can take the last descriptors.
void PrepareForShortage();

enum class TShedResult {
  Shed,         // a waiting connection was taken and closed
  NoneWaiting,  // the queue was empty
  Failed,       // no connection could be taken, even with the reserve given back
};

// Takes one waiting connection with the reserved descriptor and closes it at once, then
// holds the reserve again.
TShedResult ShedWaitingConnection(platform::SocketHandle listener);

// After an accept on the listener failed for a shortage (code): one error-log line a
// minute, then one waiting connection shed; with none waiting, returns once one waits.
// The caller accepts again at once: once connections have ended, that accept succeeds.
void MeetAcceptShortage(platform::SocketHandle listener, int code);

}  // namespace torvid
