// One accepted connection on the TLS port: the socket's stream runs through a TLS session,
// whose handshake the serving worker runs when the client's first bytes have come (its
// waits for the client's later handshake bytes are long waits of the worker's pool).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "platform/tls.h"

namespace torvid {

// The longest a handshake may take: a client that has not finished it by then (a stalled
// or slowed handshake, a client that connected and sent nothing) is closed. A real client
// needs a few round trips; the watchdog's limit would hold the connection for minutes.
constexpr std::int32_t kHandshakeLimitMs = 10000;

class TTlsSocket : public TSocket {
 public:
  // context: the certificate and key of the connection's whole life, whatever reloads later.
  TTlsSocket(TSocketRegistry* registry, std::shared_ptr<platform::TlsContext> context);
  ~TTlsSocket() override;

  // Runs the handshake, at most kHandshakeLimitMs; false when it failed (FailureText says
  // why) and the connection is to close unserved.
  bool ServeHook() override;
  std::int64_t SendFile(platform::FileHandle f, std::size_t count) override;
  bool InputWaiting() override;
  void EndStream() override;
  bool Encrypted() const override { return true; }
  bool HoldsInput() override;
  // The session reads the socket as it needs, and may leave bytes in the system that no
  // report of a kept socket would tell again: it is armed for each wait.
  bool CanWaitKept() const override { return false; }
  std::int64_t RawSend(const void* buffer, std::size_t count) override;
  std::int64_t RawReceive(void* buffer, std::size_t size) override;
  // Why the handshake failed: not TLS, a refused version, a stall, the client's end.
  const std::string& FailureText() const { return failure_; }

 private:
  // One handshake: steps without waiting, the socket waited on between them.
  bool Handshake(std::int32_t limitMs);

  std::shared_ptr<platform::TlsContext> context_;
  platform::TlsSession* session_ = nullptr;
  bool established_ = false;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace torvid
