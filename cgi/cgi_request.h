// The CGI gateway's entry: runs the program or script a ".exe" request path names.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "http/response_data.h"

namespace torvid {

struct TConnection;
struct THTTPData;

// How a program's local redirect is answered: the answer a GET of the decoded URL path
// would get, with every check of the routing, or none when that path would run a program
// (a CGI path or a plug-in page), which a redirect never does. The routing supplies it.
using TLocalPathAnswer = std::function<std::optional<THttpResponse>(const std::string& path)>;
// How a request in a CGI folder that names no file (a folder, or nothing) is answered: as
// the routing answers a folder or a missing file, never with a file's bytes. The routing
// supplies it; without one, such a request is a failed run (500).
using TNoScriptAnswer = std::function<THttpResponse()>;

// fullPath: DocumentRoot followed by the request path in the platform's separators.
THttpResponse RunCgiRequest(TConnection& connection, THTTPData& request,
                            const std::string& fullPath, const TLocalPathAnswer& answerLocal,
                            const TNoScriptAnswer& noScript = {});
// Sets the response's Location and answers 302.
THttpResponse RedirectTo(const std::string& location, THTTPData& request);
bool IsAbsoluteUrl(const std::string& text);
std::string QuoteIfSpaced(const std::string& text);
// Creates the cache of script-interpreter answers (start-up, before any connection).
void CreateExecutableCache();

}  // namespace torvid
