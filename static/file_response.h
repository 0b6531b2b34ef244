// Turns a local file path under the document root into a response.
#pragma once
#include <string>

#include "http/response_data.h"

namespace torvid {

struct THTTPData;

// Whether a local path names something below the document root: the root's exact bytes,
// a separator, and no ".." component.
bool InsideDocumentRoot(const std::string& path);

// clientAddress: the connection's RemoteHost, named in the error-log line of a failure.
THttpResponse MakeFileResponse(const std::string& path, const std::string& clientAddress,
                               THTTPData& request);

}  // namespace torvid
