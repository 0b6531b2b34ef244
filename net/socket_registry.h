// The registry of live sockets, the count of open connections, and the watchdog that
// shuts down connections idle for more than five ticks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/collections.h"
#include "net/thread.h"
#include "platform/sync.h"

namespace torvid {

class TSocket;
class TSocketRegistry;

constexpr std::int32_t kWatchdogTickMs = 60000;
constexpr std::int32_t kIdleTickLimit = 5;
// The most sockets the registry's collection holds: 32 slots grown by 64 at a time stay
// within the collection's limit of 32768 up to 32736.
constexpr std::int32_t kRegistryCapacity =
    kCollInitialCapacity +
    (kCollMaxCapacity - kCollInitialCapacity) / kCollGrowthStep * kCollGrowthStep;

class TResetterThread : public TThread {
 public:
  // Starts running at once; its first wait begins with Timeout -1.
  TResetterThread(TSocketRegistry& registry, std::int32_t tickMs);
  ~TResetterThread() override;
  std::atomic<std::int32_t> Timeout{-1};
  platform::AutoResetEvent WakeEvent;
  std::int32_t TickMs() const { return tickMs_; }
  // Ticks made so far (diagnostics and tests).
  std::atomic<std::uint32_t> Ticks{0};
  // Makes Execute return and waits for it.
  void Stop();

 protected:
  void Execute() override;

 private:
  TSocketRegistry& registry_;
  std::int32_t tickMs_;
};

class TSocketRegistry {
 public:
  explicit TSocketRegistry(std::int32_t tickMs = kWatchdogTickMs);
  ~TSocketRegistry();  // stops the watchdog

  TColl<TSocket*> Sockets;  // registration order; never owns the sockets
  // Changed under the lock; the access log reads a momentary value without it.
  std::atomic<std::int32_t> ConnectionCount{0};
  std::unique_ptr<TResetterThread> Watchdog;
  // The highest count since memory was last handed back (under the lock).
  std::int32_t PeakSinceTrim = 0;

  void Lock() { Sockets.Lock(); }
  void Unlock() { Sockets.Unlock(); }

  // The listener's step for an accepted connection: false (nothing counted) when the
  // registry cannot take another socket; otherwise wakes the watchdog for the first
  // connection, raises the count and marks the socket counted.
  bool CountConnection(TSocket& socket);
  // A counted socket's destruction: lowers the count; at 0 the watchdog waits without limit.
  void UncountConnection();
  // One watchdog tick over the registered sockets. When the count has fallen below a
  // quarter of a high peak, the memory the ended connections freed is handed back to the
  // system, so that a burst leaves nothing resident behind once its last tick has come.
  void Tick();
  // Shuts down every registered connection (the orderly stop).
  void ShutdownAll();
  std::int32_t Count();  // ConnectionCount under the lock
};

// Holds the registry lock for one scope.
class TRegistryLock {
 public:
  explicit TRegistryLock(TSocketRegistry& registry) : registry_(registry) { registry_.Lock(); }
  ~TRegistryLock() { registry_.Unlock(); }
  TRegistryLock(const TRegistryLock&) = delete;
  TRegistryLock& operator=(const TRegistryLock&) = delete;

 private:
  TSocketRegistry& registry_;
};

// The process's registry, made the first time the listener binds its socket.
extern TSocketRegistry* SocketRegistry;
void CreateSocketRegistry();

}  // namespace torvid
