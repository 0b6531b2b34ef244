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

// The session's calls never wait: one that finds no room, or nothing come, waits for the
// socket inside a long wait (a slow client), and is made again, until it goes on.
template <class Call>
std::int64_t TTlsSocket::WithWaits(const Call& call) {
  std::int64_t n = call();
  if (n >= 0 || !platform::IsWouldBlock(platform::LastNetError())) return n;
  TLongWait away;
  while (n < 0 && platform::IsWouldBlock(platform::LastNetError()) &&
         platform::TlsWait(session_, -1)) {
    n = call();
  }
  return n;
}

std::int64_t TTlsSocket::RawSend(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  const bool more = MoreFollows();
  std::size_t done = 0;
  while (done < count) {
    const std::int64_t sent = WithWaits(
        [&] { return platform::TlsSend(session_, bytes + done, count - done, more); });
    if (sent < 0) {
      LastError = platform::LastNetError();
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TTlsSocket::RawReceive(void* buffer, std::size_t size) {
  const std::int64_t received =
      WithWaits([&] { return platform::TlsReceive(session_, buffer, size); });
  if (received >= 0) return received;  // 0: the peer ended the stream, which is no error
  LastError = platform::LastNetError();
  return 0;
}

std::int64_t TTlsSocket::RawReceiveNow(void* buffer, std::size_t size) {
  return platform::TlsReceive(session_, buffer, size);
}

// As a plain socket's: what the client has room for now goes out at once; the rest of the
// piece waits for it inside a long wait.
std::int64_t TTlsSocket::SendFile(platform::FileHandle f, std::size_t count) {
  return WithWaits([&] { return platform::TlsSendFile(session_, f, count); });
}

bool TTlsSocket::InputWaiting() { return established_ && platform::TlsInputWaiting(session_); }

bool TTlsSocket::HoldsInput() { return established_ && platform::TlsHoldsInput(session_); }

bool TTlsSocket::MayHoldUnreadInput() {
  return !established_ || platform::TlsMayHoldUnreadInput(session_);
}

void TTlsSocket::EndStream() {
  if (!established_ || ended_) return;
  ended_ = true;
  // The close_notify follows the answer, which may still fill the system's queue.
  WithWaits([this]() -> std::int64_t { return platform::TlsShutdown(session_) ? 0 : -1; });
}

}  // namespace torvid
