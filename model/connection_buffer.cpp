#include "model/connection_buffer.h"

#include <vector>

#include "platform/memory.h"
#include "platform/sync.h"

namespace torvid {

namespace {

// Buffers are cut from blocks taken from the system sixteen at a time: every change to
// the process's memory map makes the page faults of all its threads wait, so in a burst
// of new connections the map changes once per sixteen connections instead of once each.
constexpr std::size_t kBuffersPerBlock = 16;
// Buffers given back that keep their pages: enough for the connections that come and go
// at a steady load without a system call each, few enough (4 MiB) that a burst leaves
// little resident behind. The others give their pages back (their address range stays
// with the pool for the next burst).
constexpr std::size_t kKeptResident = 64;

struct TBufferPool {
  platform::CriticalSection Lock;
  std::vector<char*> Resident;   // given back with their pages, at most kKeptResident
  std::vector<char*> Discarded;  // without pages: given back beyond those, or never used
  std::size_t Made = 0;          // buffers cut from blocks so far
};

// Made on first use and never destroyed: connection threads may still end while the
// process exits.
TBufferPool& Pool() {
  static auto* pool = [] {
    auto* made = new TBufferPool;
    made->Resident.reserve(kKeptResident);
    return made;
  }();
  return *pool;
}

class TPoolLock {
 public:
  TPoolLock() { Pool().Lock.Enter(); }
  ~TPoolLock() { Pool().Lock.Leave(); }
  TPoolLock(const TPoolLock&) = delete;
  TPoolLock& operator=(const TPoolLock&) = delete;
};

char* Pop(std::vector<char*>& buffers) {
  char* buffer = buffers.back();
  buffers.pop_back();
  return buffer;
}

// A new block, taken without the pool's lock (the system call may wait for other threads'
// page faults): one buffer for the caller, the others listed for the next connections.
// Only here do the pool's lists grow, so that giving a buffer back never allocates.
char* TakeNewBlock(TBufferPool& pool) {
  auto* block = static_cast<char*>(platform::ReservePages(kBuffersPerBlock * kBufferSize));
  if (block == nullptr) return nullptr;
  TPoolLock lock;
  pool.Made += kBuffersPerBlock;
  pool.Discarded.reserve(pool.Made);
  for (std::size_t i = kBuffersPerBlock - 1; i > 0; --i)
    pool.Discarded.push_back(block + i * kBufferSize);
  return block;
}

char* TakeBuffer() {
  TBufferPool& pool = Pool();
  {
    TPoolLock lock;
    if (!pool.Resident.empty()) return Pop(pool.Resident);
    if (!pool.Discarded.empty()) return Pop(pool.Discarded);
  }
  return TakeNewBlock(pool);
}

void GiveBack(char* buffer) {
  TBufferPool& pool = Pool();
  {
    TPoolLock lock;
    if (pool.Resident.size() < kKeptResident) {
      pool.Resident.push_back(buffer);
      return;
    }
  }
  // Outside the lock: the system call may take a while, and nobody takes the buffer
  // before it is listed.
  platform::DiscardPages(buffer, kBufferSize);
  TPoolLock lock;
  pool.Discarded.push_back(buffer);
}

}  // namespace

TConnectionBuffer::TConnectionBuffer() : data_(TakeBuffer()) {}
TConnectionBuffer::~TConnectionBuffer() { Release(); }

void TConnectionBuffer::Release() {
  if (data_ != nullptr) GiveBack(data_);
  data_ = nullptr;
}

bool TConnectionBuffer::Acquire() {
  if (data_ == nullptr) data_ = TakeBuffer();
  return data_ != nullptr;
}

}  // namespace torvid
