// The response of one request: its status and head made complete, the access-log record,
// the head and the body sent.
#pragma once
#include <string>

namespace torvid {

struct TConnection;
struct THTTPData;

// What the connection does once the response has gone out.
enum class TAfterResponse {
  ReadNext,       // the client keeps the connection and everything went out whole
  EndConnection,  // the client or the response closes it, or a send failed
};

// The head of an answer: its status line's text after "HTTP/1.1 ", and the whole head as
// it goes out (unless a file's body can no longer be sent as the head promised: the head
// then says that the connection ends).
struct TAnswerHead {
  std::string StatusText;
  std::string Text;
};

// Settles the status (304, a byte range, a CGI program's own status), completes the head's
// fields and renders the head into head (whatever it held is replaced; its storage stays).
void AssembleResponse(THTTPData& request, TAnswerHead& head);
// The access-log record of a page request (paths ending in .htm, .html or .qel), written
// before its answer goes out.
void LogAccess(const TConnection& connection, const THTTPData& request);
// Sends the head and the body, and releases the file or the plug-in's block.
TAfterResponse TransmitResponse(TConnection& connection, THTTPData& request, TAnswerHead& head);

}  // namespace torvid
