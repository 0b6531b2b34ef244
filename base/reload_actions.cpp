#include "base/reload_actions.h"

namespace torvid {

namespace {

// Written during start-up only and read by the one thread that takes reload requests.
TReloadAction actions[kMaxReloadActions] = {};
int actionCount = 0;

}  // namespace

bool AddReloadAction(TReloadAction action) {
  if (action == nullptr || actionCount == kMaxReloadActions) return false;
  actions[actionCount++] = action;
  return true;
}

void RunReloadActions() {
  for (int i = 0; i < actionCount; ++i) actions[i]();
}

}  // namespace torvid
