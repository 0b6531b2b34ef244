// The CGI gateway end to end: real children (the C probe, sh, python3, perl and PHP
// scripts) run by the real server for ".exe" paths, their environment, input, output
// heads, passed fields, local redirects, failures, limits, and many at once.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The CGI variables, in the order the server writes them after its own environment.
const std::vector<std::string> kCgiNames = {
    "PATH_INFO",        "PATH_TRANSLATED",      "REMOTE_HOST",          "REMOTE_ADDR",
    "GATEWAY_INTERFACE", "SCRIPT_NAME",         "REQUEST_METHOD",       "HTTP_ACCEPT",
    "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE", "HTTP_FROM",
    "HTTP_HOST",        "HTTP_REFERER",         "HTTP_USER_AGENT",      "HTTP_COOKIE",
    "QUERY_STRING",     "SERVER_SOFTWARE",      "SERVER_NAME",          "SERVER_PROTOCOL",
    "SERVER_PORT",      "CONTENT_TYPE",         "CONTENT_LENGTH",       "USER_NAME",
    "USER_PASSWORD",    "AUTH_TYPE",            "AUTHORIZATION",        "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",    "REQUEST_URI",          "REDIRECT_STATUS"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extraHeaders = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// A sh script that answers with a plain-text head and the given body commands.
std::string Sh(const std::string& commands) { return "#!/bin/sh\n" + commands + "\n"; }
std::string ShAnswer(const std::string& printfBody) {
  return Sh("printf 'Content-Type: text/plain\\r\\n\\r\\n'\n" + printfBody);
}

// A document root with a "cgi" folder holding the probe, a log folder, and a server
// started on them with extra environment entries.
class CgiSite {
 public:
  explicit CgiSite(std::vector<std::string> env = {}) : root(dir / "www"), logs(dir / "logs") {
    fs::create_directories(root + "/cgi");
    fs::copy_file(CgiProbe(), root + "/cgi/probe.exe");
    env_ = std::move(env);
  }
  std::string Put(const std::string& relative, const std::string& content,
                  bool executable = false) const {
    return dir.Write("www/" + relative, content, executable);
  }
  // A program that prints what the printf format says (a sh script on POSIX).
  void PutPrintf(const std::string& relative, const std::string& format) const {
    PutPrintfProgram(root + "/" + relative, format);
  }
  TestServer& Server() {
    if (!server_) {
      ServerArgs args;
      args.root = root;
      args.logs = logs;
      args.extraEnv = env_;
      server_ = std::make_unique<TestServer>(args);
    }
    return *server_;
  }
  int port() { return Server().port(); }
  std::string ErrorLog() const { return ReadFile(logs + "/error_log"); }

  TempDir dir;
  std::string root, logs;

 private:
  std::vector<std::string> env_;
  std::unique_ptr<TestServer> server_;
};

pid_t PidFrom(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// True while the process runs (a zombie has ended).
bool Running(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// An absolute path of the server's as the test can know it: on Windows without its drive
// ("C:"), which the server adds to a path given without one.
std::string WithoutDrive(std::string text) {
  if (WindowsServer() && text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
    text.erase(0, 2);
  return text;
}

// An environment entry NAME=value with the value's drive dropped (WithoutDrive).
std::string EntryWithoutDrive(const std::string& entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string::npos) return entry;
  return entry.substr(0, equals + 1) + WithoutDrive(entry.substr(equals + 1));
}

TEST(Cgi, CompiledProgramGetsTheEnvironmentBlock) {
  CgiSite site({"TORVID_E2E_MARK=inherited", "QUERY_STRING=from-the-server"});
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(
      site.port(), Get("/cgi/probe.exe?env", "Accept: text/plain\r\nUser-Agent: E2E/1\r\n"
                                             "Cookie: c=1\r\nReferer: http://r/\r\n"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  std::vector<std::string> lines = Lines(r.body);
  if (WindowsServer()) {
    // Windows adds variables of its own to a child's block (wine: after the last entry);
    // what the server wrote is the run that begins with the last PATH_INFO.
    const auto start = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.rfind("PATH_INFO=", 0) == 0;
    });
    ASSERT_NE(start, lines.rend()) << r.body;
    const auto end = start.base() - 1 + static_cast<long>(std::min<size_t>(
                         kCgiNames.size(), static_cast<size_t>(lines.end() - (start.base() - 1))));
    lines.erase(end, lines.end());
  }
  ASSERT_GE(lines.size(), kCgiNames.size());
  const std::vector<std::string> cgi(lines.end() - static_cast<long>(kCgiNames.size()), lines.end());
  for (size_t i = 0; i < kCgiNames.size(); ++i)
    EXPECT_EQ(cgi[i].substr(0, cgi[i].find('=')), kCgiNames[i]) << "entry " << i;
  const std::vector<std::string> expected = {
      "PATH_INFO=", "PATH_TRANSLATED=", "REMOTE_HOST=127.0.0.1", "REMOTE_ADDR=127.0.0.1",
      "GATEWAY_INTERFACE=CGI/1.1", "SCRIPT_NAME=/cgi/probe.exe", "REQUEST_METHOD=GET",
      "HTTP_ACCEPT=text/plain", "HTTP_ACCEPT_CHARSET=", "HTTP_ACCEPT_ENCODING=",
      "HTTP_ACCEPT_LANGUAGE=", "HTTP_FROM=", "HTTP_HOST=127.0.0.1", "HTTP_REFERER=http://r/",
      "HTTP_USER_AGENT=E2E/1", "HTTP_COOKIE=c=1", "QUERY_STRING=env",
      "SERVER_SOFTWARE=Torvid/2.0", "SERVER_NAME=TORVID", "SERVER_PROTOCOL=HTTP/1.1"};
  EXPECT_EQ(std::vector<std::string>(cgi.begin(), cgi.begin() + 20), expected);
  std::vector<std::string> last(cgi.begin() + 21, cgi.end());
  for (std::string& entry : last) entry = EntryWithoutDrive(entry);
  EXPECT_EQ(last,
            (std::vector<std::string>{"CONTENT_TYPE=", "CONTENT_LENGTH=0", "USER_NAME=",
                                      "USER_PASSWORD=", "AUTH_TYPE=", "AUTHORIZATION=",
                                      "SCRIPT_FILENAME=" + ServerPath(site.root, "/cgi/probe.exe"),
                                      "DOCUMENT_ROOT=" + site.root,
                                      "REQUEST_URI=/cgi/probe.exe?env", "REDIRECT_STATUS=200"}));
  // The server's own environment comes first, a name it shares with a CGI variable too.
  const std::vector<std::string> own(lines.begin(), lines.end() - static_cast<long>(kCgiNames.size()));
  EXPECT_NE(std::find(own.begin(), own.end(), "TORVID_E2E_MARK=inherited"), own.end());
  EXPECT_NE(std::find(own.begin(), own.end(), "QUERY_STRING=from-the-server"), own.end());
}

// A target in absolute form reaches the program as its origin form would, the target's
// authority standing for the Host line.
TEST(Cgi, AbsoluteFormGivesItsHostAndPathToTheProgram) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(site.port(), "GET http://example.com:81/cgi/probe.exe?env HTTP/1.1\r\n"
                                              "Host: other.example\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  const std::vector<std::string> lines = Lines(r.body);
  for (const char* entry : {"HTTP_HOST=example.com:81", "REQUEST_URI=/cgi/probe.exe?env", "QUERY_STRING=env",
                            "SCRIPT_NAME=/cgi/probe.exe"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), entry), lines.end()) << entry << "\n" << r.body;
}

TEST(Cgi, ServerPortIsThePortListenedOn) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(site.port(), Get("/cgi/probe.exe?env"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\nSERVER_PORT=" + std::to_string(site.port()) + "\n"), std::string::npos)
      << "a program builds its own URLs from SERVER_PORT";
}

TEST(Cgi, PostBodyArrivesOnStandardInput) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 256);
  const HttpResponse raw = Request(
      site.port(), Post("/cgi/probe.exe?echo", body, "Content-Type: application/octet-stream\r\n"));
  ASSERT_EQ(raw.status, 200);
  EXPECT_TRUE(raw.body == body) << "the echo differs (" << raw.body.size() << " bytes)";

  const std::string file = site.dir.Write("form.txt", "name=Ada&text=hello+there");
  const ProcessResult curl =
      Curl({"--data-binary", "@" + file, "http://127.0.0.1:" + std::to_string(site.port()) +
                                             "/cgi/probe.exe?env"});
  EXPECT_NE(curl.out.find("\nREQUEST_METHOD=POST\n"), std::string::npos) << curl.err;
  EXPECT_NE(curl.out.find("\nCONTENT_TYPE=application/x-www-form-urlencoded\n"), std::string::npos);
  EXPECT_NE(curl.out.find("\nCONTENT_LENGTH=25\n"), std::string::npos);
}

TEST(Cgi, IndexQueryBecomesTheArguments) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  const std::string program = "[" + ServerPath(site.root, "/cgi/probe.exe") + "]\n";
  struct Case {
    const char* target;
    std::string body;
  } const cases[] = {
      {"/cgi/probe.exe?args%20two%20%22three%20four%22", program + "[args]\n[two]\n[three four]\n"},
      {"/cgi/probe.exe?args%20a+b", program + "[args]\n[a+b]\n"},  // "+" separates nothing
      {"/cgi/probe.exe?args=1", "probe\n"},  // a query with "=" gives no arguments
      {"/cgi/probe.exe", "probe\n"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Request(site.port(), Get(c.target));
    EXPECT_EQ(r.status, 200) << c.target;
    // The program's own path comes first, as the server gave it (absolute).
    const std::string body = r.body.rfind("[", 0) == 0 ? "[" + WithoutDrive(r.body.substr(1)) : r.body;
    EXPECT_EQ(body, c.body) << c.target;
  }
}

TEST(Cgi, ScriptAlongThePathGetsPathInfo) {
  SKIP_ON_WINDOWS("the script is a sh script run by its \"#!\" line");
  CgiSite site;
  site.Put("cgi/info.sh",
           ShAnswer("printf '%s|%s|%s|%s' \"$SCRIPT_NAME\" \"$PATH_INFO\" \"$PATH_TRANSLATED\" \"$*\""));
  site.Put("cgi/dir.exe/inner.txt", "a folder named like a program");
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(site.port(), Get("/cgi/info.sh/a/b.exe?x%20y"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/cgi/info.sh/a/b.exe|/a/b.exe|" + site.root + "/a/b.exe|x y");
  // The last segment naming a folder is no script.
  const HttpResponse folder = Request(site.port(), Get("/cgi/dir.exe"));
  EXPECT_EQ(folder.status, 500);
}

TEST(Cgi, StatusLineOfTheProgram) {
  CgiSite site;
  site.PutPrintf("cgi/gone.exe", "Status: 404 Gone Fishing\\r\\nContent-Type: text/plain\\r\\n\\r\\nno fish");
  site.PutPrintf("cgi/fine.exe", "Status: 200 Fine\\r\\n\\r\\nfine");
  ASSERT_TRUE(site.Server().started());
  const std::string keep = "Connection: Keep-Alive\r\n";
  Client gone(site.port());
  ASSERT_TRUE(gone.Send(Get("/cgi/gone.exe", keep)));
  const HttpResponse g = gone.ReadResponse();
  EXPECT_EQ(g.statusLine, "HTTP/1.1 404 Gone Fishing");
  EXPECT_EQ(g.body, "no fish");
  EXPECT_TRUE(gone.PeerClosed()) << "a status other than 200 ends the connection";

  Client fine(site.port());
  ASSERT_TRUE(fine.Send(Get("/cgi/fine.exe", keep)));
  const HttpResponse f = fine.ReadResponse();
  EXPECT_EQ(f.statusLine, "HTTP/1.1 200 Fine");
  EXPECT_EQ(f.body, "fine");
  ASSERT_TRUE(fine.Send(Get("/cgi/fine.exe", keep)));
  EXPECT_EQ(fine.ReadResponse().statusLine, "HTTP/1.1 200 Fine") << "the connection is kept";
}

// A Status value is three digits from 100 to 599 with an optional blank and reason; the
// status line always carries the code, a blank and a reason (the table's when the program
// gives none). Any other value answers 500 and names the value in the error log.
TEST(Cgi, StatusValuesAreCheckedAndTheLineAlwaysWellFormed) {
  CgiSite site;
  struct Case {
    const char* name;
    const char* status;
    std::string statusLine;  // empty: refused with 500
  } const cases[] = {
      {"plain.exe", "200", "HTTP/1.1 200 OK"},
      {"notfound.exe", "404", "HTTP/1.1 404 " + ReasonPhrase(404)},
      {"untabled.exe", "299", "HTTP/1.1 299 "},
      {"reason.exe", "201 Made Here", "HTTP/1.1 201 Made Here"},
      {"padded.exe", "  202 Taken  ", "HTTP/1.1 202 Taken"},  // the field's blanks go
      {"letters.exe", "abc", ""},
      {"big.exe", "1000 Big", ""},
      {"low.exe", "099 Low", ""},
      {"high.exe", "600", ""},
      {"joined.exe", "200OK", ""},
      {"tab.exe", "200\\tOK", ""},
  };
  for (const Case& c : cases)
    site.PutPrintf(std::string("cgi/") + c.name,
                   std::string("Status:") + c.status + "\\r\\nContent-Type: text/plain\\r\\n\\r\\nbody");
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = Request(site.port(), Get(std::string("/cgi/") + c.name));
    ASSERT_TRUE(r.ok);
    if (c.statusLine.empty()) {
      EXPECT_EQ(r.head, ErrorReplyHead(r, 500));
      std::string value = c.status;
      if (value == "200\\tOK") value = "200\\x09OK";  // the log writes control bytes as \xHH
      EXPECT_NE(site.ErrorLog().find("CGI /cgi/" + std::string(c.name) + " for 127.0.0.1: Internal Server "
                                     "Error: the Status \"" + value + "\" is not a code from 100 to 599"),
                std::string::npos)
          << site.ErrorLog();
    } else {
      EXPECT_EQ(r.statusLine, c.statusLine);
      EXPECT_EQ(r.body, "body");
    }
  }
}

TEST(Cgi, LocationRedirectsOrNamesALocalFile) {
  CgiSite site;
  site.Put("page.html", "<p>local page</p>");
  site.PutPrintf("cgi/away.exe", "Location: http://example.com/next\\r\\nSet-Cookie: session=42\\r\\n\\r\\n");
  site.PutPrintf("cgi/local.exe", "Location: " + site.root + "/page.html\\r\\n\\r\\n");
  ASSERT_TRUE(site.Server().started());
  const HttpResponse away = Request(site.port(), Get("/cgi/away.exe"));
  EXPECT_EQ(away.status, 302);
  EXPECT_EQ(away.Header("Location"), "http://example.com/next");
  EXPECT_EQ(away.Header("Set-Cookie"), "session=42") << "a redirect keeps the program's cookie";
  const HttpResponse local = Request(site.port(), Get("/cgi/local.exe"));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "<p>local page</p>");
  EXPECT_EQ(local.Header("Content-Type"), "text/html;charset=gb2312");
}

// A Location that is not absolute, with Status 201 or 300-399 (what PHP writes for
// header('Location: ...')), goes to the client as written: status, Location, cookies and
// passed fields; it is no local redirect, so naming a program or a relative path is fine.
TEST(Cgi, LocationWithARedirectStatusGoesOutAsWritten) {
  CgiSite site;
  struct Case {
    const char* name;
    const char* status;
    const char* location;
  } const cases[] = {
      {"found.exe", "302 Found", "done.html"},
      {"other.exe", "303 See Other", "/cgi/probe.exe?x=1"},
      {"created.exe", "201 Created", "/items/7"},
      {"moved.exe", "301 Moved Permanently", "../up/"},
  };
  for (const Case& c : cases)
    site.PutPrintf(std::string("cgi/") + c.name, std::string("Status: ") + c.status +
                                                     "\\r\\nSet-Cookie: flash=1\\r\\nX-Program: 1\\r\\n"
                                                     "Location: " + c.location + "\\r\\n\\r\\n");
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    const HttpResponse r = Request(site.port(), Get(std::string("/cgi/") + c.name));
    EXPECT_EQ(r.statusLine, std::string("HTTP/1.1 ") + c.status) << c.name;
    EXPECT_EQ(r.Header("Location"), c.location) << c.name;
    EXPECT_EQ(r.Header("Set-Cookie"), "flash=1") << c.name;
    EXPECT_EQ(r.Header("X-Program"), "1") << c.name;
  }
}

