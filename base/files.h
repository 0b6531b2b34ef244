// File handles by open mode, append-only log files, file information and system error
// texts. A handle variable is empty when it holds -1 or, for the kind closed with
// CloseAndClear, 0.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/file.h"

namespace torvid {

using platform::FileHandle;

struct FileInfo {
  std::int32_t Reserved = 0;
  std::uint32_t Size = 0;
  std::int32_t ModifiedTime = 0;
};

// Open modes (a 16-bit set).
constexpr std::uint16_t kOpenRead = 0x0001;
constexpr std::uint16_t kOpenWrite = 0x0002;
constexpr std::uint16_t kOpenTemporary = 0x0004;
constexpr std::uint16_t kOpenCreateNew = 0x0008;
constexpr std::uint16_t kOpenReplace = 0x0010;
constexpr std::uint16_t kOpenExistingOnly = 0x0020;
constexpr std::uint16_t kOpenShareWrite = 0x0040;
constexpr std::uint16_t kOpenNoShareRead = 0x0080;
constexpr std::uint16_t kOpenOverlapped = 0x0100;
constexpr std::uint16_t kOpenRandom = 0x0200;
constexpr std::uint16_t kOpenSequential = 0x0400;
constexpr std::uint16_t kOpenDeleteOnClose = 0x0800;
constexpr std::uint16_t kLogFileMode = kOpenWrite;
constexpr std::uint16_t kServedFileMode = kOpenSequential | kOpenRead;

// stamp, when given, receives the opened file's stamp (platform::OpenFile).
FileHandle OpenFileHandle(const std::string& name, std::uint16_t mode,
                          platform::FileStamp* stamp = nullptr);
bool OpenForAppend(const std::string& name, FileHandle& handleVar);
// A file's size and last-write time (seconds since 1970) as FileInfo keeps them: the low
// 32 bits of the size, the time within 0 and the largest 32-bit value.
FileInfo FileInfoOf(std::uint64_t size, std::int64_t modifiedUnix);
// fullSize, when given, receives the whole 64-bit size from the same reading.
bool ReadFileInfo(FileHandle handle, FileInfo& info, std::uint64_t* fullSize = nullptr);
bool CloseAndInvalidate(FileHandle& handleVar);
bool CloseAndClear(FileHandle& handleVar);
// Closes every handle, index 0 upwards, ignoring the results.
void CloseHandles(std::span<const FileHandle> handles);

// The system's one-line text for an error code, without trailing blanks, line ends or ".".
std::string SystemErrorText(int code);

}  // namespace torvid
