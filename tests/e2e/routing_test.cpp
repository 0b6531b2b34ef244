// Routing and the document root end to end: index pages for folder requests, the
// "add a slash" redirect with its percent-encoded Location, refused paths, and which
// paths are served as plain files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Location values compared with their %XX escapes in upper case (the case of the hex
// digits carries no meaning).
std::string NormalEscapes(std::string s) {
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%') {
      s[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
      s[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2])));
    }
  return s;
}

TEST(Routing, FolderRequestsGetTheRootsIndex) {
  struct Case {
    bool withPcIndex;
    const char* target;
    const char* userAgent;  // nullptr: no User-Agent line
    const char* body;
  };
  const Case cases[] = {
      {false, "/", nullptr, "root index"},
      {false, "/", "Browser/1.0", "root index"},
      {true, "/", nullptr, "root index"},
      {true, "/", "Browser/1.0", "pc index"},
      {false, "/docs/", nullptr, "root index"},  // never the folder's own index
      {true, "/docs/", "Browser/1.0", "pc index"},
      {false, "/no/such/folder/", nullptr, "root index"},
      {false, "/?q=1", nullptr, "root index"},
  };
  for (bool withPcIndex : {false, true}) {
    Site site;
    site.Put("index.html", "root index");
    site.Put("docs/index.html", "docs index");
    if (withPcIndex) site.Put("pcindex.html", "pc index");
    ASSERT_TRUE(site.Server().started());
    for (const Case& c : cases) {
      if (c.withPcIndex != withPcIndex) continue;
      SCOPED_TRACE(std::string(c.target) + (c.userAgent ? " with agent" : "") +
                   (withPcIndex ? " (pcindex present)" : ""));
      std::string extra = c.userAgent ? std::string("User-Agent: ") + c.userAgent + "\r\n" : "";
      HttpResponse r = Request(site.port(), Get(c.target, extra));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), "text/html;charset=gb2312");
    }
  }
}

TEST(Routing, PathWithoutExtensionRedirectsWithSlash) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/docs", "/docs/"},  // exists
      {"/nowhere", "/nowhere/"},  // does not exist: redirected all the same
      {"/a/b/c", "/a/b/c/"},
      {"/docs?x=1", "/docs/"},  // the query is not part of the path
      {"/a;b?c=1", "/a/"},      // nor are parameters
      {"/a%20b", "/a%20b/"},
      {"/keep-_~!$&'()*+,=@", "/keep-_~!$&'()*+,=@/"},
      // Encoded: a literal ";" would cut the followed request's path short.
      {"/semi%3Bcolon", "/semi%3Bcolon/"},
      {"/q%22%3C%3E%25%23%3F", "/q%22%3C%3E%25%23%3F/"},
      {"/br[ack]{et}^|`", "/br%5Back%5D%7Bet%7D%5E%7C%60/"},
      {"/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9/"},
      {"/dot.d/name", "/dot.d/name/"},  // only the last segment counts
  };
  Site site;
  site.Put("index.html", "root index");
  site.Put("docs/index.html", "docs index");
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Client client(site.port());
    ASSERT_TRUE(client.Send(Get(c.target, "Connection: keep-alive\r\n")));
    HttpResponse r = client.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(NormalEscapes(r.Header("Location")), c.location);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 302, "Moved Temporarily",
                                     "Location: " + r.Header("Location") + "\r\n"));
    EXPECT_TRUE(client.PeerClosed());
  }
  // curl follows the redirect to the index page.
  ProcessResult follow =
      Curl({"-L", "http://127.0.0.1:" + std::to_string(site.port()) + "/docs"});
  EXPECT_EQ(follow.status, 0) << follow.err;
  EXPECT_EQ(follow.out, "root index");
}

TEST(Routing, RefusedPaths) {
  Site site;
  site.Put("index.html", "root index");
  site.Put("b.html", "b");
  site.Put("a/x.html", "x");
  site.Put("a..b.html", "dots");
  ASSERT_TRUE(site.Server().started());
  // b.html is there, yet every one of these names it (or more) in a refused form.
  const char* const refused[] = {
      "/a/../b.html",  "/..",          "/a/..",          "/%2e%2e/b.html",  "/a..b.html",
      "/c:/b.html",    "/b.html:x",    "//b.html",       "/a//x.html",      "/a%2F%2Fx.html",
      "/%5C",          "/a%5cx.html",  "/%5Cb.html",     "x.html",          "*",
      "http://127.0.0.1/a/../b.html", "http://127.0.0.1//b.html",
  };
  for (const char* target : refused) {
    SCOPED_TRACE(target);
    Client c(site.port());
    ASSERT_TRUE(c.Send(Get(target, "Connection: keep-alive\r\n")));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 403, "Forbidden"));
    EXPECT_TRUE(c.PeerClosed());
  }
  // Nothing was opened for them: the error log stays empty.
  EXPECT_EQ(site.Log("error_log"), "");
}

