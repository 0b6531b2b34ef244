// The owner of the process-wide parts of serving: the socket registry with its watchdog,
// the waiting room (the event set where connections wait between requests), the pool of
// workers and the listener; and the order in which the stop takes them down.
#pragma once

namespace torvid {

// Sets the parts up, runs the listener until the stop, then stops in order and ends the
// process with status 0. Set-up failures end the process.
[[noreturn]] void RunServing();
// Makes RunServing stop (safe to call from the stop-signal thread).
void StopServing();

}  // namespace torvid
