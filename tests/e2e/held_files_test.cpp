// Small files that have stood unchanged for a while are answered from memory. Such an
// answer must be the one the file itself would give, and a file changed in any way
// (rewritten in place with its old size and time, replaced, removed, grown, shrunk, turned
// into a folder) must be answered as it is now, never from the copy held.
#include <filesystem>
#include <fstream>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::int64_t kOldTime = 1700000000;
const std::string kOldDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// The head without its Date line, which names the moment of each answer.
std::string HeadWithoutDate(const HttpResponse& r) {
  std::string out;
  for (const auto& [name, value] : r.headers)
    if (name != "Date") out += name + ": " + value + "\n";
  return r.statusLine + "\n" + out;
}

HttpResponse Exchange(Client& c, const std::string& request, bool head = false) {
  EXPECT_TRUE(c.Send(request));
  return c.ReadResponse(head);
}

// Overwrites a file in place, keeping its identity; optionally puts its old time back.
void Overwrite(const std::string& path, const std::string& content, bool keepTime) {
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << content;
  if (keepTime) {
    ASSERT_TRUE(SetModificationTime(path, kOldTime));
  }
}

TEST(HeldFiles, AnswerAsTheFileItselfDoes) {
  Site site;
  ASSERT_TRUE(SetModificationTime(site.Put("logo.gif", std::string(3000, 'g')), kOldTime));
  ASSERT_TRUE(SetModificationTime(site.Put("page.html", "<p>held</p>"), kOldTime));
  ASSERT_TRUE(SetModificationTime(site.Put("report.pdf", "%PDF-1.4 tiny"), kOldTime));
  ASSERT_TRUE(site.Server().started());
  const std::vector<std::string> paths = {"/logo.gif", "/page.html", "/report.pdf"};
  const std::string ka = "Connection: keep-alive\r\n";

  std::vector<HttpResponse> fromFile;
  {
    Client c(site.port());
    for (const std::string& p : paths) fromFile.push_back(Exchange(c, Get(p, ka)));
  }
  WaitUntilFilesAreSettled();
  Client c(site.port());
  for (int pass = 0; pass < 2; ++pass) {  // the first reads and holds, the second finds
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i] + " pass " + std::to_string(pass));
      const HttpResponse r = Exchange(c, Get(paths[i], ka));
      ASSERT_TRUE(r.ok && fromFile[i].ok);
      EXPECT_EQ(HeadWithoutDate(r), HeadWithoutDate(fromFile[i]));
      EXPECT_EQ(r.body, fromFile[i].body);
      EXPECT_EQ(CurrentDate(r), r.Header("Date"));
    }
  }
  const HttpResponse head = Exchange(c, "HEAD /logo.gif HTTP/1.1\r\nHost: x\r\n" + ka + "\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "3000");
  EXPECT_EQ(head.body, "");
  // The connection is still in step after all of them.
  const HttpResponse last = Exchange(c, Get("/page.html", ka));
  EXPECT_EQ(last.body, "<p>held</p>");
  const HttpResponse notModified = Exchange(c, Get("/logo.gif", ka + "If-Modified-Since: " + kOldDate + "\r\n"));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_NE(site.Log("access_log").find(";/page.html;"), std::string::npos);
}

struct Change {
  const char* what;
  const char* name;
  // Changes the file at this path; the new body expected ("" with status 404).
  void (*apply)(const std::string& path);
  int status;
  std::string body;
};

TEST(HeldFiles, AChangedFileIsAnsweredAsItIsNow) {
  Site site;
  const std::string before(2000, 'a');
  const Change changes[] = {
      {"rewritten in place, same size, old time put back", "same.gif",
       [](const std::string& p) { Overwrite(p, std::string(2000, 'b'), true); }, 200,
       std::string(2000, 'b')},
      {"one byte changed in place", "byte.gif",
       [](const std::string& p) { Overwrite(p, "b", false); }, 200, "b" + std::string(1999, 'a')},
      {"replaced by another file of the same size and time", "renamed.gif",
       [](const std::string& p) {
         const std::string other = p + ".new";
         std::ofstream(other, std::ios::binary) << std::string(2000, 'c');
         ASSERT_TRUE(SetModificationTime(other, kOldTime));
         fs::rename(other, p);
       },
       200, std::string(2000, 'c')},
      {"grown", "grown.gif",
       [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "+"; },
       200, std::string(2000, 'a') + "+"},
      {"shrunk", "shrunk.gif",
       [](const std::string& p) { fs::resize_file(p, 10); }, 200, std::string(10, 'a')},
      {"removed", "removed.gif", [](const std::string& p) { fs::remove(p); }, 404, ""},
      {"turned into a folder", "folder.gif",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       404, ""},
  };
  for (const Change& k : changes) ASSERT_TRUE(SetModificationTime(site.Put(k.name, before), kOldTime));
  ASSERT_TRUE(site.Server().started());
  WaitUntilFilesAreSettled();
  for (const Change& k : changes)  // read and held, then found held
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Request(site.port(), Get(std::string("/") + k.name)).body, before);

  for (const Change& k : changes) {
    SCOPED_TRACE(k.what);
    k.apply(site.root + "/" + k.name);
    const HttpResponse r = Request(site.port(), Get(std::string("/") + k.name));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.body.size()));
      EXPECT_TRUE(r.body == k.body) << "a body of " << r.body.size() << " bytes, not the file as it is now";
    }
  }
}