TEST(Routing, ServedAsFiles) {
  struct Case {
    const char* file;
    const char* target;
  };
  const Case cases[] = {
      {"index.QEL", "/index.QEL"},      // not a plug-in page: case matters
      {"cgi/run.EXE", "/cgi/run.EXE"},  // not a CGI program: case matters
      {"deep/er/page.htm", "/deep/er/page.htm"},
      {"name with blanks.txt", "/name%20with%20blanks.txt"},
      {"plus+sign.txt", "/plus+sign.txt"},
      {"percent%41.txt", "/percent%2541.txt"},  // decoded once only
      {"\xc3\xa9t\xc3\xa9.txt", "/%C3%A9t%C3%A9.txt"},
      {"\xc3\xa9t\xc3\xa9.css", "/\xc3\xa9t\xc3\xa9.css"},  // literal bytes above 0x7F
  };
  Site site;
  for (const Case& c : cases) site.Put(c.file, std::string("file ") + c.file);
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (!NameAsWritten(c.file)) continue;
    HttpResponse r = Request(site.port(), Get(c.target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("file ") + c.file);
  }
}

// Names in UTF-8, as browsers percent-encode them, name files, folders and CGI programs on
// both systems (Windows opens them by their wide names).
TEST(Routing, NonAsciiNamesByTheirUtf8Paths) {
  const std::string cafe = "caf\xc3\xa9", chinese = "\xe4\xb8\xad\xe6\x96\x87";
  const std::string cafePath = "caf%C3%A9", chinesePath = "%E4%B8%AD%E6%96%87";
  Site site;
  site.Put(cafe + ".html", "coffee");
  site.Put(chinese + ".html", "zhongwen");
  site.Put(chinese + "/" + cafe + ".txt", "deep");
  site.Put("index.html", "root index");
  fs::create_directories(site.root + "/" + cafe);
  fs::copy_file(CgiProbe(), site.root + "/" + cafe + "/pr\xc3\xb6" "be.exe");
  ASSERT_TRUE(site.Server().started());
  struct Case {
    std::string target;
    int status;
    std::string body;
  } const cases[] = {
      {"/" + cafePath + ".html", 200, "coffee"},
      {"/" + chinesePath + ".html", 200, "zhongwen"},
      {"/" + chinesePath + "/" + cafePath + ".txt", 200, "deep"},
      {"/" + cafePath + "/", 200, "root index"},  // a folder: the root's index
      {"/" + cafePath, 302, ""},                  // a folder without its slash
      {"/" + cafePath + "/pr%C3%B6be.exe", 200, "probe\n"},
      {"/caf%C3%A8.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = Request(site.port(), Get(c.target));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), c.target + "/");
    }
  }
  const std::string log = site.Log("access_log");
  EXPECT_NE(log.find(";GET;/" + cafe + ".html;"), std::string::npos) << log;
}

TEST(Routing, MissingFilesAndFoldersAre404) {
  Site site;
  site.Put("index.html", "root index");
  fs::create_directories(site.root + "/folder.d");
  site.Put("f.txt", "f");
  ASSERT_TRUE(site.Server().started());
  // A folder named with a dot, asked for without a slash, is no file to send.
  for (const char* target : {"/missing.html", "/folder.d", "/f.txt/x.txt", "/nodir/x.gif"}) {
    SCOPED_TRACE(target);
    Client c(site.port());
    ASSERT_TRUE(c.Send(Get(target, "Connection: keep-alive\r\n")));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head, ErrorReplyHead(r, 404, "Not Found"));
    EXPECT_TRUE(c.PeerClosed());
  }
  // A missing index page is a 404 too.
  fs::remove(site.root + "/index.html");
  const HttpResponse noIndex = Request(site.port(), Get("/"));
  EXPECT_EQ(noIndex.head, ErrorReplyHead(noIndex, 404, "Not Found"));
}

}  // namespace
}  // namespace e2e
