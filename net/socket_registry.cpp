// The socket registry, the connection count and the idle-connection watchdog.
#include "net/socket_registry.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "net/socket.h"
#include "platform/memory.h"

namespace torvid {

TSocketRegistry* SocketRegistry = nullptr;

namespace {

// Bursts below this many connections leave too little behind to be worth a trim.
constexpr std::int32_t kTrimmedPeak = 256;

}  // namespace

bool TSocketList::Append(TSocket& socket) {
  if (count_ >= kRegistryCapacity) return false;
  socket.registryPrev_ = tail_;
  socket.registryNext_ = nullptr;
  (tail_ != nullptr ? tail_->registryNext_ : head_) = &socket;
  tail_ = &socket;
  ++count_;
  return true;
}

void TSocketList::Remove(TSocket& socket) {
  (socket.registryPrev_ != nullptr ? socket.registryPrev_->registryNext_ : head_) =
      socket.registryNext_;
  (socket.registryNext_ != nullptr ? socket.registryNext_->registryPrev_ : tail_) =
      socket.registryPrev_;
  socket.registryPrev_ = socket.registryNext_ = nullptr;
  --count_;
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TDeadlineList::Insert(TSocketDeadline& deadline) {
  TSocketDeadline* before = tail_;
  while (before != nullptr && before->AtMs > deadline.AtMs) before = before->Prev;
  deadline.Prev = before;
  deadline.Next = before != nullptr ? before->Next : head_;
  (deadline.Next != nullptr ? deadline.Next->Prev : tail_) = &deadline;
  (before != nullptr ? before->Next : head_) = &deadline;
}

void TDeadlineList::Remove(TSocketDeadline& deadline) {
  (deadline.Prev != nullptr ? deadline.Prev->Next : head_) = deadline.Next;
  (deadline.Next != nullptr ? deadline.Next->Prev : tail_) = deadline.Prev;
  deadline.Prev = deadline.Next = nullptr;
}

void CreateSocketRegistry() {
  if (SocketRegistry == nullptr) SocketRegistry = new TSocketRegistry(kWatchdogTickMs);
}

TResetterThread::TResetterThread(TSocketRegistry& registry, std::int32_t tickMs)
    : registry_(registry), tickMs_(tickMs) {
  // Timeout and WakeEvent exist now; only from here may the first wait begin.
  Resume();
}

TResetterThread::~TResetterThread() { Stop(); }

void TResetterThread::Stop() {
  if (Handle == nullptr || Finished) return;
  Terminate();
  WakeEvent.Signal();
  WaitFor();
}

namespace {

// How long to wait for the earlier of two moments (-1: none of them set).
std::int32_t WaitMs(std::int64_t nowMs, std::int64_t a, std::int64_t b) {
  const std::int64_t next = a < 0 ? b : b < 0 ? a : std::min(a, b);
  if (next < 0) return -1;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(next - nowMs, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void TResetterThread::Execute() {
  std::int64_t nextTick = -1;      // -1: no tick planned
  std::int64_t nextDeadline = -1;  // -1: no deadline listed
  for (;;) {
    WakeEvent.Wait(WaitMs(SteadyMs(), nextTick, nextDeadline));
    if (Terminated) return;
    const std::int64_t now = SteadyMs();
    // The tick planned is due; with none planned, ticking begins at once when the first
    // connection asks for it. The last tick planned comes after the last connection too.
    if (nextTick >= 0 ? now >= nextTick : Timeout.load() >= 0) {
      registry_.Tick();
      ++Ticks;
      if (Terminated) return;
      nextTick = Timeout.load() >= 0 ? now + tickMs_ : -1;
    }
    nextDeadline = registry_.EndMissedDeadlines(now);
  }
}

TSocketRegistry::TSocketRegistry(std::int32_t tickMs)
    : Watchdog(std::make_unique<TResetterThread>(*this, tickMs)) {}

TSocketRegistry::~TSocketRegistry() { Watchdog.reset(); }

bool TSocketRegistry::CountConnection(TSocket& socket) {
  TRegistryLock lock(*this);
  // Refused before it is counted: the socket could not be registered afterwards.
  if (Sockets.Count() >= kRegistryCapacity) return false;
  if (ConnectionCount == 0) {
    // The first connection wakes the sleeping watchdog, which starts ticking.
    Watchdog->Timeout = Watchdog->TickMs();
    Watchdog->WakeEvent.Signal();
  }
  ++ConnectionCount;
  if (ConnectionCount > PeakSinceTrim) PeakSinceTrim = ConnectionCount;
  socket.Counted = true;
  return true;
}

void TSocketRegistry::UncountConnection() {
  TRegistryLock lock(*this);
  // No signal: the running wait ends on its own, and the next one is without limit.
  if (--ConnectionCount == 0) Watchdog->Timeout = -1;
}

void TSocketRegistry::Tick() {
  bool trim = false;
  std::vector<TSocket*> claimed;
  {
    TRegistryLock lock(*this);
    Sockets.ForEach([&](TSocket* socket) {
      if (socket->IdleTicks.load() < 0) return;  // already shut down
      if (socket->IdleTicks.fetch_add(1) + 1 <= kIdleTickLimit) return;
      socket->IdleTicks = -1;
      if (Waiting != nullptr && Waiting->ClaimIdle(*socket))
        claimed.push_back(socket);
      else
        platform::ShutdownSocket(socket->Handle);  // its owner's blocked Read returns
    });
    trim = PeakSinceTrim >= kTrimmedPeak && ConnectionCount < PeakSinceTrim / 4;
    if (trim) PeakSinceTrim = ConnectionCount;
  }
  // Outside the lock: closing leaves the registry, which takes the lock itself.
  for (TSocket* socket : claimed) Waiting->CloseClaimed(*socket);
  // Outside the lock, on the watchdog's thread: looking at the heap and handing memory back
  // walk the allocator's free lists, which no connection should wait for. Free memory
  // already handed back still counts as free, so a heap left in pieces is trimmed again
  // at later ticks: at most once a minute, and a trim of released pages costs little.
  if (trim || platform::FreeHeapBytes() > kTrimmedFreeBytes) platform::ReturnFreeMemory();
}

void TSocketRegistry::AddDeadline(TSocketDeadline& deadline) {
  TRegistryLock lock(*this);
  if (deadline.Listed) return;
  Deadlines.Insert(deadline);
  deadline.Listed = true;
  // The watchdog's wait may end after this moment: it wakes and waits again for the first.
  if (Deadlines.First() == &deadline) Watchdog->WakeEvent.Signal();
}

void TSocketRegistry::DropDeadline(TSocketDeadline& deadline) {
  TRegistryLock lock(*this);
  if (!deadline.Listed) return;
  Deadlines.Remove(deadline);
  deadline.Listed = false;
}

std::int64_t TSocketRegistry::EndMissedDeadlines(std::int64_t nowMs) {
  std::vector<TSocket*> claimed;
  std::int64_t next = -1;
  {
    TRegistryLock lock(*this);
    while (TSocketDeadline* first = Deadlines.First()) {
      if (first->AtMs > nowMs) {
        next = first->AtMs;
        break;
      }
      Deadlines.Remove(*first);
      first->Listed = false;
      TSocket& socket = first->Socket;
      socket.IdleTicks = -1;
      if (Waiting != nullptr && Waiting->ClaimIdle(socket))
        claimed.push_back(&socket);
      else
        platform::ShutdownSocket(socket.Handle);  // its thread's next step sees the end
    }
  }
  // Outside the lock, as the tick closes idle ones.
  for (TSocket* socket : claimed) {
    if (DeadlineMissed != nullptr) DeadlineMissed(*socket);
    Waiting->CloseClaimed(*socket);
  }
  return next;
}

void TSocketRegistry::ShutdownAll() {
  TRegistryLock lock(*this);
  Sockets.ForEach([](TSocket* socket) { platform::ShutdownSocket(socket->Handle); });
}

std::int32_t TSocketRegistry::Count() {
  TRegistryLock lock(*this);
  return ConnectionCount;
}

}  // namespace torvid
