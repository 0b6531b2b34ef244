// Serving a connection whose client has sent something: the road of each of its requests,
// read, routed, answered and logged, one after another while bytes of the next one are
// here already; then what becomes of the connection.
#pragma once

#include "model/connection.h"

namespace torvid {

enum class TAfterService {
  AwaitNext,  // kept: it waits for its client's next request
  Close,      // ended: the client, the answer or a failure closed it
};

// On the worker that holds the connection's buffer and thread (TConnection).
TAfterService ServeConnection(TConnection& connection);

}  // namespace torvid
