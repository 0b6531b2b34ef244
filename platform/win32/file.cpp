// Files and folders over CreateFile, ReadFile, WriteFile, GetFileSize, GetFileTime and
// GetFileAttributes. No handle is created inheritable, so a CGI child inherits nothing
// but the three standard handles it is given. A name that is valid UTF-8 is opened by its
// wide form (wide_name.h).
#include "platform/file.h"

#include <vector>

#include <windows.h>

#include "platform/win32/own_errors.h"
#include "platform/win32/wide_name.h"

namespace platform {

namespace {

HANDLE ToHandle(FileHandle f) { return reinterpret_cast<HANDLE>(f); }

DWORD CreationOf(FileCreation c) {
  switch (c) {
    case FileCreation::OpenExisting: return OPEN_EXISTING;
    case FileCreation::OpenAlways: return OPEN_ALWAYS;
    case FileCreation::CreateNew: return CREATE_NEW;
    case FileCreation::CreateAlways: return CREATE_ALWAYS;
    case FileCreation::TruncateExisting: return TRUNCATE_EXISTING;
  }
  return OPEN_EXISTING;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows drops dots and blanks at the end of a path component: "page.exe." and
// "page.exe " open "page.exe". Such names are refused, so that no spelling of a file opens
// it as something its name does not say.
bool HasTrailingDotOrBlank(const std::string& name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !IsSeparator(name[i])) continue;
    const std::string component = name.substr(start, i - start);
    if (!component.empty() && component != "." && component != ".." &&
        (component.back() == '.' || component.back() == ' '))
      return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

FileHandle OpenFile(const std::string& name, const FileOpenRequest& request, FileStamp* stamp) {
  if (HasTrailingDotOrBlank(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidFile;
  }
  DWORD access = 0;
  if (request.read) access |= GENERIC_READ;
  // Appending: the right to add data only, so the system puts every write at the end of
  // the file as it is at that moment, whole.
  if (request.write) access |= request.append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  DWORD share = 0;
  if (request.shareRead) share |= FILE_SHARE_READ;
  if (request.shareWrite) share |= FILE_SHARE_WRITE;
  // An append-only file (a log) lets others write as well as read while it is open: every
  // write lands whole at the end, so a reader that allows writers (as editors, viewers
  // and "type" do) can read it, and a second server started on the same log folder gets
  // as far as its own failure to bind instead of failing on the log.
  if (request.append) share |= FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A file written gets the archive attribute (it has changed since the last backup).
  DWORD attributes = request.write ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL;
  if (request.deleteOnClose) attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  if (request.sequentialHint) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  if (request.randomHint) attributes |= FILE_FLAG_RANDOM_ACCESS;
  // No security attributes: the handle is not inherited. A folder cannot be opened this
  // way (that needs FILE_FLAG_BACKUP_SEMANTICS): it fails with access denied.
  const HANDLE h =
      win32::CreateFileNamed(name, access, share, CreationOf(request.creation), attributes);
  if (h == INVALID_HANDLE_VALUE) {
    // Say so when the name is a folder, as the caller's log line should.
    if (GetLastError() == ERROR_ACCESS_DENIED && FileAttributes(name) == kAttributeDirectory)
      SetLastError(static_cast<DWORD>(IsAFolderCode()));
    return kInvalidFile;
  }
  // Only disk files are read: a device name (CON, NUL, COM1, ...) opens a device, which
  // has no size to announce and may block for ever.
  if (request.read && !request.write && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidFile;
  }
  if (stamp != nullptr && !ReadFileStamp(reinterpret_cast<FileHandle>(h), *stamp)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return kInvalidFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

bool CloseFile(FileHandle f) { return CloseHandle(ToHandle(f)) != 0; }

bool SeekToEnd(FileHandle f) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return SetFilePointerEx(ToHandle(f), zero, nullptr, FILE_END) != 0;
}

bool SeekFromStart(FileHandle f, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(ToHandle(f), position, nullptr, FILE_BEGIN) != 0;
}

namespace {

// One call moves at most this much (a DWORD count; a round figure well below its limit).
constexpr std::size_t kLargestTransfer = 1u << 30;

DWORD TransferSize(std::size_t size) {
  return static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
}

}  // namespace

std::int64_t ReadFile(FileHandle f, void* buffer, std::size_t size) {
  DWORD read = 0;
  if (!::ReadFile(ToHandle(f), buffer, TransferSize(size), &read, nullptr)) {
    // The end of a pipe reads as the end of a file.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<std::int64_t>(read);
}

std::int64_t WriteFile(FileHandle f, const void* data, std::size_t count) {
  DWORD written = 0;
  if (!::WriteFile(ToHandle(f), data, TransferSize(count), &written, nullptr)) return -1;
  return static_cast<std::int64_t>(written);
}

constexpr std::int64_t kEpochUnits = 116444736000000000LL;  // 1601 to 1970 in 100 ns

FileHandle StandardOutputFile() { return reinterpret_cast<FileHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }
FileHandle StandardErrorFile() { return reinterpret_cast<FileHandle>(GetStdHandle(STD_ERROR_HANDLE)); }

bool FileSizeAndTime(FileHandle f, std::uint64_t& size, std::int64_t& modifiedUnix) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = GetFileSize(ToHandle(f), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  FILETIME written;
  if (!GetFileTime(ToHandle(f), nullptr, nullptr, &written)) return false;
  const std::uint64_t units =
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  constexpr std::int64_t kUnitsPerSecond = 10000000LL;
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(units) - kEpochUnits;
  std::int64_t seconds = sinceEpoch / kUnitsPerSecond;
  if (sinceEpoch < 0 && sinceEpoch % kUnitsPerSecond != 0) --seconds;  // rounded down
  size = (static_cast<std::uint64_t>(high) << 32) | low;
  modifiedUnix = seconds;
  return true;
}

namespace {

std::int64_t UnixNanoseconds(const FILETIME& t) {
  const std::uint64_t units = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<std::int64_t>(units) - kEpochUnits) * 100;
}

bool StampOfHandle(HANDLE h, FileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  stamp.volume = info.dwVolumeSerialNumber;
  stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modifiedNs = UnixNanoseconds(info.ftLastWriteTime);
  // The change time moves with every write and attribute change, also when a last-write
  // time is set back.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  stamp.changedNs = (basic.ChangeTime.QuadPart - kEpochUnits) * 100;
  stamp.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                  GetFileType(h) == FILE_TYPE_DISK;
  return true;
}

}  // namespace

bool ReadPathStamp(const std::string& path, FileStamp& stamp) {
  // No access asked for: the stamp can be read while others hold the file open.
  const HANDLE h = win32::CreateFileNamed(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool read = StampOfHandle(h, stamp);
  CloseHandle(h);
  return read;
}

bool ReadFileStamp(FileHandle f, FileStamp& stamp) { return StampOfHandle(ToHandle(f), stamp); }

std::int32_t FileAttributes(const std::string& path) {
  const DWORD a = win32::FileAttributesNamed(path);
  if (a == INVALID_FILE_ATTRIBUTES) return -1;
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kAttributeDirectory : kAttributeNormal;
}

bool FileExists(const std::string& path) {
  return win32::FileAttributesNamed(path) != INVALID_FILE_ATTRIBUTES;
}

bool SetCurrentFolder(const std::string& path) { return win32::SetCurrentFolderNamed(path); }

std::string CurrentFolder() {
  const DWORD needed = GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return std::string();
  std::vector<char> buffer(needed + 1);
  const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n >= buffer.size()) return std::string();
  return std::string(buffer.data(), n);
}

bool CreateFolder(const std::string& path) {
  if (win32::CreateFolderNamed(path)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS && FileAttributes(path) == kAttributeDirectory;
}

std::string ExecutableFolder() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) {
      const std::string path(buffer.data(), n);
      const std::size_t separator = path.find_last_of("\\/");
      if (separator == std::string::npos) return std::string();
      return path.substr(0, separator);
    }
    buffer.resize(buffer.size() * 2);  // the name was cut short
  }
}

bool PathHasPrefix(const std::string& path, const std::string& prefix) {
  // Windows compares file names without regard to the case of ASCII letters.
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = path[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool NamesTheSameEntry(std::string_view written, std::string_view name) {
  // Windows opens "cgi." and "cgi " as "cgi": the component loses its trailing dots and
  // blanks before it is looked up.
  while (!written.empty() && (written.back() == '.' || written.back() == ' '))
    written.remove_suffix(1);
  if (written.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = written[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int LastSystemError() { return static_cast<int>(GetLastError()); }
void SetLastSystemError(int code) { SetLastError(static_cast<DWORD>(code)); }

std::string SystemMessage(int code) {
  // The server's own codes (the customer bit set) come first; the system has no text for
  // them.
  if (const char* own = win32::OwnErrorText(code)) return own;
  char buffer[256];
  // Insert markers stay as they are: no argument could fill them.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, buffer,
                                 sizeof buffer, nullptr);
  if (n == 0) {
    if (const char* fallback = win32::FallbackText(code)) return fallback;
  }
  return std::string(buffer, n);
}

int FileNotFoundCode() { return ERROR_FILE_NOT_FOUND; }
int IsAFolderCode() { return win32::kFolderNotSupported; }

}  // namespace platform
