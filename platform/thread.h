// System threads with a start gate: a thread created suspended runs its entry only once
// its suspend count has dropped to 0.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

struct SystemThread;  // opaque, owned by the caller until CloseThread
using ThreadEntry = void (*)(void* argument);

// Stack size of every thread the server starts: small, so that ten thousand idle
// connections fit in memory.
constexpr std::size_t kThreadStackSize = 256 * 1024;

// Starts a system thread that calls entry(argument). When suspended is true the thread
// waits at its start gate with a suspend count of 1. nullptr on failure.
SystemThread* StartThread(ThreadEntry entry, void* argument, bool suspended,
                          std::size_t stackSize = kThreadStackSize);

// Raises the suspend count and gives its previous value. A thread past its start gate
// cannot be stopped from outside: the count is kept, the thread goes on.
int SuspendThread(SystemThread* thread);
// Lowers the suspend count (not below 0) and gives its previous value; the thread passes
// its start gate when the count reaches 0.
int ResumeThread(SystemThread* thread);

// Waits until the thread has started and gives its id.
std::uint32_t ThreadIdOf(SystemThread* thread);
// The calling thread's id.
std::uint32_t CurrentThreadId();

// Best effort: a system that cannot change priorities without privilege ignores it.
void SetThreadPriority(SystemThread* thread, int priority);

// Waits until the thread's entry has returned. Must not be called from the thread itself.
void WaitThread(SystemThread* thread);
// Releases the handle. A thread not waited for goes on and cleans up after itself; this
// may be called from the thread itself. A thread still held at its start gate can never
// be resumed once its handle is gone: it ends without calling its entry.
void CloseThread(SystemThread* thread);

void SleepMilliseconds(std::uint32_t ms);

// The processors the process may run on (at least 1).
int UsableProcessorCount();

}  // namespace platform
