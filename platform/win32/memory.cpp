// Pages from VirtualAlloc: VirtualFree returns them to the system at once.
#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace platform {

void* ReservePages(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleasePages(void* block, std::size_t /*size*/) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

void DiscardPages(void* block, std::size_t size) {
  // The pages stay committed; the system may drop their contents instead of paging them.
  if (block != nullptr) VirtualAlloc(block, size, MEM_RESET, PAGE_READWRITE);
}

void UseFewHeaps() {
  // The C runtime allocates every thread's blocks from the one process heap, whose
  // low-fragmentation front end already keeps the threads' allocations apart.
}

void KeepHeapBoundsFixed() {
  // The process heap gives large blocks back to the system itself and has no such bounds
  // to set.
}

void ReturnFreeMemory() {
  // Hands the free, committed pages of the C runtime's heap back to the system.
  _heapmin();
}

std::size_t FreeHeapBytes() {
  // The C runtime's heap tells nothing cheaply; its free pages go back at each trim.
  return 0;
}

}  // namespace platform
