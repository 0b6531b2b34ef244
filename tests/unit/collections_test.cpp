/*
 * Pins down the contract of the growable array collections: how slots grow up to a limit, who owns
 * an item at each moment, and how a sorted collection searches and inserts. Plain integers serve
 * where only position matters, while items in unique pointers show when something is moved, kept
 * or destroyed. Ordinary refusals, such as a full array or an equal key, come back as false with
 * the item still in the caller's hands. A broken precondition, such as a bad index, ends the
 * process instead, so those cases run as death tests.
 */
#include "base/collections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvid {
namespace {

// An item that records when it is destroyed, and what its collection held at that moment.
struct Probe {
  int id;
  // Points into the test's own vector, which must be declared before the collection: the items
  // still held are destroyed with the collection and write here then.
  std::vector<int>* destroyed;
  const TColl<std::unique_ptr<Probe>>* owner = nullptr;
  std::int32_t* ownerCountAtDestruction = nullptr;
  ~Probe() {
    destroyed->push_back(id);
    // Both pointers default to null, so a probe reads the collection only when the test gave it
    // one. This matters for probes that die during the collection's own destruction.
    if (owner != nullptr && ownerCountAtDestruction != nullptr)
      *ownerCountAtDestruction = owner->Count();
  }
};

// Tells the sorted collection where an item's key is and how two keys compare; only the sign of
// the result carries the order. Here the item is its own key.
struct IntTraits {
  static const int& KeyOf(const int& v) { return v; }
  static int Compare(const int& a, const int& b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
using TIntSortedColl = TSortedColl<int, int, IntTraits>;

// Items with a key and an identity of their own, to tell equal keys apart.
struct Entry {
  int key;
  int tag;
};
struct EntryTraits {
  static const int& KeyOf(const std::unique_ptr<Entry>& e) { return e->key; }
  static int Compare(const int& a, const int& b) { return a - b; }
};
using TEntryColl = TSortedColl<std::unique_ptr<Entry>, int, EntryTraits>;

// Takes the base collection, so the same helper lists a sorted one by position, which shows its
// real array order and not a sorted view of it.
std::vector<int> Contents(const TColl<int>& c) {
  std::vector<int> out;
  for (std::int32_t i = 0; i < c.Count(); ++i) out.push_back(c.ItemAt(i));
  return out;
}

// --- Capacity and growth ---------------------------------------------------------------

TEST(CollectionCapacity, StartsWith32SlotsAndGrowsBy64) {
  // The 33rd item finds 32 slots full and adds 64, giving 96; the 97th finds those full and gives
  // 160.
  TColl<int> c;
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Capacity(), 32);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.Insert(int{i}));
  EXPECT_EQ(c.Capacity(), 32);
  ASSERT_TRUE(c.Insert(32));
  EXPECT_EQ(c.Capacity(), 96);
  for (int i = 33; i < 97; ++i) ASSERT_TRUE(c.Insert(int{i}));
  EXPECT_EQ(c.Capacity(), 160);
}

TEST(CollectionCapacity, InsertionPastTheLimitIsRefused) {
  TColl<int> c;
  // Growth runs 32, 96, 160 and so on; 32 + 511 * 64 = 32736 is the last step that fits, as one
  // more would give 32800, above the largest capacity of 32768.
  for (int i = 0; i < 32736; ++i) ASSERT_TRUE(c.Insert(int{i})) << i;
  EXPECT_EQ(c.Capacity(), 32736);
  EXPECT_FALSE(c.Insert(-1));
  // A refused insertion in front must not shift anything either, which the checks of the first and
  // last item below confirm.
  EXPECT_FALSE(c.InsertAt(0, -1));
  EXPECT_EQ(c.Count(), 32736);
  EXPECT_EQ(c.ItemAt(0), 0);
  EXPECT_EQ(c.ItemAt(32735), 32735);
}

TEST(CollectionCapacity, DirectCapacityUpToTheLimitHoldsThatMany) {
  TColl<int> c;
  // Setting the capacity directly reaches 32768, which growing from 32 in steps of 64 steps over.
  // The 32 extra slots are usable, but the array cannot grow from there.
  c.SetCapacity(32768);
  for (int i = 0; i < 32768; ++i) ASSERT_TRUE(c.Insert(int{i})) << i;
  EXPECT_FALSE(c.Insert(0));
  EXPECT_EQ(c.Count(), 32768);
}

TEST(CollectionCapacity, RefusedUniqueItemStaysWithCaller) {
  TColl<std::unique_ptr<int>> c;
  for (int i = 0; i < 32736; ++i) ASSERT_TRUE(c.Insert(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(7);
  // std::move is only a cast, so the pointer is emptied only if Insert really takes it. A refusal
  // must leave it whole, or the item would be lost to the caller.
  EXPECT_FALSE(c.Insert(std::move(extra)));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 7);
}

TEST(CollectionCapacity, ZeroCapacityReleasesAndGrowsAgain) {
  TColl<int> c;
  c.SetCapacity(0);
  EXPECT_EQ(c.Capacity(), 0);
  ASSERT_TRUE(c.Insert(5));
  // Growth adds 64 to the current capacity, here 0, and does not go back to the initial 32.
  EXPECT_EQ(c.Capacity(), 64);
  EXPECT_EQ(c.ItemAt(0), 5);
}

// --- Positional operations --------------------------------------------------------------

TEST(CollectionPositions, InsertAtPlacesAndShifts) {
  TColl<int> c;
  ASSERT_TRUE(c.InsertAt(0, 2));
  ASSERT_TRUE(c.InsertAt(1, 4));   // Count: appends
  ASSERT_TRUE(c.InsertAt(0, 1));   // front
  ASSERT_TRUE(c.InsertAt(2, 3));   // middle
  EXPECT_EQ(Contents(c), (std::vector<int>{1, 2, 3, 4}));
}

TEST(CollectionPositions, RemoveAtGivesTheItemAndKeepsCapacity) {
  TColl<int> c;
  // The 33rd insertion grows the array to 96 slots, and the two removals below leave that capacity
  // alone.
  for (int i = 0; i < 40; ++i) c.Insert(int{i});
  EXPECT_EQ(c.RemoveAt(39), 39);  // last: nothing moves
  EXPECT_EQ(c.RemoveAt(0), 0);
  EXPECT_EQ(c.Count(), 38);
  EXPECT_EQ(c.ItemAt(0), 1);
  // With 39 and then 0 gone, the values 1 to 38 sit at indexes 0 to 37, each one place lower than
  // before.
  EXPECT_EQ(c.ItemAt(37), 38);
  EXPECT_EQ(c.Capacity(), 96);
}

TEST(CollectionPositions, RemoveByIdentity) {
  int a = 1, b = 1;  // equal values, different objects
  TColl<int*> c;
  c.Insert(&a);
  c.Insert(&b);
  // The items are pointers, so the search compares addresses; comparing the pointed-to values
  // would give index 0.
  EXPECT_EQ(c.IndexOf(&b), 1);
  EXPECT_EQ(c.Remove(&b), &b);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.IndexOf(&b), -1);
}

// --- Ownership --------------------------------------------------------------------------

TEST(CollectionOwnership, RemoveAtHandsOverWithoutDestroying) {
  std::vector<int> destroyed;
  TColl<std::unique_ptr<Probe>> c;
  c.Insert(std::make_unique<Probe>(1, &destroyed));
  auto taken = c.RemoveAt(0);
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(taken->id, 1);
}

TEST(CollectionOwnership, FreeAtDestroysAfterTheItemLeftTheArray) {
  std::vector<int> destroyed;
  std::int32_t countSeen = -1;
  TColl<std::unique_ptr<Probe>> c;
  c.Insert(std::make_unique<Probe>(1, &destroyed));
  // Only this probe knows its collection, so the count it records comes from its own destruction
  // and not from that of probe 1 when the test ends.
  c.Insert(std::make_unique<Probe>(2, &destroyed, &c, &countSeen));
  c.FreeAt(1);
  EXPECT_EQ(destroyed, (std::vector<int>{2}));
  // The count is already 1 while the destructor runs, so an item's destructor that looks at its
  // collection no longer finds itself there.
  EXPECT_EQ(countSeen, 1);
  EXPECT_EQ(c.Count(), 1);
}

TEST(CollectionOwnership, FreeAllAndDestructionFreeInIndexOrder) {
  std::vector<int> destroyed;
  {
    TColl<std::unique_ptr<Probe>> c;
    for (int i = 0; i < 40; ++i) c.Insert(std::make_unique<Probe>(i, &destroyed));
    c.FreeAll();
    EXPECT_EQ(c.Count(), 0);
    // FreeAll destroys the items but keeps the slots, so the collection can be filled again
    // without growing.
    EXPECT_EQ(c.Capacity(), 96);
    ASSERT_EQ(destroyed.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(destroyed[static_cast<std::size_t>(i)], i);
    // Drops the first 40 records, so that the check after the block sees only what the
    // collection's destructor freed.
    destroyed.clear();
    for (int i = 0; i < 3; ++i) c.Insert(std::make_unique<Probe>(i, &destroyed));
  }
  EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2}));
}

