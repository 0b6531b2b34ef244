#include "model/connection_buffer.h"

#include "platform/memory.h"
#include "platform/sync.h"

namespace torvid {

namespace {

// Buffers kept for reuse: enough for the connections that come and go at a steady load
// without a system call each, few enough (4 MiB) that a burst leaves little behind.
constexpr int kKeptBuffers = 64;

struct TBufferPool {
  platform::CriticalSection Lock;
  char* Free[kKeptBuffers] = {};
  int Count = 0;
};

// Made on first use and never destroyed: connection threads may still end while the
// process exits.
TBufferPool& Pool() {
  static auto* pool = new TBufferPool;
  return *pool;
}

char* TakeBuffer() {
  TBufferPool& pool = Pool();
  pool.Lock.Enter();
  char* kept = pool.Count > 0 ? pool.Free[--pool.Count] : nullptr;
  pool.Lock.Leave();
  if (kept != nullptr) return kept;
  return static_cast<char*>(platform::ReservePages(kBufferSize));
}

void GiveBack(char* buffer) {
  TBufferPool& pool = Pool();
  pool.Lock.Enter();
  const bool kept = pool.Count < kKeptBuffers;
  if (kept) pool.Free[pool.Count++] = buffer;
  pool.Lock.Leave();
  if (!kept) platform::ReleasePages(buffer, kBufferSize);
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

void TConnectionBuffer::DiscardContents() {
  if (data_ != nullptr) platform::DiscardPages(data_, kBufferSize);
}

}  // namespace torvid
