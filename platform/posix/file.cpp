// Files and folders over open/read/write/stat. Every descriptor is close-on-exec, so a
// CGI child inherits nothing but its three standard handles.
#include "platform/file.h"
#include "platform/posix/sigpipe_block.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  stamp.index = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modifiedNs = Nanoseconds(st.st_mtim);
  stamp.changedNs = Nanoseconds(st.st_ctim);
  stamp.regular = S_ISREG(st.st_mode);
  return stamp;
}

int AccessFlags(const FileOpenRequest& r) {
  if (r.read && r.write) return O_RDWR;
  if (r.write) return O_WRONLY;
  return O_RDONLY;  // also a file opened with no access at all (a temporary file)
}

int CreationFlags(FileCreation c) {
  switch (c) {
    case FileCreation::OpenExisting: return 0;
    case FileCreation::OpenAlways: return O_CREAT;
    case FileCreation::CreateNew: return O_CREAT | O_EXCL;
    case FileCreation::CreateAlways: return O_CREAT | O_TRUNC;
    case FileCreation::TruncateExisting: return O_TRUNC;
  }
  return 0;
}

constexpr off_t kSequentialHintSize = 1 << 20;

// A folder cannot be opened as a file (as on Windows): its reads would fail later with a
// less helpful error.
// The kind of an open file, read once: a folder, a regular file or anything else.
enum class OpenedKind { Folder, Regular, Other };

OpenedKind KindOf(int fd, FileStamp* stamp, off_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return OpenedKind::Other;
  if (stamp != nullptr) *stamp = StampOf(st);
  size = st.st_size;
  if (S_ISDIR(st.st_mode)) return OpenedKind::Folder;
  return S_ISREG(st.st_mode) ? OpenedKind::Regular : OpenedKind::Other;
}

}  // namespace

FileHandle OpenFile(const std::string& name, const FileOpenRequest& request, FileStamp* stamp) {
  // A file opened only for reading is opened without waiting: a named pipe or a device
  // would otherwise block the thread in open() for ever.
  const bool readOnly = request.read && !request.write;
  const int flags = AccessFlags(request) | CreationFlags(request.creation) | O_CLOEXEC |
                    (readOnly ? O_NONBLOCK : 0) | (request.append ? O_APPEND : 0);
  int fd;
  do {
    fd = open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  off_t size = 0;
  const OpenedKind kind = KindOf(fd, stamp, size);
  if (kind == OpenedKind::Folder) {
    close(fd);
    errno = EISDIR;
    return kInvalidFile;
  }
  // Only regular files are read: a pipe or a device has no size to announce. O_NONBLOCK
  // stays set on the regular file: reads and sends from a regular file never wait for it,
  // so clearing it would cost two calls per file for nothing.
  if (readOnly && kind != OpenedKind::Regular) {
    close(fd);
    errno = ENXIO;
    return kInvalidFile;
  }
  // Delete-on-close: the name goes at once, the data when the last descriptor closes.
  if (request.deleteOnClose) unlink(name.c_str());
  // The system reads ahead of every reader already; the wider window of a sequential one
  // pays for its call only on a file many windows long.
  if (request.sequentialHint && size >= kSequentialHintSize)
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (request.randomHint) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return fd;
}

bool CloseFile(FileHandle f) { return close(static_cast<int>(f)) == 0; }

bool SeekToEnd(FileHandle f) { return lseek(static_cast<int>(f), 0, SEEK_END) != -1; }

bool SeekFromStart(FileHandle f, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return lseek(static_cast<int>(f), static_cast<off_t>(offset), SEEK_SET) != -1;
}

std::int64_t ReadFile(FileHandle f, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(static_cast<int>(f), buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int64_t>(n);
}

std::int64_t WriteFile(FileHandle f, const void* data, std::size_t count) {
  ssize_t n;
  do {
    n = write(static_cast<int>(f), data, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int64_t>(n);
}

bool FileSizeAndTime(FileHandle f, std::uint64_t& size, std::int64_t& modifiedUnix) {
  struct stat st;
  if (fstat(static_cast<int>(f), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  modifiedUnix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return true;
}

FileHandle StandardOutputFile() { return STDOUT_FILENO; }
FileHandle StandardErrorFile() { return STDERR_FILENO; }

bool ReadPathStamp(const std::string& path, FileStamp& stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

bool ReadFileStamp(FileHandle f, FileStamp& stamp) {
  struct stat st;
  if (fstat(static_cast<int>(f), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

std::int32_t FileAttributes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeNormal;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool SetCurrentFolder(const std::string& path) { return chdir(path.c_str()) == 0; }

std::string CurrentFolder() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

bool CreateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && FileAttributes(path) == kAttributeDirectory;
}

std::string ExecutableFolder() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      const std::string path(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos) return std::string();
      return slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

bool PathHasPrefix(const std::string& path, const std::string& prefix) {
  // POSIX names are byte strings: "/srv/WWW" is another folder than "/srv/www".
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool NamesTheSameEntry(std::string_view written, std::string_view name) { return written == name; }

int LastSystemError() { return errno; }
void SetLastSystemError(int code) { errno = code; }

namespace {

// strerror_r comes in two shapes: GNU gives a pointer to the text, XSI fills the buffer
// and gives 0. The result's type picks the reading.
[[maybe_unused]] const char* ErrorTextOf(char* result, const char*) { return result; }
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "";
}

}  // namespace

std::string SystemMessage(int code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // glibc invents "Unknown error N" for codes it has no text for; the caller wants the
  // empty string then.
  if (strerrordesc_np(code) == nullptr) return std::string();
#endif
  char buffer[256];
  buffer[0] = '\0';
  const char* text = ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
  return text != nullptr ? std::string(text) : std::string();
}

int FileNotFoundCode() { return ENOENT; }
int IsAFolderCode() { return EISDIR; }

}  // namespace platform
