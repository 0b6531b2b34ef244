// Plug-in pages: requests answered by the module's DllExe.
#pragma once
#include <cstdint>
#include <string>

#include "http/response_data.h"

namespace torvid {

struct TConnection;
struct THTTPData;

// Size of each buffer handed to DllExe.
constexpr std::int32_t kPluginBufferSize = 10240;
// The server name DllExe receives as its first argument.
constexpr const char* kPluginServerName = "TORVID";

// Answers a plug-in page: an entity built from what DllExe left in its buffers and
// out-values; 404 without the module or its DllExe; 400 when the request's Content-Type
// or Cookie does not fit its buffer.
THttpResponse CallPluginPage(TConnection& connection, THTTPData& request);

// The same for a client whose dotted address is remoteHost (CallPluginPage passes the
// connection's RemoteHost).
THttpResponse CallPluginPageFrom(const THTTPData& request, const std::string& remoteHost);

}  // namespace torvid
