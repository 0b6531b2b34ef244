#include "net/thread_park.h"

#include <algorithm>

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
  {
    TParkLock lock(lock_);
    if (closed_ || static_cast<std::int32_t>(parked_.size()) >= capacity_) return nullptr;
    parked_.push_back(&spot);
  }
  for (;;) {
    const bool signalled = spot.wake_.Wait(idleMs_);
    TParkLock lock(lock_);
    // Handed over even if the wait timed out first: HandOver took the spot out already.
    if (spot.handed_) return std::move(spot.handed_);
    if (!signalled || closed_) {
      Leave(spot);
      return nullptr;
    }
  }
}

bool TThreadPark::HandOver(std::unique_ptr<TSocket>& socket) {
  TParkLock lock(lock_);
  if (parked_.empty()) return false;
  TParkingSpot& spot = *parked_.back();
  if (!spot.PrepareForConnection()) return false;
  parked_.pop_back();
  spot.handed_ = std::move(socket);
  // Signalled under the lock: the spot cannot leave between the hand-over and the signal.
  spot.wake_.Signal();
  return true;
}

void TThreadPark::Close() {
  TParkLock lock(lock_);
  closed_ = true;
  for (TParkingSpot* spot : parked_) spot->wake_.Signal();
}

std::int32_t TThreadPark::Count() {
  TParkLock lock(lock_);
  return static_cast<std::int32_t>(parked_.size());
}

void TThreadPark::Leave(TParkingSpot& spot) {
  parked_.erase(std::find(parked_.begin(), parked_.end(), &spot));
}

}  // namespace torvid