// --- ForEach ----------------------------------------------------------------------------

TEST(CollectionForEach, CallsOncePerItemHeldAtEntry) {
  TColl<int> c;
  for (int i = 0; i < 3; ++i) c.Insert(int{i});
  std::vector<int> seen;
  c.ForEach([&](int& v) {
    seen.push_back(v);
    c.Insert(100 + v);  // items added during the walk are not visited
  });
  // The walk stops at the count taken on entry, 3, although each call appends an item; otherwise
  // it would keep finding new ones.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c.Count(), 6);
}

TEST(CollectionForEach, ActionRemovingItemsDoesNotRunPastTheEnd) {
  TColl<int> c;
  for (int i = 0; i < 4; ++i) c.Insert(int{i});
  int calls = 0;
  c.ForEach([&](int&) {
    ++calls;
    c.RemoveAt(c.Count() - 1);
  });
  // The current count bounds the walk too: after the call for index 0 three items are left, after
  // index 1 two, and index 2 is then past the end.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.Count(), 2);
}

// --- Copies -----------------------------------------------------------------------------

TEST(CollectionCopy, CloneGivesIndependentCopies) {
  TColl<std::string> c;
  c.Insert("b");
  c.Insert("a");
  auto copy = c.Clone();
  ASSERT_NE(copy, nullptr);
  // Changing the original after cloning shows that the copy holds strings of its own.
  c.ItemAt(0) = "changed";
  ASSERT_EQ(copy->Count(), 2);
  EXPECT_EQ(copy->ItemAt(0), "b");
  EXPECT_EQ(copy->ItemAt(1), "a");
}

