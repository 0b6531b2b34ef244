// The whole request reader (TRequestReader::Read, routing included) on an arbitrary byte
// stream from a client, delivered in arbitrary packet splits.
//
// The input is the stream followed by four bytes that seed the packet sizes. A socket
// that plays the stream back stands in for the connection, which no worker serves. The
// reader is run as the connection service runs it, request after
// request, until the stream is used up. The same stream is read three times: in packets of
// up to 64 KiB, one byte per packet, and in seeded packet sizes. Checked:
// - every split gives the same sequence of requests (status, method, target, path, query,
//   headers, body, keep-alive), pipelined ones included, up to and including the first one
//   given up before its end (where reading stops then depends on the packets);
// - the loop ends: every request takes at least one byte of the stream;
// - a decoded path holds no control byte, an index query no NUL, a body no more bytes
//   than allowed, and a request that was read to its end carries a body of BodyLength
//   when it keeps one at all, and header values with no control byte but HTAB and no
//   blank or HTAB at either end;
// - a request that reached routing (its path set) names GET, POST or HEAD exactly, has a
//   target without any control byte and in origin form (an absolute form was turned into
//   its path and query), and a Host that is empty or a host[:port].
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/connection.h"
#include "model/connection_buffer.h"
#include "core/routing.h"
#include "base/text.h"
#include "http/request_limits.h"
#include "http/request_target.h"
#include "core/request_reader.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "fuzz/fuzz_check.h"

namespace {

using torvid::THTTPData;
using torvid::TRequestReader;

// Plays a byte stream back in packets of the given sizes (cycled); what the server sends
// is discarded.
class TPlaybackSocket : public torvid::TSocket {
 public:
  TPlaybackSocket(const std::string& stream, std::vector<std::size_t> packets)
      : stream_(stream), packets_(std::move(packets)) {}

