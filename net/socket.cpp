// TSocket: one accepted connection.
#include "net/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "net/socket_registry.h"
#include "platform/net_linger.h"

namespace torvid {

TSocket::TSocket(TSocketRegistry* registry) : registry_(registry) {}

TSocket::~TSocket() {
  // Leave the registry first: the watchdog must never shut down a descriptor that has
  // been closed and perhaps handed out again.
  Unregister();
  if (Handle != platform::kInvalidSocket) {
    try {
      platform::CloseSocket(Handle);
    } catch (...) {
      std::puts("except=TSocket.Destroy.CloseSocket");
    }
    Handle = platform::kInvalidSocket;
  }
  if (Counted && registry_ != nullptr) registry_->UncountConnection();
}

std::int64_t TSocket::StreamSend(const void* data, std::size_t count, bool more) {
  return platform::SendBytes(Handle, data, count, more);
}

std::int64_t TSocket::StreamReceive(void* buffer, std::size_t size) {
  return platform::ReceiveBytes(Handle, buffer, size);
}

std::int64_t TSocket::SendFile(platform::FileHandle f, std::size_t count) {
  return platform::SendFileToSocket(Handle, f, count);
}

bool TSocket::InputWaiting() { return platform::InputWaiting(Handle); }

std::int64_t TSocket::RawSend(const void* buffer, std::size_t count) {
  const std::int64_t sent = StreamSend(buffer, count, moreFollows_);
  if (sent < 0) {
    LastError = platform::LastNetError();
    return 0;
  }
  return sent;
}

std::int64_t TSocket::RawReceive(void* buffer, std::size_t size) {
  for (;;) {
    const std::int64_t received = StreamReceive(buffer, size);
    if (received >= 0) return received;  // 0: the peer closed, which is no error
    const int code = platform::LastNetError();
    // The wait limit is ReceiveAhead's alone: any other receive goes on waiting.
    if (waitLimitMs_ > 0 && platform::IsReceiveTimeout(code)) {
      if (!waitLimited_) continue;
      timedOut_ = true;
      return 0;
    }
    LastError = code;
    return 0;
  }
}

bool TSocket::ReceiveAhead(void* buffer, std::int32_t size, std::int32_t limitMs) {
  const std::int32_t limit = std::max(limitMs, 0);
  // Set only when it changes: a busy connection keeps one limit from request to request.
  if (limit != waitLimitMs_) waitLimitMs_ = platform::LimitReceiveWait(Handle, limit) ? limit : 0;
  timedOut_ = false;
  waitLimited_ = true;
  const std::int64_t received = RawReceive(buffer, static_cast<std::size_t>(std::max(size, 0)));
  waitLimited_ = false;
  if (timedOut_) return false;
  ahead_ = static_cast<char*>(buffer);
  aheadCount_ = static_cast<std::int32_t>(received);
  aheadHeld_ = true;
  IdleTicks = 0;
  return true;
}

std::int32_t TSocket::TakeAhead(void* buffer, std::int32_t size) {
  const std::int32_t count = std::min(aheadCount_, std::max(size, 0));
  // What is left lies past what this Read gives, so moving it forward never overwrites it.
  if (buffer != ahead_) std::memmove(buffer, ahead_, static_cast<std::size_t>(count));
  ahead_ += count;
  aheadCount_ -= count;
  aheadHeld_ = aheadCount_ > 0;
  return count;
}

std::int32_t TSocket::Read(void* buffer, std::int32_t size) {
  const std::int64_t received =
      aheadHeld_ ? TakeAhead(buffer, size) : RawReceive(buffer, static_cast<std::size_t>(std::max(size, 0)));
  IdleTicks = 0;
  return static_cast<std::int32_t>(received);
}

std::int32_t TSocket::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t total = 0;
  std::int32_t remaining = count;
  for (;;) {
    const std::int32_t piece = std::min(remaining, kSendPiece);
    const auto sent =
        static_cast<std::int32_t>(RawSend(bytes + total, static_cast<std::size_t>(piece)));
    // Each piece is activity: a long transfer to a slow client is never taken as idle.
    IdleTicks = 0;
    total += sent;
    remaining -= sent;
    // A short send or a failure (0) ends the write; the caller sees the short total.
    if (sent != piece || remaining == 0) return total;
  }
}

std::int32_t TSocket::WriteString(const std::string& text) {
  if (text.empty()) return 0;
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return Write(text.data(), static_cast<std::int32_t>(std::min(text.size(), limit)));
}

std::int32_t TSocket::WriteHeadOfFile(const std::string& head) {
  moreFollows_ = true;
  const std::int32_t written = WriteString(head);
  moreFollows_ = false;
  return written;
}

bool TSocket::Register() {
  if (registry_ == nullptr) return false;
  TRegistryLock lock(*registry_);
  // Entered once only: a second entry would outlive the Unregister of the destructor.
  if (Registered) return true;
  if (!registry_->Sockets.Append(*this)) return false;
  Registered = true;
  return true;
}

void TSocket::Unregister() {
  if (registry_ == nullptr) return;
  TRegistryLock lock(*registry_);
  if (!Registered) return;
  registry_->Sockets.Remove(*this);
  Registered = false;
}

}  // namespace torvid
