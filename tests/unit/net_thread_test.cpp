// TThread: start gate, suspend count, SetSuspended, self-freeing threads.
#include "net/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "os_test_support.h"
#include "platform/sync.h"

namespace {

using torvid::TThread;
using torvid_test::WaitUntil;

class TCounting : public TThread {
 public:
  explicit TCounting(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TCounting() override {
    if (destroyed_) ++*destroyed_;
  }
  std::atomic<int> Runs{0};
  platform::AutoResetEvent Release;
  bool WaitForRelease = false;

 protected:
  void Execute() override {
    ++Runs;
    if (WaitForRelease) Release.Wait(-1);
    ReturnValue = 7;
  }

 private:
  std::atomic<int>* destroyed_;
};

TEST(NetThread, NewThreadWaitsUntilResumed) {
  TCounting t;
  ASSERT_NE(t.Handle, nullptr);
  EXPECT_EQ(t.ThreadId, 0u);  // known once the thread runs
  EXPECT_TRUE(t.Suspended);
  platform::SleepMilliseconds(50);
  EXPECT_EQ(t.Runs.load(), 0);
  t.Resume();
  EXPECT_FALSE(t.Suspended);
  t.WaitFor();
  EXPECT_EQ(t.Runs.load(), 1);
  EXPECT_TRUE(t.Finished);
  EXPECT_EQ(t.ThreadId, platform::ThreadIdOf(t.Handle));
}

TEST(NetThread, SuspendedTwiceNeedsTwoResumes) {
  TCounting t;
  t.Suspend();  // count 2
  t.Resume();
  EXPECT_TRUE(t.Suspended);
  platform::SleepMilliseconds(50);
  EXPECT_EQ(t.Runs.load(), 0);
  t.Resume();
  EXPECT_FALSE(t.Suspended);
  t.WaitFor();
  EXPECT_EQ(t.Runs.load(), 1);
}

TEST(NetThread, SetSuspendedChangesOnlyWhatDiffers) {
  TCounting t;
  t.WaitForRelease = true;
  t.SetSuspended(true);  // already suspended: count stays 1
  t.SetSuspended(false);
  EXPECT_FALSE(t.Suspended);
  ASSERT_TRUE(WaitUntil([&] { return t.Runs.load() == 1; }));
  t.SetSuspended(false);  // running: nothing
  EXPECT_FALSE(t.Suspended);
  t.SetSuspended(true);   // counted only: the thread goes on
  EXPECT_TRUE(t.Suspended);
  t.Release.Signal();
  t.WaitFor();
  EXPECT_TRUE(t.Finished);
  t.SetSuspended(false);
  EXPECT_FALSE(t.Suspended);
}

// Resume must not touch the object once the gate is open: the thread may already have
// freed it (the sanitizer build reports such a use after free; several threads make the
// race likely to show).
TEST(NetThread, SelfFreeingThreadsDestroyThemselvesWhenExecuteReturns) {
  constexpr int kThreads = 20;
  std::atomic<int> destroyed{0};
  for (int i = 0; i < kThreads; ++i) {
    auto* t = new TCounting(&destroyed);
    t->FreeOnTerminate = true;
    t->Resume();
  }
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == kThreads; }));
}

}  // namespace
