// Routing: which handler answers a request that passed intake, and the document-root
// checks before any file or program is touched.
#pragma once
#include <string>

namespace torvid {

struct TConnection;
struct THTTPData;

// The kind of handler a request goes to, known from its head alone, so that the body is
// kept only where a handler reads it.
enum class TRoute {
  PluginPage,  // the plug-in module: the body in memory
  Program,     // a CGI program: the body on its standard input
  Document,    // a file, a folder's index or redirect, or a refusal: the body unused
};

// Chooses the route for a request's decoded path, after offering the path to the plug-in
// module's rewriting (which may change it): called once per request, before RouteRequest
// is given the path.
TRoute ChooseRoute(std::string& path);

// Routes the request along the route chosen and unpacks its handler's answer into the
// record.
void RouteRequest(TConnection& connection, THTTPData& request, TRoute route);

}  // namespace torvid
