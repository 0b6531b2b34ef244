// Temporary files for bytes that are too many to hold in memory: a request body, a
// program's output. Such a file has no name in any folder once it is open (or at the
// latest once it is closed), so nothing is left behind, whatever way the server ends.
#pragma once
#include <string>

#include "platform/file.h"

namespace platform {

// The folder temporary files are made in: TMPDIR (or /tmp) on POSIX, the system's
// temporary folder (GetTempPath) on Windows.
std::string TemporaryFolder();
// Opens a new, empty temporary file there for reading and writing, not inherited by child
// processes; CloseFile removes it for good. kInvalidFile on failure (LastSystemError tells
// why).
FileHandle CreateTemporaryFile();

}  // namespace platform