// A head whose lines end the way everyday scripts end them: echo, Perl's "\n", Python's
// print(), printf with CR LF, and a mix. The body comes through byte for byte.
TEST(Cgi, HeadLinesEndInLfOrCrLf) {
  SKIP_ON_WINDOWS("the programs are sh, Perl and Python scripts");
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  CgiSite site;
  struct Case {
    const char* script;
    std::string text;
    std::string body;
  } const cases[] = {
      {"echo.sh", "#!/bin/sh\necho 'Content-Type: text/plain'\necho 'X-Made-By: sh'\necho\necho 'from sh'\n",
       "from sh\n"},
      {"print.pl",
       "#!/usr/bin/perl\nprint \"Content-Type: text/plain\\nX-Made-By: perl\\n\\n\";\n"
       "print \"from perl\\r\\n\";\n",
       "from perl\r\n"},
      {"print.py",
       "#!/usr/bin/env python3\nprint('Content-Type: text/plain')\nprint('X-Made-By: python')\n"
       "print()\nprint('from python', end='')\n",
       "from python"},
      {"crlf.sh", Sh("printf 'Content-Type: text/plain\\r\\nX-Made-By: printf\\r\\n\\r\\nline\\nend\\r'"),
       "line\nend\r"},
      {"mixed.pl",
       "#!/usr/bin/perl\nprint \"Content-Type: text/plain\\r\\nX-Made-By: a mix\\n\\r\\n\\nbody\";\n",
       "\nbody"},
  };
  for (const Case& c : cases) site.Put(std::string("cgi/") + c.script, c.text);
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    const HttpResponse r = Request(site.port(), Get(std::string("/cgi/") + c.script + "/run.exe"));
    EXPECT_EQ(r.status, 200) << c.script << "\n" << site.ErrorLog();
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << c.script;
    EXPECT_FALSE(r.Header("X-Made-By").empty()) << c.script;
    EXPECT_EQ(r.body, c.body) << c.script;
  }
  EXPECT_EQ(site.ErrorLog(), "") << "a run that answers logs nothing";
}

