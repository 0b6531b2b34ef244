/*
 * Collects a body in a string, then, after a switch that is never undone, in a temporary file the
 * object owns and closes. The first failure sticks: later appends return false, and the size
 * counts only appends that succeeded in full.
 */
#include "http/spooled_body.h"

#include "base/files.h"
#include "platform/temp_file.h"

namespace torvid {

TSpooledBody::~TSpooledBody() {
  if (InFile()) platform::CloseFile(file_);
}

TSpooledBody::TSpooledBody(TSpooledBody&& other) noexcept
    : memoryLimit_(other.memoryLimit_),
      held_(std::move(other.held_)),
      file_(other.file_),
      size_(other.size_),
      failure_(std::move(other.failure_)) {
  // Otherwise the moved-from object's destructor would close the handle this one now owns.
  other.file_ = platform::kInvalidFile;
  other.size_ = 0;
}

bool TSpooledBody::Append(const char* data, std::size_t count) {
  if (!failure_.empty()) return false;
  if (count == 0) return true;
  // Reaching the limit exactly stays in memory: with a limit of 10 and 8 held, 2 more bytes fit, 3
  // cause the move.
  if (!InFile() && held_.size() + count > memoryLimit_ && !MoveToFile()) return false;
  if (InFile()) {
    if (!WriteAll(data, count)) return false;
  } else {
    held_.append(data, count);
  }
  size_ += static_cast<std::int64_t>(count);
  return true;
}

platform::FileHandle TSpooledBody::Rewound() {
  if (!InFile() || !platform::SeekFromStart(file_, 0)) return platform::kInvalidFile;
  return file_;
}

bool TSpooledBody::MoveToFile() {
  file_ = platform::CreateTemporaryFile();
  if (!InFile()) {
    // Taken before the message is built, as calls made for it could change the last error.
    const int error = platform::LastSystemError();
    failure_ = "no temporary file could be made in " + platform::TemporaryFolder() + ": " +
               SystemErrorText(error);
    return false;
  }
  if (!WriteAll(held_.data(), held_.size())) return false;
  // The memory goes back at once: the file holds these bytes now.
  std::string().swap(held_);
  return true;
}

bool TSpooledBody::WriteAll(const char* data, std::size_t count) {
  while (count > 0) {
    const std::int64_t n = platform::WriteFile(file_, data, count);
    // A short write loops for the remainder; zero counts as failure, or the loop might never end.
    if (n <= 0) {
      const int error = platform::LastSystemError();
      failure_ = "a temporary file in " + platform::TemporaryFolder() + " could not be written: " +
                 SystemErrorText(error);
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace torvid
