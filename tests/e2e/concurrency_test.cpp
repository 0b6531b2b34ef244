// Many clients at once: every answer right on every keep-alive connection, and the access
// log's records whole lines, one per page request.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "server_harness.h"

namespace e2e {
namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

// Failures seen by client threads, reported by the test's own thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.size() < 20) list_.push_back(what);
    ++count_;
  }
  void Report() {
    for (const auto& f : list_) ADD_FAILURE() << f;
    EXPECT_EQ(count_, 0) << "failures in client threads";
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
  int count_ = 0;
};

TEST(Concurrency, ManyKeepAliveClients) {
  struct File {
    std::string target, content;
    bool page;
  };
  const std::vector<File> files = {
      {"/index.html", "<p>index page</p>", true},
      {"/pic.gif", Bytes(3000, 1), false},
      {"/big.bin", Bytes(200000, 2), false},
      {"/page.htm", "<p>another page</p>", true},
  };
  Site site;
  for (const File& f : files) site.Put(f.target.substr(1), f.content);
  ASSERT_TRUE(site.Server().started());
  const int port = site.port();
  const int kClients = 50, kRequests = 20;

  Failures failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port, std::chrono::seconds(60));
      if (!c.connected()) return failures.Add("client " + std::to_string(t) + ": no connection");
      for (int i = 0; i < kRequests; ++i) {
        const File& f = files[static_cast<size_t>(t + i) % files.size()];
        bool last = i == kRequests - 1;
        if (!c.Send(Get(f.target, last ? kClose : "Connection: keep-alive\r\n")))
          return failures.Add("client " + std::to_string(t) + ": send failed");
        HttpResponse r = c.ReadResponse();
        std::string where = "client " + std::to_string(t) + " request " + std::to_string(i);
        if (!r.ok) return failures.Add(where + ": no response");
        if (r.status != 200 || r.body != f.content)
          failures.Add(where + ": " + r.statusLine + ", " + std::to_string(r.body.size()) +
                       " bytes of " + f.target);
        if (r.Header("Connection") != (last ? "close" : "Keep-Alive"))
          failures.Add(where + ": Connection " + r.Header("Connection"));
      }
      if (!c.PeerClosed()) failures.Add("client " + std::to_string(t) + ": not closed");
    });
  }
  for (auto& th : threads) th.join();
  failures.Report();

  // One whole record per page request.
  std::string log = site.Log("access_log");
  std::regex record(
      "\\d{4}-([1-9]|1[0-2])-\\d{2} \\d{2}:\\d{2}:\\d{2};([1-9]\\d*);127\\.0\\.0\\.1;GET;"
      "(/index\\.html;;200;17|/page\\.htm;;200;19)");
  int records = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unterminated record";
    std::string line = log.substr(at, end - at);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, record)) << line;
    if (!m.empty()) {
      EXPECT_LE(std::stoi(m[2]), kClients) << line;
    }
    ++records;
    at = end + 2;
  }
  EXPECT_EQ(records, kClients * kRequests / 2);
}

// A burst of connections, all open before any request is sent, each served by its own
// thread.
TEST(Concurrency, BurstOfOpenConnections) {
  Site site;
  site.Put("index.html", "burst");
  ASSERT_TRUE(site.Server().started());
  const int kConnections = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(site.port(), std::chrono::seconds(60)));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  Failures failures;
  std::vector<std::thread> threads;
  // Answered in the reverse order of connecting: no connection waits for an earlier one.
  for (int i = kConnections - 1; i >= 0; --i) {
    threads.emplace_back([&, i] {
      Client& c = *clients[static_cast<size_t>(i)];
      HttpResponse r;
      if (c.Send(Get("/index.html"))) r = c.ReadResponse();
      if (r.status != 200 || r.body != "burst")
        failures.Add("connection " + std::to_string(i) + ": " + r.statusLine);
    });
  }
  for (auto& th : threads) th.join();
  failures.Report();
}