TEST(Cgi, OutputWithoutAHeadIsNamedInTheLog) {
  SKIP_ON_WINDOWS("the programs are sh and Python scripts");
  CgiSite site;
  site.Put("cgi/nohead.py",
           "#!/usr/bin/env python3\nprint('Content-Type: text/plain')\nprint('no blank line follows')\n");
  site.Put("cgi/short.sh", "#!/bin/sh\necho 'Content-Type: text/plain'\necho 'ok'\necho\necho body\n");
  ASSERT_TRUE(site.Server().started());
  const HttpResponse nohead = Request(site.port(), Get("/cgi/nohead.py/x.exe"));
  EXPECT_EQ(nohead.head, ErrorReplyHead(nohead, 500));
  EXPECT_EQ(Request(site.port(), Get("/cgi/short.sh/x.exe")).status, 500);
  const std::string log = site.ErrorLog();
  EXPECT_NE(log.find("CGI /cgi/nohead.py/x.exe for 127.0.0.1: Internal Server Error: the output has "
                     "no head: no empty line ended the head within 47 bytes\r\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("CGI /cgi/short.sh/x.exe for 127.0.0.1: Internal Server Error: a head line is "
                     "not \"Name: value\": \"ok\"\r\n"),
            std::string::npos) << log;
}

