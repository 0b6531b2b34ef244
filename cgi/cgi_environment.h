// The environment a CGI program receives: the server's own environment followed by the
// 31 CGI variables of the request.
#pragma once
#include <string>

namespace torvid {

struct THTTPData;

// Appends name, "=", value and one NUL. A value is a C string to the child: a NUL inside
// it would end the entry early and make the rest a variable of its own, so the value is
// cut at its first NUL.
void AddCgiVariable(std::string& block, const char* name, const std::string& value);

// The whole block: the server's environment entries (each ended by NUL), the 31 CGI
// variables in their fixed order (the 27 of CGI/1.1 as the server has always written
// them, then SCRIPT_FILENAME, DOCUMENT_ROOT, REQUEST_URI and REDIRECT_STATUS), then
// HTTPS=on and REQUEST_SCHEME=https for a request that came over TLS, and one final NUL. remoteHost and remoteAddr are the connection's dotted client address;
// pathInfo is what the script location left of the request path after the script's own
// segment (separated by the platform's separator, no leading one), or empty; scriptFile
// is the script file that location found.
std::string BuildCgiEnvironment(const std::string& remoteHost, const std::string& remoteAddr,
                                const THTTPData& request, const std::string& pathInfo,
                                const std::string& scriptFile);

}  // namespace torvid
