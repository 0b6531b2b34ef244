#include "model/request_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace torvid {
namespace {

bool FeedText(TCollector& c, const std::string& text) {
  std::vector<char> block(text.begin(), text.end());
  block.push_back('\0');
  return c.Feed(block.data(), static_cast<std::int32_t>(text.size()));
}

// A record as a request of every kind leaves it: every member holds something.
void FillEveryMember(THTTPData& r) {
  EXPECT_TRUE(FeedText(*r.Collector, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nrest"));
  r.FileInfo.Size = 5;
  r.FileInfo.ModifiedTime = 7;
  r.FileBytes = std::make_shared<const std::string>("bytes");
  r.FileOffset = 2;
  r.StatusCode = 206;
  r.VersionMajor = r.VersionMinor = 1;
  r.IsFile = r.ErrorReply = r.KeepAlive = r.Encrypted = true;
  r.LookTicket = 3;
  for (std::string* text : {&r.ErrorText, &r.Method, &r.Uri, &r.Version, &r.UserName,
                            &r.UserPassword, &r.AuthType, &r.Path, &r.Query, &r.IndexQuery})
    *text = "value";
  r.RequestGeneral.Connection = "close";
  r.RequestHeader.Range = "bytes=1-2";
  r.RequestHeader.Cookie = "c=d";
  r.RequestEntity.ContentLength = "5";
  r.RequestEntity.Body = "body!";
  r.RequestEntity.BodyLength = 5;
  r.ResponseGeneral.emplace().Date = "date";
  r.ResponseHeader.emplace().Location = "/there";
  TEntityHeader& entity = r.ResponseEntity.emplace();
  entity.ContentRange = "bytes 1-2/5";
  entity.SetCookie = "Set-Cookie: a=b\r\n";
  entity.PassedFields = "X-Own: 1\r\n";
  entity.BodyBuffer = "module";
  entity.BodyLength = 6;
  r.AnswerHold = std::make_shared<int>(1);
}

TEST(RequestRecord, ResetRecordIsANewOne) {
  THTTPData r;
  FillEveryMember(r);
  const std::weak_ptr<void> hold = r.AnswerHold;
  r.Reset();
  const THTTPData fresh;
  ASSERT_TRUE(r.Collector);
  EXPECT_FALSE(r.Collector->HeadComplete);
  EXPECT_EQ(r.Collector->LineCount(), 0);
  EXPECT_EQ(r.Collector->Body, "");
  EXPECT_EQ(r.FileInfo.Size, 0u);
  EXPECT_EQ(r.FileInfo.ModifiedTime, 0);
  EXPECT_EQ(r.FileHandle, fresh.FileHandle);
  EXPECT_FALSE(r.FileBytes);
  EXPECT_EQ(r.FileOffset, 0u);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.VersionMajor + r.VersionMinor, 0);
  EXPECT_FALSE(r.IsFile || r.ErrorReply || r.KeepAlive || r.Encrypted);
  EXPECT_EQ(r.LookTicket, fresh.LookTicket);
  for (const std::string* text : {&r.ErrorText, &r.Method, &r.Uri, &r.Version, &r.UserName,
                                  &r.UserPassword, &r.AuthType, &r.Path, &r.Query, &r.IndexQuery})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(r.RequestGeneral, fresh.RequestGeneral);
  EXPECT_EQ(r.RequestHeader, fresh.RequestHeader);
  EXPECT_EQ(r.RequestEntity, fresh.RequestEntity);
  EXPECT_FALSE(r.ResponseGeneral || r.ResponseHeader || r.ResponseEntity);
  // A part made present again is empty, as a new one is.
  EXPECT_EQ(r.ResponseGeneral.emplace(), TGeneralHeader{});
  EXPECT_EQ(r.ResponseHeader.emplace(), TResponseHeader{});
  EXPECT_EQ(r.ResponseEntity.emplace(), TEntityHeader{});
  EXPECT_TRUE(hold.expired()) << "the handler's hold outlived its request";
}

// The point of reusing a record: small values leave their storage for the next request,
// while a rare large one is given back, so a kept record stays small.
TEST(RequestRecord, ResetKeepsSmallStorageAndGivesBackLarge) {
  THTTPData r;
  r.ResponseGeneral.emplace().Date = std::string(100, 'd');
  r.RequestHeader.Cookie = std::string(kKeptFieldRoom * 100, 'c');
  r.RequestEntity.Body = std::string(kKeptFieldRoom * 100, 'b');
  r.Reset();
  EXPECT_GE(r.ResponseGeneral.emplace().Date.capacity(), 100u);
  EXPECT_LE(r.RequestHeader.Cookie.capacity(), kKeptFieldRoom);
  EXPECT_LE(r.RequestEntity.Body.capacity(), kKeptFieldRoom);
}

// The collector of the next request reads its head into the storage of the last one's,
// and sees nothing of that head.
TEST(RequestRecord, NextCollectorReadsItsOwnHead) {
  THTTPData r;
  ASSERT_TRUE(FeedText(*r.Collector, "GET /first/and/longer HTTP/1.1\r\nHost: first\r\n\r\n"));
  r.DropCollector();
  EXPECT_FALSE(r.Collector);
  r.Reset();
  TCollector& c = *r.Collector;
  ASSERT_TRUE(FeedText(c, "GET /b HTTP/1.1\r\n"));
  EXPECT_FALSE(c.HeadComplete);
  ASSERT_TRUE(FeedText(c, "\r\n"));
  EXPECT_TRUE(c.HeadComplete);
  ASSERT_EQ(c.LineCount(), 1);
  EXPECT_EQ(c.TakeLine(), "GET /b HTTP/1.1");
  EXPECT_EQ(c.HeadSize, 19);
}

}  // namespace
}  // namespace torvid
