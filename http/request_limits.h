// Limits on what one request may be; past them the request is refused and its connection
// closed, so no client can make the server hold unbounded memory.
#pragma once
#include <cstdint>

namespace torvid {

constexpr std::int64_t kMaxRequestLine = 8190;    // bytes, CR LF not counted: else 414
constexpr std::int64_t kMaxHeadSize = 65536;      // request line, header lines, empty line: else 400
constexpr std::int32_t kMaxHeaderLines = 100;     // not counting the request line: else 400
constexpr std::int64_t kMaxBodySize = 67108864;   // 64 MiB: else 413

}  // namespace torvid
