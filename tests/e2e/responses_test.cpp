// Responses and files end to end: the exact response head (status line, header order,
// Content-Length, Connection), HEAD, 304 Not Modified, files of awkward sizes sent
// byte-exact, media types, Content-Disposition, and a few transfers through curl.
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

const std::int64_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kFileDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string Binary(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

class Responses : public ::testing::Test {
 protected:
  void SetUp() override { site.Put("index.html", "<p>index</p>"); }
  // Writes a file below the root with the fixed modification time.
  std::string PutDated(const std::string& relative, const std::string& content) {
    std::string path = site.Put(relative, content);
    EXPECT_TRUE(SetModificationTime(path, kFileTime));
    return path;
  }
  Site site;
};

// Sends the request on the connection and reads its answer.
HttpResponse Exchange(Client& c, const std::string& raw, bool head = false) {
  EXPECT_TRUE(c.Send(raw));
  return c.ReadResponse(head);
}

TEST_F(Responses, ExactHeads) {
  PutDated("page.html", "<b>page</b>");
  PutDated("pic.gif", "GIF89a-bytes");
  ASSERT_TRUE(site.Server().started());

  {
    Client c(site.port());
    HttpResponse r = Exchange(c, Get("/page.html", kClose));
    EXPECT_EQ(r.head,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " + CurrentDate(r) +
                  "\r\nServer: Torvid/2.0\r\nContent-Length: 11\r\n"
                  "Content-Type: text/html;charset=gb2312\r\nAccept-Ranges: bytes\r\n\r\n");
    EXPECT_EQ(r.body, "<b>page</b>");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Client c(site.port());
    const std::string gifHeadTail =
        "\r\nServer: Torvid/2.0\r\nContent-Length: 12\r\nContent-Type: image/gif\r\n"
        "Last-Modified: " + kFileDate + "\r\nAccept-Ranges: bytes\r\n\r\n";
    HttpResponse r = Exchange(c, Get("/pic.gif", "Connection: keep-alive\r\n"));
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nDate: " + CurrentDate(r) +
                          gifHeadTail);
    EXPECT_EQ(r.body, "GIF89a-bytes");
    // HEAD: the same head, no body; the next response follows on the same connection.
    HttpResponse h = Exchange(c, "HEAD /pic.gif HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true);
    EXPECT_EQ(h.head, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nDate: " + CurrentDate(h) +
                          gifHeadTail);
    HttpResponse last = Exchange(c, Get("/page.html", kClose));
    EXPECT_EQ(last.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(last.body, "<b>page</b>");
    EXPECT_TRUE(c.PeerClosed());
  }
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Client c(site.port());
    ASSERT_TRUE(c.Send(std::string(method) +
                       " /missing.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    HttpResponse r = c.ReadResponse(true);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 404, "Not Found"));
    EXPECT_EQ(c.ReadAll(), "");  // no body, and closed
  }
}

TEST_F(Responses, NotModified) {
  PutDated("pic.gif", "GIF89a-bytes");
  PutDated("page.html", "<b>page</b>");
  PutDated("notes.txt", "notes");
  ASSERT_TRUE(site.Server().started());

  struct Case {
    const char* file;
    std::string since;
    bool notModified;
  };
  const Case cases[] = {
      {"/pic.gif", kFileDate, true},
      {"/pic.gif", "Sunday, 06-Nov-94 08:49:37 GMT", true},  // RFC 850 form
      {"/pic.gif", "sun, 06 nov 1994 08:49:37 GMT", true},
      {"/pic.gif", HttpDate(kFileTime - 1), false},
      {"/pic.gif", HttpDate(kFileTime + 1), false},
      {"/pic.gif", "Sun Nov  6 08:49:37 1994", false},  // asctime form: no date
      {"/pic.gif", "garbage", false},
      {"/page.html", kFileDate, false},  // pages carry no Last-Modified
      {"/notes.txt", kFileDate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " since " + c.since);
    Client client(site.port());
    HttpResponse r = Exchange(client, "GET " + std::string(c.file) +
                                          " HTTP/1.1\r\nConnection: keep-alive\r\n"
                                          "If-Modified-Since: " + c.since + "\r\n\r\n");
    ASSERT_TRUE(r.ok);
    if (c.notModified) {
      // No Content-Length: a cache updating its stored head from the 304 would take it as
      // the resource's length.
      EXPECT_EQ(r.head, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nDate: " +
                            CurrentDate(r) +
                            "\r\nServer: Torvid/2.0\r\n"
                            "Content-Type: image/gif\r\nLast-Modified: " +
                            kFileDate + "\r\nAccept-Ranges: bytes\r\n\r\n");
      EXPECT_EQ(client.ReadAll(), "");
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
      EXPECT_EQ(r.body, ReadFile(site.root + c.file));
      EXPECT_EQ(r.HasHeader("Last-Modified"), std::string(c.file) == "/pic.gif");
    }
  }
}

// A request and the status of its answer.
struct Exchanged {
  const char* label;
  std::string raw;
  int status;
};

// A server started on the site's folders that finds the full test plug-in module.
std::unique_ptr<TestServer> ServerWithModule(const Site& site) {
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.extraEnv = {ModuleSearchEntry(FixtureDir() + "/tests/fixtures/plugin/full")};
  return std::make_unique<TestServer>(args);
}

// A CGI program below the root that prints this output (a printf format).
void PutProgram(Site& site, const std::string& relative, const std::string& output) {
  PutPrintfProgram(site.dir / ("www/" + relative), output);
}

// Every answer carries the Date of its making, right after the Connection line (the
// general header's order): files, HEAD, 304, redirects, refusals of every kind, CGI
// answers and failures, and plug-in pages.
TEST_F(Responses, EveryKindOfAnswerCarriesItsDate) {
  PutDated("pic.gif", "GIF89a-bytes");
  site.Put("docs/index.html", "docs");
  PutProgram(site, "cgi/hello.exe", "Content-Type: text/plain\\r\\n\\r\\nhello");
  PutProgram(site, "cgi/gone.exe", "Status: 404 Gone\\r\\n\\r\\n");
  PutFailingProgram(site.dir / "www/cgi/fails.exe");
  const std::unique_ptr<TestServer> server = ServerWithModule(site);
  ASSERT_TRUE(server->started());
  const Exchanged cases[] = {
      {"file", Get("/pic.gif"), 200},
      {"HEAD of a file", "HEAD /pic.gif HTTP/1.1\r\n\r\n", 200},
      {"not modified", Get("/pic.gif", "If-Modified-Since: " + kFileDate + "\r\n"), 304},
      {"folder redirect", Get("/docs"), 302},
      {"malformed", "GET / http/1.1\r\n\r\n", 400},
      {"method refused", "PUT /pic.gif HTTP/1.1\r\n\r\n", 403},
      {"missing file", Get("/missing.html"), 404},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413},
      {"request line too long", Get("/" + std::string(9000, 'a')), 414},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"CGI answer", Get("/cgi/hello.exe"), 200},
      {"CGI status", Get("/cgi/gone.exe"), 404},
      {"CGI failure", Get("/cgi/fails.exe"), 500},
      {"plug-in page", Get("/p.qel?id=1"), 200},
  };
  for (const Exchanged& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpResponse r = Request(server->port(), c.raw);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Date"), CurrentDate(r));
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Connection");
    EXPECT_EQ(r.headers[1].first, "Date");
  }
}

// An answer whose status has no content ends with its head (RFC 9112 section 6.3): it
// carries no Content-Length, which would misstate the resource's length, and no body
// bytes, which a client would read as the next answer.
TEST_F(Responses, AnswersWithoutContentCarryNoLength) {
  PutDated("pic.gif", "GIF89a-bytes");
  PutProgram(site, "cgi/unchanged.exe",
             "Status: 304 Not Modified\\r\\nContent-Type: text/plain\\r\\n\\r\\nstale body");
  PutProgram(site, "cgi/empty.exe", "Status: 204 No Content\\r\\n\\r\\nstray bytes");
  PutProgram(site, "cgi/early.exe", "Status: 103 Early Hints\\r\\n\\r\\nstray bytes");
  ASSERT_TRUE(site.Server().started());
  const Exchanged cases[] = {
      {"file not modified, HEAD",
       "HEAD /pic.gif HTTP/1.1\r\nIf-Modified-Since: " + kFileDate + "\r\n\r\n", 304},
      {"CGI 304", Get("/cgi/unchanged.exe"), 304},
      {"CGI 204", Get("/cgi/empty.exe"), 204},
      {"CGI 103", Get("/cgi/early.exe"), 103},
  };
  for (const Exchanged& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(site.port());
    ASSERT_TRUE(client.Send(c.raw));
    const HttpResponse r = client.ReadResponse(true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.HasHeader("Content-Length")) << r.head;
    EXPECT_EQ(r.Header("Date"), CurrentDate(r));
    EXPECT_EQ(client.ReadAll(), "") << "bytes after the head";
    EXPECT_TRUE(client.PeerEnded());
  }
}

// Files of awkward sizes arrive byte-exact, and the keep-alive connection goes on after
// each: a second request for the same file on the same connection.
TEST_F(Responses, FileSizes) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 131072, 200000, 3 * 1024 * 1024 + 7};
  for (size_t size : sizes) site.Put("f" + std::to_string(size) + ".bin", Binary(size, size));
  ASSERT_TRUE(site.Server().started());
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "/f" + std::to_string(size) + ".bin";
    const std::string expected = ReadFile(site.root + name);
    Client c(site.port());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(c.Send(Get(name, round == 0 ? "Connection: keep-alive\r\n" : kClose)));
      HttpResponse r = c.ReadResponse();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(size));
      EXPECT_EQ(r.Header("Connection"), round == 0 ? "Keep-Alive" : "close");
      EXPECT_TRUE(r.body == expected) << "body differs (" << r.body.size() << " bytes)";
    }
    EXPECT_TRUE(c.PeerClosed());
  }
}

