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

// One step of the handshake: as far as the socket's bytes go without waiting (the socket
// is made not to wait, AllowSocketWaits false, before the first).
TlsStep TlsHandshakeStep(TlsSession* session);
// Why the handshake failed, for the error log (one line).
std::string TlsFailureText(TlsSession* session);

// After the handshake no call of a session waits: like a socket call that would wait, a
// call that cannot go on fails with an error IsWouldBlock names, and TlsWait then waits
// for what it needs (the peer's bytes, or room to send) before the call is made again.
// (Where the backend's records travel through calls that wait in the system, a call goes
// on only once the socket is ready, and may then wait for the rest of a record.)

// Receives decrypted bytes: the count, 0 when the peer ended the stream (a close_notify or
// the end of the connection), -1 on failure (LastNetError holds the socket's error when
// there is one) or when nothing can be given now.
std::int64_t TlsReceive(TlsSession* session, void* buffer, std::size_t size);
// Sends bytes in records: the count of those that went out (all of them, or the records
// before one the socket had no room for), -1 when none did or on failure. A record that
// found no room stays in the session: the next send begins with the same bytes. more: more
// bytes follow at once (a file after its head), so the system may hold these back to send
// them in the same packets. Never raises a signal when the peer has gone.
std::int64_t TlsSend(TlsSession* session, const void* data, std::size_t count, bool more = false);
// Sends up to count bytes of the file from its current position, which advances: straight
// from the file where the system encrypts in its kernel, else read in large pieces and sent
// in records. Bytes sent, -1 when none could be or on failure; the bytes read that found no
// room stay in the session and go out first on the next call.
std::int64_t TlsSendFile(TlsSession* session, FileHandle f, std::size_t count);
// Waits up to timeoutMs (-1: without end) until the socket is ready for what the last call
// that could not go on needs, or broken or closed (the next call tells); false when the
// time passed first or the wait failed.
bool TlsWait(TlsSession* session, int timeoutMs);
// Whether decrypted bytes wait in the session, or raw bytes in the socket.
bool TlsInputWaiting(TlsSession* session);
// Whether the session holds bytes of the peer it has already taken from the socket
// (decrypted, or received and not yet decrypted): a wait for the socket to become
// readable would not see them.
bool TlsHoldsInput(TlsSession* session);
// Whether bytes of the peer may still wait in the socket unread: the session's last read of
// the socket filled all the room it gave (or nothing was read yet).
bool TlsMayHoldUnreadInput(TlsSession* session);
// Tells the peer the stream ends here (close_notify), without waiting for its answer:
// false when the socket has no room for it now (TlsWait, then call again).
bool TlsShutdown(TlsSession* session);

}  // namespace platform
