// Pages from anonymous private mappings: munmap returns them to the system at once.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace platform {

void* ReservePages(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void ReleasePages(void* block, std::size_t size) {
  if (block != nullptr) munmap(block, size);
}

void DiscardPages(void* block, std::size_t size) {
  // MADV_DONTNEED rather than MADV_FREE: the pages leave the resident set at once, not
  // only when the system runs short, and a later touch costs the same zero-filled page.
  if (block != nullptr) madvise(block, size, MADV_DONTNEED);
}

void UseFewHeaps() {
#if defined(__GLIBC__)
  // A thread keeps the heap it first allocated from; the threads are spread over eight.
  constexpr int kHeaps = 8;
  mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void KeepHeapBoundsFixed() {
#if defined(__GLIBC__)
  // Setting them at all turns the allocator's own raising of them off.
  constexpr int kBound = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kBound);
  mallopt(M_TRIM_THRESHOLD, kBound);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::size_t FreeHeapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // Every heap's free chunks, and the free top of each that could be trimmed.
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

}  // namespace platform
