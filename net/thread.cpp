// TThread: the system thread is always created at its start gate; the owner resumes it
// once every field that Execute reads is set.
#include "net/thread.h"

namespace torvid {

int SystemPriorityOf(ThreadPriority level) {
  switch (level) {
    case ThreadPriority::Idle: return -15;
    case ThreadPriority::Lowest: return -2;
    case ThreadPriority::Lower: return -1;
    case ThreadPriority::Normal: return 0;
    case ThreadPriority::Higher: return 1;
    case ThreadPriority::Highest: return 2;
    case ThreadPriority::TimeCritical: return 15;
  }
  return 0;
}

TThread::TThread() {
  // Suspended even for a thread meant to run at once: Execute is virtual and must not be
  // reached before the subclass's constructor has finished.
  // The id is not waited for here: the listener creates one thread per connection and
  // must not wait for each to be scheduled.
  Handle = platform::StartThread(&TThread::ThreadProc, this, true);
}

TThread::~TThread() {
  if (Handle != nullptr) platform::CloseThread(Handle);
}

void TThread::ThreadProc(void* self) {
  auto* thread = static_cast<TThread*>(self);
  thread->ThreadId = platform::CurrentThreadId();
  thread->Execute();
  const bool freeOnTerminate = thread->FreeOnTerminate;
  thread->Finished = true;
  // After this the object may be gone (freed here, or by an owner that saw Finished).
  if (freeOnTerminate) delete thread;
}

void TThread::SetPriority(ThreadPriority level) {
  platform::SetThreadPriority(Handle, SystemPriorityOf(level));
}

void TThread::SetSuspended(bool flag) {
  if (flag == Suspended) return;
  if (flag)
    Suspend();
  else
    Resume();
}

void TThread::Suspend() {
  Suspended = true;
  platform::SuspendThread(Handle);
}

void TThread::Resume() {
  // Suspended is cleared before the gate opens, not after: a self-freeing thread may run
  // to its end and free this object before ResumeThread has even returned.
  const bool was = Suspended;
  Suspended = false;
  const int previous = platform::ResumeThread(Handle);
  // Still held (the count was above 1), or no thread at all: the object is intact and
  // keeps its flag. At 1 the thread now runs; at 0 it was running already.
  if (previous > 1 || previous < 0) Suspended = was;
}

void TThread::WaitFor() { platform::WaitThread(Handle); }

}  // namespace torvid
