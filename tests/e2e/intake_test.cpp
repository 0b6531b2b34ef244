// Request intake end to end: the request line, header lines, methods, the target's path
// and query, body framing (Content-Length, chunked, refused forms), the size limits,
// pipelined requests, requests that arrive in pieces, and keep-alive.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kIndex = "<h1>index</h1>";

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Put("index.html", kIndex);
    site.Put("a.txt", "alpha");
    site.Put("b.txt", "bravo");
    site.Put("in dex.html", "spaced");
    site.Put("a b.html", "blank");
    ASSERT_TRUE(site.Server().started());
  }

  // Sends one request on a new connection, in one send or in packets of piece bytes. 200:
  // the status line and the body; an error: the exact error head, no body, and the
  // connection closed.
  void ExpectAnswer(const std::string& raw, int status, const std::string& body = kIndex,
                    size_t piece = 0) {
    Client c(site.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(piece == 0 ? c.Send(raw) : c.SendInPieces(raw, piece, 1ms));
    HttpResponse r = c.ReadResponse(raw.rfind("HEAD ", 0) == 0);
    ASSERT_TRUE(r.ok) << "no response";
    if (status == 200) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(r.body, body);
    } else {
      EXPECT_EQ(r.head, ErrorReplyHead(r, status));
      EXPECT_TRUE(c.PeerClosed()) << "the connection stayed open after " << status;
    }
  }

  // Sends raw followed, in the same send, by "GET /b.txt". A request read with its right
  // length leaves exactly the GET as the next request: with 200, both are answered (raw
  // asks to keep the connection). Refused, raw gets the exact error head and the
  // connection closes, the GET unanswered.
  // A status below 300 other than 200 is checked by its code, with body as its body.
  void ExpectAnswerThenGet(const std::string& raw, int status, const std::string& body = kIndex) {
    Client c(site.port());
    ASSERT_TRUE(c.Send(raw + "GET /b.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    HttpResponse first = c.ReadResponse();
    ASSERT_TRUE(first.ok) << "no answer";
    if (status < 300) {
      if (status == 200) {
        EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
      }
      EXPECT_EQ(first.status, status);
      EXPECT_EQ(first.body, body);
      EXPECT_EQ(first.Header("Connection"), "Keep-Alive");
      HttpResponse second = c.ReadResponse();
      EXPECT_EQ(second.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(second.body, "bravo");
      EXPECT_TRUE(c.PeerClosed());
    } else {
      EXPECT_EQ(first.head, ErrorReplyHead(first, status));
      EXPECT_EQ(c.ReadAll(), "") << "bytes after the error reply";
      EXPECT_TRUE(c.PeerEnded());
    }
  }

  Site site;
};

struct Case {
  const char* label;
  std::string raw;
  int status;
};

// Every byte of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST_F(Intake, RequestLine) {
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\n\r\n", 200},
      {"lower-case method", "get /index.html HTTP/1.1\r\n\r\n", 403},
      {"HTTP/1.0 still answered as HTTP/1.1", "GET / HTTP/1.0\r\n\r\n", 200},
      {"any version value", "GET / HTTP/9.9\r\n\r\n", 200},
      {"one blank after the protocol", "GET / HTTP/1.1 \r\n\r\n", 200},
      {"quoted target", "GET \"/index.html\" HTTP/1.1\r\n\r\n", 200},
      {"lower-case protocol", "GET / http/1.1\r\n\r\n", 400},
      {"no minor number", "GET / HTTP/1\r\n\r\n", 400},
      {"letter in version", "GET / HTTP/1.x\r\n\r\n", 400},
      {"empty major number", "GET / HTTP/.1\r\n\r\n", 400},
      {"other scheme", "GET / FTP/1.1\r\n\r\n", 400},
      {"two blanks after method", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"two blanks after the protocol", "GET / HTTP/1.1  \r\n\r\n", 400},
      {"no protocol", "GET /\r\n\r\n", 400},
      {"method alone", "GET\r\n\r\n", 400},
      {"tab in the line", "GET /\tx HTTP/1.1\r\n\r\n", 400},
      {"unbalanced quote", "GET \"/index.html HTTP/1.1\r\n\r\n", 400},
      {"unquoted blank in target", "GET /in dex.html HTTP/1.1\r\n\r\n", 400},
      {"empty target is refused by the routing", "GET  HTTP/1.1\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectAnswer(c.raw, c.status);
  }
  // A quoted target keeps its blank.
  ExpectAnswer("GET \"/in dex.html\" HTTP/1.1\r\n\r\n", 200, "spaced");
}

TEST_F(Intake, HeaderLines) {
  const Case cases[] = {
      {"four-byte header line", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 200},
      {"no blank after the colon", "GET / HTTP/1.1\r\nHost:x\r\n\r\n", 200},
      {"unknown header", "GET / HTTP/1.1\r\nX-Whatever: 1\r\n\r\n", 200},
      {"three-byte header line", "GET / HTTP/1.1\r\nX:y\r\n\r\n", 200},
      {"two-byte header line without a colon", "GET / HTTP/1.1\r\nab\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectAnswer(c.raw, c.status);
  }
}

TEST_F(Intake, PathAndQuery) {
  struct PathCase {
    const char* target;
    int status;
    const char* body;
  };
  const PathCase cases[] = {
      {"/index.html?x=1", 200, nullptr},
      {"/index.html?word", 200, nullptr},
      {"/index.html?a=%zz", 200, nullptr},  // a query with "=" is not decoded
      {"/index.html;p", 200, nullptr},
      {"/index.html;p?x", 200, nullptr},
      {"/%69ndex.html", 200, nullptr},
      {"/a%20b.html", 200, "blank"},
      {"/%4", 400, nullptr},
      {"/a%", 400, nullptr},
      {"/%G0.html", 400, nullptr},
      {"/%0g.html", 400, nullptr},
      {"/a<b.html", 400, nullptr},
      {"/a>b.html", 400, nullptr},
      {"/a#b.html", 400, nullptr},
      {"/index.html?%zz", 400, nullptr},  // index query: decoded, and broken
      {"/index.html;%zz", 400, nullptr},
      {"/index.html?%00", 400, nullptr},  // index query holding NUL
      {"/%00.html", 400, nullptr},
      {"/x%0a.html", 400, nullptr},
      {"/x%0d%0aSet-Cookie:%20a=b.html", 400, nullptr},
      {"/x%09.html", 400, nullptr},
      {"/%1f.html", 400, nullptr},
      {"/%7f.html", 400, nullptr},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.target);
    ExpectAnswer(Get(c.target), c.status, c.body ? c.body : kIndex);
  }
}

TEST_F(Intake, Methods) {
  const Case cases[] = {
      // Methods are case-sensitive: these name no method the server answers.
      {"Get", "Get /index.html HTTP/1.1\r\n\r\n", 403},
      {"post without body", "post /index.html HTTP/1.1\r\n\r\n", 403},
      {"PUT", "PUT /index.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 403},
      {"DELETE", "DELETE /index.html HTTP/1.1\r\n\r\n", 403},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 403},
      {"PATCH", "PATCH /index.html HTTP/1.1\r\n\r\n", 403},
      {"TRACE", "TRACE / HTTP/1.1\r\n\r\n", 403},
      {"GETS", "GETS / HTTP/1.1\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectAnswer(c.raw, c.status);
  }
}

// A refused method is answered only once its whole body has arrived, and a POST only once
// its last body byte has arrived.
TEST_F(Intake, AnsweredOnlyAfterTheWholeBody) {
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    Client c(site.port());
    ASSERT_TRUE(c.Send(std::string(method) + " /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe"));
    EXPECT_FALSE(c.Readable(500ms)) << "answered before the body was complete";
    ASSERT_TRUE(c.Send("llo"));
    EXPECT_TRUE(c.Readable(10s));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    if (std::string(method) == "PUT") {
      EXPECT_EQ(r.head, ErrorReplyHead(r, 403));
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kIndex);
    }
  }
}