TEST(CollectionCopy, CopyIntoEmptiesTargetAndAppendsByPosition) {
  TColl<int> source;
  for (int v : {5, 1, 3}) source.Insert(int{v});
  TIntSortedColl target;
  // This item must be gone afterwards, since copying empties the target first.
  target.Insert(9);
  ASSERT_TRUE(source.CopyInto(target));
  EXPECT_EQ(Contents(target), (std::vector<int>{5, 1, 3}));  // not re-sorted
}

TEST(CollectionCopy, StringCollCloneKeepsClassAndOrder) {
  TStringColl s;
  s.Add("y");
  s.Add("");
  s.Add("x");
  std::unique_ptr<TStringColl> copy = s.Clone();
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->Count(), 3);
  EXPECT_EQ(copy->StringAt(0), "y");
  EXPECT_EQ(copy->StringAt(1), "");
  EXPECT_EQ(copy->StringAt(2), "x");
  s.ItemAt(0) += "!";
  EXPECT_EQ(copy->StringAt(0), "y");
}

// --- Sorted collections -----------------------------------------------------------------

TEST(SortedCollection, SearchGivesFoundAndInsertionPoint) {
  TIntSortedColl c;
  std::int32_t index = -5;
  EXPECT_FALSE(c.Search(3, index));
  // In an empty collection the insertion point is 0; the odd starting value proves that Search
  // writes the index even when it finds nothing.
  EXPECT_EQ(index, 0);
  for (int v : {40, 10, 30, 20}) ASSERT_TRUE(c.Insert(int{v}));
  EXPECT_EQ(Contents(c), (std::vector<int>{10, 20, 30, 40}));
  struct Case {
    int key;
    bool found;
    std::int32_t index;
  };
  // A missing key gives the index where it would go: 25 belongs before 30, at 2, and 99 goes
  // behind the last item, at 4, which equals Count.
  for (const Case& k : {Case{10, true, 0}, Case{30, true, 2}, Case{40, true, 3},
                        Case{5, false, 0}, Case{25, false, 2}, Case{99, false, 4}}) {
    EXPECT_EQ(c.Search(k.key, index), k.found) << k.key;
    EXPECT_EQ(index, k.index) << k.key;
  }
}

