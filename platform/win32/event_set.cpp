// The event set over select, which is what Windows Sockets 1.1 offers. Sockets are kept in
// a few groups of at most one fd_set each (FD_SETSIZE is raised to 1024 here, as Winsock
// allows); one waiting thread at a time selects over a group, the other waiters sleep on a
// condition until it has moved what became ready to the set's queue of keys. A reported
// socket leaves its group (it is disarmed) until it is armed again. Each group has a UDP
// socket bound to the loopback address: a datagram to it ends its running select, when a
// socket has joined the group or the set is closed. When every group is full, ArmSocket
// says so and the caller waits for that connection itself.
#define FD_SETSIZE 1024
#include "platform/event_set.h"

// winsock2.h before windows.h: windows.h would bring in the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace platform {

namespace {

constexpr int kGroups = 8;
// One place of each fd_set is the group's wake socket.
constexpr std::size_t kGroupCapacity = FD_SETSIZE - 1;

struct Armed {
  SOCKET Socket;
  std::uint64_t Key;
};

struct Group {
  std::vector<Armed> Sockets;
  bool Polled = false;     // a waiter is in select over this group
  bool Changed = false;    // sockets joined or left since that select began
  SOCKET Wake = INVALID_SOCKET;
  sockaddr_in WakeAddress{};
};

// A UDP socket on 127.0.0.1 with a port of the system's choice; its address is written.
SOCKET MakeWakeSocket(sockaddr_in& address) {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void WakeGroup(Group& g) {
  const char byte = 0;
  sendto(g.Wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&g.WakeAddress), sizeof g.WakeAddress);
}

void DrainWake(Group& g) {
  char bytes[64];
  while (recv(g.Wake, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace

struct EventSet {
  CRITICAL_SECTION Lock;
  CONDITION_VARIABLE Wakeup;
  Group Groups[kGroups];
  std::deque<std::uint64_t> Ready;
  bool Closed = false;
  int NextTurn = 0;  // the group a waiter looks at first
};

namespace {

// Selects over the group, with the lock let go meanwhile; what became ready moves to the
// set's queue. Called, and returning, with the lock held.
void PollGroup(EventSet* set, Group& g, std::int32_t timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(g.Wake, &readable);
  for (const Armed& a : g.Sockets) FD_SET(a.Socket, &readable);
  g.Polled = true;
  g.Changed = false;
  LeaveCriticalSection(&set->Lock);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
  EnterCriticalSection(&set->Lock);
  g.Polled = false;
  if (n == 0) return;
  if (n > 0 && FD_ISSET(g.Wake, &readable)) DrainWake(g);
  // A failed select (a socket closed while armed) reports every socket of the group: each
  // owner learns what became of its own.
  const auto reported = [&](const Armed& a) {
    if (n > 0 && !FD_ISSET(a.Socket, &readable)) return false;
    set->Ready.push_back(a.Key);
    return true;
  };
  g.Sockets.erase(std::remove_if(g.Sockets.begin(), g.Sockets.end(), reported), g.Sockets.end());
  if (!set->Ready.empty()) WakeAllConditionVariable(&set->Wakeup);
}

// A group with sockets that nobody selects over yet, looked for from the set's next turn
// onwards so that every group comes round; -1 when there is none. Skips the group `but`.
int UnpolledGroup(const EventSet* set, int but = -1) {
  for (int i = 0; i < kGroups; ++i) {
    const int at = (set->NextTurn + i) % kGroups;
    const Group& g = set->Groups[at];
    if (at != but && !g.Polled && !g.Sockets.empty()) return at;
  }
  return -1;
}

// While another group waits with nobody selecting over it, a select ends after this long,
// so that fewer waiters than groups still take turns over every group.
constexpr std::int32_t kTurnMs = 20;

}  // namespace

EventSet* CreateEventSet() {
  auto* set = new EventSet;
  InitializeCriticalSection(&set->Lock);
  InitializeConditionVariable(&set->Wakeup);
  for (Group& g : set->Groups) {
    g.Wake = MakeWakeSocket(g.WakeAddress);
    if (g.Wake == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      DestroyEventSet(set);
      WSASetLastError(error);
      return nullptr;
    }
    g.Sockets.reserve(kGroupCapacity);
  }
  return set;
}

void CloseEventSet(EventSet* set) {
  EnterCriticalSection(&set->Lock);
  set->Closed = true;
  for (Group& g : set->Groups)
    if (g.Polled) WakeGroup(g);
  WakeAllConditionVariable(&set->Wakeup);
  LeaveCriticalSection(&set->Lock);
}

void DestroyEventSet(EventSet* set) {
  for (Group& g : set->Groups)
    if (g.Wake != INVALID_SOCKET) closesocket(g.Wake);
  DeleteCriticalSection(&set->Lock);
  delete set;
}

bool ArmSocket(EventSet* set, SocketHandle s, std::uint64_t key, bool) {
  const SOCKET socket = static_cast<SOCKET>(s);
  EnterCriticalSection(&set->Lock);
  // The first group with room: a group is watched only while a waiter selects over it, and
  // there may be fewer waiters than groups, so sockets fill one group before the next.
  Group* chosen = nullptr;
  for (Group& g : set->Groups)
    if (g.Sockets.size() < kGroupCapacity) {
      chosen = &g;
      break;
    }
  if (chosen != nullptr) {
    chosen->Sockets.push_back({socket, key});
    if (chosen->Polled) {
      // The running select does not know the socket yet.
      if (!chosen->Changed) WakeGroup(*chosen);
      chosen->Changed = true;
    } else {
      WakeConditionVariable(&set->Wakeup);  // a sleeping waiter selects over it
    }
  }
  LeaveCriticalSection(&set->Lock);
  return chosen != nullptr;
}

void RemoveSocket(EventSet* set, SocketHandle s) {
  const SOCKET socket = static_cast<SOCKET>(s);
  EnterCriticalSection(&set->Lock);
  for (Group& g : set->Groups) {
    const auto before = g.Sockets.size();
    g.Sockets.erase(std::remove_if(g.Sockets.begin(), g.Sockets.end(),
                                   [&](const Armed& a) { return a.Socket == socket; }),
                    g.Sockets.end());
    // A select must not go on over a socket about to be closed.
    if (g.Sockets.size() != before && g.Polled) {
      if (!g.Changed) WakeGroup(g);
      g.Changed = true;
    }
  }
  LeaveCriticalSection(&set->Lock);
}

EventWait WaitForEvents(EventSet* set, std::uint64_t* keys, int capacity, int& count,
                        std::int32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  EventWait result = EventWait::TimedOut;
  EnterCriticalSection(&set->Lock);
  for (;;) {
    if (set->Closed) {
      result = EventWait::Closed;
      break;
    }
    if (!set->Ready.empty()) {
      for (count = 0; count < capacity && !set->Ready.empty(); ++count) {
        keys[count] = set->Ready.front();
        set->Ready.pop_front();
      }
      result = EventWait::Ready;
      break;
    }
    std::int32_t left = -1;
    if (timeoutMs >= 0) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= static_cast<ULONGLONG>(timeoutMs)) {
        // This waiter may have been the one selecting: another takes over.
        WakeConditionVariable(&set->Wakeup);
        break;
      }
      left = timeoutMs - static_cast<std::int32_t>(spent);
    }
    if (const int at = UnpolledGroup(set); at >= 0) {
      const bool othersWait = UnpolledGroup(set, at) >= 0;
      set->NextTurn = (at + 1) % kGroups;
      PollGroup(set, set->Groups[at], othersWait && (left < 0 || left > kTurnMs) ? kTurnMs : left);
      continue;
    }
    SleepConditionVariableCS(&set->Wakeup, &set->Lock, left < 0 ? INFINITE : static_cast<DWORD>(left));
  }
  LeaveCriticalSection(&set->Lock);
  return result;
}

}  // namespace platform

namespace platform {

// select reports a socket while input waits on it, not each arrival: it cannot tell a
// waiter of input that came while the socket was being served, so sockets are armed for one
// report at a time.
bool SocketsCanBeKept() { return false; }

bool KeepSocket(EventSet*, SocketHandle, std::uint64_t, bool) { return false; }

bool InputOrEndWaiting(SocketHandle s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(s), &readable);
  timeval now{0, 0};
  // Readable covers the peer's end and a failure as well.
  return select(0, &readable, nullptr, nullptr, &now) != 0;
}

}  // namespace platform