// Fields the server does not interpret reach the client as the program wrote them, in its
// order and after the server's own; fields the server owns, and lines that would break the
// head, stay behind.
TEST(Cgi, OtherHeadFieldsPassThroughInOrder) {
  SKIP_ON_WINDOWS("the program is a Perl script");
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  CgiSite site;
  site.Put("cgi/fields.pl",
           "#!/usr/bin/perl\n"
           "print \"Content-Type: text/plain\\n\";\n"
           "print \"X-First: 1\\n\";\n"
           "print \"Cache-Control: no-store\\n\";\n"
           "print \"Connection: keep-alive, Upgrade\\n\";\n"
           "print \"Set-Cookie: a=1\\n\";\n"
           "print \"Vary: Accept-Language\\n\";\n"
           "print \"Server: not-this-one\\n\";\n"
           "print \"Date: Thu, 01 Jan 1970 00:00:00 GMT\\n\";\n"
           "print \"Transfer-Encoding: chunked\\n\";\n"
           "print \"Keep-Alive: timeout=99\\n\";\n"
           "print \"X-Evil: a\\rInjected: yes\\n\";\n"
           "print \"X-Control: \\x01\\n\";\n"
           "print \"Bad Name: x\\n\";\n"
           "print \"Access-Control-Allow-Origin: *\\n\";\n"
           "print \"x-first: 2\\n\\n\";\n"
           "print \"body\";\n");
  ASSERT_TRUE(site.Server().started());
  Client client(site.port());
  const std::string keep = "Connection: Keep-Alive\r\n";
  ASSERT_TRUE(client.Send(Get("/cgi/fields.pl/x.exe", keep)));
  const HttpResponse r = client.ReadResponse();
  ASSERT_EQ(r.status, 200) << site.ErrorLog();
  EXPECT_EQ(r.body, "body");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields passed = {{"X-First", "1"}, {"Cache-Control", "no-store"}, {"Vary", "Accept-Language"},
                         {"Access-Control-Allow-Origin", "*"}, {"x-first", "2"}};
  ASSERT_GE(r.headers.size(), passed.size());
  const Fields last(r.headers.end() - static_cast<long>(passed.size()), r.headers.end());
  EXPECT_EQ(last, passed) << r.head;
  EXPECT_EQ(r.Header("Set-Cookie"), "a=1");
  EXPECT_EQ(r.CountHeader("Connection"), 1);
  EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
  EXPECT_EQ(r.CountHeader("Server"), 1);
  EXPECT_EQ(r.Header("Server"), "Torvid/2.0");
  EXPECT_FALSE(r.HasHeader("Keep-Alive"));
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  for (const char* refused : {"X-Evil", "Injected", "X-Control", "Bad Name", "Bad"})
    EXPECT_FALSE(r.HasHeader(refused)) << refused;
  for (const auto& [name, value] : r.headers)
    EXPECT_NE(value, "Thu, 01 Jan 1970 00:00:00 GMT") << "the program's Date: " << name;
  // Every line of the head ends in CR LF, and no other CR or LF is in it.
  for (size_t i = 0; i < r.head.size(); ++i) {
    if (r.head[i] == '\r') {
      EXPECT_EQ(r.head[i + 1], '\n') << "a lone CR at " << i;
    } else if (r.head[i] == '\n') {
      EXPECT_EQ(r.head[i - 1], '\r') << "a lone LF at " << i;
    }
  }
  // The connection goes on as the server said it would.
  ASSERT_TRUE(client.Send(Get("/cgi/fields.pl/x.exe", keep)));
  EXPECT_EQ(client.ReadResponse().body, "body");
}

