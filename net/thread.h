// A system thread with an Execute of its subclass's. Every thread is created suspended,
// at its start gate: the owner sets what Execute reads, then resumes it. (A class that
// runs at once resumes itself at the end of its own constructor.)
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace torvid {

enum class ThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };
int SystemPriorityOf(ThreadPriority level);  // -15, -2, -1, 0, 1, 2, 15

class TThread {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  platform::SystemThread* Handle = nullptr;  // null when the system thread could not start
  // The system's id of the thread, set by the thread itself when it starts (0 before).
  std::atomic<std::uint32_t> ThreadId{0};
  std::atomic<bool> Terminated{false};
  bool Suspended = true;
  bool FreeOnTerminate = false;
  std::atomic<bool> Finished{false};
  std::int32_t ReturnValue = 0;

  void SetPriority(ThreadPriority level);
  void SetSuspended(bool flag);
  void Suspend();
  void Resume();
  void Terminate() { Terminated = true; }
  // Waits until Execute has returned (never for a thread that frees itself).
  void WaitFor();

 protected:
  virtual void Execute() = 0;

 private:
  static void ThreadProc(void* self);
};

}  // namespace torvid
