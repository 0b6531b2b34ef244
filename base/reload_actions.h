// What the operator's request to reload (SIGHUP or SIGUSR1 on POSIX) does: the actions
// registered at start-up, run one after another on the thread that takes the request.
// The logs reopen their files by name this way; any other part of the server that holds
// a file it should take afresh (a rotated certificate, say) registers its own action.
#pragma once

namespace torvid {

using TReloadAction = void (*)();

// Adds an action, run after those added before it. Call during start-up only, before the
// requests are watched; false (nothing added) when kMaxReloadActions are registered.
inline constexpr int kMaxReloadActions = 8;
bool AddReloadAction(TReloadAction action);
// Runs every registered action in order.
void RunReloadActions();

}  // namespace torvid
