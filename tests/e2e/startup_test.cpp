// Start-up and configuration end to end: the banner, the five positional arguments,
// refused arguments, start-up failures on standard error with exit status 1, the log
// folder, --help / --version, and the orderly stop on SIGTERM and SIGINT.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const kLogNames[] = {"access_log", "agent_log", "error_log", "referer_log",
                                 "data_log"};

// The start-up block of data_log: time stamp, request text and the work folder (GBK).
std::string DataLogBlockPattern(const std::string& workFolder) {
  std::string escaped;
  for (char c : workFolder) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return "\\d{4}-([1-9]|1[0-2])-\\d{2} \\d{2}:\\d{2}:\\d{2}\r\n"
         "\\[Request\\]\r\n"
         "\\[Start Param\\] \xb9\xa4\xd7\xf7\xc4\xbf\xc2\xbc=\r\n"
         "\\[Response\\]\r\n" +
         escaped + "\r\n";
}

TEST(Startup, BannerLogFolderAndDataLogBlock) {
  Site site;
  site.Put("index.html", "<p>home</p>");
  ASSERT_FALSE(fs::exists(site.logs));
  TestServer& server = site.Server();
  ASSERT_TRUE(server.started());

  EXPECT_EQ(server.banner().rfind("Torvid/2.0 listening on 127.0.0.1:" +
                                      std::to_string(server.port()) + ",",
                                  0),
            0u)
      << server.banner();
  EXPECT_NE(server.banner().find("document root " + site.root), std::string::npos)
      << server.banner();
  EXPECT_NE(server.banner().find("log folder " + site.logs), std::string::npos)
      << server.banner();

  // The missing log folder was created with all five logs in it.
  for (const char* name : kLogNames)
    EXPECT_TRUE(fs::is_regular_file(site.logs + "/" + name)) << name;
  // Without a fifth argument the block names an empty work folder.
  EXPECT_TRUE(std::regex_match(site.Log("data_log"), std::regex(DataLogBlockPattern(""))))
      << site.Log("data_log");

  HttpResponse r = Request(server.port(), Get("/index.html"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.StandardError(), "");
}

// Relative document root and log folder are resolved against the work folder (the fifth
// argument), which the data-log block names.
TEST(Startup, WorkFolderResolvesRelativeFolders) {
  TempDir dir;
  dir.Write("site/pages/hello.txt", "relative root");
  ServerArgs args;
  args.root = "pages";
  args.logs = "mylogs";
  args.work = dir / "site";
  TestServer server(args);
  ASSERT_TRUE(server.started());
  HttpResponse r = Request(server.port(), Get("/hello.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "relative root");
  for (const char* name : kLogNames)
    EXPECT_TRUE(fs::is_regular_file(dir / ("site/mylogs/" + std::string(name)))) << name;
  EXPECT_FALSE(fs::exists(fs::current_path() / "mylogs"));
  std::string data = ReadFile(dir / "site/mylogs/data_log");
  EXPECT_TRUE(std::regex_match(data, std::regex(DataLogBlockPattern(dir / "site")))) << data;
  EXPECT_EQ(server.Stop(), 0);
}

// Without a work folder, relative folders are resolved against the folder the server
// starts in.
TEST(Startup, RelativeFoldersWithoutWorkFolder) {
  TempDir dir;
  dir.Write("pages/hello.txt", "from the start folder");
  ServerArgs args;
  args.root = "pages";
  args.logs = "mylogs";
  args.folder = dir.path();
  TestServer server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(Request(server.port(), Get("/hello.txt")).body, "from the start folder");
  EXPECT_TRUE(fs::is_regular_file(dir / "mylogs/access_log"));
  EXPECT_EQ(server.Stop(), 0);
}

// A document root named through ".." serves its files and its programs' folder as any
// other root does; a request that climbs out of it is still refused.
TEST(Startup, RootNamedThroughParentFolder) {
  Site site;
  site.Put("a.txt", "a");
  fs::create_directories(fs::path(site.root).parent_path() / "side");
  ServerArgs args;
  args.root = (fs::path(site.root).parent_path() / "side" / ".." / fs::path(site.root).filename()).string();
  args.logs = site.logs;
  TestServer server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(Request(server.port(), Get("/a.txt")).body, "a");
  EXPECT_EQ(Request(server.port(), Get("/missing.txt")).status, 404);
  EXPECT_EQ(Request(server.port(), Get("/x/../a.txt")).status, 403);
  EXPECT_EQ(server.Stop(), 0);
}

// One trailing "/" of the document root argument is dropped, no more: the error log line
// names the local path that was tried.
TEST(Startup, TrailingSlashOfTheRoot) {
  for (const std::string suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    Site site;
    site.Put("a.txt", "a");
    ServerArgs args;
    args.root = site.root + suffix;
    args.logs = site.logs;
    TestServer server(args);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Request(server.port(), Get("/a.txt")).body, "a");
    EXPECT_EQ(Request(server.port(), Get("/missing.gif")).status, 404);
    std::string expected = "access to " + ServerPath(site.root + suffix.substr(1), "/missing.gif") +
                           " failed for 127.0.0.1, reason: ";
    std::string errors = site.Log("error_log");
    EXPECT_NE(errors.find(expected), std::string::npos) << errors;
    EXPECT_EQ(server.Stop(), 0);
  }
}

// An empty argument counts as absent, as an empty pair of quotes does on the command line
// the server was first made for: the arguments after it keep their places.
TEST(Startup, EmptyArgumentsAreSkipped) {
  Site site;
  site.Put("a.txt", "a");
  ServerArgs args;
  args.command = ServerCommand();
  args.command.push_back("");
  args.root = site.root;
  args.logs = site.logs;
  TestServer server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(Request(server.port(), Get("/a.txt")).body, "a");
  EXPECT_TRUE(std::filesystem::exists(site.logs + "/access_log"));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Startup, MissingWorkFolderFailsBeforeListening) {
  TempDir dir;
  std::string missing = dir / "no-such-folder";
  std::vector<std::string> args = {dir.path(), "0", "127.0.0.1", dir / "logs", missing};

  // On Windows the text is converted to the system's code page, whatever the environment
  // names; the C locale's part below holds there too (it asserts no conversion).
  if (!WindowsServer()) {
  // In a UTF-8 locale the GBK text reaches standard error converted.
  ProcessResult utf8 = RunServer(args, std::chrono::seconds(20), {"LC_ALL=C.UTF-8"});
  ASSERT_FALSE(utf8.timedOut) << "the server went on running";
  EXPECT_EQ(utf8.status, 1);
  EXPECT_EQ(utf8.err, missing + ": Work Directory is not valid \xe5\xb7\xa5\xe4\xbd\x9c"
                                "\xe7\x9b\xae\xe5\xbd\x95\xe6\x97\xa0\xe6\x95\x88!!!!\n");
  EXPECT_EQ(utf8.out.find("listening"), std::string::npos) << utf8.out;
  }

  // In the C locale nothing but ASCII is written (unconvertible text becomes "?").
  ProcessResult plain = RunServer(args, std::chrono::seconds(20), {"LC_ALL=C"});
  ASSERT_FALSE(plain.timedOut);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err.rfind(missing + ": Work Directory is not valid ", 0), 0u) << plain.err;
  EXPECT_TRUE(plain.err.size() >= 5 && plain.err.substr(plain.err.size() - 5) == "!!!!\n")
      << plain.err;
  if (!WindowsServer()) {
    for (unsigned char c : plain.err) EXPECT_LT(c, 0x80) << "non-ASCII byte in " << plain.err;
  }
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

// A log folder that cannot be created ends start-up with status 1 and a message.
TEST(Startup, UncreatableLogFolderFails) {
  TempDir dir;
  dir.Write("www/index.html", "x");
  dir.Write("plainfile", "not a folder");
  for (const std::string& logs : {dir / "plainfile/logs", dir / "missing-parent/logs"}) {
    SCOPED_TRACE(logs);
    ProcessResult r = RunServer({dir / "www", "0", "127.0.0.1", logs});
    ASSERT_FALSE(r.timedOut) << "the server went on running";
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  }
}

std::regex BindFailurePattern(int port) {
  return std::regex("Torvid/2\\.0: Failed to bind the socket, error #\\d+\\. "
                    "Probable reason is that another daemon is already running on the same "
                    "port \\(" +
                    std::to_string(port) + "\\)\\.\n");
}

// A second server on the port of a running one must fail to bind (no port sharing), and
// the running one keeps serving.
TEST(Startup, PortInUseFailsWithBindMessage) {
  Site site;
  site.Put("index.html", "first");
  ASSERT_TRUE(site.Server().started());
  int port = site.port();
  TempDir other;
  ProcessResult second =
      RunServer({other.path(), std::to_string(port), "127.0.0.1", other / "logs"});
  ASSERT_FALSE(second.timedOut) << "the second server is listening too";
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(std::regex_match(second.err, BindFailurePattern(port))) << second.err;
  EXPECT_EQ(second.out.find("listening"), std::string::npos);
  EXPECT_EQ(Request(port, Get("/index.html")).body, "first");
}

// An explicit port is used as given; after a stop, a new server binds the same port at
// once although the old server's closed connections linger in TIME_WAIT.
TEST(Startup, ExplicitPortAndRestartOnSamePort) {
  Site site;
  site.Put("index.html", "again");
  int port = FreePort();
  ASSERT_GT(port, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServerArgs args;
    args.root = site.root;
    args.logs = site.logs;
    args.port = std::to_string(port);
    TestServer server(args);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.port(), port);
    // The server closes this connection first, so its side enters TIME_WAIT.
    HttpResponse r = Request(port, Get("/index.html"));
    EXPECT_EQ(r.body, "again");
    EXPECT_EQ(server.Stop(), 0);
  }
}

// An address argument that is an IPv4 or IPv6 address is bound; any other (a fifth field
// included) ends start-up with one line naming it, never listening on every address
// instead.
TEST(Startup, AddressArgument) {
  TempDir dir;
  dir.Write("www/index.html", "addr");
  {
    ServerArgs args;
    args.root = dir / "www";
    args.logs = dir / "logs";
    args.bind = "127.0.0.1";
    TestServer server(args);
    ASSERT_TRUE(server.started());
    EXPECT_NE(server.banner().find("listening on 127.0.0.1:"), std::string::npos) << server.banner();
    EXPECT_EQ(Request(server.port(), Get("/index.html")).body, "addr");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.StandardError(), "");
  }
  for (const char* refused : {"999.1.1.1", "1.2.3", "127.0.0.1.5", "1.2.3.1000", "1.2.x.4", "255.255.255.255",
                              "localhost", "[::1", "::1]", "fe80::1%lo", "1::2::3"}) {
    SCOPED_TRACE(refused);
    const ProcessResult r = RunServer({dir / "www", "0", refused, dir / "logs"});
    ASSERT_FALSE(r.timedOut) << "the server listens";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Torvid/2.0: the bind-address argument \"") + refused +
                         "\" is neither an IPv4 address (127.0.0.1) nor an IPv6 address (::1)\n");
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  }
}

