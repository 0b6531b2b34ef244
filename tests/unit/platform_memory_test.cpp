// Giving pages back to the system while keeping the memory: a block from ReservePages.
// Residency is read with mincore, so these are POSIX tests.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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
