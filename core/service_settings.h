// The settings for running as one of several instances behind a balancer, read from the
// environment at start-up: the trusted proxies, whether they send PROXY headers, and how
// long a drain lasts.
#pragma once

namespace torvid {

inline constexpr const char* kTrustedProxiesVariable = "TORVID_TRUSTED_PROXIES";
inline constexpr const char* kProxyProtocolVariable = "TORVID_PROXY_PROTOCOL";
inline constexpr const char* kDrainMsVariable = "TORVID_DRAIN_MS";

// A value that is not acceptable is named in one line on standard error and the default
// stays: no proxy trusted, PROXY headers optional, a drain of 10000 ms.
void ReadServiceSettings();

}  // namespace torvid
