// TLS on the server's side of a connected TCP socket: a context holds one certificate
// chain and its key, a session runs the handshake and carries the connection's bytes.
// TLS 1.2 and 1.3 only, the library's default ciphers for them, ALPN "http/1.1"; the name
// a client asks for (SNI) is ignored, as the server has one certificate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/net.h"

namespace platform {

struct TlsContext;  // opaque: the backend's certificate, key and settings
struct TlsSession;  // opaque: one connection's TLS state

// Loads a PEM certificate chain (the server's certificate first) and its PEM private key,
// and checks that they belong together. nullptr, and why in error (one line naming the
// file), when a file cannot be read, holds no certificate or key, or the two do not match.
// A session keeps the context it started from alive: a context loaded later serves new
// sessions only.
std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certificateFile,
                                           const std::string& keyFile, std::string& error);

// What a handshake step needs next.
enum class TlsStep {
  Done,        // the handshake is complete: the session reads and writes
  WantsRead,   // waiting for the client's bytes: call again once the socket is readable
  WantsWrite,  // the system's send queue is full: call again once the socket is writable
  Failed,      // not TLS, a refused version or cipher, a broken or closed connection
};

// A server session over a connected socket (which the caller keeps and closes after
// EndTlsSession); nullptr when the library cannot make one.
TlsSession* StartTlsSession(const std::shared_ptr<TlsContext>& context, SocketHandle s);
// Frees the session (after TlsShutdown, if the peer is to hear of the end).
void EndTlsSession(TlsSession* session);

// One step of the handshake: as far as the socket's bytes go without waiting when the
// socket does not wait (AllowSocketWaits false), else with its waits.
TlsStep TlsHandshakeStep(TlsSession* session);
// Why the handshake failed, for the error log (one line).
std::string TlsFailureText(TlsSession* session);

// Receives decrypted bytes: the count, 0 when the peer ended the stream (a close_notify or
// the end of the connection), -1 on failure (LastNetError holds the socket's error when
// there is one; a receive on a socket that does not wait, with nothing to give, fails
// with the error IsWouldBlock names).
std::int64_t TlsReceive(TlsSession* session, void* buffer, std::size_t size);
// Sends count bytes whole (in as many records as it takes), or -1 on failure. Never
// raises a signal when the peer has gone.
std::int64_t TlsSend(TlsSession* session, const void* data, std::size_t count);
// Sends count bytes of the file from its current position, which advances: straight from
// the file where the system encrypts in its kernel, else read and sent in records. Bytes
// sent, -1 on failure.
std::int64_t TlsSendFile(TlsSession* session, FileHandle f, std::size_t count);
// Whether decrypted bytes wait in the session, or raw bytes in the socket.
bool TlsInputWaiting(TlsSession* session);
// Whether the session holds bytes of the peer it has already taken from the socket
// (decrypted, or received and not yet decrypted): a wait for the socket to become
// readable would not see them.
bool TlsHoldsInput(TlsSession* session);
// Tells the peer the stream ends here (close_notify), without waiting for its answer.
void TlsShutdown(TlsSession* session);

}  // namespace platform
