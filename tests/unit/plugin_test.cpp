// The plug-in bridge with stand-in entry points: what DllExe is given, how its buffers and
// out-values become the answer, and the path rewriting and body release around it.
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/request_record.h"
#include "plugin/plugin_module.h"
#include "plugin/plugin_page.h"

namespace torvid {
namespace {

// A text argument as the module saw it: nullopt for a null pointer.
using Seen = std::optional<std::string>;
// Keeps a null pointer apart from an empty text, since the tests expect null for some arguments
// and "" for others. The text is copied because it is compared only after the call has returned.
Seen See(const char* p) { return p != nullptr ? Seen(p) : std::nullopt; }

// One call's arguments as RecordingDllExe received them. The two body lengths start at -1, so a
// test that expects 0 cannot pass on a value that was never recorded.
struct TDllExeCall {
  int calls = 0;
  Seen serverName, method, query, body, contentType, referer, remoteAddr, userAgent, userName,
      attachmentName, authorization, extra, headerText;
  int bodyLength = -1, extraSize = 0, headerTextSize = 0;
  bool bodyPointerWasNull = false;
  int bodyLengthIn = -1;
};
// Global because DllExe is a plain function with no context argument through which a test could
// pass its own record. SetUp resets it.
TDllExeCall seen;

// What the stand-in DllExe writes back.
struct TDllExeAnswer {
  // The tests fill this struct by position (content type, attachment name, header text, body,
  // length), so a reordering of the fields must be carried into those initializers.
  std::string contentType, attachmentName, headerText;
  char* body = nullptr;
  int bodyLength = 0;
  bool fillContentType = false;  // 10240 bytes without NUL
  bool throwAfter = false;
  bool keepHeaderText = false;  // leave the header-text buffer as the server filled it
};
TDllExeAnswer answer;

// Everything is recorded before anything is written: the content type, attachment name, header
// text and both out-values are passed in as well as out, and writing first would destroy what the
// server had put there.
int RecordingDllExe(const char* serverName, const char* method, const char* query,
                    const char* body, int bodyLength, char* contentType, const char* referer,
                    const char* remoteAddr, const char* userAgent, const char* userName,
                    char* attachmentName, const char* authorization, char* extra, int extraSize,
                    char* headerText, int headerTextSize, char** responseBody,
                    int* responseBodyLength) {
  ++seen.calls;
  seen.serverName = See(serverName);
  seen.method = See(method);
  seen.query = See(query);
  // Built from pointer and length, not up to a NUL, so "x\0y" is recorded as three bytes.
  seen.body = body != nullptr ? Seen(std::string(body, bodyLength)) : std::nullopt;
  seen.bodyLength = bodyLength;
  seen.contentType = See(contentType);
  seen.referer = See(referer);
  seen.remoteAddr = See(remoteAddr);
  seen.userAgent = See(userAgent);
  seen.userName = See(userName);
  seen.attachmentName = See(attachmentName);
  seen.authorization = See(authorization);
  seen.extra = See(extra);
  seen.extraSize = extraSize;
  seen.headerText = See(headerText);
  seen.headerTextSize = headerTextSize;
  seen.bodyPointerWasNull = *responseBody == nullptr;
  seen.bodyLengthIn = *responseBodyLength;

  // strcpy checks no size, so an answer's texts must fit the server's buffers together with their
  // NUL.
  std::strcpy(contentType, answer.contentType.c_str());
  std::strcpy(attachmentName, answer.attachmentName.c_str());
  // When skipped, the buffer still holds the request's cookie, as after a module that ignores the
  // argument.
  if (!answer.keepHeaderText) std::strcpy(headerText, answer.headerText.c_str());
  // Comes after the strcpy so that it overwrites the NUL too: all kPluginBufferSize bytes are then
  // 'x' and nothing in the buffer ends the text.
  if (answer.fillContentType) std::memset(contentType, 'x', kPluginBufferSize);
  *responseBody = answer.body;
  *responseBodyLength = answer.bodyLength;
  // Thrown last, when every buffer and out-value has been written, so that a test can see what
  // survives a failing module.
  if (answer.throwAfter) throw std::runtime_error("module failure");
  return 0;
}

class PluginPageTest : public ::testing::Test {
 protected:
  // Clears every entry point before setting DllExe, so a test depends on nothing an earlier one
  // installed.
  void SetUp() override {
    Plugin = TPluginEntryPoints{};
    Plugin.DllExe = RecordingDllExe;
    seen = TDllExeCall{};
    answer = TDllExeAnswer{};
  }
  void TearDown() override { Plugin = TPluginEntryPoints{}; }

