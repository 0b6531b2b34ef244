// Long waits seen from a test: a counter of those the calling thread reports, and the
// check that a socket sends a file without one while the client has room, and inside one
// once it has none.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/long_wait.h"
#include "net/socket.h"
#include "platform/file.h"

namespace torvid_test {

// Counts the long waits the calling thread reports.
struct TWaitCounter : torvid::TLongWaitObserver {
  int begun = 0, ended = 0;
  void LongWaitBegins() override { ++begun; }
  void LongWaitEnds() override { ++ended; }
};

// The client's end of the connection: the bytes it takes in one call, 0 or less at its end.
using TClientReceive = std::function<std::int64_t(char* buffer, std::size_t size)>;

// Sends an 8 MiB file through s: a first 16 KiB piece, which the client has room for, must
// be no long wait; the rest, to a client that begins to read 100 ms late, must be (at
// least once), and every byte must arrive in order. path names a file the check may write.
inline void CheckFilePiecesWaitOnlyInsideALongWait(torvid::TSocket& s, const std::string& path,
                                                   const TClientReceive& receive) {
  std::string content(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(path, std::ios::binary) << content;
  platform::FileOpenRequest request;
  request.read = true;
  const platform::FileHandle f = platform::OpenFile(path, request);
  ASSERT_NE(f, platform::kInvalidFile);

  TWaitCounter waits;
  torvid::ObserveLongWaits(&waits);
  constexpr std::size_t kFirst = 16384;
  EXPECT_EQ(s.SendFile(f, kFirst), static_cast<std::int64_t>(kFirst));
  EXPECT_EQ(waits.begun, 0);

  std::string received;
  std::thread reader([&receive, &received, &content] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char sink[65536];
    while (received.size() < content.size()) {
      const std::int64_t n = receive(sink, sizeof sink);
      if (n <= 0) break;
      received.append(sink, static_cast<std::size_t>(n));
    }
  });
  std::size_t sent = kFirst;
  while (sent < content.size()) {
    const std::int64_t n = s.SendFile(f, content.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  torvid::ObserveLongWaits(nullptr);
  platform::CloseFile(f);
  std::remove(path.c_str());
  EXPECT_EQ(sent, content.size());
  EXPECT_TRUE(received == content) << "received " << received.size() << " bytes";
  EXPECT_GE(waits.begun, 1);
  EXPECT_EQ(waits.ended, waits.begun);
}

}  // namespace torvid_test
