// Giving pages back to the system while keeping the memory: a block from ReservePages and
// the part of a thread's stack below its current call. Residency is read with mincore, so
// these are POSIX tests.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/thread.h"

namespace {

std::uintptr_t PageSize() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

// How many of the pages of [address, address + size) are resident.
int ResidentPages(const void* address, std::size_t size) {
  const std::uintptr_t page = PageSize();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + size;
  std::vector<unsigned char> flags((end - start + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, flags.data()) != 0) return -1;
  int resident = 0;
  for (unsigned char f : flags) resident += f & 1;
  return resident;
}

TEST(PlatformMemory, DiscardedPagesLeaveTheResidentSetAndStayUsable) {
  constexpr std::size_t kSize = 65536;
  auto* block = static_cast<unsigned char*>(platform::ReservePages(kSize));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, kSize);
  const int pages = static_cast<int>(kSize / PageSize());
  ASSERT_EQ(ResidentPages(block, kSize), pages);

  platform::DiscardPages(block, kSize);
  EXPECT_EQ(ResidentPages(block, kSize), 0);
  for (std::size_t i = 0; i < kSize; i += 997) ASSERT_EQ(block[i], 0) << "at " << i;

  std::memset(block, 0x5C, kSize);
  EXPECT_EQ(block[kSize - 1], 0x5C);
  EXPECT_EQ(ResidentPages(block, kSize), pages);
  platform::ReleasePages(block, kSize);
}

// Writes depth bytes of stack below its caller, a page-sized frame at a time; gives the
// deepest frame's address and a sum over every frame's bytes.
[[gnu::noinline]] unsigned TouchStack(std::size_t depth, std::uintptr_t& deepest) {
  volatile unsigned char frame[4096];
  for (std::size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(i);
  deepest = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  unsigned sum = depth > sizeof frame ? TouchStack(depth - sizeof frame, deepest) : 0;
  // Read after the call, so the frame stays live below it (no call turned into a loop).
  return sum + frame[7] + frame[4000];
}

struct StackProbe {
  std::uintptr_t deepest = 0;
  int residentBefore = -1, residentAfter = -1;
  unsigned firstSum = 0, secondSum = 0;
  bool callerIntact = false;
};

void ProbeStack(void* argument) {
  auto& probe = *static_cast<StackProbe*>(argument);
  // The caller's own frame holds what must survive the discard below it.
  unsigned char kept[512];
  for (std::size_t i = 0; i < sizeof kept; ++i) kept[i] = static_cast<unsigned char>(i * 7);
  probe.firstSum = TouchStack(64 * 1024, probe.deepest);
  const void* deepPage = reinterpret_cast<const void*>(probe.deepest);
  probe.residentBefore = ResidentPages(deepPage, 1);
  platform::DiscardStackBelowCaller();
  probe.residentAfter = ResidentPages(deepPage, 1);
  probe.callerIntact = true;
  for (std::size_t i = 0; i < sizeof kept; ++i)
    probe.callerIntact = probe.callerIntact && kept[i] == static_cast<unsigned char>(i * 7);
  std::uintptr_t again = 0;
  probe.secondSum = TouchStack(64 * 1024, again);
}

TEST(PlatformMemory, StackBelowTheCallerIsDiscardedAndTheCallerKept) {
  StackProbe probe;
  platform::SystemThread* thread = platform::StartThread(ProbeStack, &probe, false);
  ASSERT_NE(thread, nullptr);
  platform::WaitThread(thread);
  platform::CloseThread(thread);
  EXPECT_EQ(probe.residentBefore, 1) << "the deep frames were never on this stack";
  EXPECT_EQ(probe.residentAfter, 0) << "the page of the deepest frame is still resident";
  EXPECT_TRUE(probe.callerIntact);
  EXPECT_EQ(probe.secondSum, probe.firstSum) << "the stack works as before once grown again";
}

// What the watchdog looks at before it hands memory back: blocks freed inside the heap
// count as free. The sanitizers bring allocators of their own, which the C library's
// figures do not see.
TEST(PlatformMemory, FreedHeapBlocksCountAsFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is not the C library's";
#endif
  constexpr std::size_t kBlocks = 4096, kBlockSize = 8192;  // 32 MiB in small blocks
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(new char[kBlockSize]);
  char* guard = new char[kBlockSize];  // keeps the freed blocks from the heap's top
  const std::size_t before = platform::FreeHeapBytes();
  for (char* b : blocks) delete[] b;
  EXPECT_GE(platform::FreeHeapBytes(), before + kBlocks * kBlockSize / 2);
  platform::ReturnFreeMemory();
  delete[] guard;
}

}  // namespace
