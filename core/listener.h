// The listening socket and the accept loop, which gives every connection its own thread.
#pragma once

namespace torvid {

// Binds, listens and accepts until StopListener; set-up failures end the process.
void RunListener();
// Makes RunListener return (safe to call from the stop-signal thread).
void StopListener();
// Called by a connection thread that has just been given its connection, before it serves
// it, when no thread was left parked (connections may be coming faster than the listener
// hands them out): takes up to a few more connections that wait in the listening socket's
// queue and gives each its own thread, so that in a burst of new connections the accepting
// grows with the threads instead of waiting for the listener's one turn on the cores.
void AcceptWaitingConnections();

}  // namespace torvid