// A Location that is a path of this site is answered as a GET of that path would be.
TEST(Cgi, LocalRedirectIsAnsweredAsAGetOfThePath) {
  SKIP_ON_WINDOWS("the program is a sh script");
  CgiSite site;
  site.Put("index.html", "<p>index</p>");
  site.Put("page.html", "<p>page</p>");
  site.Put("a b.html", "<p>spaced</p>");
  site.Put("docs/notes.txt", "notes");
  site.dir.Write("secret.txt", "outside the root");
  // The program sends its query back as the Location, with a cookie and a field of its own.
  site.Put("cgi/go.exe",
           Sh("printf 'Set-Cookie: went=1\\nX-Program: 1\\nLocation: %s\\n\\n' \"$QUERY_STRING\""), true);
  ASSERT_TRUE(site.Server().started());
  struct Case {
    const char* location;
    int status;
    const char* body;
    const char* redirect;  // the answer's Location
  } const cases[] = {
      {"/page.html", 200, "<p>page</p>", ""},
      {"/a%20b.html?x=1", 200, "<p>spaced</p>", ""},
      {"/docs/notes.txt", 200, "notes", ""},
      {"/docs", 302, "", "/docs/"},
      {"/docs/", 200, "<p>index</p>", ""},
      {"/missing.html", 404, "", ""},
      {"/../secret.txt", 403, "", ""},
      {"/docs/../../secret.txt", 403, "", ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Request(site.port(), Get(std::string("/cgi/go.exe?") + c.location));
    EXPECT_EQ(r.status, c.status) << c.location;
    EXPECT_EQ(r.body, c.body) << c.location;
    EXPECT_EQ(r.Header("Location"), c.redirect) << c.location;
    EXPECT_EQ(r.Header("Set-Cookie"), "went=1") << c.location << ": the program's cookie stays";
    EXPECT_FALSE(r.HasHeader("X-Program")) << c.location << ": the file answers for itself";
  }
  EXPECT_EQ(Request(site.port(), Get("/cgi/go.exe?/page.html")).Header("Content-Type"),
            "text/html;charset=gb2312");
}

TEST(Cgi, LocalRedirectNeverRunsAProgram) {
  SKIP_ON_WINDOWS("the programs are sh scripts");
  CgiSite site;
  site.Put("cgi/go.exe", Sh("printf 'Location: %s\\r\\n\\r\\n' \"$QUERY_STRING\""), true);
  site.Put("cgi/other.exe", Sh("touch " + site.dir / "other-ran" + "\nprintf 'A: b\\r\\n\\r\\nran'"), true);
  site.Put("page.html", "<p>page</p>");
  ASSERT_TRUE(site.Server().started());
  for (const char* location : {"/cgi/go.exe", "/cgi/other.exe", "/x.qel", "page.html"}) {
    Client client(site.port());
    ASSERT_TRUE(client.Send(Get(std::string("/cgi/go.exe?") + location, "Connection: Keep-Alive\r\n")));
    const HttpResponse answer = client.ReadResponse();
    EXPECT_EQ(answer.head, ErrorReplyHead(answer, 500)) << location;
    EXPECT_TRUE(client.PeerClosed()) << location;
  }
  EXPECT_FALSE(fs::exists(site.dir / "other-ran"));
  const std::string log = site.ErrorLog();
  EXPECT_NE(log.find("CGI /cgi/go.exe for 127.0.0.1: Internal Server Error: the Location "
                     "\"/cgi/other.exe\" names a program; a local redirect is answered only with a "
                     "file or a folder, never by running a program\r\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("the Location \"/x.qel\" names a program"), std::string::npos) << log;
  EXPECT_NE(log.find("CGI /cgi/go.exe for 127.0.0.1: Internal Server Error: the Location "
                     "\"page.html\" is neither an absolute URL (with \"://\"), a file under the "
                     "document root, nor a URL path starting with \"/\"\r\n"),
            std::string::npos) << log;
}

// A PHP script as it is written for any server: php-cgi as its interpreter, reading the
// query, the form and the server variables, setting a cookie, a field and a status.
TEST(Cgi, PhpScriptsRunUnchanged) {
  SKIP_ON_WINDOWS("php-cgi of the Linux host");
  if (!fs::exists("/usr/bin/php-cgi"))
    GTEST_SKIP() << "php-cgi is not installed (Debian: apt-get install php-cgi)";
  CgiSite site;
  site.Put("cgi/app.php",
           "#!/usr/bin/php-cgi\n"
           "<?php\n"
           "setcookie('seen', 'yes');\n"
           "header('Cache-Control: private');\n"
           "http_response_code(201);\n"
           "echo $_GET['q'] ?? '-', '|', $_POST['name'] ?? '-', '|', $_SERVER['REQUEST_METHOD'], '|',\n"
           "  $_SERVER['SCRIPT_FILENAME'], '|', $_SERVER['DOCUMENT_ROOT'], '|',\n"
           "  $_SERVER['REQUEST_URI'], '|', $_SERVER['PATH_INFO'];\n");
  ASSERT_TRUE(site.Server().started());
  const std::string form = "name=Grace+Hopper&lang=%E4%B8%AD";
  const HttpResponse r = Request(
      site.port(), Post("/cgi/app.php/run.exe?q=%C3%A9t%C3%A9&x=1", form,
                        "Content-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_EQ(r.status, 201) << site.ErrorLog();
  EXPECT_EQ(r.body, "\xC3\xA9t\xC3\xA9|Grace Hopper|POST|" + site.root + "/cgi/app.php|" + site.root +
                        "|/cgi/app.php/run.exe?q=%C3%A9t%C3%A9&x=1|/run.exe");
  EXPECT_EQ(r.Header("Set-Cookie"), "seen=yes");
  EXPECT_EQ(r.Header("Cache-Control"), "private");
  EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u) << r.head;
}

TEST(Cgi, OutputHeadsAndDeclaredLengths) {
  CgiSite site;
  struct Case {
    const char* name;
    std::string printfArgument;
    int status;
    std::string body;
  } const cases[] = {
      {"lf.exe", "Content-Type: text/plain\\n\\nbody", 200, "body"},
      {"short.exe", "Content-Type: text/plain\\r\\nX:\\r\\n\\r\\nbody", 200, "body"},
      {"nocolon.exe", "Content-Type: text/plain\\r\\nX\\r\\n\\r\\nbody", 500, ""},
      {"nohead.exe", "just text", 500, ""},
      {"longer.exe", "Content-Length: 100\\r\\n\\r\\nonly this", 500, ""},
      {"shorter.exe", "Content-Length: 4\\r\\n\\r\\nbody and more", 200, "body"},
      {"whole.exe", "Content-Type: text/plain\\r\\n\\r\\nall of it", 200, "all of it"},
      {"zero.exe", "Content-Length: 0\\r\\n\\r\\nall of it", 200, "all of it"},
      {"nospace.exe", "Content-Type:text/x\\r\\n\\r\\nx", 200, "x"},
  };
  for (const Case& c : cases) site.PutPrintf(std::string("cgi/") + c.name, c.printfArgument);
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    const HttpResponse r = Request(site.port(), Get(std::string("/cgi/") + c.name));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.name;
    if (std::string(c.name) == "nospace.exe") {
      EXPECT_EQ(r.Header("Content-Type"), "text/x") << "a line without a blank after the colon is read";
    }
  }
}

TEST(Cgi, StandardErrorAndFailuresReachTheErrorLog) {
  SKIP_ON_WINDOWS("sh scripts, and POSIX execution failures");
  CgiSite site;
  // Three lines on standard error (one with a tab, one ended by CR LF), and an answer.
  site.Put("cgi/warns.exe",
           Sh("printf 'PHP Notice: one\\nsecond\\tline\\r\\nthird' >&2\nprintf 'A: b\\r\\n\\r\\nfine'"), true);
  site.Put("cgi/fails.exe", Sh("printf 'cannot open db\\nline two' >&2\nexit 1"), true);
  site.Put("cgi/plain.sh", "echo no hash bang\n");  // neither "#!" nor executable
  site.Put("cgi/text.exe", "echo no hash bang\n", true);
  ASSERT_TRUE(site.Server().started());
  const HttpResponse warns = Request(site.port(), Get("/cgi/warns.exe"));
  EXPECT_EQ(warns.status, 200);
  EXPECT_EQ(warns.body, "fine");
  struct Case {
    const char* target;
    const char* logged;
  } const cases[] = {
      {"/cgi/fails.exe", "CGI /cgi/fails.exe for 127.0.0.1: Internal Server Error: the program wrote "
                         "nothing to its standard output\r\n"},
      {"/cgi/missing.exe", "CGI /cgi/missing.exe for 127.0.0.1: Internal Server Error: No such file or directory"},
      {"/cgi/plain.sh/run.exe", "CGI /cgi/plain.sh/run.exe for 127.0.0.1: Internal Server Error: the program "
                                "{root}/cgi/plain.sh could not be started: Permission denied"},
      {"/cgi/text.exe", "CGI /cgi/text.exe for 127.0.0.1: Internal Server Error: the program "
                        "{root}/cgi/text.exe could not be started: Exec format error"},
      {"/cgi/missing/x.exe", "CGI /cgi/missing/x.exe for 127.0.0.1: Internal Server Error: No such file or directory"},
  };
  for (const Case& c : cases) {
    Client client(site.port());
    ASSERT_TRUE(client.Send(Get(c.target, "Connection: Keep-Alive\r\n")));
    const HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.head, ErrorReplyHead(r, 500)) << c.target;
    EXPECT_TRUE(client.PeerClosed()) << c.target;
  }
  const std::string log = site.ErrorLog();
  for (const Case& c : cases) {
    std::string logged = c.logged;
    if (logged.find("{root}") != std::string::npos) logged.replace(logged.find("{root}"), 6, site.root);
    EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
  }
  // Each line of standard error is a record of its own naming the script, the answered
  // run's too; the failed run's lines follow the line that says why it failed.
  const std::vector<std::string> records = {
      "CGI {root}/cgi/warns.exe: PHP Notice: one\r\n", "CGI {root}/cgi/warns.exe: second\\x09line\r\n",
      "CGI {root}/cgi/warns.exe: third\r\n", "CGI {root}/cgi/fails.exe: cannot open db\r\n",
      "CGI {root}/cgi/fails.exe: line two\r\n"};
  for (std::string record : records) {
    record.replace(record.find("{root}"), 6, site.root);
    EXPECT_NE(log.find(" " + record), std::string::npos) << record << "\n" << log;
  }
  EXPECT_LT(log.find("CGI /cgi/fails.exe for"), log.find("cannot open db")) << log;
}

