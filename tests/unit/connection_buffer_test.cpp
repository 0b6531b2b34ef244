// The connections' buffers: many held at once are whole and apart from each other (they
// are cut from shared blocks), and those given back are the ones the next connections get.
#include "model/connection_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

using torvid::kBufferSize;
using torvid::TConnectionBuffer;

// More than several blocks' worth, and more than the buffers kept with their pages.
constexpr int kBurst = 200;

std::vector<std::unique_ptr<TConnectionBuffer>> TakeBurst() {
  std::vector<std::unique_ptr<TConnectionBuffer>> buffers;
  for (int i = 0; i < kBurst; ++i) buffers.push_back(std::make_unique<TConnectionBuffer>());
  return buffers;
}

std::set<char*> Addresses(const std::vector<std::unique_ptr<TConnectionBuffer>>& buffers) {
  std::set<char*> addresses;
  for (const auto& b : buffers) addresses.insert(b->data());
  return addresses;
}

TEST(ConnectionBuffer, BuffersHeldTogetherAreWholeAndApart) {
  auto buffers = TakeBurst();
  std::vector<std::uintptr_t> starts;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    char* data = buffers[i]->data();
    ASSERT_NE(data, nullptr);
    // Every byte is writable; a buffer that overlapped another would show the other's
    // mark below.
    std::memset(data, static_cast<int>(i & 0x7F), kBufferSize);
    starts.push_back(reinterpret_cast<std::uintptr_t>(data));
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const char* data = buffers[i]->data();
    const char mark = static_cast<char>(i & 0x7F);
    ASSERT_EQ(data[0], mark) << "buffer " << i;
    ASSERT_EQ(data[kBufferSize - 1], mark) << "buffer " << i;
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i)
    ASSERT_GE(starts[i] - starts[i - 1], static_cast<std::uintptr_t>(kBufferSize));
}

// A second burst as large as the first takes no new memory: it gets the buffers the first
// gave back, those whose pages went back to the system as well (still writable whole).
TEST(ConnectionBuffer, ASecondBurstGetsTheBuffersTheFirstGaveBack) {
  auto first = TakeBurst();
  const std::set<char*> firstAddresses = Addresses(first);
  ASSERT_EQ(firstAddresses.size(), static_cast<std::size_t>(kBurst));
  first.clear();

  auto second = TakeBurst();
  EXPECT_EQ(Addresses(second), firstAddresses);
  for (const auto& b : second) std::memset(b->data(), 1, kBufferSize);  // writable whole
}

TEST(ConnectionBuffer, AReleasedBufferIsTakenAgainOnAcquire) {
  TConnectionBuffer buffer;
  char* const before = buffer.data();
  ASSERT_NE(before, nullptr);
  buffer.Release();
  EXPECT_EQ(buffer.data(), nullptr);
  ASSERT_TRUE(buffer.Acquire());
  EXPECT_EQ(buffer.data(), before);  // the one given back last comes first
  EXPECT_TRUE(buffer.Acquire());     // a buffer already held stays
  EXPECT_EQ(buffer.data(), before);
}

}  // namespace
