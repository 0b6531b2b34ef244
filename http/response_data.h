// The answer a handler hands to the connection thread: an open file to send, a file's
// bytes held in memory, an entity (headers and body in memory), or a bare status code. The receiver takes the payload over.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "http/headers.h"
#include "platform/file.h"

namespace torvid {

struct THttpResponseDataFileHandle {
  platform::FileHandle Handle;
};
struct THttpResponseDataFileBytes {
  std::shared_ptr<const std::string> Bytes;
};
struct THttpResponseDataEntity {
  std::unique_ptr<TEntityHeader> Header;
};
struct THttpResponseErrorCode {
  std::int32_t Code;
};

using THttpResponse =
    std::variant<THttpResponseDataFileHandle, THttpResponseDataFileBytes, THttpResponseDataEntity,
                 THttpResponseErrorCode>;

}  // namespace torvid