// A compiled program (on either platform) that answers and writes three lines to its
// standard error: each line is an error-log record naming the script.
TEST(Cgi, StandardErrorOfAnAnsweredRunIsLoggedLineByLine) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(site.port(), Get("/cgi/probe.exe?warn"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "warned\n");
  const std::string log = site.ErrorLog();
  std::vector<std::string> records;
  for (const std::string& line : Lines(log)) {
    const size_t at = line.find("CGI ");
    if (at != std::string::npos) records.push_back(WithoutDrive(line.substr(at + 4)));
  }
  const std::string file = WithoutDrive(ServerPath(site.root, "/cgi/probe.exe")) + ": ";
  EXPECT_EQ(records, (std::vector<std::string>{file + "first warning\r", file + "second\\x09warning\r",
                                               file + "third warning\r"}))
      << log;
}

TEST(Cgi, EachSetCookieLineBecomesAHeaderLine) {
  CgiSite site;
  site.PutPrintf("cgi/cookies.exe",
                 "Set-Cookie: a=1; Path=/\\r\\nContent-Type: text/plain\\r\\nset-cookie: b=2\\r\\n\\r\\nok");
  ASSERT_TRUE(site.Server().started());
  const HttpResponse r = Request(site.port(), Get("/cgi/cookies.exe"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.CountHeader("Set-Cookie"), 2);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : r.headers)
    if (name == "Set-Cookie") cookies.push_back(value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(r.body, "ok");
  // curl reads the same head as two cookies.
  const ProcessResult curl = Curl({"-s", "-D", "-", "-o", "/dev/null",
                                   "http://127.0.0.1:" + std::to_string(site.port()) + "/cgi/cookies.exe"});
  EXPECT_NE(curl.out.find("\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n"), std::string::npos) << curl.out;
}

TEST(Cgi, LargeOutputAndLargeInput) {
  CgiSite site;
  site.PutPrintf("cgi/deaf.exe", "A: b\\r\\n\\r\\nnot listening");
  ASSERT_TRUE(site.Server().started());
  // 20 MB out, written before the program reads 3 MB in.
  const HttpResponse big = Request(site.port(), Post("/cgi/probe.exe?sizes%2020000000", std::string(3000000, 'i')));
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 20000000u + 9);
  EXPECT_EQ(big.body.substr(20000000), "\n3000000\n");
  // A program that never reads its input is answered all the same.
  const HttpResponse deaf = Request(site.port(), Post("/cgi/deaf.exe", std::string(5000000, 'x')));
  EXPECT_EQ(deaf.status, 200);
  EXPECT_EQ(deaf.body, "not listening");
}

TEST(Cgi, LimitsComeFromTheEnvironment) {
  SKIP_ON_WINDOWS("a sh script whose process the test watches by its pid");
  CgiSite site({"TORVID_CGI_TIME_LIMIT_MS=800", "TORVID_CGI_OUTPUT_LIMIT=100000"});
  site.Put("cgi/hang.exe", Sh("echo $$ > " + site.dir / "hang.pid" + "\nexec sleep 60"), true);
  ASSERT_TRUE(site.Server().started());
  const HttpResponse hang = Request(site.port(), Get("/cgi/hang.exe"));
  EXPECT_EQ(hang.status, 500);
  const pid_t pid = PidFrom(site.dir / "hang.pid");
  EXPECT_FALSE(Running(pid)) << "the hanging program is killed";
  if (Running(pid)) kill(pid, SIGKILL);
  EXPECT_EQ(Request(site.port(), Get("/cgi/probe.exe?sizes%20500000")).status, 500);
  EXPECT_EQ(Request(site.port(), Get("/cgi/probe.exe?sizes%2050000")).status, 200);
  const std::string log = site.ErrorLog();
  EXPECT_NE(log.find("CGI /cgi/hang.exe for 127.0.0.1: Internal Server Error: the program was still running after 800 ms and was killed"),
            std::string::npos) << log;
  EXPECT_NE(log.find("the program wrote more than 100000 bytes and was killed"), std::string::npos) << log;
}

