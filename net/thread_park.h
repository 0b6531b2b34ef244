// Where a connection thread whose connection has ended waits for the next one instead of
// ending: creating a thread costs more than serving a short connection. A parked thread
// holds no connection and no buffer; it serves each connection it is handed from its
// first request to its end, one connection at a time, and ends by itself when no
// connection comes for a while, when the park is full, or when the park is closed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/socket.h"
#include "platform/sync.h"

namespace torvid {

// What a thread parks with: the place a connection is handed to.
class TParkingSpot {
 public:
  virtual ~TParkingSpot() = default;

 protected:
  // Called on the listener's thread, before the hand-over: makes ready what the thread
  // gave up when it parked; false when it cannot (the spot then stays parked).
  virtual bool PrepareForConnection() { return true; }

 private:
  friend class TThreadPark;
  platform::AutoResetEvent wake_;
  std::unique_ptr<TSocket> handed_;  // set, under the park's lock, by HandOver
  std::atomic<bool> handedOver_{false};  // set once handed_ is, cleared when it is taken
  // Set while a hand-over's signal, given after the park's lock is let go, is on its way:
  // the spot's thread does not end (taking wake_ with it) until it has arrived.
  std::atomic<bool> signalling_{false};
};

class TThreadPark {
 public:
  // capacity: the most threads parked at once; idleMs: how long one waits for a connection.
  TThreadPark(std::int32_t capacity, std::int32_t idleMs);
  TThreadPark(const TThreadPark&) = delete;
  TThreadPark& operator=(const TThreadPark&) = delete;

  // Parks the calling thread at its spot until it is handed a connection, which it gets;
  // null (the thread should end) after idleMs without one, when the park is full or
  // closed, or when it is closed during the wait.
  std::unique_ptr<TSocket> Wait(TParkingSpot& spot);
  // Hands a counted and registered socket to the thread parked last (its stack and
  // caches are the warmest); false, with the socket untouched, when none can take it.
  bool HandOver(std::unique_ptr<TSocket>& socket);
  // Wakes every parked thread to end and lets none park any more (the orderly stop).
  void Close();
  // Threads parked now: a momentary value, read without the lock.
  std::int32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  void Leave(TParkingSpot& spot);  // under the lock
  static std::unique_ptr<TSocket> Ended(TParkingSpot& spot);

  platform::CriticalSection lock_;
  std::vector<TParkingSpot*> parked_;  // oldest first
  std::atomic<std::int32_t> count_{0};  // parked_.size(), kept for Count
  const std::int32_t capacity_;
  const std::int32_t idleMs_;
  bool closed_ = false;
};

}  // namespace torvid
