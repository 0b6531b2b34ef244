// TSocket: one accepted connection.
#include "net/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "net/long_wait.h"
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

std::int64_t TSocket::SendFile(platform::FileHandle f, std::size_t count) {
  const std::int64_t sent = platform::SendFileToSocketNow(Handle, f, count);
  if (sent >= 0 || !platform::IsWouldBlock(platform::LastNetError())) return sent;
  // The client has not taken the bytes sent before: the worker waits for room, and others
  // serve meanwhile.
  TLongWait away;
  return platform::SendFileToSocket(Handle, f, count);
}

bool TSocket::InputWaiting() { return platform::InputWaiting(Handle); }

std::int64_t TSocket::RawSend(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int64_t sent = platform::SendBytesNow(Handle, bytes, count, moreFollows_);
  if (sent < 0 && !platform::IsWouldBlock(platform::LastNetError())) {
    LastError = platform::LastNetError();
    return 0;
  }
  std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (done == count) return static_cast<std::int64_t>(done);
  // The client takes its bytes slowly: the worker waits for it, and others serve meanwhile.
  TLongWait away;
  while (done < count) {
    sent = platform::SendBytes(Handle, bytes + done, count - done, moreFollows_);
    if (sent < 0) {
      LastError = platform::LastNetError();
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TSocket::RawReceive(void* buffer, std::size_t size) {
  std::int64_t received = platform::ReceiveBytesNow(Handle, buffer, size);
  if (received < 0 && platform::IsWouldBlock(platform::LastNetError())) {
    // Nothing came yet: the rest of a request, or a body, is on its way.
    TLongWait away;
    received = platform::ReceiveBytes(Handle, buffer, size);
  }
  if (received >= 0) return received;  // 0: the peer closed, which is no error
  LastError = platform::LastNetError();
  return 0;
}

std::int32_t TSocket::Read(void* buffer, std::int32_t size) {
  const std::int64_t received = RawReceive(buffer, static_cast<std::size_t>(std::max(size, 0)));
  lastReadFilled_ = received >= size;
  IdleTicks = 0;
  return static_cast<std::int32_t>(received);
}

std::int64_t TSocket::RawReceiveNow(void* buffer, std::size_t size) {
  return platform::ReceiveBytesNow(Handle, buffer, size);
}

std::int32_t TSocket::ReadNow(void* buffer, std::int32_t size) {
  const std::int64_t received = RawReceiveNow(buffer, static_cast<std::size_t>(std::max(size, 0)));
  if (received < 0 && platform::IsWouldBlock(platform::LastNetError())) return -1;
  if (received < 0) LastError = platform::LastNetError();
  lastReadFilled_ = received >= size;
  IdleTicks = 0;
  return received < 0 ? 0 : static_cast<std::int32_t>(received);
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
  if (TSocketDeadline* deadline = Deadline()) registry_->AddDeadline(*deadline);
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
