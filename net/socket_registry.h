// The registry of live sockets, the count of open connections, and the watchdog that
// shuts down connections idle for more than five ticks and ends those that have not
// opened (finished a TLS handshake) by their deadline.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/collections.h"
#include "net/socket.h"
#include "net/thread.h"
#include "platform/sync.h"

namespace torvid {

class TSocketRegistry;

constexpr std::int32_t kWatchdogTickMs = 60000;
constexpr std::int32_t kIdleTickLimit = 5;
// Free heap memory above this much goes back to the system at the next tick.
constexpr std::size_t kTrimmedFreeBytes = 16 * 1024 * 1024;
// The most sockets the registry holds. A connection waiting for its next request costs a
// quarter of a KiB and no thread, so the bound is the system's descriptors, not memory:
// room for a quarter of a million connections (the places of the waiting room, 16 bytes
// each, are made resident only as they come into use).
constexpr std::int32_t kRegistryCapacity = 262144;

// Milliseconds on a clock that system-time changes do not move: deadlines are on it.
std::int64_t SteadyMs();

// The moment by which a socket must have opened (a TLS connection's handshake). Listed in
// its registry from the socket's registration until it opens or the moment passes.
struct TSocketDeadline {
  explicit TSocketDeadline(TSocket& socket) : Socket(socket) {}
  TSocket& Socket;
  std::int64_t AtMs = 0;  // SteadyMs
  bool Listed = false;    // under the registry lock
  TSocketDeadline* Prev = nullptr;
  TSocketDeadline* Next = nullptr;
};

// The listed deadlines, earliest first, linked through the deadlines themselves: one that
// is met leaves in constant time. Changed and walked under the registry lock only.
class TDeadlineList {
 public:
  // Places it after every earlier one (searched from the end: deadlines come in order).
  void Insert(TSocketDeadline& deadline);
  void Remove(TSocketDeadline& deadline);
  TSocketDeadline* First() const { return head_; }

 private:
  TSocketDeadline* head_ = nullptr;
  TSocketDeadline* tail_ = nullptr;
};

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
  // Ticks every TickMs while Timeout says so (once at once when it starts to), and wakes
  // at each socket's deadline between the ticks.
  void Execute() override;

 private:
  TSocketRegistry& registry_;
  std::int32_t tickMs_;
};

// The registered sockets in registration order, linked through the sockets themselves:
// a closing connection leaves in constant time, however many others are open, and the
// list never owns a socket. Changed and walked under the registry lock only.
class TSocketList {
 public:
  std::int32_t Count() const { return count_; }
  // Appends the socket; false (nothing changed) when the list holds kRegistryCapacity.
  bool Append(TSocket& socket);
  // Takes out a socket that is in the list.
  void Remove(TSocket& socket);
  // Calls action(TSocket*) for every socket, oldest registration first.
  template <class Action>
  void ForEach(Action&& action) {
    for (TSocket* socket = head_; socket != nullptr;) {
      TSocket* const next = socket->registryNext_;  // read first: the action may unregister it
      action(socket);
      socket = next;
    }
  }

 private:
  TSocket* head_ = nullptr;
  TSocket* tail_ = nullptr;
  std::int32_t count_ = 0;
};

// The connections waiting for their next request, which hold no thread: an idle one is
// closed by the watchdog itself instead of being shut down for its thread to notice.
class TWaitingSockets {
 public:
  virtual ~TWaitingSockets() = default;
  // Under the registry lock: takes the socket's connection out of its wait when it waits
  // for its next request, so that nothing else can take it; false when it does not.
  virtual bool ClaimIdle(TSocket& socket) = 0;
  // Outside the lock: closes a connection that ClaimIdle took.
  virtual void CloseClaimed(TSocket& socket) = 0;
};

class TSocketRegistry {
 public:
  explicit TSocketRegistry(std::int32_t tickMs = kWatchdogTickMs);
  ~TSocketRegistry();  // stops the watchdog

  TSocketList Sockets;  // registration order; never owns the sockets
  // Changed under the lock; the access log reads a momentary value without it.
  std::atomic<std::int32_t> ConnectionCount{0};
  std::unique_ptr<TResetterThread> Watchdog;
  // The highest count since memory was last handed back (under the lock).
  std::int32_t PeakSinceTrim = 0;
  // Set once, before the first connection; null: every idle socket is shut down.
  TWaitingSockets* Waiting = nullptr;
  // Sockets that must open by a moment, earliest first (under the lock).
  TDeadlineList Deadlines;
  // Set once, before the first connection: told, outside the lock and just before the
  // watchdog closes it, of a waiting socket whose deadline passed (a stalled handshake is
  // logged).
  void (*DeadlineMissed)(const TSocket& socket) = nullptr;

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

  // The listener's step for an accepted connection: false (nothing counted) when the
  // registry cannot take another socket; otherwise wakes the watchdog for the first
  // connection, raises the count and marks the socket counted.
  bool CountConnection(TSocket& socket);
  // A counted socket's destruction: lowers the count; at 0 the watchdog waits without limit.
  void UncountConnection();
  // One watchdog tick over the registered sockets: an idle connection that waits for its
  // next request is closed, any other idle one shut down (its thread's blocked call then
  // returns). When the count has fallen below a
  // quarter of a high peak, or the heap holds more than kTrimmedFreeBytes free, the memory
  // the ended connections and requests freed is handed back to the system, so that neither
  // a burst nor a few large requests leave memory resident behind once a tick has come.
  void Tick();
  // Lists a deadline (Register does, for a socket that has one); the watchdog wakes for it
  // when it comes first.
  void AddDeadline(TSocketDeadline& deadline);
  // A deadline met: unlisted, when the watchdog has not ended its socket already.
  void DropDeadline(TSocketDeadline& deadline);
  // The watchdog's step at each wake: every socket whose deadline has passed is marked
  // ended (IdleTicks -1) and, when it waits for its client, closed; one in a thread's hands
  // is shut down, so that its thread sees the end. Gives the next deadline, -1 for none.
  std::int64_t EndMissedDeadlines(std::int64_t nowMs);
  // Shuts down every registered connection (the orderly stop).
  void ShutdownAll();
  std::int32_t Count();  // ConnectionCount under the lock

 private:
  // Recursive, created with the registry: guards Sockets, every Registered flag, the count.
  platform::CriticalSection lock_;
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