// Clients that vanish in the middle of a transfer (reset, or an orderly close) end only
// their own connection: the server goes on serving.
TEST_F(Responses, ClientGoneMidTransfer) {
  const std::string big = Binary(8 * 1024 * 1024, 3);
  site.Put("big.bin", big);
  ASSERT_TRUE(site.Server().started());
  for (bool reset : {true, false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto c = std::make_unique<Client>(site.port());
    ASSERT_TRUE(c->Send(Get("/big.bin", "Connection: keep-alive\r\n")));
    ASSERT_TRUE(c->Readable(std::chrono::seconds(10)));
    if (reset) c->Abort();
    c.reset();
  }
  HttpResponse r = Request(site.port(), Get("/big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big);
  EXPECT_FALSE(site.Server().Exited());
}

// A file that shrinks or grows while it is sent: the client never gets more than the
// Content-Length announced, and the connection ends although keep-alive was asked for
// (the next request must not be read from a stream out of step).
TEST_F(Responses, FileChangingDuringTransfer) {
  const size_t size = 48 * 1024 * 1024;
  for (bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrinks" : "grows");
    std::string path = site.Put("changing.bin", std::string(size, 'c'));
    ASSERT_TRUE(site.Server().started());
    Client c(site.port(), std::chrono::seconds(10));
    ASSERT_TRUE(c.Send(Get("/changing.bin", "Connection: keep-alive\r\n")));
    HttpResponse head = c.ReadResponse(true);
    ASSERT_EQ(head.Header("Content-Length"), std::to_string(size));
    // The client reads nothing more for now, so the server is still in the file.
    std::filesystem::resize_file(path, shrink ? 1024 * 1024 : size + 1024 * 1024);
    std::string body = c.ReadAll();
    EXPECT_TRUE(c.PeerEnded()) << "the connection stayed open";
    if (shrink) {
      EXPECT_LT(body.size(), size);
    } else {
      EXPECT_LE(body.size(), size);
    }
  }
}

TEST_F(Responses, MediaTypes) {
  struct Case {
    const char* file;
    const char* type;  // nullptr: not checked
    bool lastModified;
  };
  const Case cases[] = {
      {"a.HTML", "text/html;charset=gb2312", false},
      {"b.htm", "text/html;charset=gb2312", false},
      {"c.txt", "text/plain", false},
      {"d.shtml", nullptr, false},
      {"e.boon", nullptr, false},
      {"f.gif", "image/gif", true},
      {"g.PNG", "image/png", true},
      {"h.css", "text/css", true},
      {"i.json", "application/json", true},
      {"j.svg", "image/svg+xml", true},
      {"k.jpeg", "image/jpeg", true},
      {"l.unknownext", "application/octet-stream", true},
      {"dir.d/m.txt", "text/plain", false},
      {"dir.d/n.zzq", "application/octet-stream", true},
  };
  for (const Case& c : cases) PutDated(c.file, std::string("content of ") + c.file);
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HttpResponse r = Request(site.port(), Get(std::string("/") + c.file));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("content of ") + c.file);
    EXPECT_EQ(r.CountHeader("Content-Type"), 1);
    if (c.type) {
      EXPECT_EQ(r.Header("Content-Type"), c.type);
    }
    EXPECT_FALSE(r.Header("Content-Type").empty());
    EXPECT_EQ(r.Header("Last-Modified"), c.lastModified ? kFileDate : "");
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
  }
}

// The web types a system's database may lack (a fresh Windows registry, wine's among them,
// names none of these) come from the built-in table on both systems.
TEST_F(Responses, WebTypesTheSystemDatabaseMayLack) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.js", "text/javascript"}, {"mod.mjs", "text/javascript"},
      {"code.wasm", "application/wasm"}, {"font.woff2", "font/woff2"},
      {"pic.webp", "image/webp"}, {"pic.avif", "image/avif"},
  };
  for (const auto& [file, type] : cases) site.Put(file, "bytes");
  ASSERT_TRUE(site.Server().started());
  for (const auto& [file, type] : cases) {
    SCOPED_TRACE(file);
    const HttpResponse r = Request(site.port(), Get(std::string("/") + file));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), type);
  }
  if (!WindowsServer()) return;
  // The registry of the server's wine prefix has no entry for them: the table answered.
  const ProcessResult query =
      RunProgram({"wine", "reg", "query", "HKCR\\MIME\\Database\\Content Type", "/s"});
  for (const char* extension : {".js", ".mjs", ".wasm", ".woff2", ".webp", ".avif"})
    EXPECT_EQ(query.out.find(std::string(extension) + "\r"), std::string::npos) << extension;
}

