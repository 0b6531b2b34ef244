// An order of receives and looks at files, without a clock. A client that changes a file
// and then sends a request sends its request after the change is complete; so a look at
// the file that began after some receive of that request sees the change, and may answer
// it. A receive takes a ticket right after the read that delivered the bytes; a look takes
// its start right before it looks; the look may answer the request when its start is no
// lower than the request's ticket.
//
// Both are read-modify-writes of one process-wide counter, sequentially consistent: all of
// them fall in one order, each reading the value the one before it wrote. A look whose
// fetch_add read a value no lower than a ticket's cannot have come before that ticket's
// operation (the ticket would then have read at least the look's value plus one), so it
// read from it or from a later one of the sequence, and the receive happens before the
// look. A plain load for the ticket would give the same order on the counter but no such
// edge from the receive to the look.
#pragma once
#include <atomic>
#include <cstdint>
#include <limits>

namespace torvid {

using TLookTicket = std::uint64_t;

// The ticket of a request whose receive is not known: only a look of its own answers it.
constexpr TLookTicket kNoLookTicket = std::numeric_limits<TLookTicket>::max();

namespace look_order_detail {
inline std::atomic<TLookTicket> Counter{0};
}  // namespace look_order_detail

// Right after a receive that delivered bytes (or when bytes kept from an earlier one are
// taken up: a later ticket is always sound).
inline TLookTicket TakeLookTicket() { return look_order_detail::Counter.fetch_add(0); }

// Right before a look at a file.
inline TLookTicket StartLook() { return look_order_detail::Counter.fetch_add(1); }

// Whether a look that started at start may answer a request that holds ticket.
constexpr bool LookAnswers(TLookTicket start, TLookTicket ticket) { return start >= ticket; }

}  // namespace torvid
