// Temporary files in the system's temporary folder, opened to be deleted when their last
// handle closes: the name goes with the handle, also when the server is killed.
#include "platform/temp_file.h"

#include <windows.h>

namespace platform {

namespace {

std::wstring TemporaryFolderWide() {
  wchar_t folder[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, folder);
  return n == 0 || n > MAX_PATH + 1 ? std::wstring(L".\\") : std::wstring(folder, n);
}

}  // namespace

std::string TemporaryFolder() {
  const std::wstring wide = TemporaryFolderWide();
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string folder(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), folder.data(),
                        size, nullptr, nullptr);
  return folder;
}

FileHandle CreateTemporaryFile() {
  const std::wstring folder = TemporaryFolderWide();
  wchar_t name[MAX_PATH + 16];
  // Makes the file under a name no other file has, so that the open below cannot meet
  // somebody else's.
  if (GetTempFileNameW(folder.c_str(), L"tvd", 0, name) == 0) return kInvalidFile;
  // No security attributes: the handle is not inherited by child processes.
  const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                               TRUNCATE_EXISTING,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    DeleteFileW(name);
    SetLastError(error);
    return kInvalidFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

}  // namespace platform