TEST_F(Responses, ContentDispositionNamesTheFile) {
  struct Case {
    const char* file;
    const char* target;
    const char* disposition;
  };
  const Case cases[] = {
      {"r.pdf", "/r.pdf", "attachment; filename=r.pdf"},
      {"sub/q.doc", "/sub/q.doc", "attachment; filename=q.doc"},
      {"s.xls", "/s.xls", "attachment; filename=s.xls"},
      {"t.PPT", "/t.PPT", "attachment; filename=t.PPT"},
      {"my file.pdf", "/my%20file.pdf", "attachment; filename=\"my file.pdf\""},
      {"a;b.pdf", "/a%3Bb.pdf", "attachment; filename=\"a;b.pdf\""},
      {"q\"x.pdf", "/q%22x.pdf", "attachment; filename=\"q\\\"x.pdf\""},
      {"\xc3\xa9t\xc3\xa9.pdf", "/%C3%A9t%C3%A9.pdf",
       "attachment; filename=\"\xc3\xa9t\xc3\xa9.pdf\""},
  };
  for (const Case& c : cases) PutDated(c.file, "document");
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (!NameAsWritten(c.file)) continue;
    HttpResponse r = Request(site.port(), Get(c.target));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.Header("Last-Modified"), kFileDate);
    EXPECT_EQ(r.body, "document");
  }
  // The whole head: the disposition is the last entity header.
  const HttpResponse r = Request(site.port(), Get("/r.pdf", kClose));
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " + CurrentDate(r) +
                        "\r\nServer: Torvid/2.0\r\nContent-Length: 8\r\n"
                        "Content-Type: application/pdf\r\nLast-Modified: " +
                        kFileDate +
                        "\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment; filename=r.pdf\r\n\r\n");
}

