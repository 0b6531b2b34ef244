// The CGI gateway's entry: runs the program or script a ".exe" request path names.
#pragma once
#include <string>

#include "http/response_data.h"

namespace torvid {

struct TConnection;
struct THTTPData;

// fullPath: DocumentRoot followed by the request path in the platform's separators.
THttpResponse RunCgiRequest(TConnection& connection, THTTPData& request,
                            const std::string& fullPath);
// Sets the response's Location and answers 302.
THttpResponse RedirectTo(const std::string& location, THTTPData& request);
bool IsAbsoluteUrl(const std::string& text);
std::string QuoteIfSpaced(const std::string& text);
// Creates the cache of script-interpreter answers (start-up, before any connection).
void CreateExecutableCache();

}  // namespace torvid
