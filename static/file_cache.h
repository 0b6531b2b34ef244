// Small files held in memory, each with the stamp of the version held: a request for one
// then costs a look at the file's stamp instead of opening, reading and closing it, and a
// file that has changed in any way is read afresh. A look that began after a request was
// received answers it and every other request received before it began, so the requests
// a worker takes up together share one look.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "base/look_order.h"
#include "platform/file.h"

namespace torvid {

struct TCachedFile {
  platform::FileStamp Stamp;
  std::string Bytes;
  // The start of the latest look that found the file still this version (for a version
  // just read, of a look taken before it was opened); it only grows.
  mutable std::atomic<TLookTicket> LookedAt{0};
};

// The largest file held; larger ones go from the file to the socket without a copy.
constexpr std::uint64_t kMaxCachedFileSize = 32 * 1024;

// Whether a version of a file may be held: small enough, and unchanged for long enough
// that a change made in the same tick of the system's file clock as the reading (which
// would leave the stamp as it was) is out of the question.
bool WorthCaching(const platform::FileStamp& stamp);

// The held version of path while the file is still that version, by a look that may answer
// the request of ticket (one made before, or one made now), otherwise none (and a version
// that is no longer current is let go).
std::shared_ptr<const TCachedFile> FindCurrentFile(const std::string& path, TLookTicket ticket);
// Holds a version of path, in place of any earlier one.
void KeepCachedFile(const std::string& path, std::shared_ptr<const TCachedFile> file);

}  // namespace torvid
