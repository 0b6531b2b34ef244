// One accepted connection on the TLS port: the socket's stream runs through a TLS session.
// Its handshake goes as far as the client's bytes go each time the connection is served;
// between those steps the connection waits in the event set like any other, holding no
// thread, until the handshake is done or its deadline has passed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/socket_registry.h"
#include "platform/tls.h"

namespace torvid {

// The longest a handshake may take, from the accept: a client that has not finished it by
// then (one that connected and sent nothing, a stalled or slowed handshake) is closed. A
// real client needs a few round trips; the watchdog's idle limit would hold it for minutes.
constexpr std::int32_t kHandshakeLimitMs = 10000;

// Why a handshake ended at its deadline, for the error log.
std::string HandshakeStallText();

class TTlsSocket : public TSocket {
 public:
  // context: the certificate and key of the connection's whole life, whatever reloads later.
  TTlsSocket(TSocketRegistry* registry, std::shared_ptr<platform::TlsContext> context);
  ~TTlsSocket() override;

  // Runs the handshake as far as the client's bytes go: Waiting when it needs more of
  // them, Refused when it failed or its time is up (FailureText says why). A send that
  // finds the system's queue full waits for room on the thread, as a long wait.
  TOpening ServeHook() override;
  TSocketDeadline* Deadline() override { return &deadline_; }
  std::int64_t SendFile(platform::FileHandle f, std::size_t count) override;
  bool InputWaiting() override;
  void EndStream() override;
  bool Encrypted() const override { return true; }
  bool HoldsInput() override;
  // Whether the session's last read of the socket filled its room: it reads the socket as
  // it needs, more or less than the stream's reads ask for.
  bool MayHoldUnreadInput() override;
  // The handshake's steps read the socket as far as they need, and may leave bytes there
  // that no report of a kept socket would tell again: it is armed for each of its waits.
  // Once it is done the connection waits kept, as a plain one does.
  bool CanWaitKept() const override { return established_; }
  std::int64_t RawSend(const void* buffer, std::size_t count) override;
  std::int64_t RawReceive(void* buffer, std::size_t size) override;
  std::int64_t RawReceiveNow(void* buffer, std::size_t size) override;
  // Why the handshake failed: not TLS, a refused version, a stall, the client's end.
  const std::string& FailureText() const { return failure_; }

 private:
  bool StartSession();
  // The handshake is done: the socket waits for its later receives and sends again.
  TOpening Establish();
  // The deadline has passed, or the watchdog has ended the socket at it.
  bool Stalled() const;
  // Waits, up to the deadline, for the socket to be readable (wanting) or writable: at
  // once when it is, else as a long wait.
  void WaitForSocket(bool writable) const;
  // The session's call, made again after a long wait for the socket each time it cannot
  // go on, until it does or fails.
  template <class Call>
  std::int64_t WithWaits(const Call& call);
  TOpening Refuse(std::string why);

  std::shared_ptr<platform::TlsContext> context_;
  platform::TlsSession* session_ = nullptr;
  TSocketDeadline deadline_{*this};
  bool established_ = false;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace torvid
