// The container family: a growable ordered array (TColl), a sorted variant with binary
// search by key (TSortedColl) and an ordered collection of strings (TStringColl).
//
// A collection owns what it holds: items are values (owning pointers such as unique_ptr,
// or plain references for a collection that only lists objects owned elsewhere), so
// freeing an item is destroying its value. Each collection carries its own recursive
// lock; no operation locks by itself.
//
// Capacity is managed as a fixed-step array: 32 slots at creation, growth by 64, at most
// 32768. An insertion that would grow the array past that limit is refused (false) and
// reported to the caller, which fails its own operation.
#pragma once
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "platform/sync.h"

namespace torvid {

constexpr std::int32_t kCollInitialCapacity = 32;
constexpr std::int32_t kCollGrowthStep = 64;
constexpr std::int32_t kCollMaxCapacity = 32768;

template <class T>
class TColl {
 public:
  TColl() { SetCapacity(kCollInitialCapacity); }
  // Items are destroyed index 0 upwards, as FreeAll does; the vector's own destruction
  // leaves the order open.
  virtual ~TColl() { FreeAll(); }
  TColl(const TColl&) = delete;
  TColl& operator=(const TColl&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  std::int32_t Capacity() const { return capacity_; }
  std::int32_t GrowthStep() const { return kCollGrowthStep; }

  // The lock exists from construction, so a first Lock on one thread can never race with
  // another thread's first Lock.
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

  T& ItemAt(std::int32_t index) {
    if (index < 0 || index >= Count()) FatalExit("collection index out of range in ItemAt");
    return items_[static_cast<std::size_t>(index)];
  }
  const T& ItemAt(std::int32_t index) const {
    if (index < 0 || index >= Count()) FatalExit("collection index out of range in ItemAt");
    return items_[static_cast<std::size_t>(index)];
  }

  // Stores item at index (0..Count); false, with item untouched, when the array is full
  // and may not grow any further.
  bool InsertAt(std::int32_t index, T&& item) {
    if (index < 0 || index > Count()) FatalExit("collection index out of range in InsertAt");
    if (Count() == capacity_) {
      if (capacity_ + kCollGrowthStep > kCollMaxCapacity) return false;
      SetCapacity(capacity_ + kCollGrowthStep);
    }
    items_.insert(items_.begin() + index, std::move(item));
    return true;
  }
  bool InsertAt(std::int32_t index, const T& item) {
    T copy = item;
    return InsertAt(index, std::move(copy));
  }

  // Takes the item out without destroying it; the caller owns it afterwards.
  T RemoveAt(std::int32_t index) {
    if (index < 0 || index >= Count()) FatalExit("collection index out of range in RemoveAt");
    T item = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
    return item;
  }
  T Remove(const T& item) { return RemoveAt(IndexOf(item)); }

  // Takes the item out, then destroys it.
  void FreeAt(std::int32_t index) { T item = RemoveAt(index); (void)item; }
  // Destroys every item, index 0 upwards; Capacity is unchanged.
  void FreeAll() {
    for (T& item : items_) {
      [[maybe_unused]] T doomed = std::move(item);
    }
    items_.clear();
  }

  void SetCapacity(std::int32_t n) {
    if (n < Count() || n > kCollMaxCapacity) FatalExit("collection capacity out of range");
    if (n == capacity_) return;
    if (n == 0) {
      std::vector<T>().swap(items_);
    } else if (n > capacity_) {
      items_.reserve(static_cast<std::size_t>(n));
    }
    capacity_ = n;
  }

  // The smallest index holding an item equal to this one (identity for references), or -1.
  virtual std::int32_t IndexOf(const T& item) const {
    for (std::int32_t i = 0; i < Count(); ++i)
      if (items_[static_cast<std::size_t>(i)] == item) return i;
    return -1;
  }
  // Appends; false when full.
  virtual bool Insert(T&& item) { return InsertAt(Count(), std::move(item)); }

  // Calls action once per item held at entry, index 0 upwards. An action that removes
  // items ends the walk early instead of reaching past the last item.
  template <class Action>
  void ForEach(Action&& action) {
    const std::int32_t n = Count();
    for (std::int32_t i = 0; i < n && i < Count(); ++i) action(items_[static_cast<std::size_t>(i)]);
  }

  // An independent copy of one item; only for collections of copyable items.
  T CopyItem(const T& item) const
    requires std::copy_constructible<T>
  {
    return T(item);
  }

  // Empties target, then appends a copy of every item in index order (by position, even
  // when target is sorted). False when target is full before every copy is in.
  bool CopyInto(TColl& target) const
    requires std::copy_constructible<T>
  {
    target.FreeAll();
    for (const T& item : items_)
      if (!target.InsertAt(target.Count(), CopyItem(item))) return false;
    return true;
  }

  // A plain TColl holding copies of the items, whatever the class of this collection.
  // Null when the copies do not fit (only possible after SetCapacity past 32736).
  std::unique_ptr<TColl> Clone() const
    requires std::copy_constructible<T>
  {
    auto copy = std::make_unique<TColl>();
    if (!CopyInto(*copy)) return nullptr;
    return copy;
  }

 protected:
  std::vector<T> items_;

 private:
  std::int32_t capacity_ = 0;
  platform::CriticalSection lock_;
};

// CompareBytes: unsigned byte order, a prefix before the longer text; gives the difference
// of the first differing bytes, else the difference of the lengths.
int CompareBytes(const std::string& a, const std::string& b);

// Sorted by the key that Traits::KeyOf gives, in ascending Traits::Compare order.
// Traits provides: static const Key& KeyOf(const T&); static int Compare(const Key&, const Key&).
template <class T, class Key, class Traits>
class TSortedColl : public TColl<T> {
 public:
  bool Duplicates = false;

