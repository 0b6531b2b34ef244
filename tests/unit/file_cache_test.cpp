// Held files and the order of receives and looks: a look answers a request only when it
// began after the request's ticket was taken; one begun before never does, so a file
// changed before a request was received is never answered from the version held.
#include "static/file_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/look_order.h"
#include "platform/file.h"
#include "temp_folder.h"

namespace torvid {
namespace {

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = torvid_test::FreshTempPath("torvid_held_");
    fs::create_directories(folder_);
    path_ = (folder_ / "page.html").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // The file rewritten with size bytes (each version a size of its own, so that its stamp
  // differs from the one before within any tick of the file clock).
  void Write(std::size_t size) { std::ofstream(path_, std::ios::binary) << std::string(size, 'v'); }
  // The file as it is now, held, found so by a look that began at the ticket returned.
  TLookTicket HoldAsItIs() {
    const TLookTicket start = StartLook();
    auto file = std::make_shared<TCachedFile>();
    EXPECT_TRUE(platform::ReadPathStamp(path_, file->Stamp));
    file->Bytes.assign(static_cast<std::size_t>(file->Stamp.size), 'v');
    file->LookedAt.store(start);
    KeepCachedFile(path_, file);
    return start;
  }
  std::size_t HeldSize(TLookTicket ticket) {
    const auto file = FindCurrentFile(path_, ticket);
    return file ? file->Bytes.size() : 0;
  }

  fs::path folder_;
  std::string path_;
};

TEST(LookOrder, ALookAnswersOnlyTicketsTakenBeforeItBegan) {
  const TLookTicket before = TakeLookTicket();
  const TLookTicket start = StartLook();
  const TLookTicket after = TakeLookTicket();
  EXPECT_TRUE(LookAnswers(start, before));
  EXPECT_FALSE(LookAnswers(start, after));
  EXPECT_TRUE(LookAnswers(StartLook(), after));
  EXPECT_FALSE(LookAnswers(StartLook(), kNoLookTicket));
}

TEST_F(FileCacheTest, ARequestReceivedBeforeTheLastLookIsAnsweredWithoutAnother) {
  Write(10);
  const TLookTicket received = TakeLookTicket();
  HoldAsItIs();
  // Changed after the look began: a request received before the look is answered by it,
  // as if the change had come after the request; the file itself is not looked at.
  Write(20);
  EXPECT_EQ(HeldSize(received), 10u);
  // A request received after the change is not, and the version is let go.
  EXPECT_EQ(HeldSize(TakeLookTicket()), 0u);
  EXPECT_EQ(HeldSize(received), 0u);
}

TEST_F(FileCacheTest, ALookThatFindsTheFileUnchangedAnswersTheRequestsReceivedBeforeIt) {
  Write(10);
  HoldAsItIs();
  const TLookTicket first = TakeLookTicket();
  EXPECT_EQ(HeldSize(first), 10u);  // looked: still this version
  const TLookTicket second = TakeLookTicket();
  Write(20);
  // The look for first began after first and before second.
  EXPECT_EQ(HeldSize(first), 10u);
  EXPECT_EQ(HeldSize(second), 0u);
}

TEST_F(FileCacheTest, ARequestWithoutATicketIsAnsweredByALookOfItsOwn) {
  Write(10);
  HoldAsItIs();
  EXPECT_EQ(HeldSize(kNoLookTicket), 10u);
  Write(20);
  EXPECT_EQ(HeldSize(kNoLookTicket), 0u);
}

// The file changes again and again while other threads ask for it with tickets taken after
// they saw a change complete: none of them is ever answered with a version from before it.
TEST_F(FileCacheTest, NoThreadIsAnsweredWithAVersionFromBeforeAChangeItSaw) {
  constexpr std::size_t kChanges = 300;
  Write(1);
  HoldAsItIs();
  std::atomic<std::size_t> changed{1};  // the size of the last version written whole
  std::atomic<bool> over{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i)
    askers.emplace_back([&] {
      while (!over.load()) {
        const std::size_t seen = changed.load();
        const auto file = FindCurrentFile(path_, TakeLookTicket());
        if (file && file->Bytes.size() < seen) ++stale;
      }
    });
  for (std::size_t size = 2; size <= kChanges; ++size) {
    Write(size);
    changed.store(size);
    std::this_thread::yield();
    HoldAsItIs();  // held again, for the next change to make it stale
  }
  over.store(true);
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace torvid
