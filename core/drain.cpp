#include "core/drain.h"

#include <atomic>

#include "net/socket_registry.h"
#include "platform/thread.h"

namespace torvid {

namespace {

constexpr int kDrainPollMs = 10;

std::atomic<bool> draining{false};
std::atomic<bool> endNow{false};

}  // namespace

void BeginDrain() { draining = true; }

bool Draining() { return draining.load(std::memory_order_relaxed); }

void EndDrainNow() { endNow = true; }

void DrainConnections(int limitMs) {
  if (!draining || SocketRegistry == nullptr) return;
  // A thread marks its connection between requests before it looks at the drain, and
  // the drain is marked before the marks are read here: every waiting connection is
  // either shut down here or sees the drain itself.
  SocketRegistry->ShutdownIdle();
  for (int waited = 0; waited < limitMs && !endNow && SocketRegistry->Count() > 0;
       waited += kDrainPollMs)
    platform::SleepMilliseconds(kDrainPollMs);
}

}  // namespace torvid