// A document root that is missing, or a file, is one warning line; the server still
// starts (the folder may be made later) and answers 404 meanwhile.
TEST(Startup, MissingDocumentRootIsOneWarning) {
  TempDir dir;
  dir.Write("plainfile", "not a folder");
  for (const std::string& root : {dir / "no-such-root", dir / "plainfile"}) {
    SCOPED_TRACE(root);
    ServerArgs args;
    args.root = root;
    args.logs = dir / "logs";
    TestServer server(args);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Request(server.port(), Get("/index.html")).status, 404);
    EXPECT_EQ(server.Stop(), 0);
    const std::string err = server.StandardError();
    EXPECT_EQ(err.rfind("Torvid/2.0: warning: the document root \"", 0), 0u) << err;
    EXPECT_NE(err.find("\" is not a folder; nothing is served from it until it is one\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// CGI folders that cannot be read end start-up (going on would run programs anywhere);
// script associations that cannot be read are one warning line, and none is used.
TEST(Startup, CgiSettingsThatCannotBeRead) {
  TempDir dir;
  dir.Write("www/index.html", "x");
  for (const char* folders : {"cgi", "/cgi /", "/a/../b", "/a//b", "/./cgi", "C:/cgi"}) {
    SCOPED_TRACE(folders);
    const ProcessResult r = RunServer({dir / "www", "0", "127.0.0.1", dir / "logs"},
                                      std::chrono::seconds(20),
                                      {std::string("TORVID_CGI_FOLDERS=") + folders});
    ASSERT_FALSE(r.timedOut) << "the server listens";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string("Torvid/2.0: TORVID_CGI_FOLDERS=\"") + folders +
                              "\" is not acceptable: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  ServerArgs args;
  args.root = dir / "www";
  args.logs = dir / "logs";
  args.extraEnv = {"TORVID_CGI_INTERPRETERS=.php=/usr/bin/php-cgi py=/usr/bin/python3"};
  TestServer server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.StandardError(),
            "Torvid/2.0: ignoring TORVID_CGI_INTERPRETERS=\".php=/usr/bin/php-cgi py=/usr/bin/python3\": "
            "\"py=/usr/bin/python3\" is not \".extension=program\" (\".php=/usr/bin/php-cgi\")\n");
}

// A refused port argument is named in a warning and the default port 8080 stays. The test
// holds 127.0.0.1:8080 itself (or finds it taken), so the server's bind to 8080 must fail
// with the message naming 8080: that shows the default was used, without ever letting the
// server take a fixed port.
TEST(Startup, RefusedPortArgumentKeepsDefault) {
  PortHolder holder(8080);
  TempDir dir;
  for (const char* port : {"70000", "80a", "-80", "+80", "1234567890"}) {
    SCOPED_TRACE(port);
    ProcessResult r = RunServer({dir.path(), port, "127.0.0.1", dir / "logs"});
    ASSERT_FALSE(r.timedOut) << "the server listens although 8080 is taken";
    EXPECT_EQ(r.status, 1);
    auto eol = r.err.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(0, eol).find(port), std::string::npos) << r.err;
    std::string rest = r.err.substr(eol + 1);
    EXPECT_TRUE(std::regex_match(rest, BindFailurePattern(8080))) << r.err;
  }
}

TEST(Startup, HelpAndVersionExitZero) {
  ProcessResult help = RunServer({"--help"});
  ASSERT_FALSE(help.timedOut);
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.out.empty());
  EXPECT_EQ(help.out.find("listening"), std::string::npos);

  ProcessResult version = RunServer({"--version"});
  ASSERT_FALSE(version.timedOut);
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("2.0"), std::string::npos) << version.out;
}

