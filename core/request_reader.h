// Reads one request of a connection into its record: the head with its checks, the body
// (by Content-Length or chunked), the target split into path and query, and whether the
// connection is kept after the answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/routing.h"
#include "http/chunked_body.h"
#include "http/spooled_body.h"

namespace torvid {

struct TConnection;
struct THTTPData;

class TRequestReader {
 public:
  enum class Outcome {
    Route,    // a request that passed intake: to be routed, then answered
    Respond,  // answer the record as it stands (refused with its status)
    Silent,   // the connection ended before any byte of a request: nothing to answer
  };

  TRequestReader(TConnection& connection, THTTPData& request);
  Outcome Read();
  // The route a request that passed intake takes (chosen from its head, before its body).
  TRoute Route() const { return route_; }

 private:
  bool ReceiveBlock(std::int32_t& count);
  bool RequestBegun() const;
  bool HeadWithinLimits();
  bool TakeHead();
  bool TakeRequestLine(std::string_view line);
  bool TakeHeaderLine(std::string_view line);
  bool SettleBodyLength();
  void ChooseBodyPlace();
  bool KeepBodyBytes(const char* data, std::size_t count);
  bool BodyComplete(bool& failed);
  void KeepPipelinedBytes();
  void HandOverBody();
  void AnswerContinue();
  bool SplitTarget();
  Outcome GiveUp(std::int32_t status = 0);

  TConnection& connection_;
  THTTPData& request_;
  bool methodServed_ = false;  // the request line names a method the server answers
  // Framing facts gathered from the raw header lines.
  bool hostSeen_ = false;
  bool contentLengthSeen_ = false;
  std::string contentLength_;
  int transferEncodings_ = 0;
  bool chunked_ = false;
  bool otherCoding_ = false;
  bool expectContinue_ = false;
  std::size_t bodyEnd_ = 0;   // the body's length by Content-Length
  std::size_t received_ = 0;  // bytes of that body received so far
  TChunkedDecoder chunks_;
  // The target has been split into the record's path and query, as soon as the head was
  // in; they stay only once the whole request has been read.
  bool targetSplit_ = false;
  TRoute route_ = TRoute::Document;
  std::optional<TSpooledBody> body_;  // where the body is kept; none: it is dropped
  // The X-Forwarded-For lines joined by ",", kept only when the peer is trusted for them.
  std::string forwardedFor_;
};

}  // namespace torvid
