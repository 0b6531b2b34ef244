#include "static/file_cache.h"

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/datetime.h"
#include "platform/clock.h"

namespace torvid {

namespace {

// Files are spread over shards by name, so that threads serving different files rarely
// wait for one another; each shard holds a bounded number of bytes and files.
constexpr std::size_t kShards = 16;
constexpr std::size_t kShardBytes = 512 * 1024;
constexpr std::size_t kShardFiles = 256;
// File times on common file systems move in ticks of a few milliseconds; a version two
// seconds old cannot share its tick with a later change.
constexpr std::int64_t kSettledNs = 2'000'000'000;

struct TShard {
  // Looking up takes the lock shared: a reader that is preempted holding it holds up no
  // other reader, only the rare change of the shard.
  std::shared_mutex Lock;
  std::unordered_map<std::string, std::shared_ptr<const TCachedFile>> Files;
  std::size_t Bytes = 0;
};

std::array<TShard, kShards>& Shards() {
  // Never destroyed: connection threads may still look up files while the process exits.
  static auto* shards = new std::array<TShard, kShards>;
  return *shards;
}

TShard& ShardOf(const std::string& path) {
  return Shards()[std::hash<std::string>{}(path) % kShards];
}

std::int64_t NowUnixNs() {
  return static_cast<std::int64_t>(platform::SystemTimeAsFileTime() - kFileTimeEpochOffset) * 100;
}

// Raises the kept start to start, unless a later look has raised it further already.
void KeepLookStart(const TCachedFile& file, TLookTicket start) {
  TLookTicket kept = file.LookedAt.load();
  while (kept < start && !file.LookedAt.compare_exchange_weak(kept, start)) {
  }
}

}  // namespace

bool WorthCaching(const platform::FileStamp& stamp) {
  if (!stamp.regular || stamp.size > kMaxCachedFileSize) return false;
  const std::int64_t now = NowUnixNs();
  return stamp.changedNs < now - kSettledNs && stamp.modifiedNs < now - kSettledNs;
}

std::shared_ptr<const TCachedFile> FindCurrentFile(const std::string& path, TLookTicket ticket) {
  TShard& shard = ShardOf(path);
  std::shared_ptr<const TCachedFile> file;
  {
    std::shared_lock<std::shared_mutex> hold(shard.Lock);
    const auto found = shard.Files.find(path);
    if (found == shard.Files.end()) return nullptr;
    file = found->second;
  }
  // A look begun after the request was received has found this version already.
  if (LookAnswers(file->LookedAt.load(), ticket)) return file;
  const TLookTicket start = StartLook();
  platform::FileStamp now;
  if (platform::ReadPathStamp(path, now) && now == file->Stamp) {
    KeepLookStart(*file, start);
    return file;
  }
  std::lock_guard<std::shared_mutex> hold(shard.Lock);
  const auto found = shard.Files.find(path);
  if (found != shard.Files.end() && found->second == file) {
    shard.Bytes -= file->Bytes.size();
    shard.Files.erase(found);
  }
  return nullptr;
}

void KeepCachedFile(const std::string& path, std::shared_ptr<const TCachedFile> file) {
  TShard& shard = ShardOf(path);
  std::lock_guard<std::shared_mutex> hold(shard.Lock);
  auto found = shard.Files.find(path);
  if (found != shard.Files.end()) {
    shard.Bytes -= found->second->Bytes.size();
    shard.Files.erase(found);
  }
  // A full shard starts again empty: simple, bounded, and the files still asked for come
  // back on their next request.
  if (shard.Files.size() >= kShardFiles || shard.Bytes + file->Bytes.size() > kShardBytes) {
    shard.Files.clear();
    shard.Bytes = 0;
  }
  shard.Bytes += file->Bytes.size();
  shard.Files.emplace(path, std::move(file));
}

}  // namespace torvid