  // The answer's entity record; fails the test for any other kind of answer.
  static const TEntityHeader& Entity(const THttpResponse& response) {
    // The reference returned points into the response's header, so the response must outlive its
    // use. A wrong kind of answer throws because there is no record to refer to, and GoogleTest
    // reports the exception as a failure.
    const auto* entity = std::get_if<THttpResponseDataEntity>(&response);
    if (entity == nullptr || !entity->Header) throw std::logic_error("not an entity answer");
    return *entity->Header;
  }
  // Gives -1 for an answer that is not an error code, so one comparison covers both outcomes in
  // the table of cases.
  static std::int32_t ErrorCode(const THttpResponse& response) {
    const auto* error = std::get_if<THttpResponseErrorCode>(&response);
    return error != nullptr ? error->Code : -1;
  }

  THTTPData request;
};

TEST_F(PluginPageTest, PassesEveryRequestFieldInItsPlace) {
  request.Method = "POST";
  request.Query = "a=1&b=%20c";  // as the intake stored it: not decoded
  // The explicit length keeps the NUL inside the body; from the bare literal the string would end
  // after "x".
  request.RequestEntity.Body = std::string("x\0y", 3);
  request.RequestEntity.BodyLength = 3;
  request.RequestEntity.ContentType = "application/x-www-form-urlencoded";
  request.RequestHeader.Cookie = "s=1; t=2";
  request.RequestHeader.Referer = "http://ref/";
  request.RequestHeader.UserAgent = "agent/1";
  request.RequestHeader.Authorization = "Basic dTpw";
  answer.contentType = "text/plain";

  CallPluginPageFrom(request, "10.1.2.3");

  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.serverName, "TORVID");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.query, "a=1&b=%20c");
  EXPECT_EQ(seen.body, std::string("x\0y", 3));
  EXPECT_EQ(seen.bodyLength, 3);
  EXPECT_EQ(seen.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.referer, "http://ref/");
  EXPECT_EQ(seen.remoteAddr, "10.1.2.3");
  EXPECT_EQ(seen.userAgent, "agent/1");
  // Null although an Authorization header was given: the credentials reach the module only as the
  // raw header text.
  EXPECT_EQ(seen.userName, std::nullopt);
  EXPECT_EQ(seen.attachmentName, "");
  EXPECT_EQ(seen.authorization, "Basic dTpw");
  EXPECT_EQ(seen.extra, "");
  EXPECT_EQ(seen.extraSize, 10240);
  // The request's cookie comes in through the buffer the module later uses for its own header
  // lines.
  EXPECT_EQ(seen.headerText, "s=1; t=2");
  EXPECT_EQ(seen.headerTextSize, 10240);
  EXPECT_TRUE(seen.bodyPointerWasNull);
  EXPECT_EQ(seen.bodyLengthIn, 0);
}

TEST_F(PluginPageTest, EmptyTextsArriveAsNullAndBuffersAsEmptyTexts) {
  request.Method = "GET";
  CallPluginPageFrom(request, "");

  ASSERT_EQ(seen.calls, 1);
  for (const Seen* text : {&seen.query, &seen.body, &seen.referer, &seen.remoteAddr,
                           &seen.userAgent, &seen.userName, &seen.authorization})
    EXPECT_EQ(*text, std::nullopt);
  EXPECT_EQ(seen.bodyLength, 0);
  // The in/out buffers are always there, empty.
  EXPECT_EQ(seen.contentType, "");
  EXPECT_EQ(seen.headerText, "");
}

TEST_F(PluginPageTest, BodyLengthNeverExceedsTheBytesHeld) {
  request.Method = "POST";
  request.RequestEntity.Body = "abc";
  request.RequestEntity.BodyLength = 10;  // a record out of step must not let the module overread
  CallPluginPageFrom(request, "1.2.3.4");
  // The smaller of the stated length and the bytes held is passed: of 10 and 3, 3.
  EXPECT_EQ(seen.bodyLength, 3);
}

