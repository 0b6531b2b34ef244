// Locks and events over pthreads.
#include "platform/sync.h"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace platform {

struct CriticalSection::Impl {
  pthread_mutex_t mutex;
};

CriticalSection::CriticalSection() : impl_(new Impl) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, as every lock of the server is: a holder that takes its lock again must
  // not deadlock, although no code path of the server does so today.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&impl_->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&impl_->mutex); }

void CriticalSection::Enter() { pthread_mutex_lock(&impl_->mutex); }
void CriticalSection::Leave() { pthread_mutex_unlock(&impl_->mutex); }

struct AutoResetEvent::Impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled = false;
};

AutoResetEvent::AutoResetEvent() : impl_(new Impl) {
  pthread_mutex_init(&impl_->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Time-outs are measured on the monotonic clock, so setting the system time neither
  // lengthens nor shortens a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&impl_->cond, &attr);
  pthread_condattr_destroy(&attr);
}

AutoResetEvent::~AutoResetEvent() {
  pthread_cond_destroy(&impl_->cond);
  pthread_mutex_destroy(&impl_->mutex);
}

void AutoResetEvent::Signal() {
  pthread_mutex_lock(&impl_->mutex);
  impl_->signalled = true;
  pthread_cond_signal(&impl_->cond);
  pthread_mutex_unlock(&impl_->mutex);
}

namespace {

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

}  // namespace

bool AutoResetEvent::Wait(std::int32_t timeoutMs) {
  pthread_mutex_lock(&impl_->mutex);
  if (timeoutMs < 0) {
    while (!impl_->signalled) pthread_cond_wait(&impl_->cond, &impl_->mutex);
  } else {
    const timespec deadline = DeadlineAfter(timeoutMs);
    while (!impl_->signalled) {
      if (pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  const bool signalled = impl_->signalled;
  impl_->signalled = false;  // auto-reset: one signal releases one wait
  pthread_mutex_unlock(&impl_->mutex);
  return signalled;
}

std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value) {
  return __atomic_exchange_n(variable, value, __ATOMIC_SEQ_CST);
}

}  // namespace platform
