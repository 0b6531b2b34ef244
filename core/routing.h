// Routing: which handler answers a request that passed intake, and the document-root
// checks before any file or program is touched.
#pragma once

namespace torvid {

class THTTPServerThread;
struct THTTPData;

// Routes the request and unpacks its handler's answer into the record.
void RouteRequest(THTTPServerThread& thread, THTTPData& request);

}  // namespace torvid
