// System threads over pthreads, with a start gate in place of a suspended creation.
//
// The record of a thread is shared by its owner (until CloseThread) and by the thread
// itself (until its entry has returned); whichever lets go last frees it, so the owner
// may close the handle before, while or after the thread ends, from any thread,
// including the thread itself.
#include "platform/thread.h"
#include "platform/posix/sigpipe_block.h"

#include <cerrno>
#include <ctime>
#include <new>

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

struct SystemThread {
  pthread_t thread{};
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  int suspendCount = 0;
  std::uint32_t id = 0;  // the kernel's thread id, published by the thread itself
  bool closed = false;   // the owner released its handle
  bool joined = false;
  int references = 2;    // the owner and the thread
};

namespace {

void Release(SystemThread* t) {
  pthread_mutex_lock(&t->mutex);
  const bool last = --t->references == 0;
  pthread_mutex_unlock(&t->mutex);
  if (last) {
    pthread_cond_destroy(&t->changed);
    pthread_mutex_destroy(&t->mutex);
    delete t;
  }
}

// Waits at the gate; false when the handle was released before the thread was let
// through, so that nobody can ever resume it: the thread then ends without its entry.
bool PassGate(SystemThread* t) {
  pthread_mutex_lock(&t->mutex);
  t->id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  pthread_cond_broadcast(&t->changed);
  while (t->suspendCount > 0 && !t->closed) pthread_cond_wait(&t->changed, &t->mutex);
  const bool run = t->suspendCount == 0;
  pthread_mutex_unlock(&t->mutex);
  return run;
}

void* Trampoline(void* argument) {
  auto* t = static_cast<SystemThread*>(argument);
  // Read before the entry runs: the entry may close the handle, and the record may be
  // gone once the owner has let go.
  const ThreadEntry entry = t->entry;
  void* const entryArgument = t->argument;
  posix::HoldSigpipeForGood();
  if (PassGate(t)) entry(entryArgument);
  Release(t);
  return nullptr;
}

}  // namespace

SystemThread* StartThread(ThreadEntry entry, void* argument, bool suspended,
                          std::size_t stackSize) {
  auto* t = new (std::nothrow) SystemThread;
  if (t == nullptr) return nullptr;
  t->entry = entry;
  t->argument = argument;
  t->suspendCount = suspended ? 1 : 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stackSize);
  const int rc = pthread_create(&t->thread, &attr, Trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    errno = rc;
    return nullptr;
  }
  return t;
}

int SuspendThread(SystemThread* t) {
  if (t == nullptr) return -1;
  pthread_mutex_lock(&t->mutex);
  const int previous = t->suspendCount++;
  pthread_mutex_unlock(&t->mutex);
  return previous;
}

int ResumeThread(SystemThread* t) {
  if (t == nullptr) return -1;
  pthread_mutex_lock(&t->mutex);
  const int previous = t->suspendCount;
  if (t->suspendCount > 0 && --t->suspendCount == 0) pthread_cond_broadcast(&t->changed);
  pthread_mutex_unlock(&t->mutex);
  return previous;
}

std::uint32_t ThreadIdOf(SystemThread* t) {
  if (t == nullptr) return 0;
  pthread_mutex_lock(&t->mutex);
  while (t->id == 0) pthread_cond_wait(&t->changed, &t->mutex);
  const std::uint32_t id = t->id;
  pthread_mutex_unlock(&t->mutex);
  return id;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

void SetThreadPriority(SystemThread*, int) {
  // Deliberately nothing: Linux lets an unprivileged process lower a thread's priority
  // but never raise it again, so a thread lowered for a CGI run would stay lowered.
}

void WaitThread(SystemThread* t) {
  if (t == nullptr) return;
  pthread_mutex_lock(&t->mutex);
  const bool waitable = !t->joined;
  t->joined = true;
  pthread_mutex_unlock(&t->mutex);
  if (waitable) pthread_join(t->thread, nullptr);
}

void CloseThread(SystemThread* t) {
  if (t == nullptr) return;
  pthread_mutex_lock(&t->mutex);
  const bool detach = !t->joined;
  t->joined = true;  // a detached thread can never be joined
  t->closed = true;
  pthread_cond_broadcast(&t->changed);  // a thread held at its gate ends now
  pthread_mutex_unlock(&t->mutex);
  if (detach) pthread_detach(t->thread);
  Release(t);
}

void SleepMilliseconds(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int UsableProcessorCount() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  const int count = CPU_COUNT(&usable);
  return count > 0 ? count : 1;
}

}  // namespace platform
