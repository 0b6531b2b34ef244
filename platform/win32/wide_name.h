// Names in UTF-8 handed to the system's wide (UTF-16) calls. Browsers send file names
// percent-encoded in UTF-8, and the system's ANSI calls would read those bytes in the
// ANSI code page instead: a name that is valid UTF-8 (plain ASCII included) is opened by
// its wide form, and a name that is not keeps the ANSI calls, which read its bytes as
// they always did.
#pragma once
#include <string>

namespace platform::win32 {

class WideName {
 public:
  // Converts name when it is valid UTF-8; valid() tells whether it was.
  explicit WideName(const std::string& name);
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  bool valid() const { return text_ != nullptr; }
  // The NUL-terminated wide name (only when valid).
  const wchar_t* c_str() const { return text_; }
  // CreateProcessW may write into its command line.
  wchar_t* data() { return text_; }

 private:
  // Names of ordinary length need no allocation: a request's path is converted in place.
  static constexpr int kInline = 512;
  wchar_t inline_[kInline];
  std::wstring long_;
  wchar_t* text_ = nullptr;
};

// The wide text back in UTF-8 (for a name the system gives that goes on with a UTF-8 one).
std::string WideToUtf8(const wchar_t* text);

// The file calls that take a name, by the rule above: CreateFile, GetFileAttributes,
// SetCurrentDirectory and CreateDirectory (no security attributes: nothing inherited).
void* CreateFileNamed(const std::string& name, unsigned long access, unsigned long share,
                      unsigned long creation, unsigned long flags);
unsigned long FileAttributesNamed(const std::string& name);
bool SetCurrentFolderNamed(const std::string& name);
bool CreateFolderNamed(const std::string& name);

}  // namespace platform::win32
