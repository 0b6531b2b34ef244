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

void DrainConnections(TWaitingRoom& room, int limitMs) {
  if (!draining || SocketRegistry == nullptr) return;
  // The workers go on: an answer in flight finishes with "Connection: close", and a
  // connection that comes back to wait is closed as it comes.
  room.DismissWaiting();
  for (int waited = 0; waited < limitMs && !endNow && SocketRegistry->Count() > 0;
       waited += kDrainPollMs)
    platform::SleepMilliseconds(kDrainPollMs);
}

}  // namespace torvid
