// Serving a connection whose client has sent something: the road of each of its requests,
// read, routed, answered and logged, one after another while bytes of the next one are
// here already; then what becomes of the connection. The road is cut once, where the
// request's access record is made: a worker serving several connections at once gathers
// their records, writes them in one call, and only then sends their answers.
#pragma once
#include <string>

#include "core/response_sender.h"
#include "model/connection.h"
#include "model/request_record.h"

namespace torvid {

enum class TAfterService {
  AwaitNext,  // kept: it waits for its client's next request
  Close,      // ended: the client, the answer or a failure closed it
};

// A request read, routed and given its answer's head, whose answer has not gone out yet.
// Its owner keeps it for the next request, reset, so that its strings keep their storage.
struct TRequestInFlight {
  THTTPData Request;
  TAnswerHead Head;
  // Ready for the next request; nothing a handler held (a file, a spooled body, a
  // plug-in's block) outlives the one before.
  void Reset();
};

enum class TOpening {
  Request,  // a request is in flight: its record was added, its answer is owed
  AwaitNext,
  Close,
};

// On the worker that holds the connection's buffer and thread (TConnection). The first half
// of the road: the connection's first service, if this is it, then its next request read,
// routed and given its head, and its access record (if it has one) added to records. The
// caller writes records (WriteAccessRecords) before it finishes the service.
TOpening OpenRequest(TConnection& connection, TRequestInFlight& flight, std::string& records);
// The second half: the answer sent, then each pipelined request served on whole, its record
// written alone before its answer (records is the room to build them in, left empty).
// flight is reset after each.
TAfterService FinishService(TConnection& connection, TRequestInFlight& flight,
                            std::string& records);
// Both halves with the record written between them.
TAfterService ServeConnection(TConnection& connection, TRequestInFlight& flight,
                              std::string& records);

}  // namespace torvid