TEST(SortedCollection, EqualKeyWithoutDuplicatesStaysWithCaller) {
  TEntryColl c;
  ASSERT_TRUE(c.Insert(std::make_unique<Entry>(Entry{1, 100})));
  auto twin = std::make_unique<Entry>(Entry{1, 200});
  EXPECT_FALSE(c.Insert(std::move(twin)));
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->tag, 200);
  EXPECT_EQ(c.Count(), 1);
  // Without duplicates IndexOf finds the equal key even for another object.
  EXPECT_EQ(c.IndexOf(twin), 0);
}

TEST(SortedCollection, DuplicatesGoInFrontAndIndexOfFindsTheObject) {
  TEntryColl c;
  c.Duplicates = true;
  c.Insert(std::make_unique<Entry>(Entry{2, 0}));
  c.Insert(std::make_unique<Entry>(Entry{1, 1}));
  // An equal key is inserted at the leftmost match, so the newest comes first: tags 1, 2 and 3 end
  // up as 3, 2, 1, followed by key 2 with tag 0.
  c.Insert(std::make_unique<Entry>(Entry{1, 2}));
  c.Insert(std::make_unique<Entry>(Entry{1, 3}));
  ASSERT_EQ(c.Count(), 4);
  EXPECT_EQ(c.ItemAt(0)->tag, 3);
  EXPECT_EQ(c.ItemAt(1)->tag, 2);
  EXPECT_EQ(c.ItemAt(2)->tag, 1);
  std::int32_t index = -1;
  EXPECT_TRUE(c.Search(1, index));
  EXPECT_EQ(index, 0);  // leftmost equal item
  EXPECT_EQ(c.IndexOf(c.ItemAt(2)), 2);
  auto stranger = std::make_unique<Entry>(Entry{1, 9});
  // With duplicates allowed an equal key is not enough, and an object that was never inserted is
  // not found.
  EXPECT_EQ(c.IndexOf(stranger), -1);
}

TEST(StringCollection, AddKeepsOrderOfAddition) {
  TStringColl s;
  s.Add("y");
  s.Add("x");
  EXPECT_EQ(s.StringAt(0), "y");
  EXPECT_EQ(s.StringAt(1), "x");
  s.FreeAt(0);  // the byte collector's queue: take the front
  EXPECT_EQ(s.StringAt(0), "x");
}

