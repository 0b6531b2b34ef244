// Faults the chunked-body fuzz target found: a chunked body must decode the same however
// its bytes are cut into packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/chunked_body.h"
#include "chunked_body_test_support.h"
#include "core/request_reader.h"
#include "model/connection.h"
#include "model/connection_buffer.h"
#include "model/request_record.h"

namespace torvid {
namespace {

using Result = TChunkedDecoder::Result;

// A size line of 1024 bytes, the longest the decoder takes, followed by a one-byte chunk
// and the last chunk.
const std::string kLongSizeLine = "1;" + std::string(1022, 'x');
const std::string kBody = kLongSizeLine + "\r\na\r\n0\r\n\r\n";

// Feeds raw as the request reader does: the bytes arrive in pieces that end at the given
// offsets, and the decoder is called once per piece until it stops asking for more.
Result DecodeInPieces(TChunkedDecoder& decoder, const std::string& raw,
                      const std::vector<std::size_t>& cuts) {
  std::string window;
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(raw.size());
  Result result = Result::NeedMore;
  for (std::size_t end : ends) {
    window.append(raw, at, end - at);
    at = end;
    result = decoder.Decode(window);
    window.erase(0, decoder.Consumed());
    decoder.Rebase();
    if (result != Result::NeedMore) break;
  }
  return result;
}

TEST(ChunkedBodyFuzzRegression, LongestSizeLineDecodesWhereverThePacketsEnd) {
  const std::size_t cr = kLongSizeLine.size();  // the offset of the size line's CR
  struct Case {
    const char* Name;
    std::vector<std::size_t> Cuts;
  };
  const Case cases[] = {
      {"in one piece", {}},
      {"cut before the CR", {cr}},
      {"cut between CR and LF", {cr + 1}},
      {"cut after the LF", {cr + 2}},
      {"cut between CR and LF, then byte by byte", {cr + 1, cr + 2, cr + 3, cr + 4, cr + 5}},
  };
  for (const Case& c : cases) {
    TChunkedDecoder decoder;
    EXPECT_EQ(DecodeInPieces(decoder, kBody, c.Cuts), Result::Complete) << c.Name;
    EXPECT_EQ(decoder.Body, "a") << c.Name;
  }
}

TEST(ChunkedBodyFuzzRegression, SizeLinePastTheLimitIsRefusedWhereverThePacketsEnd) {
  const std::string line = "1;" + std::string(1023, 'x');  // 1025 bytes: one too many
  const std::string raw = line + "\r\na\r\n0\r\n\r\n";
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, {line.size()}, {line.size() + 1}, {600, 1200}}) {
    TChunkedDecoder decoder;
    EXPECT_EQ(DecodeInPieces(decoder, raw, cuts), Result::Malformed)
        << "first cut at " << (cuts.empty() ? 0 : cuts.front());
  }
}

// Plays a byte stream back in packets that end at the given offsets.
class TPacketSocket : public TSocket {
 public:
  TPacketSocket(std::string stream, std::vector<std::size_t> cuts)
      : stream_(std::move(stream)), cuts_(std::move(cuts)) {
    cuts_.push_back(stream_.size());
  }
  std::int64_t RawReceive(void* buffer, std::size_t size) override {
    while (next_ < cuts_.size() && cuts_[next_] <= at_) ++next_;
    if (at_ >= stream_.size()) return 0;
    const std::size_t n = std::min(size, cuts_[next_] - at_);
    std::memcpy(buffer, stream_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  std::int64_t RawSend(const void*, std::size_t count) override { return static_cast<std::int64_t>(count); }

 private:
  std::string stream_;
  std::vector<std::size_t> cuts_;
  std::size_t at_ = 0, next_ = 0;
};

// The request reader refused a chunked request whose longest size line had its CR at the
// end of one packet and its LF at the start of the next (400), while it accepted the same
// bytes in one packet.
TEST(ChunkedBodyFuzzRegression, ReaderTakesTheSameChunkedRequestInAnyPackets) {
  const std::string head = "POST /form.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t cr = head.size() + kLongSizeLine.size();
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, {cr}, {cr + 1}, {cr + 2}}) {
    TConnectionBuffer buffer;
    TConnection connection(std::make_unique<TPacketSocket>(head + kBody, cuts));
    connection.Buffer = buffer.data();
    THTTPData request;
    request.StatusCode = 400;
    request.ErrorReply = true;
    request.ResponseGeneral.emplace();
    request.ResponseHeader.emplace();
    TRequestReader reader(connection, request);
    const std::string where = "packets cut at " + (cuts.empty() ? std::string("nothing")
                                                                : std::to_string(cuts.front()));
    ASSERT_EQ(reader.Read(), TRequestReader::Outcome::Route) << where;
    EXPECT_FALSE(request.Collector) << where << ": the request was given up";
    // A page reads no body: it is decoded to its end and dropped.
    EXPECT_EQ(request.RequestEntity.Body, "") << where;
    EXPECT_EQ(request.RequestEntity.BodyLength, 1) << where;
  }
}

}  // namespace
}  // namespace torvid
