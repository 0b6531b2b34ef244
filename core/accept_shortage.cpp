#include "core/accept_shortage.h"

#include <cstdint>

#include "base/files.h"
#include "log/logs.h"
#include "platform/clock.h"
#include "platform/net_linger.h"
#include "platform/spare_descriptor.h"
#include "platform/thread.h"

namespace torvid {

namespace {

// FILETIME units (100 ns) in a minute: a shortage is logged once per wall-clock minute.
constexpr std::uint64_t kFileTimeMinute = 60ull * 10000000ull;
// The pause when not even the reserve let a connection be taken (memory is short, or
// another thread took the descriptor given back): the accepting cannot spin meanwhile.
constexpr std::uint32_t kUnsheddablePauseMs = 10;

// The wall-clock minute of the last shortage line (only the listener writes it): a
// shortage that comes and goes between accepts still writes one line a minute.
std::uint64_t shortageLoggedMinute = 0;

void LogShortage(int code) {
  const std::uint64_t minute = platform::SystemTimeAsFileTime() / kFileTimeMinute;
  if (minute == shortageLoggedMinute) return;
  shortageLoggedMinute = minute;
  WriteErrorLog("New connections closed unserved for INVALID_SOCKET =" + SystemErrorText(code));
}

}  // namespace

void PrepareForShortage() { platform::HoldSpareDescriptor(); }

TShedResult ShedWaitingConnection(platform::SocketHandle listener) {
  // A reserve lost to another thread's descriptor is taken again as soon as one is free;
  // without it no connection can be taken.
  if (!platform::HoldSpareDescriptor()) return TShedResult::Failed;
  platform::ReleaseSpareDescriptor();
  platform::IpAddress address;
  std::uint32_t port = 0;
  const platform::SocketHandle h = platform::AcceptSocket(listener, address, port);
  const int code = h == platform::kInvalidSocket ? platform::LastNetError() : 0;
  if (h != platform::kInvalidSocket) platform::CloseSocket(h);
  platform::HoldSpareDescriptor();
  if (h != platform::kInvalidSocket) return TShedResult::Shed;
  return platform::IsNoConnectionWaiting(code) ? TShedResult::NoneWaiting : TShedResult::Failed;
}

void MeetAcceptShortage(platform::SocketHandle listener, int code) {
  LogShortage(code);
  switch (ShedWaitingConnection(listener)) {
    case TShedResult::Shed:
      return;
    case TShedResult::NoneWaiting:
      // Where the system takes the descriptor before it looks at the queue, every accept
      // fails while descriptors are short, waiting or not.
      platform::WaitForConnection(listener);
      return;
    case TShedResult::Failed:
      platform::SleepMilliseconds(kUnsheddablePauseMs);
      return;
  }
}

}  // namespace torvid
