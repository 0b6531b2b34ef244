// The steps of a CGI request below RunCgiRequest, open to callers that have no connection
// thread (the unit tests): the client's addresses and the thread to lower come apart.
#pragma once
#include <string>

#include "cgi/cgi_process.h"
#include "cgi/cgi_request.h"
#include "http/response_data.h"

namespace torvid {

struct THTTPData;
class TThread;

struct TCgiClient {
  std::string RemoteHost;
  std::string RemoteAddr;
  TThread* Thread = nullptr;  // the connection thread, whose priority a run lowers
};

// Walks the full path from the document root, one segment at a time, to the first one that
// is not a folder: that is the script, and what follows it is the path-info remainder.
// False when the root is no folder, a segment does not exist, or the segments run out on a
// folder (LastSystemError tells why).
bool LocateScript(const std::string& fullPath, std::string& scriptPath, std::string& pathInfo);

// RunCgiRequest for a client given by its parts.
THttpResponse RunCgiRequestFor(const TCgiClient& client, THTTPData& request,
                               const std::string& fullPath, const TLocalPathAnswer& answerLocal,
                               const TNoScriptAnswer& noScript,
                               const TCgiLimits& limits = CgiLimits);

}  // namespace torvid
