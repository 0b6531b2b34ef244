// The backend's own error codes, for refusals the system has no code of its own for. They
// carry the customer bit (0x20000000), so no system code can ever equal them.
#pragma once

namespace platform::win32 {

// The program is a GUI application: it would wait for a user, not answer a request.
constexpr int kGuiProgramError = 0x20000001;
// A batch program would run under cmd.exe, which reads characters of its command line as
// commands of its own.
constexpr int kBatchCommandLineError = 0x20000002;

inline const char* OwnErrorText(int code) {
  switch (code) {
    case kGuiProgramError:
      return "the program is a GUI application, which cannot run as a CGI program";
    case kBatchCommandLineError:
      return "the command line of a batch program holds characters that cmd.exe would run "
             "as commands";
    default:
      return nullptr;
  }
}

// ERROR_DIRECTORY_NOT_SUPPORTED, the code for a folder where a file is wanted (the
// compiler's headers may lack the name).
constexpr int kFolderNotSupported = 336;

// The text of a system code that the server names, for a system without one (older
// Windows versions, wine).
inline const char* FallbackText(int code) {
  return code == kFolderNotSupported ? "An operation is not supported on a directory." : nullptr;
}

}  // namespace platform::win32
