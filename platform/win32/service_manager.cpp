// Windows starts no server through systemd's protocols: nothing to notify, no socket
// handed over.
#include "platform/service_manager.h"

namespace platform {

void NotifyServiceManager(const char*) {}

SocketHandle TakeHandedListeningSocket(IpAddress&, std::uint16_t&) { return kInvalidSocket; }

}  // namespace platform
