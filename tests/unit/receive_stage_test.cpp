// Reading ahead the sockets of the connections a worker took in one wait, on real loopback
// connections: each request is then read exactly as it would have been without it (nothing
// yet, the end, a failure, a request longer than its stage, a body still coming, pipelined
// requests), every request read ahead holds a ticket from before any later look, and a
// connection given back before its reader ran keeps every byte read for it.
#include "core/receive_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/look_order.h"
#include "core/request_reader.h"
#include "loopback_connection.h"
#include "model/request_record.h"
#include "platform/event_set.h"

namespace torvid {
namespace {

using torvid_test::LoopbackConnection;
using Outcome = TRequestReader::Outcome;

std::string Get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

class ReceiveStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(torvid_test::OpenLoopbackListener(listener_, port_));
  }
  void TearDown() override {
    for (auto& c : taken_) c.reset();
    for (auto& p : pairs_) p.reset();
    torvid_test::CloseLoopbackListener(listener_);
  }
  // An open connection of the worker's, its socket taken over from a new pair.
  LoopbackConnection& Connect(int i) {
    pairs_[i] = std::make_unique<LoopbackConnection>(listener_, port_);
    auto socket = std::make_unique<TSocket>();
    socket->Handle = pairs_[i]->server;
    pairs_[i]->server = platform::kInvalidSocket;
    taken_[i] = std::make_unique<TConnection>(std::move(socket));
    taken_[i]->Opened = true;
    return *pairs_[i];
  }
  bool Send(int i, const std::string& bytes) {
    return platform::SendBytes(pairs_[i]->client, bytes.data(), bytes.size()) ==
           static_cast<std::int64_t>(bytes.size());
  }
  // Until the server's end of connection i has something to read (bounded).
  void AwaitInput(int i) {
    for (int tries = 0; tries < 200 && !platform::InputOrEndWaiting(taken_[i]->Socket->Handle); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The next request of connection i, read as a worker reads it (a fresh record each).
  Outcome Read(int i) {
    request_.Reset();
    request_.StatusCode = 400;
    request_.ErrorReply = true;
    request_.ResponseGeneral.emplace();
    request_.ResponseHeader.emplace();
    TConnection& c = *taken_[i];
    c.Buffer = buffer_.data();
    TRequestReader reader(c, request_);
    return reader.Read();
  }

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackConnection> pairs_[TWaitingRoom::kTakenAtOnce];
  TWaitingRoom::TTaken taken_;
  TReceiveStages stages_;
  TConnectionBuffer buffer_;
  THTTPData request_;
};

TEST_F(ReceiveStageTest, EveryRequestIsReadAsItWouldHaveBeen) {
  const std::string pad(TReceiveStages::kStageSize + 4000, 'p');
  const std::string bodyHead =
      "POST /d.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'b');
  enum { kWhole, kNothing, kEnd, kReset, kLong, kPiecemeal, kPipelined, kCount };
  // Reset as kReset is, and read without reading ahead: what the failure comes to today.
  constexpr int kResetAlone = kCount;
  for (int i = 0; i <= kResetAlone; ++i) Connect(i);
  ASSERT_TRUE(Send(kWhole, Get("/a.html")));
  ASSERT_TRUE(Send(kLong, Get("/b.html", "X-Pad: " + pad + "\r\n") + Get("/c.html")));
  ASSERT_TRUE(Send(kPiecemeal, bodyHead));
  ASSERT_TRUE(Send(kPipelined, Get("/f.html") + Get("/g.html")));
  pairs_[kEnd]->CloseClient();
  pairs_[kReset]->ResetClient();
  pairs_[kResetAlone]->ResetClient();
  // A report that may have been of bytes read already: nothing has come.
  taken_[kNothing]->ReportMayBeSpent = true;
  // (A look at the reset socket would take its failure; it is given a moment instead.)
  for (int i : {kWhole, kEnd, kLong, kPiecemeal, kPipelined}) AwaitInput(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  stages_.ReadAhead(taken_, kCount);
  const TLookTicket look = StartLook();
  EXPECT_EQ(taken_[kNothing]->Staged.Count, -1) << "nothing was there to stage";
  for (int i : {kWhole, kLong, kPiecemeal, kPipelined})
    EXPECT_GT(taken_[i]->Staged.Count, 0) << "connection " << i;

  ASSERT_EQ(Read(kWhole), Outcome::Route);
  EXPECT_EQ(request_.Path, "/a.html");
  EXPECT_TRUE(LookAnswers(look, request_.LookTicket)) << "read before the look began";
  EXPECT_FALSE(LookAnswers(look, TakeLookTicket()));

  EXPECT_EQ(Read(kNothing), Outcome::Nothing);
  EXPECT_EQ(Read(kEnd), Outcome::Silent);
  EXPECT_EQ(Read(kReset), Outcome::Silent);
  EXPECT_EQ(Read(kResetAlone), Outcome::Silent);
  EXPECT_EQ(taken_[kReset]->Socket->LastError, taken_[kResetAlone]->Socket->LastError);

  // Longer than its stage: the rest comes from the socket, and the pipelined request after
  // it is whole.
  ASSERT_EQ(Read(kLong), Outcome::Route);
  EXPECT_EQ(request_.Path, "/b.html");
  EXPECT_EQ(request_.RequestEntity.BodyLength, 0);
  ASSERT_EQ(Read(kLong), Outcome::Route);
  EXPECT_EQ(request_.Path, "/c.html");

  // The body's rest comes later; the reader waits for it as it always does.
  std::thread rest([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send(kPiecemeal, std::string(4000, 'b') + Get("/e.html"));
  });
  const Outcome piecemeal = Read(kPiecemeal);
  rest.join();
  ASSERT_EQ(piecemeal, Outcome::Route);
  EXPECT_EQ(request_.Path, "/d.html");
  EXPECT_EQ(request_.RequestEntity.BodyLength, 5000);
  ASSERT_EQ(Read(kPiecemeal), Outcome::Route);
  EXPECT_EQ(request_.Path, "/e.html");

  ASSERT_EQ(Read(kPipelined), Outcome::Route);
  EXPECT_EQ(request_.Path, "/f.html");
  EXPECT_TRUE(LookAnswers(look, request_.LookTicket));
  ASSERT_EQ(Read(kPipelined), Outcome::Route);
  EXPECT_EQ(request_.Path, "/g.html");
  // Taken up later than the look: only a later look answers it.
  EXPECT_FALSE(LookAnswers(look, request_.LookTicket));
}

TEST_F(ReceiveStageTest, AConnectionGivenBackKeepsTheBytesReadForIt) {
  enum { kBytes, kEnd, kNothing, kHanded, kCount };
  for (int i = 0; i < kCount; ++i) Connect(i);
  const std::string sent = Get("/a.html") + "GET /b";
  ASSERT_TRUE(Send(kBytes, sent));
  // Given back once already, and handed to this worker with its bytes.
  taken_[kHanded]->Pending = Get("/c.html");
  pairs_[kEnd]->CloseClient();
  AwaitInput(kBytes);
  AwaitInput(kEnd);
  stages_.ReadAhead(taken_, kCount);

  EXPECT_TRUE(UnstageForWait(*taken_[kBytes])) << "its bytes cannot wait in the set";
  EXPECT_EQ(taken_[kBytes]->Pending, sent);
  // The set reports an end again, and a socket with nothing read is as it was.
  EXPECT_FALSE(UnstageForWait(*taken_[kEnd]));
  EXPECT_FALSE(UnstageForWait(*taken_[kNothing]));
  EXPECT_TRUE(UnstageForWait(*taken_[kHanded])) << "its bytes cannot wait in the set either";
  EXPECT_EQ(taken_[kHanded]->Pending, Get("/c.html"));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(taken_[i]->Staged.Count, -1) << i;
    EXPECT_TRUE(taken_[i]->Pending.empty() || i == kBytes || i == kHanded) << i;
  }
  ASSERT_EQ(Read(kBytes), Outcome::Route);
  EXPECT_EQ(request_.Path, "/a.html");
  EXPECT_EQ(taken_[kBytes]->Pending, "GET /b");
  EXPECT_EQ(Read(kEnd), Outcome::Silent);
}

// Connections that are not open yet, or hold bytes of their next request already, are not
// read ahead: their opening, or those bytes, come first. Nor is one whose last request
// waited long, which its reader reads as it comes.
TEST_F(ReceiveStageTest, OnlyOpenConnectionsWithoutPendingBytesAreReadAhead) {
  enum { kOpening, kPending, kWaitedLong, kCount };
  for (int i = 0; i < kCount; ++i) {
    Connect(i);
    ASSERT_TRUE(Send(i, Get("/b.html")));
    AwaitInput(i);
  }
  taken_[kOpening]->Opened = false;
  taken_[kPending]->Pending = Get("/a.html");
  taken_[kWaitedLong]->WaitedLong = true;
  stages_.ReadAhead(taken_, kCount);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(taken_[i]->Staged.Count, -1) << i;
  ASSERT_EQ(Read(kPending), Outcome::Route);
  EXPECT_EQ(request_.Path, "/a.html");
  ASSERT_EQ(Read(kPending), Outcome::Route);
  EXPECT_EQ(request_.Path, "/b.html");
  ASSERT_EQ(Read(kWaitedLong), Outcome::Route);
  EXPECT_EQ(request_.Path, "/b.html");
}

}  // namespace
}  // namespace torvid
