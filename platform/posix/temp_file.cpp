// Temporary files made without a name where the system can (O_TMPFILE), else made with a
// unique name and unlinked at once.
#include "platform/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

namespace {

// A file system without unnamed files answers O_TMPFILE with one of these; any other
// failure (no folder, no right to write there) would be the same with a named file.
bool TmpfileUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int OpenUnnamed(const std::string& folder) {
#ifdef O_TMPFILE
  int fd;
  do {
    fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
#else
  (void)folder;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int OpenNamedAndUnlink(const std::string& folder) {
  std::string name = folder + "/torvid-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

}  // namespace

FileHandle CreateTemporaryFile() {
  const std::string folder = TemporaryFolder();
  int fd = OpenUnnamed(folder);
  if (fd < 0 && TmpfileUnsupported(errno)) fd = OpenNamedAndUnlink(folder);
  return fd < 0 ? kInvalidFile : fd;
}

}  // namespace platform
