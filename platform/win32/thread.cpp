// System threads over CreateThread. A thread created suspended is a thread the system
// holds with CREATE_SUSPENDED: it has run nothing yet, so SuspendThread and ResumeThread
// move its system count in step with ours. Once it has been let go it is never stopped
// from outside (a thread suspended at a random point may hold the heap's lock): from then
// on the count is kept and the thread goes on.
//
// The record of a thread is shared by its owner (until CloseThread) and by the thread
// itself (until its entry has returned); whichever lets go last frees it.
#include "platform/thread.h"

#include <new>

#include <windows.h>

namespace platform {

struct SystemThread {
  HANDLE handle = nullptr;
  DWORD id = 0;
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  CRITICAL_SECTION lock;
  int suspendCount = 0;
  bool released = false;   // the system count reached 0: the thread runs
  bool abandoned = false;  // closed while held: it ends without its entry
  int references = 2;      // the owner and the thread
};

namespace {

void Release(SystemThread* t) {
  EnterCriticalSection(&t->lock);
  const bool last = --t->references == 0;
  LeaveCriticalSection(&t->lock);
  if (last) {
    DeleteCriticalSection(&t->lock);
    delete t;
  }
}

DWORD WINAPI Trampoline(LPVOID parameter) {
  auto* t = static_cast<SystemThread*>(parameter);
  // Read before the entry runs: the entry may close the handle, and the record may be gone
  // once the owner has let go.
  EnterCriticalSection(&t->lock);
  const bool run = !t->abandoned;
  const ThreadEntry entry = t->entry;
  void* const entryArgument = t->argument;
  LeaveCriticalSection(&t->lock);
  if (run) entry(entryArgument);
  Release(t);
  return 0;
}

}  // namespace

SystemThread* StartThread(ThreadEntry entry, void* argument, bool suspended,
                          std::size_t stackSize) {
  auto* t = new (std::nothrow) SystemThread;
  if (t == nullptr) return nullptr;
  InitializeCriticalSection(&t->lock);
  t->entry = entry;
  t->argument = argument;
  t->suspendCount = suspended ? 1 : 0;
  t->released = !suspended;
  // The stack size is a reservation: pages are committed as the thread uses them. No
  // security attributes, so the handle is not inherited.
  const DWORD flags = STACK_SIZE_PARAM_IS_A_RESERVATION | (suspended ? CREATE_SUSPENDED : 0);
  t->handle = CreateThread(nullptr, stackSize, Trampoline, t, flags, &t->id);
  if (t->handle == nullptr) {
    const DWORD error = GetLastError();
    DeleteCriticalSection(&t->lock);
    delete t;
    SetLastError(error);
    return nullptr;
  }
  return t;
}

int SuspendThread(SystemThread* t) {
  if (t == nullptr) return -1;
  EnterCriticalSection(&t->lock);
  const int previous = t->suspendCount++;
  if (!t->released) ::SuspendThread(t->handle);
  LeaveCriticalSection(&t->lock);
  return previous;
}

int ResumeThread(SystemThread* t) {
  if (t == nullptr) return -1;
  EnterCriticalSection(&t->lock);
  const int previous = t->suspendCount;
  if (t->suspendCount > 0) {
    --t->suspendCount;
    if (!t->released) {
      ::ResumeThread(t->handle);
      t->released = t->suspendCount == 0;
    }
  }
  LeaveCriticalSection(&t->lock);
  return previous;
}

std::uint32_t ThreadIdOf(SystemThread* t) { return t == nullptr ? 0 : t->id; }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void SetThreadPriority(SystemThread* t, int priority) {
  // The seven levels are the system's own values (-15, -2, -1, 0, 1, 2, 15); a thread
  // lowered for a CGI run can be raised again without privilege.
  if (t != nullptr) ::SetThreadPriority(t->handle, priority);
}

void WaitThread(SystemThread* t) {
  if (t != nullptr) WaitForSingleObject(t->handle, INFINITE);
}

void CloseThread(SystemThread* t) {
  if (t == nullptr) return;
  EnterCriticalSection(&t->lock);
  if (!t->released) {
    // Nobody can resume it once its handle is gone: let it run, to end without its entry.
    t->abandoned = true;
    t->released = true;
    DWORD previous;
    do {
      previous = ::ResumeThread(t->handle);
    } while (previous != static_cast<DWORD>(-1) && previous > 1);
  }
  const HANDLE handle = t->handle;
  LeaveCriticalSection(&t->lock);
  CloseHandle(handle);
  Release(t);
}

void SleepMilliseconds(std::uint32_t ms) { Sleep(ms); }

int UsableProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

}  // namespace platform
