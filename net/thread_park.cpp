#include "net/thread_park.h"

#include <algorithm>

#include "platform/thread.h"

namespace torvid {

namespace {

class TParkLock {
 public:
  explicit TParkLock(platform::CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  ~TParkLock() { lock_.Leave(); }
  TParkLock(const TParkLock&) = delete;
  TParkLock& operator=(const TParkLock&) = delete;

 private:
  platform::CriticalSection& lock_;
};

}  // namespace

TThreadPark::TThreadPark(std::int32_t capacity, std::int32_t idleMs)
    : capacity_(capacity), idleMs_(idleMs) {
  parked_.reserve(static_cast<std::size_t>(std::max(capacity, 0)));
}

std::unique_ptr<TSocket> TThreadPark::Wait(TParkingSpot& spot) {
  // A hand-over that met this spot's last time-out left its signal behind; nobody can
  // signal the spot while it is not parked, so what is pending now is stale.
  spot.wake_.Wait(0);
  bool parked = false;
  {
    TParkLock lock(lock_);
    parked = !closed_ && static_cast<std::int32_t>(parked_.size()) < capacity_;
    if (parked) parked_.push_back(&spot);
    count_ = static_cast<std::int32_t>(parked_.size());
  }
  if (!parked) return Ended(spot);
  for (;;) {
    const bool signalled = spot.wake_.Wait(idleMs_);
    // A hand-over publishes the socket before it signals: a signalled spot that was handed
    // one takes it without waiting for the park's lock, which the listener may hold for
    // the next hand-over.
    if (signalled && spot.handedOver_.exchange(false)) return std::move(spot.handed_);
    {
      TParkLock lock(lock_);
      // Handed over even if the wait timed out first: HandOver took the spot out already.
      if (spot.handedOver_.exchange(false)) return std::move(spot.handed_);
      if (signalled && !closed_) continue;
      Leave(spot);
    }
    return Ended(spot);
  }
}

// No connection for the spot: its thread is to end, once a signal of an earlier hand-over
// that may still be on its way has arrived.
std::unique_ptr<TSocket> TThreadPark::Ended(TParkingSpot& spot) {
  while (spot.signalling_) platform::SleepMilliseconds(1);
  return nullptr;
}

bool TThreadPark::HandOver(std::unique_ptr<TSocket>& socket) {
  TParkingSpot* spot = nullptr;
  {
    TParkLock lock(lock_);
    if (parked_.empty()) return false;
    spot = parked_.back();
    if (!spot->PrepareForConnection()) return false;
    parked_.pop_back();
    count_ = static_cast<std::int32_t>(parked_.size());
    spot->handed_ = std::move(socket);
    spot->signalling_ = true;
    spot->handedOver_ = true;
  }
  // Signalled once the lock is free: a thread coming to park meanwhile need not wait for
  // the wake-up call. The spot cannot end before the signal has arrived (signalling_).
  spot->wake_.Signal();
  spot->signalling_ = false;
  return true;
}

void TThreadPark::Close() {
  TParkLock lock(lock_);
  closed_ = true;
  for (TParkingSpot* spot : parked_) spot->wake_.Signal();
}

void TThreadPark::Leave(TParkingSpot& spot) {
  parked_.erase(std::find(parked_.begin(), parked_.end(), &spot));
  count_ = static_cast<std::int32_t>(parked_.size());
}

}  // namespace torvid
