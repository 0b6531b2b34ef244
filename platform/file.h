// Files and folders. Paths use the platform's separator (kPathSeparator).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config.h"

namespace platform {

using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;

enum class FileCreation { OpenExisting, OpenAlways, CreateNew, CreateAlways, TruncateExisting };

struct FileOpenRequest {
  bool read = false;
  bool write = false;
  FileCreation creation = FileCreation::OpenExisting;
  bool deleteOnClose = false;
  bool sequentialHint = false;  // a hint, which a system may skip for a short file
  bool randomHint = false;
  // Sharing bits have a meaning only where the system enforces sharing (not POSIX).
  bool shareRead = false;
  bool shareWrite = false;
  // Every write goes to the end of the file as it is at that moment, whole: writes of
  // other threads or processes to the same file never overwrite or split it.
  bool append = false;
};

struct FileStamp;
// Opens or creates a file, not inherited by child processes; kInvalidFile on failure
// (LastSystemError tells why). stamp, when given, receives the opened file's stamp, read
// in the same step.
FileHandle OpenFile(const std::string& name, const FileOpenRequest& request,
                    FileStamp* stamp = nullptr);
bool CloseFile(FileHandle f);
// Moves the position to the end of the file.
bool SeekToEnd(FileHandle f);
// Moves the position to offset bytes from the start of the file.
bool SeekFromStart(FileHandle f, std::uint64_t offset);
// One read or write call: bytes moved, -1 on failure.
std::int64_t ReadFile(FileHandle f, void* buffer, std::size_t size);
std::int64_t WriteFile(FileHandle f, const void* data, std::size_t count);
// Size in bytes and last-write time in seconds since 1970 (UTC) of an open file.
bool FileSizeAndTime(FileHandle f, std::uint64_t& size, std::int64_t& modifiedUnix);
// The process's standard output and standard error as files to write to (never closed by
// the server).
FileHandle StandardOutputFile();
FileHandle StandardErrorFile();

// What tells one version of a file from another: which file it is on which volume, its
// size, and when its contents and its attributes last changed, to the finest unit the
// system keeps (nanoseconds since 1970, UTC). Equal stamps mean the same bytes, unless a
// change came within the system's clock granularity of the reading.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool regular = false;  // an ordinary file: not a folder, device or pipe
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file a path names (links followed) or of an open file; false when it
// cannot be read.
bool ReadPathStamp(const std::string& path, FileStamp& stamp);
bool ReadFileStamp(FileHandle f, FileStamp& stamp);

// Attributes of a path as the server reads them: -1 when they cannot be read, otherwise
// kAttributeDirectory for a folder and kAttributeNormal for anything else.
constexpr std::int32_t kAttributeDirectory = 0x10;
constexpr std::int32_t kAttributeNormal = 0x80;
std::int32_t FileAttributes(const std::string& path);
bool FileExists(const std::string& path);

bool SetCurrentFolder(const std::string& path);
std::string CurrentFolder();
// Creates one folder level; true when it exists afterwards.
bool CreateFolder(const std::string& path);
// Whether path begins with prefix, the names compared as the platform compares file
// names: byte for byte on POSIX, ASCII letters regardless of case on Windows.
bool PathHasPrefix(const std::string& path, const std::string& prefix);
// Whether the name a request wrote (one path component) opens the file or folder named
// name: byte for byte on POSIX; on Windows ASCII letters regardless of case, and the dots
// and blanks that Windows drops from the end of a component ignored ("cgi." and "CGI "
// open "cgi").
bool NamesTheSameEntry(std::string_view written, std::string_view name);

// The folder holding the running executable, without a trailing separator.
std::string ExecutableFolder();

// The calling thread's last system error code, and the system's text for a code (the raw
// sentence; the caller trims it).
int LastSystemError();
void SetLastSystemError(int code);
std::string SystemMessage(int code);
// The codes the server reports by name: a missing file, and a folder where a file is
// wanted.
int FileNotFoundCode();
int IsAFolderCode();

}  // namespace platform
