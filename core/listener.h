// The listening socket and the accept loop, which hands every accepted connection over to
// be served.
#pragma once
#include <memory>

#include "net/socket.h"

namespace torvid {

// Takes an accepted connection (its address filled in, not yet counted); on the
// listener's thread, so it must not wait.
using TAdmitConnection = void (*)(std::unique_ptr<TSocket> socket);

// Binds, listens and accepts until StopListener; set-up failures end the process.
void RunListener(TAdmitConnection admit);
// Makes RunListener return (safe to call from the stop-signal thread).
void StopListener();

}  // namespace torvid
