// Memory taken straight from the system, page by page, so that it goes back to the system
// when released (the allocator would keep freed blocks for the process).
#pragma once
#include <cstddef>

namespace platform {

// size bytes of zeroed, readable and writable memory; null when the system has none.
// Pages cost resident memory only once written.
void* ReservePages(std::size_t size);
// Gives memory from ReservePages, of the same size, back to the system.
void ReleasePages(void* block, std::size_t size);

// Tells the system that the contents of pages from ReservePages (block and size whole
// pages of one block) are no longer needed: their resident memory goes back, and they stay
// usable, reading as zeros or as their old bytes until written again.
void DiscardPages(void* block, std::size_t size);

// Makes the threads share a few heaps (call before any thread starts). A heap per thread
// would leave what a burst of connections freed resident in pools of their own; one heap
// for all makes every allocation take the same lock, and a thread preempted while holding
// it (likely among hundreds of runnable connection threads) holds up every other thread
// that allocates until its next turn on a core.
void UseFewHeaps();
// Keeps the heap's bounds for handing memory back where they start (call before any
// thread starts): a block of 128 KiB or more comes from the system and goes back when
// freed, and so does a heap's free top past 128 KiB. The allocator would otherwise raise
// both bounds to the largest such block freed (megabytes, for a body held in memory),
// and every heap would keep that much resident after any large request.
void KeepHeapBoundsFixed();
// Hands the heap's free memory back to the system (a heap that a burst of connections
// grew and left in pieces).
void ReturnFreeMemory();
// The bytes the heap holds free (taken from the system, not in use), as far as the
// allocator tells; 0 where it tells nothing.
std::size_t FreeHeapBytes();

}  // namespace platform