// A burst larger than a short listen queue arrives while the server accepts nothing (its
// process held stopped): every handshake still completes at once, none waits for a SYN
// retry, and once the server runs again every connection is answered.
TEST(Concurrency, BurstWaitsInTheListenQueue) {
  Site site;
  site.Put("index.html", "queued");
  ASSERT_TRUE(site.Server().started());
  const int kConnections = 300;
  ASSERT_EQ(kill(site.Server().pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<Client>> clients;
  bool allConnected = true;
  for (int i = 0; i < kConnections && allConnected; ++i) {
    // A dropped handshake would be retried by the system only after a second: a connect
    // that takes longer than this fails.
    clients.push_back(std::make_unique<Client>(site.port(), std::chrono::milliseconds(700)));
    allConnected = clients.back()->connected() && clients.back()->Send(Get("/index.html"));
    EXPECT_TRUE(allConnected) << "connection " << i << " not queued";
  }
  ASSERT_EQ(kill(site.Server().pid(), SIGCONT), 0);
  ASSERT_TRUE(allConnected);
  const timeval patient{60, 0};
  int answered = 0;
  for (auto& c : clients) {
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    const HttpResponse r = c->ReadResponse();
    if (r.status == 200 && r.body == "queued") ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

// The ids of the server's threads alive now.
std::set<std::string> ThreadIds(int pid) {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Connections one after another are served by the same few workers, and each starts
// afresh: bytes left unread by one client, half a request, never reach the next.
TEST(Concurrency, WorkersServeTheNextConnectionsAfresh) {
  Site site;
  site.Put("a.html", "first");
  site.Put("c.html", "third");
  ASSERT_TRUE(site.Server().started());
  const int kConnections = 30;
  std::set<std::string> seen;
  for (int i = 0; i < kConnections; ++i) {
    // The first answer ends the connection with half a request received after it.
    Client left(site.port());
    ASSERT_TRUE(left.Send(Get("/a.html", kClose) + "GET /b.ht"));
    const HttpResponse first = left.ReadResponse();
    EXPECT_EQ(first.body, "first") << i;
    EXPECT_TRUE(left.PeerClosed());

    Client next(site.port());
    ASSERT_TRUE(next.Send(Get("/c.html", "Connection: keep-alive\r\n")));
    const HttpResponse r = next.ReadResponse();
    EXPECT_EQ(r.status, 200) << i << ": " << r.statusLine;
    EXPECT_EQ(r.body, "third") << i;
    // Sampled while a thread still serves the connection (it closes once the client has).
    for (const auto& id : ThreadIds(site.Server().pid())) seen.insert(id);
    next.ShutdownWrite();
    EXPECT_TRUE(next.PeerClosed());
  }
  // The listener, the watchdog, the stop watcher and the workers (one per usable
  // processor): far fewer than one thread per connection.
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kConnections)) << seen.size() << " threads for " << kConnections * 2
                               << " connections";
  EXPECT_EQ(site.Server().Stop(), 0);
}

// Clients that send half a request and stop, more of them than the server has processors:
// each holds a worker while its request is in flight, and the pool grows, so a fresh
// client is still answered (a starved one would wait for ever).
TEST(Concurrency, HalfSentRequestsDoNotStarveOtherClients) {
  Site site;
  site.Put("a.html", "alpha");
  ASSERT_TRUE(site.Server().started());
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Client>(site.port()));
    ASSERT_TRUE(stalled.back()->Send("GET /a.html HTTP/1.1\r\nHost: x\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = Request(site.port(), Get("/a.html", kClose));
  EXPECT_EQ(r.body, "alpha");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Each stalled request is still answered once it is whole.
  for (auto& c : stalled) {
    ASSERT_TRUE(c->Send(kClose + "\r\n"));
    EXPECT_EQ(c->ReadResponse().body, "alpha");
  }
}

// Kept connections whose requests come together with one that stops half-way: a worker that
// took them in one wait may have read their bytes already when it begins to wait for the
// stopped one's rest; they are answered meanwhile, whole, and so is that one once its rest
// comes.
TEST(Concurrency, RequestsTakenWithAStalledOneAreAnsweredMeanwhile) {
  Site site;
  site.Put("a.html", "alpha");
  ASSERT_TRUE(site.Server().started());
  constexpr int kConnections = 16;
  const std::string ka = "Connection: keep-alive\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(site.port(), std::chrono::seconds(5)));
    ASSERT_TRUE(clients.back()->Send(Get("/a.html", ka)));
    ASSERT_EQ(clients.back()->ReadResponse().body, "alpha");
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int stalled = round % kConnections;
    const std::string whole = Get("/a.html", ka + "X-Round: " + std::to_string(round) + "\r\n");
    for (int i = 0; i < kConnections; ++i)
      ASSERT_TRUE(clients[i]->Send(i == stalled ? whole.substr(0, 20) : whole));
    for (int i = 0; i < kConnections; ++i) {
      if (i == stalled) continue;
      const HttpResponse r = clients[i]->ReadResponse();
      ASSERT_TRUE(r.ok) << "connection " << i << " was not answered while another waited";
      EXPECT_EQ(r.body, "alpha");
    }
    ASSERT_TRUE(clients[stalled]->Send(whole.substr(20)));
    EXPECT_EQ(clients[stalled]->ReadResponse().body, "alpha");
  }
}

}  // namespace
}  // namespace e2e
