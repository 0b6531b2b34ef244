// The listening socket and the accept loop, which gives every connection its own thread.
#pragma once

namespace torvid {

// Binds, listens and accepts until StopListener; set-up failures end the process.
void RunListener();
// Makes RunListener return (safe to call from the stop-signal thread).
void StopListener();

}  // namespace torvid
