// The media-type database on POSIX: pass 1 from /etc/mime.types, pass 2 from a built-in
// table of the common web types.
#include "platform/mime_source.h"

namespace platform {

namespace {

constexpr const char* kMimeTypesPath = "/etc/mime.types";

}  // namespace

std::vector<MimeEntry> ReadMimeDatabase(int pass) {
  if (pass == 1) return ReadMimeTypesFile(kMimeTypesPath);
  if (pass == 2) return WebMediaTypes();
  return {};
}

}  // namespace platform
