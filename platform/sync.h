// Locks and events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// A recursive lock: the thread that holds it may enter again; each Enter needs a Leave.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter();
  void Leave();

  // Room for the system's lock, which each backend checks its lock fits in.
  static constexpr std::size_t kNativeSize = 64;
  static constexpr std::size_t kNativeAlignment = 8;

 private:
  // The system's lock lives inside the object: making one allocates nothing, and every
  // collection (so every request's record) holds one.
  alignas(kNativeAlignment) unsigned char native_[kNativeSize];
};

// An auto-reset event: Signal wakes one waiter (or the next one to wait) and resets.
class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;
  void Signal();
  // Waits for a signal for at most timeoutMs milliseconds (-1: without limit), measured on
  // a clock that system-time changes do not move. True when signalled.
  bool Wait(std::int32_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stores value with one atomic exchange and gives the previous value.
std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value);

}  // namespace platform
