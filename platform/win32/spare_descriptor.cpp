// The reserve is the null device opened for reading, not inherited by child processes: it
// holds an entry of the process's handle table, which sockets share, and needs nothing of
// Windows Sockets, so it outlasts the listener's set-ups and clean-ups.
#include "platform/spare_descriptor.h"

#include <windows.h>

namespace platform {

namespace {
HANDLE spare = INVALID_HANDLE_VALUE;
}  // namespace

bool HoldSpareDescriptor() {
  if (spare == INVALID_HANDLE_VALUE)
    spare = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return spare != INVALID_HANDLE_VALUE;
}

bool ReleaseSpareDescriptor() {
  if (spare == INVALID_HANDLE_VALUE) return false;
  CloseHandle(spare);
  spare = INVALID_HANDLE_VALUE;
  return true;
}

}  // namespace platform
