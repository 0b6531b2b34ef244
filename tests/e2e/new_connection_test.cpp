// New connections, however their clients open them: a request that came with the
// connection is served by the worker that accepted it, one that comes later after a wait
// in the event set, and a connection its client ends before a byte goes unserved and
// uncounted; the stop, while clients keep connecting, leaves every answer whole.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kPage = "<p>fresh</p>";

// The access log's records, one a line.
std::vector<std::string> Records(const std::string& log) {
  std::vector<std::string> records;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) records.push_back(line);
  return records;
}

// A record's second field: the connections counted when it was written.
std::string CountField(const std::string& record) {
  const std::size_t start = record.find(';') + 1;
  return record.substr(start, record.find(';', start) - start);
}

struct Opening {
  const char* name;
  // What the client does on its new connection; true when it is to be answered.
  std::function<bool(Client&)> act;
};

bool SendWhole(Client& c) { return c.Send(Get("/page.html", kClose)); }

const std::vector<Opening>& Openings() {
  static const std::vector<Opening> openings = {
      {"the request with the connect", [](Client& c) { return SendWhole(c); }},
      {"the request after a pause",
       [](Client& c) {
         std::this_thread::sleep_for(150ms);
         return SendWhole(c);
       }},
      {"the request in two pieces",
       [](Client& c) {
         const std::string request = Get("/page.html", kClose);
         const bool first = c.Send(request.substr(0, 10));
         std::this_thread::sleep_for(50ms);
         return first && c.Send(request.substr(10));
       }},
      {"the request and the end of the client's sending",
       [](Client& c) {
         const bool sent = SendWhole(c);
         c.ShutdownWrite();
         return sent;
       }},
      {"the end at once", [](Client& c) {
         c.ShutdownWrite();
         return false;
       }},
      {"a reset at once", [](Client& c) {
         c.Abort();
         return false;
       }},
      {"nothing, then the end",
       [](Client& c) {
         std::this_thread::sleep_for(150ms);
         c.ShutdownWrite();
         return false;
       }},
  };
  return openings;
}

// Each opening, several rounds over the table so that the request meets the accept at
// different moments: the answered ones get their page and a record each, the others are
// closed without a byte, and none is left counted afterwards.
TEST(NewConnection, EachOpeningIsServedOrEndsUncounted) {
  Site site;
  site.Put("page.html", kPage);
  ASSERT_TRUE(site.Server().started());
  constexpr int kRounds = 4;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Opening& opening : Openings()) {
      Client c(site.port(), 5s);
      ASSERT_TRUE(c.connected()) << opening.name;
      if (opening.act(c)) {
        const HttpResponse r = c.ReadResponse();
        EXPECT_EQ(r.status, 200) << opening.name;
        EXPECT_EQ(r.body, kPage) << opening.name;
        ++answered;
      }
      // The server closes every connection it still holds (a reset one is gone already).
      if (c.connected()) {
        EXPECT_TRUE(c.PeerClosed(5s)) << opening.name;
      }
    }
  }
  // Every connection above has left the count a moment after its end: the next one
  // counts alone.
  std::string counted;
  for (int attempt = 0; attempt < 20 && counted != "1"; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(Request(site.port(), Get("/page.html", kClose)).status, 200);
    ++answered;
    const std::vector<std::string> records = Records(site.Log("access_log"));
    ASSERT_FALSE(records.empty());
    counted = CountField(records.back());
  }
  EXPECT_EQ(counted, "1") << "a connection ended by its client is still counted";
  EXPECT_EQ(Records(site.Log("access_log")).size(), static_cast<std::size_t>(answered));
  EXPECT_EQ(site.Server().Stop(), 0);
}

// The threads of the server's process alive now.
std::size_t ThreadCount(int pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// Many more clients than the server has workers connect and send nothing: none of them
// holds a thread (an accepting worker never waits for a first byte), a fresh client is
// answered at once, and each silent one is answered once it sends.
TEST(NewConnection, SilentConnectionsHoldNoWorker) {
  Site site;
  site.Put("page.html", kPage);
  ASSERT_TRUE(site.Server().started());
  const std::size_t threads = ThreadCount(site.Server().pid());
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<Client>(site.port(), 5s));
    ASSERT_TRUE(silent.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  // The pool grows only while workers wait long; no wait began.
  EXPECT_LE(ThreadCount(site.Server().pid()), threads) << "threads waiting for silent clients";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(site.port(), Get("/page.html", kClose)).body, kPage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto& c : silent) {
    ASSERT_TRUE(SendWhole(*c));
    EXPECT_EQ(c->ReadResponse().body, kPage);
  }
}

// Clients connect anew for each request while the server is asked to stop: each gets its
// answer whole or no byte at all (its connection refused or closed unanswered), every
// answer received has its record, and the server ends cleanly within the limit.
TEST(NewConnection, StopWhileClientsConnectLeavesEveryAnswerWhole) {
  Site site;
  site.Put("page.html", kPage);
  ASSERT_TRUE(site.Server().started());
  const int port = site.port();
  constexpr int kClients = 8;
  std::atomic<bool> over{false};
  std::atomic<int> whole{0}, broken{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Bounded: the stop ends the loop long before this many requests.
      for (int n = 0; n < 100000 && !over; ++n) {
        Client c(port, 5s);
        if (!c.connected()) break;  // the listening socket has closed
        if (!SendWhole(c)) continue;
        const HttpResponse r = c.ReadResponse();
        if (r.ok && r.status == 200 && r.body == kPage)
          ++whole;
        else if (!r.head.empty() || !r.body.empty())
          ++broken;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const int status = site.Server().Stop();
  over = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(broken.load(), 0) << "answers cut short by the stop";
  EXPECT_GT(whole.load(), 0);
  EXPECT_GE(Records(site.Log("access_log")).size(), static_cast<std::size_t>(whole.load()));
}

}  // namespace
}  // namespace e2e
