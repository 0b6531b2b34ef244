// The connection's one buffer: every receive, file read and body piece goes through it.
// It belongs to the connection and goes back when the connection ends, to be kept for the
// next connection: a few keep their pages, the rest give them back to the system, so that
// a burst of connections leaves no resident memory behind once it is over.
#pragma once
#include <cstddef>
#include <cstdint>

namespace torvid {

constexpr std::int32_t kBufferSize = 65536;

class TConnectionBuffer {
 public:
  TConnectionBuffer();
  ~TConnectionBuffer();
  TConnectionBuffer(const TConnectionBuffer&) = delete;
  TConnectionBuffer& operator=(const TConnectionBuffer&) = delete;

  // Gives the buffer back while its owner waits without a connection, and takes one
  // again for the next: false when the system has no memory for it.
  void Release();
  bool Acquire();

  // Null when the system had no memory for it (or it was released): the connection
  // cannot be served.
  char* data() { return data_; }
  const char* data() const { return data_; }
  static constexpr std::size_t size() { return kBufferSize; }

 private:
  char* data_;
};

}  // namespace torvid