// SIGTERM and SIGINT stop the server in order with status 0, also while connections are
// open: an idle keep-alive connection and one whose request is half sent. Both clients see
// their connection end.
TEST(Startup, SignalsStopInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Windows has no SIGTERM; wine turns SIGINT into the console's Ctrl+C.
    if (WindowsServer() && sig != SIGINT) continue;
    Site site;
    site.Put("index.html", "bye");
    TestServer& server = site.Server();
    ASSERT_TRUE(server.started());

    Client idle(server.port());
    ASSERT_TRUE(idle.Send(Get("/index.html", "Connection: keep-alive\r\n")));
    HttpResponse first = idle.ReadResponse();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.Header("Connection"), "Keep-Alive");

    Client partial(server.port());
    ASSERT_TRUE(partial.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n"));

    // A client that reads nothing of a large file: its connection thread is stuck in
    // sending when the signal comes.
    site.Put("big.bin", std::string(32 * 1024 * 1024, 'z'));
    Client stalled(server.port());
    ASSERT_TRUE(stalled.Send(Get("/big.bin")));
    ASSERT_TRUE(stalled.Readable(std::chrono::seconds(10)));

    EXPECT_EQ(server.StopWith(sig), 0);
    EXPECT_TRUE(idle.PeerClosed(std::chrono::seconds(5)));
    std::string rest = partial.ReadAll();
    // Whatever the half-sent request got, the connection ended.
    EXPECT_TRUE(rest.empty() || rest.rfind("HTTP/1.1 ", 0) == 0) << rest;
    Client late(site.port());
    EXPECT_FALSE(late.connected() && late.Send(Get("/index.html")) &&
                 late.ReadResponse().ok);
  }
}

}  // namespace
}  // namespace e2e
