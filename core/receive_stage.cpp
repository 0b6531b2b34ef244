#include "core/receive_stage.h"

#include "base/look_order.h"

namespace torvid {

namespace {

// Only a plain socket is read ahead: a TLS session may hold decrypted bytes and reads
// records, not bytes. A connection not open yet has its opening to go through first, and
// bytes kept from its last request come before anything its socket holds. One whose last
// request waited long is left to its reader: read ahead, it would cost a thread's start.
bool Stageable(const TConnection& c) {
  return c.Opened && !c.Socket->Encrypted() && c.Pending.empty() && c.Staged.Count < 0 &&
         !c.WaitedLong;
}

}  // namespace

void TReceiveStages::ReadAhead(TWaitingRoom::TTaken& taken, int count) {
  char* const stages = memory_.data();
  if (stages == nullptr) return;
  TConnection* staged[TWaitingRoom::kTakenAtOnce];
  int read = 0;
  for (int i = 0; i < count; ++i) {
    TConnection& c = *taken[i];
    if (!Stageable(c)) continue;
    char* const stage = stages + static_cast<std::ptrdiff_t>(i) * kStageSize;
    const std::int32_t got = c.Socket->ReadNow(stage, kStageSize);
    if (got < 0) continue;  // nothing now: its reader reads as it always does
    c.Staged.Bytes = stage;
    c.Staged.Count = got;
    staged[read++] = &c;
  }
  // After every read: a look that starts no earlier comes after each of them.
  const TLookTicket ticket = TakeLookTicket();
  for (int i = 0; i < read; ++i) staged[i]->Staged.Ticket = ticket;
}

bool UnstageForWait(TConnection& c) {
  TStagedReceive& staged = c.Staged;
  if (staged.Count > 0) c.Pending.append(staged.Bytes, static_cast<std::size_t>(staged.Count));
  staged = TStagedReceive{};
  // Pending bytes may also be those of an earlier give-back, handed to this worker.
  return !c.Pending.empty();
}

}  // namespace torvid
