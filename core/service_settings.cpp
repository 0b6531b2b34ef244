/*
 * Each reader fetches one environment variable, checks its text and stores the result in the
 * global Settings, or reports it through Refuse and returns, so a bad value does not end start-up.
 * An unset or empty variable is passed over silently. The readers share no intermediate state, so
 * one refusal leaves the others unaffected.
 */
#include "core/service_settings.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "log/logs.h"
#include "model/settings.h"
#include "platform/console.h"

namespace torvid {

namespace {

// The variable's value, null when unset or empty.
const char* ValueOf(const char* name) {
  // The result points into the environment itself, not a copy, so use it before anything changes
  // the environment.
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? nullptr : text;
}

void Refuse(const char* name, const char* text, const std::string& why) {
  platform::WriteConsoleLine(std::string(kServerName) + ": ignoring " + name + "=\"" +
                                 EscapeLogField(text) + "\" (" + why + ")",
                             true);
}

void ReadTrustedProxies() {
  const char* text = ValueOf(kTrustedProxiesVariable);
  if (text == nullptr) return;
  std::string bad;
  if (ParseIpRanges(text, Settings.TrustedProxies, bad)) return;
  // Appended piece by piece: one expression of concatenations draws a false -Wrestrict.
  std::string why = "\"";
  why += EscapeLogField(bad);
  why += "\" is no address or range such as 10.0.0.1, 10.0.0.0/8, fd00::/8; no proxy is trusted";
  Refuse(kTrustedProxiesVariable, text, why);
}

void ReadProxyProtocol() {
  const char* text = ValueOf(kProxyProtocolVariable);
  if (text == nullptr) return;
  // Copied to a string so that == compares characters, not pointers; the match is exact, so "true"
  // or "01" is refused.
  const std::string value = text;
  if (value == "1" || value == "0")
    Settings.ProxyProtocolRequired = value == "1";
  else
    Refuse(kProxyProtocolVariable, text, "1 or 0 is needed");
}

void ReadDrainMs() {
  const char* text = ValueOf(kDrainMsVariable);
  if (text == nullptr) return;
  // The digit check comes first, so a sign or unit, as in "-5" or "10s", is refused.
  std::int32_t value = 0;
  if (AllDigits(text) && ParseDecimal(text, value))
    Settings.DrainMs = value;
  else
    Refuse(kDrainMsVariable, text, "milliseconds from 0 to 2147483647 are needed");
}

}  // namespace

void ReadServiceSettings() {
  ReadTrustedProxies();
  ReadProxyProtocol();
  ReadDrainMs();
}

}  // namespace torvid