TEST(Cgi, BadLimitSettingIsIgnoredWithAWarning) {
  CgiSite site({"TORVID_CGI_TIME_LIMIT_MS=soon"});
  ASSERT_TRUE(site.Server().started());
  EXPECT_EQ(Request(site.port(), Get("/cgi/probe.exe")).status, 200);
  EXPECT_NE(site.Server().StandardError().find("TORVID_CGI_TIME_LIMIT_MS=soon"), std::string::npos);
}

TEST(Cgi, BackgroundProcessHoldsNothingOfTheConnection) {
  SKIP_ON_WINDOWS("a sh script's background process and its /proc descriptors");
  CgiSite site;
  site.Put("cgi/spawner.exe",
           Sh("sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + site.dir / "bg.pid" +
              "\nprintf 'Content-Type: text/plain\\r\\n\\r\\nstarted'"),
           true);
  ASSERT_TRUE(site.Server().started());
  Client client(site.port());
  ASSERT_TRUE(client.Send(Get("/cgi/spawner.exe", kClose)));
  const HttpResponse r = client.ReadResponse();
  const pid_t background = PidFrom(site.dir / "bg.pid");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "started");
  EXPECT_TRUE(client.PeerClosed()) << "the connection ends although the background process lives";
  ASSERT_TRUE(Running(background));
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(background) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_EQ(target.find("socket:"), std::string::npos) << fd.path() << " -> " << target;
  }
  kill(background, SIGKILL);
}

// A run still going when the server is told to stop is ended with everything it started,
// its client gets the 500 of a killed run, and the stop does not wait out its stop wait.
TEST(Cgi, StopEndsRunsInFlight) {
  SKIP_ON_WINDOWS("sh scripts, SIGTERM, and process ids");
  // SIGTERM drains first: the run is ended once the drain's limit has passed.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    CgiSite site({"TORVID_DRAIN_MS=1000"});
    site.Put("cgi/forever.exe",
             Sh("sleep 100000 &\necho $! > " + site.dir / "child.pid" + "\necho $$ > " +
                site.dir / "script.pid" + "\nwait"),
             true);
    ASSERT_TRUE(site.Server().started());
    Client client(site.port());
    ASSERT_TRUE(client.Send(Get("/cgi/forever.exe")));
    const pid_t script = PidFrom(site.dir / "script.pid");
    const pid_t child = PidFrom(site.dir / "child.pid");
    ASSERT_TRUE(Running(script));
    ASSERT_TRUE(Running(child));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(site.Server().StopWith(sig), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The stop waits at most 10 s for connections; ending the run must not need that wait.
    EXPECT_LT(took, std::chrono::seconds(8));
    const HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(Running(script)) << "the script outlived the server";
    EXPECT_FALSE(Running(child)) << "what the script started outlived the server";
    if (Running(script)) kill(script, SIGKILL);
    if (Running(child)) kill(child, SIGKILL);
    EXPECT_NE(site.ErrorLog().find("the server was stopping; the program was killed"),
              std::string::npos)
        << site.ErrorLog();
  }
}

// The same on both systems with a compiled program that hangs: at a stop (SIGINT, which is
// Ctrl+C for the Windows build under wine) its client gets the 500 of a killed run.
TEST(Cgi, StopAnswersAHungProgramWith500) {
  CgiSite site;
  ASSERT_TRUE(site.Server().started());
  Client client(site.port());
  ASSERT_TRUE(client.Send(Get("/cgi/probe.exe?sleep%20120")));
  // The run has started once the server has read the request; a moment more for the spawn.
  EXPECT_FALSE(client.Readable(std::chrono::milliseconds(1500))) << "the program does not hang";
  EXPECT_EQ(site.Server().StopWith(SIGINT), 0);
  const HttpResponse r = client.ReadResponse();
  ASSERT_TRUE(r.ok) << "no answer at the stop";
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(site.ErrorLog().find("CGI /cgi/probe.exe for 127.0.0.1: Internal Server Error: the server was stopping; the program was killed"),
            std::string::npos)
      << site.ErrorLog();
}

TEST(Cgi, TwentyRequestsAtOnce) {
  SKIP_ON_WINDOWS("the program is a sh script");
  CgiSite site;
  site.Put("cgi/slow.exe", Sh("sleep 0.3\nprintf 'A: b\\r\\n\\r\\n%s:%s' \"$1\" \"$QUERY_STRING\""), true);
  ASSERT_TRUE(site.Server().started());
  std::vector<HttpResponse> answers(20);
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] =
          Request(site.port(), Get("/cgi/slow.exe?n" + std::to_string(i)));
    });
  for (auto& c : clients) c.join();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(answers[static_cast<size_t>(i)].status, 200) << i;
    EXPECT_EQ(answers[static_cast<size_t>(i)].body, "n" + std::to_string(i) + ":n" + std::to_string(i));
  }
}

TEST(Cgi, ScriptsRunUnderTheirInterpreters) {
  SKIP_ON_WINDOWS("scripts run by their \"#!\" lines");
  CgiSite site;
  site.Put("cgi/form.py",
           "#!/usr/bin/env python3\n"
           "import os, sys, urllib.parse\n"
           "body = sys.stdin.read(int(os.environ['CONTENT_LENGTH']))\n"
           "fields = dict(urllib.parse.parse_qsl(body))\n"
           "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
           "sys.stdout.write(os.environ['PATH_INFO'] + '|' + fields['name'] + '|' + fields['msg'])\n");
  ASSERT_TRUE(site.Server().started());
  const ProcessResult python = Curl({"-d", "name=Ada&msg=hello%20there",
                                     "http://127.0.0.1:" + std::to_string(site.port()) +
                                         "/cgi/form.py/submit.exe"});
  EXPECT_EQ(python.out, "/submit.exe|Ada|hello there") << python.err;

  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  site.Put("cgi/s.pl",
           "#!/usr/bin/perl -w\nprint \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
           "print \"$ENV{PATH_INFO}|@ARGV|$ENV{REQUEST_METHOD}\";\n");
  const HttpResponse perl = Request(site.port(), Get("/cgi/s.pl/a/b.exe?one%20two"));
  EXPECT_EQ(perl.status, 200);
  EXPECT_EQ(perl.body, "/a/b.exe|one two|GET");
}

