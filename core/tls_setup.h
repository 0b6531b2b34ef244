// The TLS listener's settings and certificate: read at start-up, reloaded on request, and
// the one place that logs failed handshakes.
#pragma once
#include <memory>
#include <string>

#include "platform/tls.h"

namespace torvid {

class TSocket;

inline constexpr const char* kTlsPortVariable = "TORVID_TLS_PORT";
inline constexpr const char* kTlsCertificateVariable = "TORVID_TLS_CERT";
inline constexpr const char* kTlsKeyVariable = "TORVID_TLS_KEY";

// Reads TORVID_TLS_PORT, TORVID_TLS_CERT and TORVID_TLS_KEY into the settings and loads
// the certificate and key. Without a TLS port there is no TLS listener; with one, a port
// that is not acceptable, a missing, unreadable or unusable certificate or key, or a key
// that does not match the certificate ends the start-up with one line (exit status 1).
void ReadTlsSettings();
// The certificate and key new TLS connections get (null without a TLS listener).
std::shared_ptr<platform::TlsContext> CurrentTlsContext();
// Loads the certificate and key files again: new connections get the new pair, open ones
// keep theirs. A pair that fails to load leaves the one in use, with one error_log line.
// Returns whether the new pair is in use.
bool ReloadTlsContext();
// One error_log line for a failed handshake, at most one a minute: a client that speaks
// plain HTTP to the TLS port, or a scanner, must not fill the log. The line counts the
// failures it stands for.
void LogHandshakeFailure(const platform::IpAddress& client, const std::string& why);
// The same for a TLS connection the watchdog closed at its handshake's deadline.
void LogStalledHandshake(const TSocket& socket);

}  // namespace torvid