  std::int64_t RawReceive(void* buffer, std::size_t size) override {
    if (at_ >= stream_.size()) return 0;
    const std::size_t packet = packets_[next_++ % packets_.size()];
    const std::size_t n = std::min({size, packet, stream_.size() - at_});
    std::memcpy(buffer, stream_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  std::int64_t RawSend(const void*, std::size_t count) override { return static_cast<std::int64_t>(count); }

 private:
  const std::string& stream_;
  std::vector<std::size_t> packets_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

// What one request left in its record.
struct TRequestSeen {
  bool Silent = false;
  bool ReadToEnd = false;
  std::int32_t StatusCode = 0;
  bool ErrorReply = false;
  bool KeepAlive = false;
  bool IsFile = false;
  std::string Method, Uri, Version, Path, Query, IndexQuery;
  std::int32_t VersionMajor = 0, VersionMinor = 0;
  std::string General, Host, Cookie, UserAgent, Referer, Range, IfModifiedSince;
  std::string ContentType, ContentLength, Body, Location;
  std::int32_t BodyLength = 0;
  bool operator==(const TRequestSeen&) const = default;
};

torvid::TConnection& Connection() {
  // Made once, with a buffer of its own for every run; only its buffer, socket and
  // pipelined bytes are used.
  static auto* buffer = new torvid::TConnectionBuffer;
  static auto* connection = [] {
    auto* made = new torvid::TConnection(nullptr);
    made->Buffer = buffer->data();
    return made;
  }();
  return *connection;
}

bool HoldsControlByte(const std::string& s, bool tabAllowed = false) {
  return std::any_of(s.begin(), s.end(), [tabAllowed](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && !(tabAllowed && c == '\t')) || b == 0x7F;
  });
}

TRequestSeen ReadOne(torvid::TConnection& connection) {
  THTTPData request;
  // As the connection loop prepares every record.
  request.StatusCode = 400;
  request.ErrorReply = true;
  request.ResponseGeneral.emplace();
  request.ResponseHeader.emplace();
  TRequestReader reader(connection, request);
  TRequestSeen seen;
  const TRequestReader::Outcome outcome = reader.Read();
  seen.Silent = outcome == TRequestReader::Outcome::Silent;
  // Routed as the connection's service routes it.
  if (outcome == TRequestReader::Outcome::Route) torvid::RouteRequest(connection, request, reader.Route());
  seen.ReadToEnd = !request.Collector;
  seen.StatusCode = request.StatusCode;
  seen.ErrorReply = request.ErrorReply;
  seen.KeepAlive = request.KeepAlive;
  seen.IsFile = request.IsFile;
  seen.Method = request.Method;
  seen.Uri = request.Uri;
  seen.Version = request.Version;
  seen.Path = request.Path;
  seen.Query = request.Query;
  seen.IndexQuery = request.IndexQuery;
  seen.VersionMajor = request.VersionMajor;
  seen.VersionMinor = request.VersionMinor;
  seen.General = request.RequestGeneral.Render();
  seen.Host = request.RequestHeader.Host;
  seen.Cookie = request.RequestHeader.Cookie;
  seen.UserAgent = request.RequestHeader.UserAgent;
  seen.Referer = request.RequestHeader.Referer;
  seen.Range = request.RequestHeader.Range;
  seen.IfModifiedSince = request.RequestHeader.IfModifiedSince;
  seen.ContentType = request.RequestEntity.ContentType;
  seen.ContentLength = request.RequestEntity.ContentLength;
  seen.Body = request.RequestEntity.Body;
  seen.BodyLength = request.RequestEntity.BodyLength;
  seen.Location = request.ResponseHeader ? request.ResponseHeader->Location : std::string();

  FUZZ_CHECK(!HoldsControlByte(seen.Path));
  FUZZ_CHECK(seen.IndexQuery.find('\0') == std::string::npos);
  FUZZ_CHECK(seen.Body.size() <= static_cast<std::size_t>(torvid::kMaxBodySize));
  if (seen.ReadToEnd) {
    // Only a program or a plug-in page keeps its body; any other request's is dropped.
    FUZZ_CHECK(seen.Body.empty() || seen.Body.size() == static_cast<std::size_t>(seen.BodyLength));
    for (const std::string* value : {&seen.Host, &seen.Cookie, &seen.UserAgent, &seen.Referer,
                                     &seen.Range, &seen.IfModifiedSince, &seen.ContentType})
      FUZZ_CHECK(!HoldsControlByte(*value, true) &&
                 (value->empty() || (!torvid::IsBlank(value->front()) && !torvid::IsBlank(value->back()))));
  }
  if (!seen.Path.empty()) {
    FUZZ_CHECK(seen.Method == "GET" || seen.Method == "POST" || seen.Method == "HEAD");
    FUZZ_CHECK(!HoldsControlByte(seen.Uri));
    std::string_view authority;
    std::string originForm;
    FUZZ_CHECK(torvid::SplitAbsoluteTarget(seen.Uri, authority, originForm) == torvid::TTargetForm::Origin);
    FUZZ_CHECK(seen.Host.empty() || torvid::IsHostAndPort(seen.Host));
  }
  return seen;
}

// The requests of one connection, up to the first one given up before its end; the rest
// of the stream is read and dropped, so the next run starts from nothing pending.
std::vector<TRequestSeen> ReadConnection(const std::string& stream,
                                         std::vector<std::size_t> packets) {
  torvid::TConnection& connection = Connection();
  connection.Socket = std::make_unique<TPlaybackSocket>(stream, std::move(packets));
  std::vector<TRequestSeen> requests;
  bool givenUp = false;
  for (std::size_t round = 0;; ++round) {
    FUZZ_CHECK(round <= stream.size() + 1);
    TRequestSeen seen = ReadOne(connection);
    if (seen.Silent) break;
    if (!givenUp) {
      // A request given up half way leaves its bytes unread: the connection ends there.
      givenUp = !seen.ReadToEnd;
      requests.push_back(std::move(seen));
    }
  }
  connection.Socket.reset();
  return requests;
}

std::vector<std::size_t> SeededPackets(std::uint32_t seed) {
  std::vector<std::size_t> packets;
  std::uint32_t state = seed | 1;
  const std::uint32_t maxPacket = 1 + (seed >> 24) % 200;
  for (int i = 0; i < 97; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    packets.push_back(1 + state % maxPacket);
  }
  return packets;
}

}  // namespace

namespace {

char root[] = "/tmp/torvid-fuzz-root-XXXXXX";

// The root stays empty, so removing the folder itself is all the clean-up a run needs.
void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove(root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty document root: routing finds no file, no script and no module to run.
  if (mkdtemp(root) == nullptr) std::abort();
  std::atexit(RemoveRoot);
  torvid::Settings.DocumentRoot = root;
  torvid::Settings.LogFolder.clear();  // no logs
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  const std::vector<TRequestSeen> whole = ReadConnection(stream, {torvid::kBufferSize});
  const std::vector<TRequestSeen> bytes = ReadConnection(stream, {1});
  const std::vector<TRequestSeen> seeded = ReadConnection(stream, SeededPackets(seed));
  FUZZ_CHECK(whole == bytes);
  FUZZ_CHECK(whole == seeded);
  return 0;
}
