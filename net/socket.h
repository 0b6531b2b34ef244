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
struct TSocketDeadline;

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
  std::uint32_t RemotePort = 0;  // network byte order, widened
  platform::IpAddress RemoteAddress;  // IPv4 or IPv6
  platform::SocketHandle Handle = platform::kInvalidSocket;
  std::int32_t LastError = 0;  // never reset once set
  bool Registered = false;
  // The listener counted this connection; its destruction then lowers the count.
  bool Counted = false;
  // The connection's place among those waiting for their next request (set by the server
  // core when it takes the connection in; kNoWaitPlace before).
  static constexpr std::uint32_t kNoWaitPlace = 0xFFFFFFFF;
  std::uint32_t WaitPlace = kNoWaitPlace;

  virtual bool AcceptHook() { return true; }
  // What the socket's opening (a TLS handshake) has come to, each time its connection is
  // served until it is open.
  enum class TOpening {
    Open,     // the stream carries requests
    Waiting,  // it waits for more of the client: serve it again once the socket is readable
    Refused,  // it failed: the connection closes unserved
  };
  virtual TOpening ServeHook() { return TOpening::Open; }
  // The moment by which the socket must be open, listed from its registration; nullptr
  // for a socket that opens at once. A socket with one drops it from its registry
  // (DropDeadline) before it is destroyed.
  virtual TSocketDeadline* Deadline() { return nullptr; }
  // The stream's bytes: the plain socket here, a TLS session in a subclass. Each takes
  // what the system has at once and waits for the rest only when it must, inside a long
  // wait (a slow client): the send goes on until every byte is out or it fails (0), the
  // receive gives what came first (0 at the stream's end or on failure; LastError tells).
  virtual std::int64_t RawSend(const void* buffer, std::size_t count);
  virtual std::int64_t RawReceive(void* buffer, std::size_t size);
  // The stream's bytes that have come, without waiting: -1 when none can be given now (the
  // error IsWouldBlock names) or on failure.
  virtual std::int64_t RawReceiveNow(void* buffer, std::size_t size);
  // Sends count bytes of the file from its position (which advances) over the stream:
  // bytes sent, -1 on failure (LastNetError tells why). Like RawSend it waits, inside a
  // long wait, only when the stream has no room for any of them now; it may send part.
  virtual std::int64_t SendFile(platform::FileHandle f, std::size_t count);
  // Whether bytes of the peer wait unread (or whether they do cannot be told).
  virtual bool InputWaiting();
  // Tells the peer the stream ends, for a stream that says so itself (TLS); the socket's
  // own end follows when it closes.
  virtual void EndStream() {}
  // Whether the stream is encrypted (TLS): CGI programs are told so.
  virtual bool Encrypted() const { return false; }
  // Whether the stream holds bytes of the peer already taken from the socket (TLS: a
  // decrypted record not read whole): the connection is then served on, since a wait for
  // the socket would not see them.
  virtual bool HoldsInput() { return false; }
  // Whether bytes of the peer may still wait in the system unread: the last read filled all
  // the room it was given (or nothing was read yet). A read that took less emptied what had
  // come, so anything that waits came later.
  virtual bool MayHoldUnreadInput() { return lastReadFilled_; }
  // Whether it may wait kept in an event set that keeps sockets (each arrival reported).
  virtual bool CanWaitKept() const { return true; }

  std::int32_t Read(void* buffer, std::int32_t size);
  // The stream's bytes that have come, without waiting: -1 when none has come yet.
  std::int32_t ReadNow(void* buffer, std::int32_t size);
  std::int32_t Write(const void* buffer, std::int32_t count);
  std::int32_t WriteString(const std::string& text);
  // A head whose body follows at once from a file: the system may send them together.
  std::int32_t WriteHeadOfFile(const std::string& head);
  // False when the registry is full (the socket stays unregistered).
  bool Register();
  void Unregister();

  TSocketRegistry* Registry() const { return registry_; }

 protected:
  // The bytes being written have more right behind them (the head of a file).
  bool MoreFollows() const { return moreFollows_; }

 private:
  bool moreFollows_ = false;  // the bytes being written have more right behind them
  bool lastReadFilled_ = true;
  friend class TSocketList;
  TSocketRegistry* registry_;
  // Neighbours in the registry's list while Registered (under the registry lock).
  TSocket* registryPrev_ = nullptr;
  TSocket* registryNext_ = nullptr;
};

}  // namespace torvid
