// Routing: which handler answers a request that passed intake, and the document-root
// checks before any file or program is touched.
#pragma once

namespace torvid {

struct TConnection;
struct THTTPData;

// Routes the request and unpacks its handler's answer into the record.
void RouteRequest(TConnection& connection, THTTPData& request);

}  // namespace torvid
