// System threads (start gate, suspend counts, handle release in every order), the
// auto-reset event and the recursive lock.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "os_test_support.h"
#include "platform/sync.h"

namespace {

using namespace platform;
using torvid_test::WaitUntil;

void CountRun(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Whether the process still has the system thread of this id. Asked of the one thread,
// not of the number of threads: a sanitizer runtime may start a helper thread of its own
// along with the process's first thread (ThreadSanitizer does), which a count would take
// for the thread that should have ended.
bool TaskExists(std::uint32_t id) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(id));
}

TEST(PlatformThread, SuspendedThreadRunsOnlyWhenItsCountReachesZero) {
  std::atomic<int> runs{0};
  SystemThread* t = StartThread(CountRun, &runs, true);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(ThreadIdOf(t), 0u);
  EXPECT_EQ(SuspendThread(t), 1);  // count 2
  EXPECT_EQ(ResumeThread(t), 2);   // count 1: still held
  SleepMilliseconds(50);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(ResumeThread(t), 1);
  WaitThread(t);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ResumeThread(t), 0);  // never below 0
  WaitThread(t);                  // a second wait returns at once
  CloseThread(t);
}

struct Gate {
  AutoResetEvent release;
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  SystemThread* self = nullptr;
  bool closeSelf = false;
};

void WaitForRelease(void* p) {
  auto* g = static_cast<Gate*>(p);
  g->entered = true;
  g->release.Wait(-1);
  if (g->closeSelf) CloseThread(g->self);
  g->done = true;
}

TEST(PlatformThread, SuspendingARunningThreadOnlyCounts) {
  Gate g;
  SystemThread* t = StartThread(WaitForRelease, &g, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return g.entered.load(); }));  // past its gate
  EXPECT_EQ(SuspendThread(t), 0);
  g.release.Signal();
  WaitThread(t);  // the thread went on despite its count of 1
  EXPECT_TRUE(g.done);
  CloseThread(t);
}

// The handle record is shared by owner and thread: closing it before the thread ends,
// after it ended, or from the thread itself must each free it exactly once (the
// sanitizer build catches a double free or a use after free).
TEST(PlatformThread, HandleMayBeClosedBeforeAfterOrFromTheThread) {
  enum class Order { OwnerBeforeEnd, OwnerAfterEnd, ThreadItself };
  for (Order order : {Order::OwnerBeforeEnd, Order::OwnerAfterEnd, Order::ThreadItself}) {
    Gate g;
    g.closeSelf = order == Order::ThreadItself;
    g.self = StartThread(WaitForRelease, &g, true);
    ASSERT_NE(g.self, nullptr);
    ResumeThread(g.self);
    if (order == Order::OwnerBeforeEnd) CloseThread(g.self);
    g.release.Signal();
    ASSERT_TRUE(WaitUntil([&] { return g.done.load(); }));
    if (order == Order::OwnerAfterEnd) CloseThread(g.self);
  }
}

TEST(PlatformThread, ClosingAThreadHeldAtItsGateEndsItWithoutRunningIt) {
  std::atomic<int> runs{0};
  SystemThread* t = StartThread(CountRun, &runs, true);
  ASSERT_NE(t, nullptr);
  const std::uint32_t id = ThreadIdOf(t);  // the thread exists and waits at its gate
  ASSERT_TRUE(TaskExists(id));
  CloseThread(t);
  EXPECT_TRUE(WaitUntil([&] { return !TaskExists(id); }));
  EXPECT_EQ(runs.load(), 0);
}

TEST(PlatformEvent, SignalBeforeWaitIsKeptOnceOnly) {
  AutoResetEvent e;
  e.Signal();
  e.Signal();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(PlatformEvent, TimedWaitTimesOutWithoutSignal) {
  AutoResetEvent e;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.Wait(40));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

void SignalEvent(void* e) { static_cast<AutoResetEvent*>(e)->Signal(); }

TEST(PlatformEvent, SignalFromAnotherThreadEndsAnUnlimitedWait) {
  AutoResetEvent e;
  SystemThread* t = StartThread(SignalEvent, &e, false);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(e.Wait(-1));
  WaitThread(t);
  CloseThread(t);
}

// Two threads hand a turn back and forth through two events many times: a signal lost
// between a waiter's test and its sleep would leave both waiting until the time-out.
struct PingPong {
  AutoResetEvent ping, pong;
  std::atomic<int> missed{0};
  static constexpr int kRounds = 20000;
};

void Pong(void* p) {
  auto* game = static_cast<PingPong*>(p);
  for (int i = 0; i < PingPong::kRounds; ++i) {
    if (!game->ping.Wait(5000)) {
      ++game->missed;
      return;
    }
    game->pong.Signal();
  }
}

TEST(PlatformEvent, NoSignalIsLostBetweenTwoThreads) {
  PingPong game;
  SystemThread* t = StartThread(Pong, &game, false);
  ASSERT_NE(t, nullptr);
  int missed = 0;
  for (int i = 0; i < PingPong::kRounds; ++i) {
    game.ping.Signal();
    if (!game.pong.Wait(5000)) {
      ++missed;
      break;
    }
  }
  WaitThread(t);
  CloseThread(t);
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(game.missed.load(), 0);
}

struct Waiters {
  AutoResetEvent e;
  std::atomic<int> released{0};
};

void WaitOnce(void* p) {
  auto* w = static_cast<Waiters*>(p);
  if (w->e.Wait(20000)) ++w->released;
}

// Each signal releases one waiter of several, never more and never none.
TEST(PlatformEvent, OneSignalReleasesOneOfSeveralWaiters) {
  Waiters w;
  SystemThread* threads[3];
  for (auto*& t : threads) {
    t = StartThread(WaitOnce, &w, false);
    ASSERT_NE(t, nullptr);
  }
  for (int signals = 1; signals <= 3; ++signals) {
    w.e.Signal();
    EXPECT_TRUE(WaitUntil([&] { return w.released.load() == signals; })) << signals;
    // A second waiter released by the same signal would show up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.released.load(), signals);
  }
  for (auto* t : threads) {
    WaitThread(t);
    CloseThread(t);
  }
}

struct Shared {
  CriticalSection lock;
  std::atomic<bool> entered{false};
};

void EnterAndLeave(void* p) {
  auto* s = static_cast<Shared*>(p);
  s->lock.Enter();
  s->entered = true;
  s->lock.Leave();
}

TEST(PlatformLock, OwnerMayEnterAgainAndOthersWaitForTheLastLeave) {
  Shared s;
  s.lock.Enter();
  s.lock.Enter();  // recursive: no deadlock
  SystemThread* t = StartThread(EnterAndLeave, &s, false);
  ASSERT_NE(t, nullptr);
  s.lock.Leave();
  SleepMilliseconds(50);
  EXPECT_FALSE(s.entered);  // still held once
  s.lock.Leave();
  WaitThread(t);
  EXPECT_TRUE(s.entered);
  CloseThread(t);
}

}  // namespace
