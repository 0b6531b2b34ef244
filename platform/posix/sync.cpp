// Locks over pthreads, events over the kernel's futex.
#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(pthread_mutex_t) <= CriticalSection::kNativeSize &&
                  alignof(pthread_mutex_t) <= CriticalSection::kNativeAlignment,
              "a pthread mutex fits in a CriticalSection");

namespace {

pthread_mutex_t* MutexIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
  new (native_) pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, as every lock of the server is: a holder that takes its lock again must
  // not deadlock, although no code path of the server does so today.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(MutexIn(native_), &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(MutexIn(native_)); }

void CriticalSection::Enter() { pthread_mutex_lock(MutexIn(native_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(MutexIn(native_)); }

// The event is a word the kernel can wait on (a futex): a signal that finds nobody waiting
// costs no system call, and a wait that finds the event set costs none either. One call
// wakes a waiter and one puts a waiter to sleep; no lock is held across either.
struct AutoResetEvent::Impl {
  std::atomic<std::int32_t> signalled{0};  // 1 while a signal waits for a wait
  std::atomic<std::int32_t> waiters{0};    // threads in Wait
};

AutoResetEvent::AutoResetEvent() : impl_(new Impl) {}

AutoResetEvent::~AutoResetEvent() = default;

namespace {

// The futex word is the 32-bit signalled flag itself.
int* FutexWord(std::atomic<std::int32_t>& flag) { return reinterpret_cast<int*>(&flag); }

timespec DeadlineAfter(std::int32_t ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps while the word still reads 0, until woken or the monotonic deadline (none: for
// ever); the absolute deadline is not moved by changes of the system time.
void SleepWhileClear(std::atomic<std::int32_t>& flag, const timespec* deadline) {
  syscall(SYS_futex, FutexWord(flag), FUTEX_WAIT_BITSET_PRIVATE, 0, deadline, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void AutoResetEvent::Signal() {
  // Set before the waiters are counted, and counted before a waiter's test (all in one
  // total order): either a waiter sees the flag, or this sees the waiter and wakes it.
  impl_->signalled.store(1);
  if (impl_->waiters.load() > 0)
    syscall(SYS_futex, FutexWord(impl_->signalled), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool AutoResetEvent::Wait(std::int32_t timeoutMs) {
  // Auto-reset: the wait that takes the flag is the one the signal released.
  if (impl_->signalled.exchange(0) == 1) return true;
  if (timeoutMs == 0) return false;
  const timespec deadline = timeoutMs > 0 ? DeadlineAfter(timeoutMs) : timespec{};
  impl_->waiters.fetch_add(1);
  bool taken = false;
  for (;;) {
    if (impl_->signalled.exchange(0) == 1) {
      taken = true;
      break;
    }
    if (timeoutMs > 0 && Passed(deadline)) break;
    SleepWhileClear(impl_->signalled, timeoutMs > 0 ? &deadline : nullptr);
  }
  impl_->waiters.fetch_sub(1);
  return taken;
}

std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value) {
  return __atomic_exchange_n(variable, value, __ATOMIC_SEQ_CST);
}

}  // namespace platform