  // Binary search: found or not; index receives the position of the (leftmost) equal item
  // or the insertion point.
  bool Search(const Key& key, std::int32_t& index) const {
    std::int32_t lo = 0, hi = this->Count() - 1;
    bool found = false;
    while (lo <= hi) {
      const std::int32_t mid = static_cast<std::int32_t>(
          (static_cast<std::uint32_t>(lo) + static_cast<std::uint32_t>(hi)) >> 1);
      const int c = Traits::Compare(Traits::KeyOf(this->items_[static_cast<std::size_t>(mid)]), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) {
          found = true;
          if (!Duplicates) lo = mid;
        }
      }
    }
    index = lo;
    return found;
  }

  // Inserts in key order. An item whose key is present (without Duplicates) is not stored
  // and stays with the caller: false. False as well when the array is full.
  bool Insert(T&& item) override {
    std::int32_t i = 0;
    if (Search(Traits::KeyOf(item), i) && !Duplicates) return false;
    return this->InsertAt(i, std::move(item));
  }

  std::int32_t IndexOf(const T& item) const override {
    std::int32_t i = 0;
    if (!Search(Traits::KeyOf(item), i)) return -1;
    if (Duplicates) {
      while (i < this->Count() && !(this->items_[static_cast<std::size_t>(i)] == item)) ++i;
      if (i >= this->Count()) return -1;
    }
    return i;
  }
};

struct StringItemTraits {
  static const std::string& KeyOf(const std::string& s) { return s; }
  static int Compare(const std::string& a, const std::string& b) { return CompareBytes(a, b); }
};

// Strings in the order of Add (a first-in first-out queue for the byte collector), with
// sorted insertion and search through the inherited Insert and Search.
class TStringColl : public TSortedColl<std::string, std::string, StringItemTraits> {
 public:
  // Appends at the end without sorting; false when full.
  bool Add(std::string s) { return InsertAt(Count(), std::move(s)); }
  std::string StringAt(std::int32_t index) const { return ItemAt(index); }

  // A TStringColl holding copies of the strings in the same order.
  std::unique_ptr<TStringColl> Clone() const {
    auto copy = std::make_unique<TStringColl>();
    if (!CopyInto(*copy)) return nullptr;
    return copy;
  }
};

}  // namespace torvid
