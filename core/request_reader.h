// Reads one request of a connection into its record: the head with its checks, the body
// (by Content-Length or chunked), the target split into path and query.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked_body.h"

namespace torvid {

class THTTPServerThread;
struct THTTPData;

class TRequestReader {
 public:
  enum class Outcome {
    Respond,  // answer the record as it stands (routed, or refused with its status)
    Silent,   // the connection ended before any byte of a request: nothing to answer
  };

  TRequestReader(THTTPServerThread& thread, THTTPData& request);
  Outcome Read();

 private:
  bool ReceiveBlock(std::int32_t& count);
  bool RequestBegun() const;
  bool HeadWithinLimits();
  bool TakeHead();
  bool TakeRequestLine(std::string_view line);
  bool TakeHeaderLine(std::string_view line);
  bool SettleBodyLength();
  bool BodyComplete(bool& failed);
  void KeepPipelinedBytes();
  void AnswerContinue();
  bool SplitTarget();
  Outcome GiveUp(std::int32_t status = 0);

  THTTPServerThread& thread_;
  THTTPData& request_;
  // Framing facts gathered from the raw header lines.
  bool hostSeen_ = false;
  bool contentLengthSeen_ = false;
  std::string contentLength_;
  int transferEncodings_ = 0;
  bool chunked_ = false;
  bool otherCoding_ = false;
  bool expectContinue_ = false;
  std::size_t bodyEnd_ = 0;  // where the body ends in the collector's bytes
  TChunkedDecoder chunks_;
  // The X-Forwarded-For lines joined by ",", kept only when the peer is trusted for them.
  std::string forwardedFor_;
};

}  // namespace torvid