TEST(StringCollection, SortedInsertUsesByteOrder) {
  TStringColl s;
  // Insert sorts and refuses an equal string, whereas Add appends. The byte 0x80 must come last;
  // compared as a signed char it would be negative and come first.
  for (const char* v : {"b", "a", "\x80", "B", "ab"}) ASSERT_TRUE(s.Insert(v));
  EXPECT_FALSE(s.Insert("a"));
  ASSERT_EQ(s.Count(), 5);
  EXPECT_EQ(s.StringAt(0), "B");
  EXPECT_EQ(s.StringAt(1), "a");
  EXPECT_EQ(s.StringAt(2), "ab");
  EXPECT_EQ(s.StringAt(3), "b");
  EXPECT_EQ(s.StringAt(4), "\x80");
}

// The first differing bytes decide, and their difference is the exact result: "B" against "a"
// gives 0x42 - 0x61 = -31. If one string is a prefix of the other, the shorter gives -1. The pair
// with embedded NULs shows that the comparison goes by length and does not stop at a NUL.
TEST(CompareBytes, OrdersByUnsignedBytesThenLength) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"abc", "abd", -1},      {"abd", "abc", 1},  {"ab", "abc", -1},
      {"abc", "ab", 1},        {"B", "a", 0x42 - 0x61},
      {"\x80", "z", 0x80 - 0x7A}, {"\xff", "\x7f", 0xFF - 0x7F},
      {"", "", 0},             {"", "a", -1},      {"same", "same", 0},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareBytes(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// --- Lock -------------------------------------------------------------------------------

TEST(CollectionLock, IsRecursiveAndExcludesOtherThreads) {
  TColl<int> c;
  // Taking the lock twice on one thread would deadlock if it were not recursive, and each Lock
  // needs its own Unlock before another thread can enter.
  c.Lock();
  c.Lock();
  c.Unlock();
  c.Unlock();
  auto work = [&c] {
    for (int i = 0; i < 2000; ++i) {
      c.Lock();
      c.Insert(int{i});
      c.Unlock();
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  // Both threads insert 2000 items and the array grows several times meanwhile; 4000 is far below
  // the growth limit, so a smaller count would mean a lost insertion.
  EXPECT_EQ(c.Count(), 4000);
}

// --- Broken contracts end the process ---------------------------------------------------

TEST(CollectionContractDeathTest, BadIndexesEndTheProcess) {
  // This style runs each death test in a freshly started copy of the test program, which does not
  // depend on the threads of the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds a new collection of two items for each statement. Index 2 is therefore the first bad
  // one for ItemAt, but for InsertAt it would append, which is why 3 is used there.
  const auto filled = [] {
    auto c = std::make_unique<TStringColl>();
    c->Add("a");
    c->Add("b");
    return c;
  };
  // The process must exit with status 1, not die from a signal, and its error output must match
  // the given pattern.
  const auto exits = testing::ExitedWithCode(1);
  EXPECT_EXIT(filled()->ItemAt(2), exits, "torvid: fatal: .*ItemAt");
  EXPECT_EXIT(filled()->ItemAt(-1), exits, "torvid: fatal: .*ItemAt");
  EXPECT_EXIT(filled()->InsertAt(3, "x"), exits, "torvid: fatal: .*InsertAt");
  EXPECT_EXIT(filled()->InsertAt(-1, "x"), exits, "torvid: fatal: .*InsertAt");
  EXPECT_EXIT(filled()->RemoveAt(2), exits, "torvid: fatal: .*RemoveAt");
  EXPECT_EXIT(filled()->FreeAt(2), exits, "torvid: fatal: ");
  EXPECT_EXIT(filled()->StringAt(2), exits, "torvid: fatal: ");
  EXPECT_EXIT(filled()->Remove("zz"), exits, "torvid: fatal: ");
  // A capacity below the count of 2 would cut off items, and 32769 is one above the largest
  // allowed.
  EXPECT_EXIT(filled()->SetCapacity(1), exits, "torvid: fatal: .*capacity");
  EXPECT_EXIT(filled()->SetCapacity(32769), exits, "torvid: fatal: .*capacity");
  EXPECT_EXIT(TColl<int>().ItemAt(0), exits, "torvid: fatal: .*ItemAt");
}

}  // namespace
}  // namespace torvid
