// TTlsSocket: a connection whose bytes travel through TLS.
#include "net/tls_socket.h"

#include <chrono>
#include <optional>
#include <string>

#include "net/long_wait.h"

namespace torvid {

TTlsSocket::TTlsSocket(TSocketRegistry* registry, std::shared_ptr<platform::TlsContext> context)
    : TSocket(registry), context_(std::move(context)) {}

TTlsSocket::~TTlsSocket() {
  EndStream();
  platform::EndTlsSession(session_);
}

bool TTlsSocket::ServeHook() {
  session_ = platform::StartTlsSession(context_, Handle);
  if (session_ == nullptr) {
    failure_ = "no TLS session could be made";
    return false;
  }
  // The context is the session's now: a reload frees the old one once its last session ends.
  context_.reset();
  // The socket waits for no step: between steps the worker waits on it itself (a long
  // wait), up to the limit, whatever the client does. Once the handshake is done it waits
  // again.
  if (!platform::AllowSocketWaits(Handle, false)) {
    failure_ = "the socket cannot be made to return at once";
    return false;
  }
  established_ = Handshake(kHandshakeLimitMs) && platform::AllowSocketWaits(Handle, true);
  return established_;
}

bool TTlsSocket::Handshake(std::int32_t limitMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  // From the first wait for the client on, the worker's pool counts it as away, so that
  // ready connections are served by others meanwhile.
  std::optional<TLongWait> away;
  for (;;) {
    const platform::TlsStep step = platform::TlsHandshakeStep(session_);
    if (step == platform::TlsStep::Done) return true;
    if (step == platform::TlsStep::Failed) {
      failure_ = platform::TlsFailureText(session_);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || IdleTicks.load() < 0) {
      failure_ = "the handshake did not finish within " + std::to_string(limitMs / 1000) + " s";
      return false;
    }
    if (!away) away.emplace();
    platform::WaitForSocket(Handle, step == platform::TlsStep::WantsWrite,
                            static_cast<int>(left));
  }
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
std::int64_t TTlsSocket::SendFile(platform::FileHandle f, std::size_t count) {
  TLongWait away;
  return platform::TlsSendFile(session_, f, count);
}

bool TTlsSocket::InputWaiting() { return platform::TlsInputWaiting(session_); }

bool TTlsSocket::HoldsInput() { return established_ && platform::TlsHoldsInput(session_); }

void TTlsSocket::EndStream() {
  if (!established_ || ended_) return;
  ended_ = true;
  platform::TlsShutdown(session_);
}

}  // namespace torvid
