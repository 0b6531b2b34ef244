// Sending the response of one request: status, head completion, the access-log record,
// the head and the body.
#pragma once

namespace torvid {

class THTTPServerThread;
struct THTTPData;

// What the connection does once the response has gone out.
enum class TAfterResponse {
  ReadNext,       // the client keeps the connection and everything went out whole
  EndConnection,  // the client or the response closes it, or a send failed
};

TAfterResponse SendResponse(THTTPServerThread& thread, THTTPData& request);

}  // namespace torvid
