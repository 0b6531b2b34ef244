// The reserve is the null device opened for reading: it costs a descriptor and nothing else.
#include "platform/spare_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
int spare = -1;
}  // namespace

bool HoldSpareDescriptor() {
  if (spare < 0) spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return spare >= 0;
}

bool ReleaseSpareDescriptor() {
  if (spare < 0) return false;
  close(spare);
  spare = -1;
  return true;
}

}  // namespace platform
