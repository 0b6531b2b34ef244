// A message body that is held in memory while it is small and moves to a temporary file
// once it grows past a bound, so that a large body costs the server no more memory than
// a small one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace torvid {

// Bodies up to this many bytes stay in memory: a body on the way to or from a program
// that fits here takes no file.
constexpr std::size_t kBodyHeldInMemory = 1024 * 1024;

class TSpooledBody {
 public:
  explicit TSpooledBody(std::size_t memoryLimit = kBodyHeldInMemory) : memoryLimit_(memoryLimit) {}
  ~TSpooledBody();
  TSpooledBody(TSpooledBody&& other) noexcept;
  TSpooledBody& operator=(TSpooledBody&&) = delete;
  TSpooledBody(const TSpooledBody&) = delete;
  TSpooledBody& operator=(const TSpooledBody&) = delete;

  // Adds bytes at the end. Past the memory bound every byte held so far moves into a new
  // temporary file and the rest follows there. False when that file could not be made or
  // written: Failure() then says why, and nothing more is taken.
  bool Append(const char* data, std::size_t count);
  std::int64_t Size() const { return size_; }
  bool InFile() const { return file_ != platform::kInvalidFile; }
  // The bytes when they are held in memory (empty once they went to a file).
  std::string& Held() { return held_; }
  // The file holding every byte, positioned at its start; kInvalidFile when the body is
  // held in memory or the file cannot be positioned.
  platform::FileHandle Rewound();
  // Why the body could not be kept, in the operator's words; empty while it could.
  const std::string& Failure() const { return failure_; }

 private:
  bool MoveToFile();
  bool WriteAll(const char* data, std::size_t count);

  std::size_t memoryLimit_;
  std::string held_;
  platform::FileHandle file_ = platform::kInvalidFile;
  std::int64_t size_ = 0;
  std::string failure_;
};

}  // namespace torvid