TEST_F(PluginPageTest, BuildsTheEntityFromBuffersAndOutValues) {
  // Static, so the block outlives each call: the answer refers to it by pointer and makes no copy.
  static char block[] = "hello body";
  struct Case {
    const char* name;
    std::string contentType, attachmentName, headerText;
    char* body;
    int bodyLength;
    std::string wantDisposition;
    std::int32_t wantLength;
  };
  // The last two cases show the length being corrected: -7 becomes 0, and 500 with a null body
  // becomes 0, as there are no bytes to send.
  const Case cases[] = {
      {"plain page", "text/html", "", "", block, 10, "", 10},
      {"download", "text/csv", "r.csv", "", block, 5, "attachment; filename=r.csv", 5},
      {"header lines", "text/html", "", "X-A: 1\r\nSet-Cookie: k=v\r\n", block, 10, "", 10},
      {"empty type", "", "", "", block, 3, "", 3},
      {"null body", "text/plain", "", "", nullptr, 0, "", 0},
      {"negative length", "text/plain", "", "", block, -7, "", 0},
      {"null body with a length", "text/plain", "", "", nullptr, 500, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = TDllExeAnswer{c.contentType, c.attachmentName, c.headerText, c.body, c.bodyLength};
    const THttpResponse response = CallPluginPageFrom(request, "1.2.3.4");
    const TEntityHeader& e = Entity(response);
    EXPECT_EQ(e.ContentType, c.contentType);
    EXPECT_EQ(e.ContentDisposition, c.wantDisposition);
    // The whole header text lands in this field, so the X-A line of the "header lines" case is
    // here beside the cookie line.
    EXPECT_EQ(e.SetCookie, c.headerText);
    EXPECT_EQ(e.BodyLength, c.wantLength);
    EXPECT_EQ(e.ContentLength, std::to_string(c.wantLength));
    // The block stays the module's and goes back to it through FreeVcMem, whatever the
    // length said.
    EXPECT_EQ(e.BodyBuffer, c.body);
    // The bytes are reached through BodyBuffer alone; the record's own string stays unused.
    EXPECT_TRUE(e.Body.empty());
  }
}

// Whatever the module leaves in the header-text buffer, the head stays well formed.
TEST_F(PluginPageTest, HeaderTextBecomesWholeHeadLines) {
  // Placed in the header-text buffer before each call. If the module leaves it there, it must not
  // go back to the client as a head line, hence the empty text wanted in the first case.
  request.RequestHeader.Cookie = "sid=42";
  struct Case {
    const char* name;
    bool keep;
    std::string written, want;
  };
  const Case cases[] = {
      {"left as the request's cookie", true, "", ""},
      {"a last line without its line end", false, "X-A: 1\r\nX-B: 2", "X-A: 1\r\nX-B: 2\r\n"},
      {"whole lines", false, "X-A: 1\r\n", "X-A: 1\r\n"},
      {"emptied", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = TDllExeAnswer{};
    answer.keepHeaderText = c.keep;
    answer.headerText = c.written;
    EXPECT_EQ(Entity(CallPluginPageFrom(request, "1.2.3.4")).SetCookie, c.want);
  }
}

TEST_F(PluginPageTest, ABufferWithoutNulIsReadWhole) {
  answer.fillContentType = true;
  const THttpResponse response = CallPluginPageFrom(request, "1.2.3.4");
  // With no NUL to find, the reading has to stop at the buffer's size, 10240 bytes.
  EXPECT_EQ(Entity(response).ContentType, std::string(10240, 'x'));
}

TEST_F(PluginPageTest, AnExceptionFromTheModuleLeavesWhatItHadWritten) {
  static char block[] = "partial";
  answer = TDllExeAnswer{"text/x-partial", "p.txt", "X-B: 2\r\n", block, 7};
  answer.throwAfter = true;
  // The exception must not leave this call; the answer is built from the buffers as they stand.
  const THttpResponse response = CallPluginPageFrom(request, "1.2.3.4");
  const TEntityHeader& e = Entity(response);
  EXPECT_EQ(e.ContentType, "text/x-partial");
  EXPECT_EQ(e.ContentDisposition, "attachment; filename=p.txt");
  EXPECT_EQ(e.SetCookie, "X-B: 2\r\n");
  EXPECT_EQ(e.BodyBuffer, block);
  EXPECT_EQ(e.BodyLength, 7);
}

TEST_F(PluginPageTest, ContentTypeAndCookieMustFitTheirBuffers) {
  // 10239 characters and their NUL fill the 10240-byte buffer exactly; one character more leaves
  // no room for the NUL.
  const std::string fits(10239, 'c');
  const std::string tooLong(10240, 'c');
  struct Case {
    const char* name;
    std::string contentType, cookie;
    std::int32_t wantCode;  // -1: an entity
  };
  const Case cases[] = {
      {"both fit with their NUL", fits, fits, -1},
      {"content type too long", tooLong, "", 400},
      {"cookie too long", "", tooLong, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that the count below belongs to this case alone.
    seen = TDllExeCall{};
    request.RequestEntity.ContentType = c.contentType;
    request.RequestHeader.Cookie = c.cookie;
    const THttpResponse response = CallPluginPageFrom(request, "1.2.3.4");
    EXPECT_EQ(ErrorCode(response), c.wantCode);
    if (c.wantCode == -1) {
      EXPECT_EQ(seen.contentType, c.contentType);
      EXPECT_EQ(seen.headerText, c.cookie);
    } else {
      // The request is refused before the module is entered.
      EXPECT_EQ(seen.calls, 0);
    }
  }
}

TEST_F(PluginPageTest, WithoutDllExeThePageIsNotFound) {
  Plugin.DllExe = nullptr;
  request.RequestEntity.ContentType = "text/x";
  request.RequestHeader.Cookie = "a=b";
  EXPECT_EQ(ErrorCode(CallPluginPageFrom(request, "1.2.3.4")), 404);
  // This cookie is too long for its buffer and would give 400 if DllExe were set; 404 shows that
  // the missing entry point is decided first.
  request.RequestHeader.Cookie = std::string(20000, 'c');
  EXPECT_EQ(ErrorCode(CallPluginPageFrom(request, "1.2.3.4")), 404);
}

// ---- Path rewriting and body release ----

struct TReSetUrlStandIn {
  // The cases set rewriteTo, result and throwAfter by position, so these three must stay first and
  // in this order.
  std::string rewriteTo;  // written over the path's front
  int result = 0;
  bool throwAfter = false;
  bool gotNull = false;
  bool samePointer = false;
};
TReSetUrlStandIn rewrite;

int StandInReSetUrl(char* path, char* samePath, int length) {
  rewrite.gotNull = path == nullptr;
  rewrite.samePointer = path == samePath;
  if (path != nullptr) {
    // The length leaves out the terminating NUL, so path[length] must be that NUL.
    EXPECT_EQ(path[length], '\0');
    // Copies the NUL as well. The buffer is only known to hold the old path, so a case's
    // replacement must not be longer than its path.
    std::memcpy(path, rewrite.rewriteTo.c_str(), rewrite.rewriteTo.size() + 1);
  }
  // The buffer has already been changed here, so the exception case shows that a failed rewrite
  // does not reach the caller's path.
  if (rewrite.throwAfter) throw std::runtime_error("rewrite failure");
  return rewrite.result;
}

class PluginRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Plugin = TPluginEntryPoints{};
    Plugin.ReSetUrl = StandInReSetUrl;
    rewrite = TReSetUrlStandIn{};
  }
  void TearDown() override { Plugin = TPluginEntryPoints{}; }
};

TEST_F(PluginRewriteTest, KeepsTheLeadingBytesTheResultNamesWithinThePath) {
  struct Case {
    const char* name;
    std::string path, rewriteTo;
    int result;
    bool throwAfter;
    std::string want;
  };
  // The result is the number of bytes kept, limited to 0 and the path's length: 6 keeps "/o.htm"
  // out of an 8-byte path, 1000 is cut to 6, and -4 keeps nothing.
  const Case cases[] = {
      {"shortened", "/old.htm", "/o.htm", 6, false, "/o.htm"},
      {"unchanged", "/a.htm", "/a.htm", 6, false, "/a.htm"},
      {"result beyond the length", "/a.htm", "/b.htm", 1000, false, "/b.htm"},
      {"negative result", "/a.htm", "/a.htm", -4, false, ""},
      {"exception keeps the old path", "/a.htm", "/zz", 3, true, "/a.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite = TReSetUrlStandIn{c.rewriteTo, c.result, c.throwAfter};
    // A copy, because RewritePluginPath changes its argument in place and the case is const.
    std::string path = c.path;
    RewritePluginPath(path);
    EXPECT_EQ(path, c.want);
    EXPECT_TRUE(rewrite.samePointer);
  }
}

TEST_F(PluginRewriteTest, AnEmptyPathGoesAsNull) {
  std::string path;
  RewritePluginPath(path);
  EXPECT_TRUE(rewrite.gotNull);
  EXPECT_EQ(path, "");
}

TEST_F(PluginRewriteTest, WithoutTheEntryPointsNothingHappens) {
  // Takes away the ReSetUrl that SetUp installed.
  Plugin = TPluginEntryPoints{};
  std::string path = "/old.htm";
  RewritePluginPath(path);
  EXPECT_EQ(path, "/old.htm");
  ReleasePluginBody(path.c_str());  // no FreeVcMem: must not touch the block
}

std::vector<void*> freed;
void StandInFreeVcMem(void* block) {
  freed.push_back(block);
  // Throws only after recording the block, so the null still appears in the list, and the test
  // gets past the call only if ReleasePluginBody holds the exception back.
  if (block == nullptr) throw std::runtime_error("a module that throws on null");
}

// Uses no fixture, so it has to set and clear Plugin itself.
TEST(PluginReleaseTest, HandsEveryBlockBackNullIncluded) {
  Plugin = TPluginEntryPoints{};
  Plugin.FreeVcMem = StandInFreeVcMem;
  freed.clear();
  static char block[] = "b";
  ReleasePluginBody(block);
  ReleasePluginBody(nullptr);
  Plugin = TPluginEntryPoints{};
  EXPECT_EQ(freed, (std::vector<void*>{block, nullptr}));
}

}  // namespace
}  // namespace torvid