TEST(Cgi, SampleSiteExamplesRun) {
  SKIP_ON_WINDOWS("the sample site's sh and Python programs (the Windows smoke test runs its compiled one)");
  TempDir logs;
  ServerArgs args;
  args.root = SourceDir() + "/models";
  args.logs = logs.path();
  args.extraEnv = {"TORVID_CGI_FOLDERS=/cgi"};  // as scripts/run.sh serves it
  TestServer server(args);
  ASSERT_TRUE(server.started());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const HttpResponse hello = Request(server.port(), Get("/cgi/hello.exe?Ada%20Lovelace"));
  EXPECT_EQ(hello.status, 200);
  EXPECT_NE(hello.body.find("Hello, Ada Lovelace!"), std::string::npos) << hello.body;
  const HttpResponse env = Request(server.port(), Get("/cgi/env.exe/more/info.exe?a=1&b=2"));
  EXPECT_EQ(env.status, 200);
  EXPECT_NE(env.body.find("<code>PATH_INFO</code></th><td>/more/info.exe</td>"), std::string::npos) << env.body;
  EXPECT_NE(env.body.find("<code>QUERY_STRING</code></th><td>a=1&amp;b=2</td>"), std::string::npos);
  // The program's source in the CGI folder is never sent.
  const HttpResponse source = Request(server.port(), Get("/cgi/hello.c"));
  EXPECT_EQ(source.status, 500);
  EXPECT_EQ(source.body, "");
  const HttpResponse form = Request(server.port(), Get("/form.html"));
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("action=\"/cgi/form.py/submit.exe\""), std::string::npos);
  const ProcessResult posted = Curl({"-d", "name=Grace&message=<hi>", base + "/cgi/form.py/submit.exe"});
  EXPECT_NE(posted.out.find("<tr><th>name</th><td>Grace</td></tr>"), std::string::npos) << posted.out << posted.err;
  EXPECT_NE(posted.out.find("<tr><th>message</th><td>&lt;hi&gt;</td></tr>"), std::string::npos);
  EXPECT_NE(posted.out.find("path info <code>/submit.exe</code>"), std::string::npos);
  // The form posts UTF-8 whatever the page's own type says, and what was typed comes back.
  EXPECT_NE(form.body.find("accept-charset=\"utf-8\""), std::string::npos);
  const HttpResponse typed = Request(
      server.port(), Post("/cgi/form.py/submit.exe", "name=%E5%BC%A0%E4%BC%9F&message=caf%C3%A9+%E2%82%AC",
                          "Content-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_EQ(typed.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(typed.body.find("<tr><th>name</th><td>\xE5\xBC\xA0\xE4\xBC\x9F</td></tr>"), std::string::npos)
      << typed.body;
  EXPECT_NE(typed.body.find("<tr><th>message</th><td>caf\xC3\xA9 \xE2\x82\xAC</td></tr>"), std::string::npos);
}

// Windows: a script runs under the program that the shell associates with its type
// (scripts/test-windows.sh registers ".tvprobe" for the probe of the Windows build), a
// batch program under cmd.exe only with a command line that cmd.exe cannot read as
// commands of its own, and a GUI program not at all. POSIX reads "#!" lines instead
// (ScriptsRunUnderTheirInterpreters) and has no GUI programs.
TEST(Cgi, WindowsAssociationsBatchProgramsAndGuiPrograms) {
  if (!WindowsServer()) GTEST_SKIP() << "Windows only: the shell's file associations and GUI programs";
  CgiSite site;
  site.Put("cgi/t.tvprobe", "a file of the probe's type\n");
  site.Put("cgi/b.bat", "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho batch ran\r\n");
  fs::copy_file(FixtureDir() + "/tests/fixtures/cgi/cgi_gui.exe", site.root + "/cgi/gui.exe");
  ASSERT_TRUE(site.Server().started());

  const HttpResponse associated = Request(site.port(), Get("/cgi/t.tvprobe/run.exe"));
  EXPECT_EQ(associated.status, 200);
  EXPECT_EQ(associated.body, "probe\n") << "the probe ran with the script as its first argument";

  const HttpResponse batch = Request(site.port(), Get("/cgi/b.bat/run.exe?plain"));
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, "batch ran\r\n");

  struct Refused {
    const char* target;
    const char* logged;
  } const refused[] = {
      {"/cgi/b.bat/run.exe?a%26echo%20injected", "holds characters that cmd.exe would run as commands"},
      {"/cgi/b.bat/run.exe?a%7Cb", "holds characters that cmd.exe would run as commands"},
      {"/cgi/b.bat/run.exe?%25PATH%25", "holds characters that cmd.exe would run as commands"},
      {"/cgi/b.bat/run.exe?%22a", "holds characters that cmd.exe would run as commands"},
      {"/cgi/gui.exe", "is a GUI application"},
  };
  for (const Refused& r : refused) {
    const HttpResponse answer = Request(site.port(), Get(r.target));
    EXPECT_EQ(answer.status, 500) << r.target;
    EXPECT_EQ(answer.body.find("injected"), std::string::npos) << r.target;
  }
  const std::string log = site.ErrorLog();
  for (const Refused& r : refused) {
    const std::string line = std::string("CGI ") + std::string(r.target).substr(0, std::string(r.target).find('?'));
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.logged << "\n" << log;
  }
}

// CGI runs that take long, more at once than the server has processors, hold their
// workers; a static page is still answered at once meanwhile.
TEST(Cgi, LongRunsDoNotStarveOtherClients) {
  SKIP_ON_WINDOWS("a sh script that sleeps");
  CgiSite site;
  site.Put("cgi/slow.exe", Sh("sleep 5\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslow'"), true);
  site.Put("page.html", "quick");
  ASSERT_TRUE(site.Server().started());
  std::vector<std::unique_ptr<Client>> runs;
  for (int i = 0; i < 24; ++i) {
    runs.push_back(std::make_unique<Client>(site.port()));
    ASSERT_TRUE(runs.back()->Send(Get("/cgi/slow.exe", kClose)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(site.port(), Get("/page.html", kClose)).body, "quick");
  // A starved page would wait for a run to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (auto& c : runs) EXPECT_EQ(c->ReadResponse().body, "slow");
}

}  // namespace
}  // namespace e2e
