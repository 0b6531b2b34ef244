// Files that change while they are answered: every answer that went out as its head
// promised leaves its connection usable for the next request, an answer that cannot go
// out whole says in its head that the connection ends, and no answer of a file replaced by
// rename mixes versions.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

// Sends the request on the connection and reads its answer.
HttpResponse Exchange(Client& c, const std::string& raw) {
  if (!c.Send(raw)) return HttpResponse{};
  return c.ReadResponse();
}

// Files whose size, as the system gives it at the open, differs from what reading them
// gives, whatever the timing: a kernel text that reads as bytes but has the size 0 (a
// file empty at its open that has grown before it is read), and one whose size is a page
// but that reads as a few bytes (a file that has shrunk).
TEST(RewrittenFiles, SizeAtTheOpenDiffersFromTheBytesRead) {
  SKIP_ON_WINDOWS("the kernel's own files");
  struct Case {
    const char* name;
    const char* target;
    bool promiseKept;  // what the head promised can go out whole
  };
  const Case cases[] = {
      {"grown.txt", "/proc/version", true},
      {"shrunk.txt", "/sys/class/net/lo/mtu", false},
  };
  Site site;
  site.Put("steady.txt", "steady");
  for (const Case& c : cases) {
    std::error_code error;
    if (std::filesystem::exists(c.target))
      std::filesystem::create_symlink(c.target, site.root + "/" + c.name, error);
  }
  ASSERT_TRUE(site.Server().started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(site.root + "/" + c.name)) {
      ADD_FAILURE() << c.target << " is missing on this system";
      continue;
    }
    Client client(site.port(), std::chrono::seconds(10));
    HttpResponse first = Exchange(client, Get(std::string("/") + c.name, "Connection: keep-alive\r\n"));
    EXPECT_EQ(first.status, 200);
    if (c.promiseKept) {
      EXPECT_TRUE(first.ok);
      EXPECT_EQ(first.Header("Content-Length"), "0");
      EXPECT_EQ(first.Header("Connection"), "Keep-Alive");
      HttpResponse second = Exchange(client, Get("/steady.txt", "Connection: keep-alive\r\n"));
      EXPECT_TRUE(second.ok) << "the next request on the connection was lost";
      EXPECT_EQ(second.body, "steady");
    } else {
      EXPECT_FALSE(first.ok) << "a body shorter than its Content-Length was taken as whole";
      EXPECT_EQ(first.Header("Content-Length"), "4096");
      EXPECT_EQ(first.Header("Connection"), "close") << "the head promised a kept connection";
      EXPECT_TRUE(client.PeerEnded());
    }
  }
}

// Two versions of one file that the writer alternates: a small one that goes out with its
// head, and one too large for that.
const std::string kSmall(3000, 'a');
const std::string kLarge(100000, 'b');

// Whether a body that arrived whole is the file as it was at some moment: empty (just
// truncated), or the start of one version (a version being written), never a mixture.
bool IsAStateOfTheFile(const std::string& body) {
  if (body.empty()) return true;
  const std::string& version = body[0] == 'a' ? kSmall : kLarge;
  return body.size() <= version.size() && version.compare(0, body.size(), body) == 0;
}

enum class Rewrite { InPlace, ByRename };

// Writes the versions in turn until told to stop: truncated and written again, or
// written beside the file and renamed over it.
void RewriteUntil(const std::atomic<bool>& stop, const std::string& path, Rewrite how) {
  for (unsigned round = 0; !stop; ++round) {
    const std::string& version = round % 2 == 0 ? kSmall : kLarge;
    const std::string target = how == Rewrite::InPlace ? path : path + ".new";
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(version.data(), static_cast<std::streamsize>(version.size()));
    }
    std::error_code error;
    if (how == Rewrite::ByRename) std::filesystem::rename(target, path, error);
  }
}

struct Tally {
  int whole = 0;    // first answers that arrived as their head promised
  int cut = 0;       // first answers that did not, their connection ended
  int lost = 0;      // second requests unanswered after a whole first answer
  int mixed = 0;     // whole first answers that are no state the file was in
  int unended = 0;   // cut first answers whose connection was left open
};

// One client's share: a new connection, the changing file, then a steady file on the
// same connection whenever the first answer left it kept.
void Read(int port, int rounds, Tally& t) {
  for (int i = 0; i < rounds; ++i) {
    Client c(port, std::chrono::seconds(10));
    HttpResponse first = Exchange(c, Get("/changing.bin", "Connection: keep-alive\r\n"));
    if (!first.ok) {
      ++t.cut;
      if (!c.PeerEnded()) ++t.unended;
      continue;
    }
    ++t.whole;
    if (!IsAStateOfTheFile(first.body)) ++t.mixed;
    if (first.Header("Connection") != "Keep-Alive") continue;
    HttpResponse second = Exchange(c, Get("/steady.txt", "Connection: keep-alive\r\n"));
    if (!second.ok || second.body != "steady") ++t.lost;
  }
}

// A writer rewrites the file as fast as it can while keep-alive clients fetch it.
TEST(RewrittenFiles, EveryNextRequestIsAnsweredWhileTheFileIsRewritten) {
  constexpr int kReaders = 4;
  constexpr int kRounds = 150;
  for (Rewrite how : {Rewrite::InPlace, Rewrite::ByRename}) {
    SCOPED_TRACE(how == Rewrite::InPlace ? "truncated and rewritten" : "replaced by rename");
    Site site;
    site.Put("steady.txt", "steady");
    const std::string path = site.Put("changing.bin", kSmall);
    ASSERT_TRUE(site.Server().started());
    std::atomic<bool> stop{false};
    std::thread writer(RewriteUntil, std::cref(stop), path, how);
    std::vector<Tally> tallies(kReaders);
    std::vector<std::thread> readers;
    for (Tally& t : tallies) readers.emplace_back(Read, site.port(), kRounds, std::ref(t));
    for (std::thread& r : readers) r.join();
    stop = true;
    writer.join();
    Tally all;
    for (const Tally& t : tallies) {
      all.whole += t.whole;
      all.cut += t.cut;
      all.lost += t.lost;
      all.mixed += t.mixed;
      all.unended += t.unended;
    }
    EXPECT_EQ(all.whole + all.cut, kReaders * kRounds);
    EXPECT_GT(all.whole, 0);
    EXPECT_EQ(all.lost, 0) << "of " << all.whole << " whole answers";
    EXPECT_EQ(all.unended, 0) << "of " << all.cut << " cut answers";
    if (how == Rewrite::ByRename) {
      EXPECT_EQ(all.cut, 0) << "a file open for an answer is never changed by a rename";
      EXPECT_EQ(all.mixed, 0);
    } else if (all.mixed > 0) {
      // A file truncated and written again while a large answer reads it in pieces can give
      // a piece of one version and the rest of the next at the promised length: no reader
      // of a file written in place is safe from that, so it is told, not failed.
      std::cout << all.mixed << " of " << all.whole << " whole answers mixed two versions\n";
    }
  }
}

}  // namespace
}  // namespace e2e
