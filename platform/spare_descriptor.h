// One descriptor held in reserve for a shortage of descriptors: given back for a moment,
// it lets a connection that waits on the listening socket be taken from the queue and
// closed at once, so that its client learns at once that it is not served and the queue
// does not fill with connections nobody can take. Only the listener's thread uses it.
#pragma once

namespace platform {

// Opens the reserve unless it is held already; false when the system has no descriptor
// for it now (a later call tries again).
bool HoldSpareDescriptor();
// Closes the reserve, so that the next descriptor made can take its place; false when it
// was not held.
bool ReleaseSpareDescriptor();

}  // namespace platform
