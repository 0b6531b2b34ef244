// The park of finished connection threads: a hand-over reaches the thread parked last,
// a thread that cannot take a connection stays parked, and a wait ends on its own after
// the idle time, at once when the park is full or closed, and on the close itself.
#include "net/thread_park.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "os_test_support.h"

namespace {

using namespace torvid;
using torvid_test::WaitUntil;

// A spot whose preparation can be made to fail.
class TSpot : public TParkingSpot {
 public:
  bool Ready = true;
  int Prepared = 0;

 protected:
  bool PrepareForConnection() override {
    ++Prepared;
    return Ready;
  }
};

// One parked thread's wait, run on its own thread; its result is the socket it got.
std::future<TSocket*> ParkAsync(TThreadPark& park, TSpot& spot,
                                std::unique_ptr<TSocket>& kept) {
  return std::async(std::launch::async, [&park, &spot, &kept] {
    kept = park.Wait(spot);
    return kept.get();
  });
}

bool Ends(std::future<TSocket*>& wait, std::chrono::seconds limit = std::chrono::seconds(10)) {
  return wait.wait_for(limit) == std::future_status::ready;
}

TEST(ThreadPark, HandOverReachesTheThreadParkedLastAndCloseEndsTheOthers) {
  TThreadPark park(4, 60000);
  TSpot first, second;
  std::unique_ptr<TSocket> firstGot, secondGot;
  auto firstWait = ParkAsync(park, first, firstGot);
  ASSERT_TRUE(WaitUntil([&] { return park.Count() == 1; }));
  auto secondWait = ParkAsync(park, second, secondGot);
  ASSERT_TRUE(WaitUntil([&] { return park.Count() == 2; }));

  auto socket = std::make_unique<TSocket>();
  TSocket* const handed = socket.get();
  ASSERT_TRUE(park.HandOver(socket));
  EXPECT_EQ(socket, nullptr);
  ASSERT_TRUE(Ends(secondWait));
  EXPECT_EQ(secondWait.get(), handed);
  EXPECT_EQ(second.Prepared, 1);
  EXPECT_EQ(first.Prepared, 0);
  EXPECT_EQ(park.Count(), 1);

  park.Close();  // the first one ends now, not after its minute of idleness
  ASSERT_TRUE(Ends(firstWait));
  EXPECT_EQ(firstWait.get(), nullptr);
  EXPECT_EQ(park.Count(), 0);
  // Closed: nobody parks any more, and nothing can be handed over.
  TSpot late;
  EXPECT_EQ(park.Wait(late), nullptr);
  auto another = std::make_unique<TSocket>();
  EXPECT_FALSE(park.HandOver(another));
  EXPECT_NE(another, nullptr);
}

TEST(ThreadPark, ASpotThatCannotPrepareStaysParkedAndKeepsNothing) {
  TThreadPark park(4, 60000);
  TSpot spot;
  spot.Ready = false;
  std::unique_ptr<TSocket> got;
  auto wait = ParkAsync(park, spot, got);
  ASSERT_TRUE(WaitUntil([&] { return park.Count() == 1; }));
  auto socket = std::make_unique<TSocket>();
  EXPECT_FALSE(park.HandOver(socket));
  EXPECT_NE(socket, nullptr);  // still the caller's, to serve another way
  EXPECT_EQ(park.Count(), 1);
  EXPECT_FALSE(Ends(wait, std::chrono::seconds(0)));

  spot.Ready = true;
  TSocket* const handed = socket.get();
  ASSERT_TRUE(park.HandOver(socket));
  ASSERT_TRUE(Ends(wait));
  EXPECT_EQ(wait.get(), handed);
}

TEST(ThreadPark, WaitEndsAfterTheIdleTimeOrAtOnceWhenFull) {
  {
    TThreadPark park(4, 50);
    TSpot spot;
    EXPECT_EQ(park.Wait(spot), nullptr);  // nothing came within 50 ms
    EXPECT_EQ(park.Count(), 0);
    // The spot parks again as new: an earlier wait leaves nothing behind.
    std::unique_ptr<TSocket> got;
    auto wait = ParkAsync(park, spot, got);
    ASSERT_TRUE(Ends(wait));
    EXPECT_EQ(wait.get(), nullptr);
    auto socket = std::make_unique<TSocket>();
    EXPECT_FALSE(park.HandOver(socket));  // nobody parked
  }
  {
    TThreadPark park(1, 60000);
    TSpot taken, extra;
    std::unique_ptr<TSocket> got;
    auto wait = ParkAsync(park, taken, got);
    ASSERT_TRUE(WaitUntil([&] { return park.Count() == 1; }));
    EXPECT_EQ(park.Wait(extra), nullptr);  // full: returns at once, the thread ends
    EXPECT_EQ(park.Count(), 1);
    park.Close();
    ASSERT_TRUE(Ends(wait));
  }
}

}  // namespace