// The server keeps each thread's request record for its next request: nothing of one
// request may show in the answer to a later one, on the same connection or on another.
// Each request of every kind is followed by a plain one, whose head must be the head of
// a plain request on a fresh server, every round again, so that every worker has served
// each kind before some plain request.
TEST_F(Responses, NothingOfARequestReachesTheNext) {
  PutDated("pic.gif", "GIF89a-bytes");
  PutDated("page.html", "<b>page</b>");
  PutProgram(site, "cgi/own.exe",
             "Status: 299 Own\\r\\nSet-Cookie: a=b\\r\\nX-Own: 1\\r\\n"
             "Content-Type: text/plain\\r\\n\\r\\nown");
  PutProgram(site, "cgi/moved.exe", "Location: http://elsewhere.example/\\r\\n\\r\\n");
  ASSERT_TRUE(site.Server().started());
  const std::string plain = Get("/pic.gif", "Connection: keep-alive\r\n");
  const auto withoutDate = [](const HttpResponse& r) {
    std::string head = r.head;
    const std::string date = "Date: " + r.Header("Date");
    head.replace(head.find(date), date.size(), "Date: -");
    return head;
  };
  Client first(site.port());
  const HttpResponse reference = Exchange(first, plain);
  ASSERT_EQ(reference.status, 200);
  const std::string kinds[] = {
      Get("/pic.gif", "Range: bytes=2-4\r\nUser-Agent: agent/1\r\nCookie: c=d\r\n"),
      Get("/pic.gif", "Range: bytes=50-\r\n"),
      Get("/pic.gif", "If-Modified-Since: " + kFileDate + "\r\n"),
      Get("/missing.gif", "Authorization: Basic dXNlcjpwYXNz\r\n"),
      Get("/cgi/own.exe?q=1", "Cookie: e=f\r\n"),
      Get("/cgi/moved.exe"),
      "POST /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
      "Content-Type: text/plain\r\n\r\nbody!",
      Get("/folder"),
      "HEAD /page.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (int round = 0; round < 4; ++round) {
    for (const std::string& kind : kinds) {
      SCOPED_TRACE(kind);
      Client c(site.port());
      ASSERT_TRUE(c.Send(kind));
      ASSERT_TRUE(c.ReadResponse(kind.rfind("HEAD", 0) == 0).ok);
      Client next(site.port());
      const HttpResponse r = Exchange(next, plain);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(withoutDate(r), withoutDate(reference));
      EXPECT_EQ(r.body, "GIF89a-bytes");
    }
  }
}

