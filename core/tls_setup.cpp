#include "core/tls_setup.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "log/logs.h"
#include "model/settings.h"
#include "net/tls_socket.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/sync.h"

namespace torvid {

namespace {

// FILETIME units (100 ns) in a minute: failed handshakes are logged at most once a minute.
constexpr std::uint64_t kFileTimeMinute = 60ull * 10000000ull;

// The pair new connections get, and the files it came from. Swapped under the lock (the
// reload runs on the signal watcher's thread, which starts before the settings are read);
// each connection copies the pointer once, at its accept.
struct TTlsState {
  std::shared_ptr<platform::TlsContext> Context;
  std::string CertificateFile, KeyFile;
};
platform::CriticalSection& ContextLock() {
  static auto* lock = new platform::CriticalSection;  // never destroyed: threads may outlive main
  return *lock;
}
TTlsState* state = nullptr;  // under the lock; null without a TLS listener

std::atomic<std::uint64_t> failureLoggedAt{0};  // FILETIME of the last line
std::atomic<std::uint32_t> unloggedFailures{0};

[[noreturn]] void TlsSetupFailed(const std::string& text) {
  platform::ShowMessageBoxAndExit(kServerName, "TLS: " + text);
}

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void UseContext(std::shared_ptr<platform::TlsContext> context, const std::string& certificate,
                const std::string& key) {
  ContextLock().Enter();
  if (state == nullptr) state = new TTlsState;
  state->Context = std::move(context);
  state->CertificateFile = certificate;
  state->KeyFile = key;
  ContextLock().Leave();
}

}  // namespace

void ReadTlsSettings() {
  const char* port = Variable(kTlsPortVariable);
  const char* certificate = Variable(kTlsCertificateVariable);
  const char* key = Variable(kTlsKeyVariable);
  if (port == nullptr) {
    if (certificate != nullptr || key != nullptr)
      platform::WriteConsoleLine(std::string(kServerName) + ": " + kTlsPortVariable +
                                     " is not set: no TLS listener, the certificate and key are not used",
                                 true);
    return;
  }
  const std::int32_t value = ParsePort(port);
  if (value == -1)
    TlsSetupFailed(std::string(kTlsPortVariable) + "=\"" + EscapeLogField(port) +
                   "\" is not a port (0 to 65535)");
  if (certificate == nullptr || key == nullptr)
    TlsSetupFailed(std::string(kTlsPortVariable) + " needs " + kTlsCertificateVariable +
                   " (a PEM certificate chain) and " + kTlsKeyVariable + " (its PEM key)");
  Settings.TlsPort = value;
  std::string error;
  auto context = platform::LoadTlsContext(certificate, key, error);
  if (!context) TlsSetupFailed(error);
  UseContext(std::move(context), certificate, key);
}

std::shared_ptr<platform::TlsContext> CurrentTlsContext() {
  ContextLock().Enter();
  std::shared_ptr<platform::TlsContext> context = state != nullptr ? state->Context : nullptr;
  ContextLock().Leave();
  return context;
}

bool ReloadTlsContext() {
  ContextLock().Enter();
  const bool listening = state != nullptr;
  const std::string certificate = listening ? state->CertificateFile : std::string();
  const std::string key = listening ? state->KeyFile : std::string();
  ContextLock().Leave();
  if (!listening) return false;
  // Loaded outside the lock: accepts go on meanwhile with the pair in use.
  std::string error;
  auto context = platform::LoadTlsContext(certificate, key, error);
  if (!context) {
    WriteErrorLog("TLS reload failed, the certificate in use stays: " + error);
    return false;
  }
  UseContext(std::move(context), certificate, key);
  return true;
}

void LogHandshakeFailure(const platform::IpAddress& client, const std::string& why) {
  const std::uint64_t now = platform::SystemTimeAsFileTime();
  std::uint64_t logged = failureLoggedAt.load();
  unloggedFailures.fetch_add(1);
  // One thread of those that fail at once writes the line.
  if ((logged != 0 && now - logged < kFileTimeMinute) ||
      !failureLoggedAt.compare_exchange_strong(logged, now))
    return;
  const std::uint32_t others = unloggedFailures.exchange(0) - 1;
  std::string line = "TLS handshake with " + AddressText(client) + " failed: " + why;
  if (others > 0)
    line += " (and " + IntToText(static_cast<std::int64_t>(others)) + " more since the last such line)";
  WriteErrorLog(line);
}

void LogStalledHandshake(const TSocket& socket) {
  LogHandshakeFailure(socket.RemoteAddress, HandshakeStallText());
}

}  // namespace torvid