TEST_F(Intake, HeadArrivingOneBytePerPacket) {
  Client c(site.port());
  ASSERT_TRUE(c.SendInPieces(
      "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", 1, 1ms));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alpha");
  // Body bytes trickling in too.
  ASSERT_TRUE(c.SendInPieces("POST /b.txt HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 1, 1ms));
  r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bravo");
}

// Each framing case is a keep-alive POST followed, in the same send, by "GET /b.txt".
TEST_F(Intake, BodyFraming) {
  struct Framing {
    const char* label;
    std::string headers;
    std::string body;
    int status;
  };
  const Framing cases[] = {
      {"content length", "Content-Length: 5\r\n", "hello", 200},
      {"content length 0", "Content-Length: 0\r\n", "", 200},
      {"same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"chunked, several chunks and hex digits", "Transfer-Encoding: chunked\r\n",
       "3\r\nhel\r\na\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", 200},
      {"chunked, extension", "Transfer-Encoding: chunked\r\n", "5;name=value\r\nhello\r\n0\r\n\r\n",
       200},
      {"chunked, trailer", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", 200},
      {"chunked, empty", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 200},
      {"length with a letter", "Content-Length: 5x\r\n", "hello", 400},
      {"negative length", "Content-Length: -5\r\n", "hello", 400},
      {"signed length", "Content-Length: +5\r\n", "hello", 400},
      {"hexadecimal length", "Content-Length: 0x5\r\n", "hello", 400},
      {"length beyond 32 bits", "Content-Length: 4294967296\r\n", "hello", 400},
      {"huge length", "Content-Length: 99999999999999999999\r\n", "hello", 400},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
      // Read as RFC 9112 section 5 splits a field line, as a proxy in front reads it.
      {"length without blank", "Content-Length:5\r\n", "hello", 200},
      {"length with blank before colon", "Content-Length :5\r\n", "hello", 400},
      {"lower-case length without blank", "content-length:5\r\n", "hello", 200},
      {"length after a tab", "Content-Length:\t5\r\n", "hello", 200},
      {"length with blanks after it", "Content-Length: 5 \t\r\n", "hello", 200},
      // A lone LF inside a line: a proxy that takes it for a line end sees the header.
      {"length after a lone LF", "X-Note: a\nContent-Length: 5\r\n", "hello", 400},
      {"coding after a lone LF", "X-Note: a\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 400},
      {"coding after a tab", "Transfer-Encoding:\tchunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"coding without blank", "Transfer-Encoding:chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"coding with blank before colon", "Transfer-Encoding :chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 400},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 400},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n",
       "3\r\nhello\r\n0\r\n\r\n", 400},
      // A chunk line holding a control byte but HTAB: a lone LF or CR ends the line for
      // some proxies, so they would find another size, or another end of the body.
      {"chunk extension with HTAB", "Transfer-Encoding: chunked\r\n",
       "5;\tname=value\r\nhello\r\n0\r\n\r\n", 200},
      {"chunk size before a lone LF", "Transfer-Encoding: chunked\r\n",
       "5\nhello\r\n0\r\n\r\n", 400},
      {"chunk extension with a lone LF", "Transfer-Encoding: chunked\r\n",
       "5;a\n0\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk extension with a lone CR", "Transfer-Encoding: chunked\r\n",
       "5;a\r0\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size with NUL", "Transfer-Encoding: chunked\r\n",
       Bytes("5\0\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk extension with BEL", "Transfer-Encoding: chunked\r\n",
       "5;a\a\r\nhello\r\n0\r\n\r\n", 400},
      {"last chunk with a lone LF", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0;x\n\r\n\r\n", 400},
      {"trailer with a lone LF", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\nX: a\n\r\n", 400},
      {"other coding", "Transfer-Encoding: gzip\r\n", "hello", 501},
      {"other coding before chunked", "Transfer-Encoding: gzip, chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 501},
  };
  for (const Framing& f : cases) {
    SCOPED_TRACE(f.label);
    ExpectAnswerThenGet("POST /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" +
                            f.headers + "\r\n" + f.body,
                        f.status);
  }
}

// A POST that asks to keep the connection, with these header lines first (the first of
// them right after the request line) and this body.
std::string Post(const std::string& lines, const std::string& body,
                 const std::string& version = "HTTP/1.1") {
  return "POST /index.html " + version + "\r\n" + lines + "Connection: keep-alive\r\n\r\n" + body;
}

// Heads that a proxy in front could read another way than the server does, each followed
// in the same send by "GET /b.txt": refused with 400 and the connection closed, or
// answered together with the GET.
TEST_F(Intake, AmbiguousHeadsAreRefused) {
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      // A control byte (0x00-0x1F but HTAB, or 0x7F) anywhere in a header line.
      {"VT before the colon", Post("Content-Length\x0b: 5\r\n", "hello"), 400},
      {"NUL before the colon", Post(Bytes("Content-Length\0: 5\r\n"), "hello"), 400},
      {"NUL before the name", Post(Bytes("\0Content-Length: 5\r\n"), "hello"), 400},
      {"SOH before the name", Post("\x01" "Content-Length: 5\r\n", "hello"), 400},
      {"FF before the name", Post("\x0c" "Content-Length: 5\r\n", "hello"), 400},
      {"NUL in the coding's name", Post(Bytes("Transfer-Encoding\0: chunked\r\n"), chunked), 400},
      {"SOH in a value", Post("X-Note: a\x01" "b\r\n", ""), 400},
      {"DEL in a value", Post("X-Note: a\x7f" "b\r\n", ""), 400},
      {"lone CR in a value", Post("X-Note: a\rb\r\n", ""), 400},
      {"HTAB in a value", Post("X-Note: a\tb\r\n", ""), 200},
      {"GBK bytes in a value", Post("X-Note: \xb9\xa4\r\n", ""), 200},
      // A field name that is not a token, or no colon at all.
      {"blank before the colon", Post("X-Foo : bar\r\n", ""), 400},
      {"HTAB before the colon", Post("X-Foo\t: bar\r\n", ""), 400},
      {"brackets in the name", Post("X-Invalid[]: x\r\n", ""), 400},
      {"slash in the name", Post("X/Y: x\r\n", ""), 400},
      {"GBK bytes in the name", Post("X-\xb9\xa4: x\r\n", ""), 400},
      {"empty name", Post(": x\r\n", ""), 400},
      {"no colon", Post("No colon here\r\n", ""), 400},
      {"every token byte in the name", Post("!#$%&'*+-.^_`|~09AZaz: x\r\n", ""), 200},
      // Obsolete line folding: a line that starts with a blank or HTAB.
      {"folded coding", Post("Transfer-Encoding: chunked\r\n , gzip\r\n", chunked), 400},
      {"folded length", Post("Content-Length: 5\r\n  123\r\n", "hello"), 400},
      {"HTAB-led line", Post("X-Note: a\r\n\tb\r\n", ""), 400},
      {"blank-led line right after the request line", Post(" X-Note: a\r\n", ""), 400},
      // Host: two lines are refused, none is accepted.
      {"two Host lines", Post("Host: a\r\nHost: b\r\n", ""), 400},
      {"two Host lines with one value", Post("Host: a\r\nhost: a\r\n", ""), 400},
      {"one Host line", Post("Host: a\r\n", ""), 200},
      {"no Host line", Post("", ""), 200},
      // A transfer coding in an HTTP/1.0 request.
      {"HTTP/1.0 chunked", Post("Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.0"), 400},
      {"HTTP/1.0 other coding", Post("Transfer-Encoding: gzip\r\n", "hello", "HTTP/1.0"), 400},
      {"HTTP/1.0 chunked and length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked, "HTTP/1.0"), 400},
      {"HTTP/1.0 with a length", Post("Content-Length: 5\r\n", "hello", "HTTP/1.0"), 200},
      {"HTTP/1.2 chunked", Post("Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.2"), 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ExpectAnswerThenGet(k.raw, k.status);
  }
}

// What a careful client or a proxy in front sends and expects: each case followed in the
// same send by "GET /b.txt", so that a request read with another length or in another
// form than the proxy's shows as a wrong or missing second answer.
TEST_F(Intake, ReadAsAProxyInFrontReadsIt) {
  site.Put("pcindex.html", "pc");  // the index for a client that names its agent
  const auto keep = [](const std::string& requestLine, const std::string& lines = "",
                       const std::string& body = "") {
    return requestLine + "\r\n" + lines + "Connection: keep-alive\r\n\r\n" + body;
  };
  struct ProxyCase {
    const char* label;
    std::string raw;
    int status;
    std::string body = kIndex;
  };
  const ProxyCase cases[] = {
      // Methods are case-sensitive: "head" is no HEAD, whose answer would have no body.
      {"lower-case head", keep("head /a.txt HTTP/1.1"), 403},
      {"Get", keep("Get /a.txt HTTP/1.1"), 403},
      // No control byte in the request line, between quotes neither.
      {"LF in the query", keep("GET /a.txt?a=1\nX:y HTTP/1.1"), 400},
      {"LF in the query, then a length", keep("POST /a.txt?a=1\nContent-Length:5\nX:y HTTP/1.1", "", "hello"),
       400},
      {"CR in the query", keep("GET /a.txt?a=1\rb HTTP/1.1"), 400},
      {"DEL in the query", keep("GET /a.txt?a=\x7f HTTP/1.1"), 400},
      {"NUL in the target", keep(Bytes("GET /a.txt\0 HTTP/1.1")), 400},
      {"CR between quotes", keep("GET \"/a\r.txt\" HTTP/1.1"), 400},
      // A head line ended by an LF alone.
      {"LF-only head", "GET /a.txt HTTP/1.1\nHost: x\nConnection: keep-alive\n\n", 400},
      {"field line ended by an LF", keep("GET /a.txt HTTP/1.1", "Host: x\n"), 400},
      {"empty line an LF", "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\n", 400},
      {"a lone LF before the request line", "\n" + keep("GET /a.txt HTTP/1.1"), 200, "alpha"},
      {"a body, then a lone LF", keep("POST /a.txt HTTP/1.1", "Content-Length: 5\r\n", "hello\n"), 200,
       "alpha"},
      // Field lines split at the first colon, the value's blanks and HTABs trimmed.
      {"Range without a blank", keep("GET /a.txt HTTP/1.1", "Range:bytes=0-2\r\n"), 206, "alp"},
      {"User-Agent after an HTAB", keep("GET / HTTP/1.1", "User-Agent:\tua\r\n"), 200, "pc"},
      {"User-Agent of blanks only", keep("GET / HTTP/1.1", "User-Agent: \t \r\n"), 200, kIndex},
      {"X:1", keep("GET /a.txt HTTP/1.1", "X:1\r\n"), 200, "alpha"},
      {"length without a blank", keep("POST /a.txt HTTP/1.1", "Content-Length:5\r\n", "hello"), 200, "alpha"},
      {"coding without a blank", keep("POST /a.txt HTTP/1.1", "Transfer-Encoding:chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       200, "alpha"},
      // The absolute form: served by its path and query.
      {"absolute form", keep("GET http://127.0.0.1/a.txt HTTP/1.1"), 200, "alpha"},
      {"absolute https, port and query", keep("GET HTTPS://example.com:8443/a.txt?x=1 HTTP/1.1", "Host: b\r\n"),
       200, "alpha"},
      {"absolute form without a path", keep("GET http://127.0.0.1:80 HTTP/1.1"), 200, kIndex},
      {"absolute form, other scheme", keep("GET ftp://127.0.0.1/a.txt HTTP/1.1"), 400},
      {"absolute form, user in the authority", keep("GET http://u@127.0.0.1/a.txt HTTP/1.1"), 400},
      {"absolute form, no host", keep("GET http:///a.txt HTTP/1.1"), 400},
      {"asterisk form", keep("GET * HTTP/1.1"), 403},
      // Host values.
      {"empty Host", keep("GET /a.txt HTTP/1.1", "Host:\r\n"), 400},
      {"Host with a blank and a slash", keep("GET /a.txt HTTP/1.1", "Host: a b/c\r\n"), 400},
      {"Host with a port that is no number", keep("GET /a.txt HTTP/1.1", "Host: a:b\r\n"), 400},
      {"Host an IPv6 literal and port", keep("GET /a.txt HTTP/1.1", "Host: [::1]:8080\r\n"), 200, "alpha"},
      {"Host with escapes and sub-delims", keep("GET /a.txt HTTP/1.1", "Host: a%41_b!$:80\r\n"), 200, "alpha"},
      {"no Host", keep("GET /a.txt HTTP/1.1"), 200, "alpha"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectAnswerThenGet(c.raw, c.status, c.body);
  }
  // A client that writes bare LFs is answered as soon as the first of them arrives, without
  // the rest of a head it will never end with CR LF CR LF.
  for (const char* start : {"GET /a.txt HTTP/1.1\n", "GET /a.txt HTTP/1.1\r\nHost: x\n"}) {
    SCOPED_TRACE(start);
    Client c(site.port());
    ASSERT_TRUE(c.Send(start));
    ASSERT_TRUE(c.Readable(5s)) << "no answer to a line ended by a lone LF";
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.head, ErrorReplyHead(r, 400));
    EXPECT_TRUE(c.PeerClosed());
  }
}

std::string RequestLineOf(size_t length) {
  const std::string prefix = "GET /index.html?", suffix = " HTTP/1.1";
  return prefix + std::string(length - prefix.size() - suffix.size(), 'q') + suffix;
}

// A head of the given total size (request line, one padding header, empty line).
std::string HeadOf(size_t size) {
  const std::string line = "GET /index.html HTTP/1.1\r\n";
  return line + "X-Pad: " + std::string(size - line.size() - 7 - 4, 'p') + "\r\n\r\n";
}

std::string HeadWithLines(int count) {
  std::string head = "GET /index.html HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) head += "X-Line-" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

TEST_F(Intake, HeadLimits) {
  const Case edges[] = {
      {"request line of 8190 bytes", RequestLineOf(8190) + "\r\n\r\n", 200},
      {"request line of 8191 bytes", RequestLineOf(8191) + "\r\n\r\n", 414},
      {"head of 65536 bytes", HeadOf(65536), 200},
      {"head of 65537 bytes", HeadOf(65537), 400},
      {"100 header lines", HeadWithLines(100), 200},
      {"101 header lines", HeadWithLines(101), 400},
      // Too long already when a lone LF arrives: the limit answers, however the bytes come.
      {"request line of 9000 bytes ended by a lone LF", RequestLineOf(9000) + "\n", 414},
      {"request line of 9000 bytes, then a lone LF", RequestLineOf(9000) + "\r\nX: y\n", 414},
      {"request line of 8190 bytes ended by a lone LF", RequestLineOf(8190) + "\n", 400},
  };
  for (const Case& c : edges) {
    SCOPED_TRACE(c.label);
    ExpectAnswer(c.raw, c.status);
    // Over a head that arrives in many receives, what the earlier receives brought must
    // count towards each limit.
    SCOPED_TRACE("in pieces of 997 bytes");
    ExpectAnswer(c.raw, c.status, kIndex, 997);
  }
  SCOPED_TRACE("request line of 100000 bytes");
  ExpectAnswer(RequestLineOf(100000) + "\r\n\r\n", 414);
}

// The limits are enforced while the bytes arrive: a request line or a head that never ends
// is answered as soon as it is too long.
TEST_F(Intake, OverlongHeadAnsweredWithoutItsEnd) {
  struct Endless {
    const char* label;
    std::string bytes;
    int status;
  };
  std::string manyLines = "GET /index.html HTTP/1.1\r\n";
  while (manyLines.size() < 70000) manyLines += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  const Endless cases[] = {
      {"request line", "GET /" + std::string(9000, 'a'), 414},
      {"head", manyLines, 400},
      {"header lines", HeadWithLines(150).substr(0, HeadWithLines(150).size() - 2), 400},
  };
  for (const Endless& e : cases) {
    SCOPED_TRACE(e.label);
    Client c(site.port());
    ASSERT_TRUE(c.Send(e.bytes));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok) << "no answer before the end of the head";
    EXPECT_EQ(r.head, ErrorReplyHead(r, e.status));
    EXPECT_TRUE(c.PeerClosed());
  }
}

// Empty lines before a request line are skipped (RFC 9112 section 2.2), on a new
// connection and between pipelined requests, and count towards the head's limit. Only a
// line that is not empty gets an answer.
TEST_F(Intake, EmptyLinesBeforeARequestAreSkipped) {
  const std::string keep = "Connection: keep-alive\r\n";
  for (size_t piece : {size_t{4096}, size_t{1}}) {
    SCOPED_TRACE(piece);
    Client c(site.port());
    ASSERT_TRUE(c.SendInPieces("\r\n\r\n\r\n" + Get("/a.txt", kClose), piece, 0ms));
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "alpha");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    SCOPED_TRACE("a body ended by an extra CR LF, then the next request");
    Client c(site.port());
    ASSERT_TRUE(c.Send("POST /a.txt HTTP/1.1\r\n" + keep + "Content-Length: 5\r\n\r\nhello\r\n" +
                       Get("/b.txt", kClose)));
    HttpResponse r1 = c.ReadResponse(), r2 = c.ReadResponse();
    EXPECT_EQ(r1.body, "alpha");
    EXPECT_EQ(r1.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r2.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r2.body, "bravo");
    EXPECT_TRUE(c.PeerClosed());
  }
  for (const std::string& before : {Get("/a.txt", keep) + "\r\n", std::string("\r\n\r\n")}) {
    SCOPED_TRACE("empty lines, then the client stops sending");
    Client c(site.port());
    ASSERT_TRUE(c.Send(before));
    if (before.size() > 4) {
      EXPECT_EQ(c.ReadResponse().body, "alpha");
    }
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadAll(), "") << "an answer to no request";
    EXPECT_TRUE(c.PeerEnded());
  }
  // 65536 bytes of head in all, the empty lines first, is the most there may be.
  ExpectAnswer("\r\n" + HeadOf(65534), 200);
  ExpectAnswer("\r\n" + HeadOf(65535), 400);
  std::string endless;
  while (endless.size() <= 70000) endless += "\r\n";
  Client c(site.port());
  ASSERT_TRUE(c.Send(endless));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.head, ErrorReplyHead(r, 400)) << "empty lines past the head's limit";
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(Intake, BodyLimit) {
  // Announced over the limit: refused at once, before any body byte.
  {
    Client c(site.port());
    ASSERT_TRUE(c.Send("POST /index.html HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 413));
    EXPECT_TRUE(c.PeerClosed());
  }
  // Exactly the limit is read and answered.
  {
    Client c(site.port(), 60s);
    ASSERT_TRUE(c.Send("POST /index.html HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"));
    ASSERT_TRUE(c.Send(std::string(67108864, 'b')));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kIndex);
  }
  // Chunked: refused once the decoded body passes the limit. Pieces of 1 MiB are sent
  // while the server reads; the answer may come as soon as the too-large chunk is
  // announced, or once the limit is reached.
  {
    Client c(site.port(), 60s);
    ASSERT_TRUE(c.Send("POST /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int i = 0; i < 70 && !c.Readable(0ms); ++i)
      if (!c.Send(piece)) break;
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 413));
  }
}

TEST_F(Intake, PipelinedRequestsAnsweredInOrder) {
  const std::string keep = "Connection: keep-alive\r\n";
  const std::string three = Get("/a.txt", keep) +
                            "POST /b.txt HTTP/1.1\r\nConnection: keep-alive\r\n"
                            "Content-Length: 11\r\n\r\nGET /x HTTP" +
                            Get("/index.html", kClose);
  for (size_t piece : {three.size(), size_t{7}, size_t{1}}) {
    SCOPED_TRACE(piece);
    Client c(site.port());
    ASSERT_TRUE(c.SendInPieces(three, piece, 0ms));
    HttpResponse r1 = c.ReadResponse(), r2 = c.ReadResponse(), r3 = c.ReadResponse();
    EXPECT_EQ(r1.body, "alpha");
    EXPECT_EQ(r1.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r2.body, "bravo");  // its body looked like a request line, and was a body
    EXPECT_EQ(r2.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r3.body, kIndex);
    EXPECT_EQ(r3.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
  // After an error reply the connection ends: the pipelined request gets no answer.
  Client c(site.port());
  ASSERT_TRUE(c.Send(Get("/%4", keep) + Get("/a.txt", keep)));
  const HttpResponse refused = c.ReadResponse();
  EXPECT_EQ(refused.head, ErrorReplyHead(refused, 400));
  EXPECT_EQ(c.ReadAll(), "");
}

TEST_F(Intake, KeepAliveUnlessClosed) {
  struct KeepCase {
    const char* header;
    const char* version;
    bool kept;
  };
  const KeepCase cases[] = {
      {"Connection: keep-alive\r\n", "HTTP/1.1", true},
      {"Connection: Keep-Alive\r\n", "HTTP/1.1", true},
      {"Connection: KEEP-ALIVE\r\n", "HTTP/1.1", true},
      {"connection: keep-alive\r\n", "HTTP/1.1", true},
      {"CONNECTION: kEeP-aLiVe\r\n", "HTTP/1.1", true},
      {"Connection: keep-alive\r\n", "HTTP/1.0", true},
      // An HTTP/1.1 connection is kept unless the request says close; an HTTP/1.0 one
      // only when it asks for it.
      {"", "HTTP/1.1", true},
      {"", "HTTP/1.0", false},
      {"Connection: close\r\n", "HTTP/1.1", false},
      {"Connection: CLOSE\r\n", "HTTP/1.1", false},
      {"Connection: keep-alive, close\r\n", "HTTP/1.1", false},
      {"Connection: close\r\n", "HTTP/1.0", false},
      {"Connection: upgrade\r\n", "HTTP/1.1", true},
      {"Connection: upgrade\r\n", "HTTP/1.0", false},
      {"Connection:keep-alive\r\n", "HTTP/1.1", true},
      {"Connection:\tkeep-alive \r\n", "HTTP/1.1", true},
      {"Connection:keep-alive\r\n", "HTTP/1.0", true},
  };
  for (const KeepCase& k : cases) {
    SCOPED_TRACE(std::string(k.header) + k.version);
    Client c(site.port());
    ASSERT_TRUE(c.Send(std::string("GET /a.txt ") + k.version + "\r\n" + k.header + "\r\n"));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "alpha");
    if (k.kept) {
      EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
      ASSERT_TRUE(c.Send(Get("/b.txt", kClose)));
      HttpResponse next = c.ReadResponse();
      EXPECT_EQ(next.body, "bravo");
      EXPECT_EQ(next.Header("Connection"), "close");
    } else {
      EXPECT_EQ(r.Header("Connection"), "close");
    }
    EXPECT_EQ(r.CountHeader("Connection"), 1);
    EXPECT_TRUE(c.PeerClosed());
  }
}

}  // namespace
}  // namespace e2e
