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

// The error log's lines about a shortage of descriptors at the accept.
std::size_t ShortageLines(const std::string& log) {
  std::size_t lines = 0;
  for (size_t at = log.find("New connections closed unserved"); at != std::string::npos;
       at = log.find("New connections closed unserved", at + 1))
    ++lines;
  return lines;
}

// UndefinedBehaviorSanitizer tests an object's type by writing it to a pipe of its own;
// with every descriptor taken it cannot make one and reports sound objects as invalid.
#ifdef TORVID_UBSAN_BUILD
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#define SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT()                                              \
  do {                                                                                     \
    if (kSanitizerNeedsDescriptors)                                                        \
      GTEST_SKIP() << "descriptor exhaustion blinds the sanitizer's type check";           \
    SKIP_ON_WINDOWS("prlimit caps POSIX descriptors; Windows sets no such limit");         \
  } while (false)

// The server under prlimit, with no more descriptors than the limit.
ServerArgs WithDescriptorLimit(const Site& site, const std::string& limit) {
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.command = {"prlimit", "--nofile=" + limit + ":" + limit};
  for (const std::string& word : ServerCommand()) args.command.push_back(word);
  return args;
}

// A server that met a shortage stops in order, its listener never broken, and has written
// one shortage line per wall-clock minute, however often the shortage came back (the run
// may straddle one minute's end).
void ExpectShortageMetInOrder(TestServer& server, const Site& site) {
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = site.Log("error_log");
  EXPECT_EQ(log.find("Main loop broken"), std::string::npos);
  EXPECT_GE(ShortageLines(log), 1u) << log;
  EXPECT_LE(ShortageLines(log), 2u) << log;
}

// Runs a request until it gets an answer or the limit passes.
HttpResponse AnswerWithin(int port, const std::string& raw, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  HttpResponse r;
  while (!(r = Request(port, raw)).ok && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return r;
}

// More connections than the server has descriptors: the ones it cannot take are closed
// until some end; the listening socket is never torn down (which needs a descriptor
// itself and used to end the server).
TEST(Resilience, DescriptorShortageLeavesTheListenerUp) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Site site;
  site.Put("index.html", "still here");
  TestServer server(WithDescriptorLimit(site, "40"));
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
  ExpectShortageMetInOrder(server, site);
}

// A burst of connections, each sending a request, more than the descriptors allow: each
// is either answered or, once descriptors are short, ended at once; none is left waiting.
// The answered ones stay open in held.
void Burst(int port, std::vector<std::unique_ptr<Client>>& held, int& shed) {
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 120; ++i) {
    burst.push_back(std::make_unique<Client>(port, std::chrono::seconds(5)));
    burst.back()->Send(Get("/index.html", "Connection: keep-alive\r\n"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int waiting = 0;
  for (auto& c : burst) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!c->Readable(std::max(left, std::chrono::milliseconds(0)))) {
      ++waiting;
      continue;
    }
    HttpResponse r = c->ReadResponse();
    if (r.ok && r.body == "still here") {
      held.push_back(std::move(c));
    } else {
      ++shed;
      EXPECT_TRUE(c->PeerEnded());
    }
  }
  EXPECT_EQ(waiting, 0) << "connections beyond the descriptors were left waiting";
}

// With every descriptor taken, the connections held go on being served and each new one
// is closed at once; once they end, every new connection is served again.
TEST(Resilience, DescriptorShortageServesHeldConnectionsAndShedsNewOnes) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Site site;
  site.Put("index.html", "still here");
  // Held in memory, the page is answered with no descriptor of its own.
  WaitUntilFilesAreSettled();
  TestServer server(WithDescriptorLimit(site, "64"));
  ASSERT_TRUE(server.started());
  ASSERT_EQ(Request(server.port(), Get("/index.html")).status, 200);

  std::vector<std::unique_ptr<Client>> held;
  int shed = 0;
  Burst(server.port(), held, shed);
  EXPECT_GE(held.size(), 20u);
  EXPECT_GE(shed, 1);
  // Every new connection during the shortage is ended at once as well.
  for (int i = 0; i < 20; ++i) {
    Client c(server.port(), std::chrono::seconds(5));
    ASSERT_TRUE(c.Send(Get("/index.html")));
    EXPECT_FALSE(c.ReadResponse().ok);
    EXPECT_TRUE(c.PeerEnded()) << "connection " << i << " was left waiting";
  }
  for (auto& c : held) {
    ASSERT_TRUE(c->Send(Get("/index.html", "Connection: keep-alive\r\n")));
    HttpResponse r = c->ReadResponse();
    EXPECT_TRUE(r.ok) << "a held connection went unserved during the shortage";
    EXPECT_EQ(r.body, "still here");
  }

  held.clear();
  HttpResponse first = AnswerWithin(server.port(), Get("/index.html"), std::chrono::seconds(15));
  EXPECT_EQ(first.status, 200);
  for (int i = 0; i < 40; ++i) {
    HttpResponse r = Request(server.port(), Get("/index.html"));
    EXPECT_EQ(r.status, 200) << "connection " << i << " after the release";
  }
  ExpectShortageMetInOrder(server, site);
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
