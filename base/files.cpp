#include "base/files.h"

#include "base/fatal.h"

namespace torvid {

namespace {

using platform::FileCreation;

bool Has(std::uint16_t mode, std::uint16_t bit) { return (mode & bit) != 0; }

// The creation rule when neither the temporary nor the existing-only bit decides it.
FileCreation CreationFor(bool write, bool createNew, bool replace) {
  if (!write) {
    if (createNew) FatalExit("open mode 0x0008 needs write access");
    return FileCreation::OpenExisting;
  }
  if (createNew && replace) return FileCreation::TruncateExisting;
  if (createNew) return FileCreation::CreateNew;
  if (replace) return FileCreation::CreateAlways;
  return FileCreation::OpenAlways;
}

platform::FileOpenRequest RequestFor(std::uint16_t mode) {
  platform::FileOpenRequest request;
  if (Has(mode, kOpenTemporary)) {
    // A scratch file of its own: no access, no sharing, gone when closed.
    request.creation = FileCreation::CreateNew;
    request.deleteOnClose = true;
    return request;
  }
  if (Has(mode, kOpenReplace)) mode |= kOpenWrite;
  request.read = Has(mode, kOpenRead);
  request.write = Has(mode, kOpenWrite);
  request.creation = Has(mode, kOpenExistingOnly)
                         ? FileCreation::OpenExisting
                         : CreationFor(request.write, Has(mode, kOpenCreateNew),
                                       Has(mode, kOpenReplace));
  // Overlapped input and output (0x0100) and the archive attribute have no counterpart
  // in the platform's request.
  request.randomHint = Has(mode, kOpenRandom);
  request.sequentialHint = Has(mode, kOpenSequential);
  request.deleteOnClose = Has(mode, kOpenDeleteOnClose);
  request.shareWrite = Has(mode, kOpenShareWrite);
  request.shareRead =
      (request.read || request.write) && !Has(mode, kOpenNoShareRead);
  return request;
}

}  // namespace

FileHandle OpenFileHandle(const std::string& name, std::uint16_t mode, platform::FileStamp* stamp) {
  return platform::OpenFile(name, RequestFor(mode), stamp);
}

bool OpenForAppend(const std::string& name, FileHandle& handleVar) {
  // 0 means never opened; -1 is an earlier failure that is not retried; anything else
  // is already open.
  if (handleVar == 0) {
    // Appending: each record lands whole at the end, however many threads write at once.
    platform::FileOpenRequest request = RequestFor(kLogFileMode);
    request.append = true;
    handleVar = platform::OpenFile(name, request);
    if (handleVar != platform::kInvalidFile && !platform::SeekToEnd(handleVar))
      CloseAndInvalidate(handleVar);
  }
  return handleVar != platform::kInvalidFile;
}

bool ReadFileInfo(FileHandle handle, FileInfo& info, std::uint64_t* fullSize) {
  if (handle == platform::kInvalidFile) return false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  if (!platform::FileSizeAndTime(handle, size, modified)) return false;
  if (fullSize != nullptr) *fullSize = size;
  // Only the low 32 bits of the size are kept; all ones there is the failure value.
  const auto low = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  if (low == 0xFFFFFFFFu) return false;
  info = FileInfoOf(size, modified);
  return true;
}

FileInfo FileInfoOf(std::uint64_t size, std::int64_t modifiedUnix) {
  std::int32_t unixTime = 0;
  if (modifiedUnix >= INT32_MAX)
    unixTime = INT32_MAX;
  else if (modifiedUnix > 0)
    unixTime = static_cast<std::int32_t>(modifiedUnix);
  return FileInfo{-1, static_cast<std::uint32_t>(size & 0xFFFFFFFFu), unixTime};
}

bool CloseAndInvalidate(FileHandle& handleVar) {
  if (handleVar == platform::kInvalidFile) return false;
  // 0 is a variable that was never opened. On POSIX it is also standard input, which a
  // close would take from the process (and the next file opened would get 0, the
  // never-opened mark), so it is marked invalid without being closed.
  const bool closed = handleVar != 0 && platform::CloseFile(handleVar);
  handleVar = platform::kInvalidFile;
  return closed;
}

bool CloseAndClear(FileHandle& handleVar) {
  if (handleVar == platform::kInvalidFile || handleVar == 0) return false;
  const bool closed = platform::CloseFile(handleVar);
  handleVar = 0;
  return closed;
}

void CloseHandles(std::span<const FileHandle> handles) {
  for (FileHandle handle : handles) platform::CloseFile(handle);
}

std::string SystemErrorText(int code) {
  std::string text = platform::SystemMessage(code);
  std::size_t n = text.size();
  while (n > 0) {
    const auto c = static_cast<unsigned char>(text[n - 1]);
    if (c >= 0x21 && c != '.') break;
    --n;
  }
  text.resize(n);
  return text;
}

}  // namespace torvid
