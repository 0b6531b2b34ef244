// What a hostile or unlucky client cannot do to the server: exhaust its descriptors for
// good, lose an answer to a reset, make it wait for a body it will refuse, or block a
// thread on a named pipe under the document root.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

// The number of records (lines) in a log.
std::size_t Records(const std::string& log) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Runs a request until it gets an answer or the limit passes.
HttpResponse AnswerWithin(int port, const std::string& raw, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  HttpResponse r;
  while (!(r = Request(port, raw)).ok && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return r;
}

// More connections than the server has descriptors: accepting pauses until some end;
// the listening socket is never torn down (which needs a descriptor itself and used to
// end the server).
TEST(Resilience, DescriptorShortageOnlyPausesAccepting) {
#ifdef TORVID_UBSAN_BUILD
  // UndefinedBehaviorSanitizer tests an object's type by writing it to a pipe of its own;
  // with every descriptor taken it cannot make one and reports sound objects as invalid.
  GTEST_SKIP() << "descriptor exhaustion blinds the sanitizer's type check";
#endif
  SKIP_ON_WINDOWS("prlimit caps POSIX descriptors; Windows sets no such limit");
  Site site;
  site.Put("index.html", "still here");
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.command = {"prlimit", "--nofile=40:40"};
  for (const std::string& word : ServerCommand()) args.command.push_back(word);

  TestServer server(args);
  ASSERT_TRUE(server.started());

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(server.Exited()) << server.StandardError();
  // A shortage that comes and goes: a few connections end, so some accepts succeed, and
  // new ones take their descriptors again.
  for (int round = 0; round < 10; ++round) {
    idle.erase(idle.begin(), idle.begin() + 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  }
  idle.clear();

  HttpResponse r = AnswerWithin(server.port(), Get("/index.html"), std::chrono::seconds(15));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "still here");
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = site.Log("error_log");
  EXPECT_EQ(log.find("Main loop broken"), std::string::npos);
  // One line per wall-clock minute, however often the shortage came back (the run may
  // straddle one minute's end).
  size_t paused = 0;
  for (size_t at = log.find("Accepting paused"); at != std::string::npos;
       at = log.find("Accepting paused", at + 1))
    ++paused;
  EXPECT_GE(paused, 1u) << log;
  EXPECT_LE(paused, 2u) << log;
}

// A request that arrives while a large answer is still going out: the connection ends
// after the answer (no keep-alive), and closing with that request unread must not reset
// the connection under the answer.
TEST(Resilience, AnswerSurvivesAPipelinedRequestLeftUnread) {
  Site site;
  const std::string big(5 * 1024 * 1024, 'b');
  site.Put("big.bin", big);
  site.Put("index.html", "index");
  ASSERT_TRUE(site.Server().started());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Client c(site.port());
    ASSERT_TRUE(c.Send(Get("/big.bin", kClose)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(c.Send(Get("/index.html")));
    HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(r.Header("Connection"), "close");
  }
}

// A client that ends a kept connection between requests gets nothing more: no answer is
// made up for a request that never began.
TEST(Resilience, ConnectionClosedBetweenRequestsEndsSilently) {
  Site site;
  site.Put("page.html", "page");
  ASSERT_TRUE(site.Server().started());
  Client c(site.port());
  ASSERT_TRUE(c.Send(Get("/page.html", "Connection: keep-alive\r\n")));
  HttpResponse r = c.ReadResponse();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(Records(site.Log("access_log")), 1u);
}

// "Expect: 100-continue" gets "100 Continue" only where the body will be used.
TEST(Resilience, ContinueOnlyForMethodsThatAreServed) {
  Site site;
  site.Put("page.html", "page");
  ASSERT_TRUE(site.Server().started());
  const std::string head = " /page.html HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: 5\r\n\r\n";
  {
    Client c(site.port());
    ASSERT_TRUE(c.Send("PUT" + head));
    // The head alone: nothing may invite the body of a request that will be refused.
    EXPECT_FALSE(c.Readable(std::chrono::milliseconds(500)));
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.ReadResponse().status, 403);
  }
  {
    Client c(site.port());
    ASSERT_TRUE(c.Send("POST" + head));
    EXPECT_EQ(c.ReadResponse().statusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.Send("hello"));
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page");
  }
}

// A named pipe is no file to serve: it gets 404 at once instead of holding the thread in
// open() until some writer appears.
TEST(Resilience, NamedPipeUnderTheRootIsNotServed) {
  Site site;
  site.Put("index.html", "index");
  ASSERT_EQ(mkfifo((site.root + "/pipe.txt").c_str(), 0644), 0);
  ASSERT_TRUE(site.Server().started());
  HttpResponse r = Request(site.port(), Get("/pipe.txt"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Request(site.port(), Get("/index.html")).status, 200);
}

}  // namespace
}  // namespace e2e
