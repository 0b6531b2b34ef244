// TTlsSocket: a connection whose bytes travel through TLS.
#include "net/tls_socket.h"

#include <algorithm>
#include <string>

#include "net/long_wait.h"

namespace torvid {

std::string HandshakeStallText() {
  return "the handshake did not finish within " + std::to_string(kHandshakeLimitMs / 1000) + " s";
}

TTlsSocket::TTlsSocket(TSocketRegistry* registry, std::shared_ptr<platform::TlsContext> context)
    : TSocket(registry), context_(std::move(context)) {
  deadline_.AtMs = SteadyMs() + kHandshakeLimitMs;
}

TTlsSocket::~TTlsSocket() {
  // Before the registry loses the socket: the watchdog must not find its deadline after.
  if (Registry() != nullptr) Registry()->DropDeadline(deadline_);
  EndStream();
  platform::EndTlsSession(session_);
}

bool TTlsSocket::StartSession() {
  session_ = platform::StartTlsSession(context_, Handle);
  if (session_ == nullptr) {
    failure_ = "no TLS session could be made";
    return false;
  }
  // The context is the session's now: a reload frees the old one once its last session ends.
  context_.reset();
  // The socket waits for no step: a step goes as far as the bytes that have come.
  if (!platform::AllowSocketWaits(Handle, false)) {
    failure_ = "the socket cannot be made to return at once";
    return false;
  }
  return true;
}

TSocket::TOpening TTlsSocket::ServeHook() {
  if (established_) return TOpening::Open;
  if (session_ == nullptr) {
    if (!StartSession()) return TOpening::Refused;
  } else {
    // Served again after a wait: the set reported the client's bytes (the wait ends at
    // once), or could not take the connection, whose thread then waits here.
    WaitForSocket(false);
  }
  for (;;) {
    if (Stalled()) return Refuse(HandshakeStallText());
    switch (platform::TlsHandshakeStep(session_)) {
      case platform::TlsStep::Done:
        return Establish();
      case platform::TlsStep::Failed:
        return Refuse(Stalled() ? HandshakeStallText() : platform::TlsFailureText(session_));
      case platform::TlsStep::WantsRead:
        return TOpening::Waiting;
      case platform::TlsStep::WantsWrite:
        WaitForSocket(true);
        break;
    }
  }
}

TSocket::TOpening TTlsSocket::Establish() {
  if (Registry() != nullptr) Registry()->DropDeadline(deadline_);
  // Dropped after the watchdog took it: the socket has been shut down.
  if (IdleTicks.load() < 0) return Refuse(HandshakeStallText());
  if (!platform::AllowSocketWaits(Handle, true)) return Refuse("the socket cannot be made to wait");
  established_ = true;
  return TOpening::Open;
}

bool TTlsSocket::Stalled() const { return IdleTicks.load() < 0 || SteadyMs() >= deadline_.AtMs; }

void TTlsSocket::WaitForSocket(bool writable) const {
  if (platform::WaitForSocket(Handle, writable, 0)) return;
  const std::int64_t left = std::max<std::int64_t>(deadline_.AtMs - SteadyMs(), 0);
  TLongWait away;
  platform::WaitForSocket(Handle, writable, static_cast<int>(left));
}

TSocket::TOpening TTlsSocket::Refuse(std::string why) {
  failure_ = std::move(why);
  return TOpening::Refused;
}

// A send waits while the client takes its bytes slowly; a socket with no room at all is
// a long wait from the start.
std::int64_t TTlsSocket::RawSend(const void* buffer, std::size_t count) {
  std::int64_t sent = 0;
  if (platform::WaitForSocket(Handle, true, 0)) {
    sent = platform::TlsSend(session_, buffer, count);
  } else {
    TLongWait away;
    sent = platform::TlsSend(session_, buffer, count);
  }
  if (sent >= 0) return sent;
  LastError = platform::LastNetError();
  return 0;
}

// Bytes the session holds, or the socket has, are taken at once; else the receive is a
// long wait (the rest of a request, or a body, is on its way).
std::int64_t TTlsSocket::RawReceive(void* buffer, std::size_t size) {
  std::int64_t received = 0;
  if (platform::TlsInputWaiting(session_)) {
    received = platform::TlsReceive(session_, buffer, size);
  } else {
    TLongWait away;
    received = platform::TlsReceive(session_, buffer, size);
  }
  if (received >= 0) return received;  // 0: the peer ended the stream, which is no error
  LastError = platform::LastNetError();
  return 0;
}

// A TLS session sends its records whole, so each piece may wait for the client.
namespace {

// A file goes out a record's worth at a time while the client keeps up, each after a look
// that the socket has room: a blocked send of one record is the most it can cost a worker
// outside a long wait.
constexpr std::size_t kPieceWithoutWait = 16 * 1024;

}  // namespace

std::int64_t TTlsSocket::SendFile(platform::FileHandle f, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count && platform::WaitForSocket(Handle, true, 0)) {
    const std::size_t want = count - sent < kPieceWithoutWait ? count - sent : kPieceWithoutWait;
    const std::int64_t n = platform::TlsSendFile(session_, f, want);
    if (n <= 0) return sent > 0 ? static_cast<std::int64_t>(sent) : n;
    sent += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) return static_cast<std::int64_t>(sent);  // the file ended early
  }
  if (sent == count) return static_cast<std::int64_t>(sent);
  // The client has not taken what went before: the worker waits for room, and others
  // serve meanwhile.
  TLongWait away;
  const std::int64_t n = platform::TlsSendFile(session_, f, count - sent);
  if (n < 0) return sent > 0 ? static_cast<std::int64_t>(sent) : n;
  return static_cast<std::int64_t>(sent) + n;
}

bool TTlsSocket::InputWaiting() { return established_ && platform::TlsInputWaiting(session_); }

bool TTlsSocket::HoldsInput() { return established_ && platform::TlsHoldsInput(session_); }

void TTlsSocket::EndStream() {
  if (!established_ || ended_) return;
  ended_ = true;
  platform::TlsShutdown(session_);
}

}  // namespace torvid
