// The socket registry, the connection count and the idle-connection watchdog.
#include "net/socket_registry.h"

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

void TResetterThread::Execute() {
  for (;;) {
    // A signal and a time-out are alike: either way one tick follows.
    WakeEvent.Wait(Timeout.load());
    if (Terminated) return;
    registry_.Tick();
    ++Ticks;
    if (Terminated) return;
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

void TSocketRegistry::ShutdownAll() {
  TRegistryLock lock(*this);
  Sockets.ForEach([](TSocket* socket) { platform::ShutdownSocket(socket->Handle); });
}

std::int32_t TSocketRegistry::Count() {
  TRegistryLock lock(*this);
  return ConnectionCount;
}

}  // namespace torvid