// Requests that a worker may take up together (one on each of many connections, and
// pipelined ones on one) share a look at the file: one sent after a change is still
// answered as the file is now, whichever request looked before it.
TEST(HeldFiles, RequestsSentAfterAChangeAreAnsweredAsItIsNowOnEveryConnection) {
  Site site;
  constexpr int kConnections = 12;
  constexpr int kFiles = 4;
  const std::string before(2000, 'a');
  auto name = [](int k) { return "/f" + std::to_string(k) + ".gif"; };
  for (int k = 0; k < kFiles; ++k) ASSERT_TRUE(SetModificationTime(site.Put(name(k).substr(1), before), kOldTime));
  ASSERT_TRUE(SetModificationTime(site.Put("p.gif", before), kOldTime));
  ASSERT_TRUE(site.Server().started());
  WaitUntilFilesAreSettled();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(site.port()));
  const std::string ka = "Connection: keep-alive\r\n";
  // Read and held, then found held, on every connection.
  for (int k = 0; k < kFiles; ++k)
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& c : clients) ASSERT_TRUE(c->Send(Get(name(k), ka)));
      for (auto& c : clients) ASSERT_EQ(c->ReadResponse().body, before);
    }
  for (int k = 0; k < kFiles; ++k) {
    SCOPED_TRACE(name(k));
    const std::string after = before + std::string(static_cast<std::size_t>(k) + 1, '+');
    std::ofstream(site.root + name(k), std::ios::binary | std::ios::app) << after.substr(before.size());
    for (auto& c : clients) ASSERT_TRUE(c->Send(Get(name(k), ka)));
    for (auto& c : clients) {
      const HttpResponse r = c->ReadResponse();
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(r.body == after) << "a body of " << r.body.size() << " bytes, not the file as it is now";
    }
  }

  // On one connection: a request sent while the one before is still unanswered, after a
  // change, and two pipelined ones after another.
  Client& c = *clients.front();
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(c.Send(Get("/p.gif", ka)));
    ASSERT_EQ(c.ReadResponse().body, before);
  }
  ASSERT_TRUE(c.Send(Get("/p.gif", ka)));
  std::ofstream(site.root + "/p.gif", std::ios::binary | std::ios::app) << "+";
  ASSERT_TRUE(c.Send(Get("/p.gif", ka)));
  const HttpResponse first = c.ReadResponse();
  EXPECT_TRUE(first.body == before || first.body == before + "+") << first.body.size();
  EXPECT_EQ(c.ReadResponse().body, before + "+");
  std::ofstream(site.root + "/p.gif", std::ios::binary | std::ios::app) << "+";
  ASSERT_TRUE(c.Send(Get("/p.gif", ka) + Get("/p.gif", ka)));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.ReadResponse().body, before + "++") << i;
}

// A CGI program that changes a held file and then redirects to it locally: the answer is
// the file as the program left it, even when another client's request looked at the file,
// unchanged, while the program ran (after the redirecting request was received).
TEST(HeldFiles, AFileAProgramChangedBeforeItsLocalRedirectIsAnsweredAsItIsNow) {
  SKIP_ON_WINDOWS("the program is a shell script");
  Site site;
  const std::string before(2000, 'a'), after(2100, 'b');
  struct Case {
    const char* file;
    bool filePath;  // the Location names the file's path, else its URL path
  };
  const Case cases[] = {{"u.gif", false}, {"f.gif", true}};
  for (const Case& k : cases) {
    ASSERT_TRUE(SetModificationTime(site.Put(k.file, before), kOldTime));
    const std::string location = k.filePath ? site.root + "/" + k.file : std::string("/") + k.file;
    const std::string program = "cgi/" + std::string(k.file) + ".exe";
    site.Put(program, "#!/bin/sh\nsleep 1\nprintf '" + after + "' > '" + site.root + "/" + k.file +
                          "'\nprintf 'Location: " + location + "\\r\\n\\r\\n'\n");
    ASSERT_EQ(RunProgram({"/bin/chmod", "755", site.root + "/" + program}).status, 0);
  }
  ASSERT_TRUE(site.Server().started());
  WaitUntilFilesAreSettled();
  const std::string ka = "Connection: keep-alive\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string path = std::string("/") + k.file;
    Client looker(site.port());
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(Exchange(looker, Get(path, ka)).body, before);
    Client redirected(site.port(), std::chrono::seconds(20));
    ASSERT_TRUE(redirected.Send(Get("/cgi/" + std::string(k.file) + ".exe", ka)));
    // While the program sleeps: a look that finds the file as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Exchange(looker, Get(path, ka)).body, before);
    const HttpResponse r = redirected.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == after) << "a body of " << r.body.size() << " bytes, not the file as the program left it";
  }
}

}  // namespace
}  // namespace e2e
