/*
 * Picks the wide or the ANSI form of a system call by whether a name converts from UTF-8. Each
 * call wrapper builds a WideName on its stack, so the converted text lives until the system call
 * returns. A null text_ marks a failed conversion and sends the original bytes to the ANSI call.
 */
#include "platform/win32/wide_name.h"

#include <windows.h>

namespace platform::win32 {

WideName::WideName(const std::string& name) {
  // MultiByteToWideChar fails on a zero length, so an empty name is made a valid empty text here.
  if (name.empty()) {
    inline_[0] = L'\0';
    text_ = inline_;
    return;
  }
  const int size = static_cast<int>(name.size());
  // MB_ERR_INVALID_CHARS: a byte sequence that is not UTF-8 fails the conversion instead
  // of becoming U+FFFD, so such a name keeps its ANSI reading.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, inline_,
                              kInline - 1);
  if (n > 0) {
    // With an explicit length no NUL is written; at most 511 units leave inline_[511] for it.
    inline_[n] = L'\0';
    text_ = inline_;
    return;
  }
  // Invalid UTF-8 leaves here with text_ still null; only a name too long for inline_ goes on.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
  n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
  if (n <= 0) return;
  long_.assign(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, long_.data(), n) != n)
    return;
  text_ = long_.data();
}

std::string WideToUtf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the NUL: "abc" gives 4, an empty text 1, a failure 0.
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));  // without the NUL
  return out;
}

// Failure is INVALID_HANDLE_VALUE, not null.
void* CreateFileNamed(const std::string& name, unsigned long access, unsigned long share,
                      unsigned long creation, unsigned long flags) {
  const WideName wide(name);
  if (wide.valid()) return CreateFileW(wide.c_str(), access, share, nullptr, creation, flags, nullptr);
  return CreateFileA(name.c_str(), access, share, nullptr, creation, flags, nullptr);
}

unsigned long FileAttributesNamed(const std::string& name) {
  const WideName wide(name);
  return wide.valid() ? GetFileAttributesW(wide.c_str()) : GetFileAttributesA(name.c_str());
}

// The current folder is process-wide, so relative names in every thread follow it.
bool SetCurrentFolderNamed(const std::string& name) {
  const WideName wide(name);
  return (wide.valid() ? SetCurrentDirectoryW(wide.c_str()) : SetCurrentDirectoryA(name.c_str())) != 0;
}

// Also false when the folder already exists.
bool CreateFolderNamed(const std::string& name) {
  const WideName wide(name);
  return (wide.valid() ? CreateDirectoryW(wide.c_str(), nullptr)
                       : CreateDirectoryA(name.c_str(), nullptr)) != 0;
}

}  // namespace platform::win32
