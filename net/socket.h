// One accepted TCP connection: sends in pieces, remembers the last error, keeps the idle
// counter the watchdog reads, and enters and leaves the socket registry.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace torvid {

class TSocketRegistry;
class TSocketList;

constexpr std::int32_t kSendPiece = 16384;

class TSocket {
 public:
  // registry: where the socket registers and whose connection count its destruction
  // lowers; nullptr for a socket outside any registry.
  explicit TSocket(TSocketRegistry* registry = nullptr);
  virtual ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  std::atomic<std::int32_t> IdleTicks{0};
  // Set by the serving thread while it waits for the connection's next request, with
  // nothing of one received: a drain shuts such a connection down at once.
  std::atomic<bool> BetweenRequests{false};
  std::uint32_t RemotePort = 0;  // network byte order, widened
  platform::IpAddress RemoteAddress;  // IPv4 or IPv6
  platform::SocketHandle Handle = platform::kInvalidSocket;
  std::int32_t LastError = 0;  // never reset once set
  bool Registered = false;
  // The listener counted this connection; its destruction then lowers the count.
  bool Counted = false;

  virtual bool AcceptHook() { return true; }
  virtual bool ServeHook() { return true; }
  virtual std::int64_t RawSend(const void* buffer, std::size_t count);
  virtual std::int64_t RawReceive(void* buffer, std::size_t size);

  // Receives into buffer as Read does, but waits at most limitMs (-1: without limit) and
  // keeps what came for the next Read, which then gives it without a receive of its own
  // (at once when it reads into the same buffer, at least as large): the caller waits for
  // the next bytes in a frame of its choosing. The buffer must stay untouched until that
  // Read. False when the time passed without input (nothing is kept then); the end of the
  // stream and a failure are kept for that Read like bytes. Where the system cannot limit
  // a wait, it waits on.
  bool ReceiveAhead(void* buffer, std::int32_t size, std::int32_t limitMs);
  std::int32_t Read(void* buffer, std::int32_t size);
  std::int32_t Write(const void* buffer, std::int32_t count);
  std::int32_t WriteString(const std::string& text);
  // A head whose body follows at once from a file: the system may send them together.
  std::int32_t WriteHeadOfFile(const std::string& head);
  // False when the registry is full (the socket stays unregistered).
  bool Register();
  void Unregister();

  TSocketRegistry* Registry() const { return registry_; }

 private:
  bool moreFollows_ = false;  // the bytes being written have more right behind them
  friend class TSocketList;
  // Gives what ReceiveAhead kept (moved into buffer unless it is there already), up to size;
  // the rest stays kept.
  std::int32_t TakeAhead(void* buffer, std::int32_t size);

  TSocketRegistry* registry_;
  // What ReceiveAhead kept: where it begins, how many bytes (0: the end or a failure), and
  // whether there is any.
  char* ahead_ = nullptr;
  std::int32_t aheadCount_ = 0;
  bool aheadHeld_ = false;
  // The wait limit set on the socket (0: none); receives other than ReceiveAhead's
  // wait through it.
  std::int32_t waitLimitMs_ = 0;
  bool waitLimited_ = false;  // in ReceiveAhead's receive: a time-out ends it
  bool timedOut_ = false;
  // Neighbours in the registry's list while Registered (under the registry lock).
  TSocket* registryPrev_ = nullptr;
  TSocket* registryNext_ = nullptr;
};

}  // namespace torvid
