// Connections that wait between requests in the event set, without a thread or buffer:
// what comes next on them, after a pause, is read and answered whole, however large,
// whatever it runs, fresh connections and used ones alike. The cases of a test share one
// idle pause, on connections held open together.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pause long enough that every connection has gone back to wait in the set.
constexpr auto kIdle = 1500ms;
const std::string kKeep = "Connection: keep-alive\r\n";

// Printable bytes that differ along the whole length, so a piece lost or read twice shows.
std::string Pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

struct Answer {
  int status;
  std::string body;
};

struct IdleCase {
  const char* name;
  bool usedBefore;      // a request was answered on the connection before it went idle
  std::string request;  // sent in one piece after the idle time
  std::vector<Answer> answers;
};

TEST(IdleConnection, WhatComesAfterTheIdleTimeIsReadWhole) {
  Site site;
  const std::string big = Pattern(200000);
  site.Put("a.txt", "alpha");
  site.Put("b.txt", "bravo");
  site.Put("big.bin", big);
  fs::create_directories(site.root + "/cgi");
  fs::copy_file(CgiProbe(), site.root + "/cgi/probe.exe");
  ASSERT_TRUE(site.Server().started());

  // Heads and bodies many pages long: each fills the buffer past what the idle time gave back.
  const std::string padded = Get("/a.txt", kKeep + "X-Pad: " + Pattern(40000) + "\r\n");
  const std::string body = Pattern(150000);
  const std::string echo = "POST /cgi/probe.exe?echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const IdleCase cases[] = {
      {"a long head on a fresh connection", false, padded, {{200, "alpha"}}},
      {"a long head after a file", true, padded, {{200, "alpha"}}},
      {"a file after a file", true, Get("/big.bin", kKeep), {{200, big}}},
      {"two requests in one piece", true,
       Get("/a.txt", kKeep) + Get("/b.txt", kKeep + "X-Pad: " + Pattern(20000) + "\r\n"),
       {{200, "alpha"}, {200, "bravo"}}},
      {"a long body for a CGI run", true, echo, {{200, body}}},
      {"a refused request", true, Get("/missing.txt", kKeep), {{404, ""}}},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(std::make_unique<Client>(site.port()));
    ASSERT_TRUE(clients.back()->connected());
    if (!c.usedBefore) continue;
    ASSERT_TRUE(clients.back()->Send(Get("/big.bin", kKeep)));
    const HttpResponse first = clients.back()->ReadResponse();
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.body == big);
  }
  std::this_thread::sleep_for(kIdle);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const IdleCase& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clients[i]->Send(c.request));
    for (const Answer& expected : c.answers) {
      const HttpResponse r = clients[i]->ReadResponse();
      ASSERT_TRUE(r.ok) << "no whole answer";
      EXPECT_EQ(r.status, expected.status);
      EXPECT_TRUE(r.body == expected.body) << "the body differs (" << r.body.size() << " bytes)";
    }
  }
}

// A request whose head or body stops for longer than the idle time, in the middle, is
// still waited for and read whole: the limit on the wait for a request ends nothing else.
TEST(IdleConnection, ARequestThatPausesMidwayIsWaitedFor) {
  Site site;
  site.Put("a.txt", "alpha");
  fs::create_directories(site.root + "/cgi");
  fs::copy_file(CgiProbe(), site.root + "/cgi/probe.exe");
  ASSERT_TRUE(site.Server().started());
  const std::string body = Pattern(30000);
  const std::string post = "POST /cgi/probe.exe?echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string get = Get("/a.txt", kKeep);
  struct Paused {
    const char* name;
    std::string request;
    std::size_t cut;
    std::string answer;
  } cases[] = {
      {"in the head", get, 10, "alpha"},
      {"in the body", post, post.size() - body.size() / 2, body},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Paused& c : cases) {
    clients.push_back(std::make_unique<Client>(site.port()));
    ASSERT_TRUE(clients.back()->Send(c.request.substr(0, c.cut)));
  }
  std::this_thread::sleep_for(kIdle);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Paused& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clients[i]->Send(c.request.substr(c.cut)));
    const HttpResponse r = clients[i]->ReadResponse();
    ASSERT_TRUE(r.ok) << "no whole answer";
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == c.answer) << "the body differs (" << r.body.size() << " bytes)";
  }
}

}  // namespace
}  // namespace e2e