TEST_F(Responses, ThroughCurl) {
  const std::string big = Binary(3 * 1024 * 1024, 7);
  site.Put("big.bin", big);
  site.Put("small.txt", "small");
  ASSERT_TRUE(site.Server().started());
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());

  // A binary download, byte-exact.
  const std::string out = site.dir / "download.bin";
  ProcessResult get = Curl({"-o", out, "--write-out", "%{http_code} %{content_type} %{size_download}",
                            base + "/big.bin"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "200 application/octet-stream " + std::to_string(big.size()));
  EXPECT_TRUE(ReadFile(out) == big) << "downloaded file differs";

  // Keep-alive: the second transfer reuses the first connection.
  ProcessResult two = Curl({"-H", "Connection: keep-alive", "--write-out", "%{num_connects};",
                            "-o", "/dev/null", base + "/small.txt", "-o", "/dev/null",
                            base + "/big.bin"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "1;0;");

  // A POST with a body gets the file; a HEAD gets the head alone.
  ProcessResult post = Curl({"--data-binary", "field=value", base + "/small.txt"});
  EXPECT_EQ(post.status, 0) << post.err;
  EXPECT_EQ(post.out, "small");
  ProcessResult head = Curl({"-I", base + "/small.txt"});
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_EQ(head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 5\r\n"), std::string::npos) << head.out;

  ProcessResult missing = Curl({"--fail", "-o", "/dev/null", "--write-out", "%{http_code}",
                                base + "/none.html"});
  EXPECT_EQ(missing.status, 22);
  EXPECT_EQ(missing.out, "404");
}

}  // namespace
}  // namespace e2e
