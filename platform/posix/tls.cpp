// TLS with OpenSSL 3, on a socket that never waits: a call that cannot go on fails as a
// socket call would (EAGAIN), and TlsWait waits for what it needs.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/net_linger.h"
#include "platform/posix/sigpipe_block.h"

struct platform::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

struct platform::TlsSession {
  SSL* ssl = nullptr;
  int fd = -1;
  std::string failure;
  // What the last call that could not go on waits for: room to send (true) or the peer's
  // bytes.
  bool wantsWrite = false;
  // The record being written has more bytes right behind it: the system may hold it back
  // to send them in the same packets.
  bool more = false;
  // The part of a file piece not yet sent when the socket had no room for it: read from the
  // file already, it goes out first on the next call.
  std::unique_ptr<char[]> held;
  std::size_t heldAt = 0, heldCount = 0;
  // The last read of the socket filled all the room it was given: more may wait there.
  bool readFilled = true;
};

namespace platform {

namespace {

// The most plain bytes of one TLS record: each SSL_write of this many or fewer is one record.
constexpr std::size_t kRecordBytes = 16384;
// A file read in pieces when the kernel does not encrypt: one read brings two records'
// bytes. Larger pieces save reads but cost more than they save: a piece that no longer
// stays in the processor's nearest caches while it is encrypted makes both the copy out of
// the page cache and the cipher slower (pieces of 128 KiB serve a third fewer answers of
// 200 kB a second than these).
constexpr std::size_t kFilePieceBytes = 32 * 1024;

// The first error OpenSSL queued for this thread, as its reason ("" when none).
std::string QueuedError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ALPN: http/1.1 when the client offers it; a client that offers only other protocols
// goes on without ALPN, and so speaks HTTP/1.1 as a client without ALPN does.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11 - 1, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A file that cannot be opened is named with the system's reason; OpenSSL's own text
// follows for a file that opens but holds no usable certificate or key.
bool Readable(const std::string& what, const std::string& file, std::string& error) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f != nullptr) {
    std::fclose(f);
    return true;
  }
  error = "cannot read the " + what + " file " + file + ": " + std::strerror(errno);
  return false;
}

bool LoadPair(SSL_CTX* ctx, const std::string& certificateFile, const std::string& keyFile,
              std::string& error) {
  if (!Readable("certificate", certificateFile, error) || !Readable("key", keyFile, error))
    return false;
  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
    error = "no PEM certificate in " + certificateFile + " (" + QueuedError() + ")";
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL checks the key against the certificate as it loads it.
    const std::string reason = QueuedError();
    error = reason.find("values mismatch") != std::string::npos
                ? "the key in " + keyFile + " does not match the certificate in " + certificateFile
                : "no PEM private key in " + keyFile + " (" + reason + ")";
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key in " + keyFile + " does not match the certificate in " + certificateFile;
    QueuedError();
    return false;
  }
  return true;
}

// What the step met, in the session's failure text.
TlsStep Failure(TlsSession* session, int code) {
  std::string reason = QueuedError();
  if (reason.empty())
    reason = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                     : "the client ended the connection";
  session->failure = reason;
  return TlsStep::Failed;
}

// The session's BIO, in front of the socket's own: OpenSSL reads and writes its records
// through it. It sends each record with MSG_NOSIGNAL, and with MSG_MORE while more bytes of
// the same send follow, so that the records of a file piece leave in few full packets
// instead of a packet (and a wake-up of the client) each. Once the kernel encrypts (kTLS),
// OpenSSL tells the socket's BIO how to send each record, so the bytes go on to it. Reads
// go to the socket's BIO, which keeps its own account of the stream's end and of the
// kernel's decryption, and are watched only for whether they filled their room. Every
// control goes on to the socket's BIO.
int SessionBioWrite(BIO* b, const char* data, int count) {
  BIO* socketBio = BIO_next(b);
  BIO_clear_retry_flags(b);
  if (BIO_get_ktls_send(socketBio)) {
    posix::SigpipeBlock block;
    const int n = BIO_write(socketBio, data, count);
    BIO_copy_next_retry(b);
    return n;
  }
  const auto* session = static_cast<const TlsSession*>(BIO_get_data(b));
  const int flags = MSG_NOSIGNAL | (session->more ? MSG_MORE : 0);
  ssize_t n;
  do {
    n = send(session->fd, data, static_cast<std::size_t>(count), flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SessionBioRead(BIO* b, char* buffer, int size) {
  BIO_clear_retry_flags(b);
  const int n = BIO_read(BIO_next(b), buffer, size);
  BIO_copy_next_retry(b);
  static_cast<TlsSession*>(BIO_get_data(b))->readFilled = n >= size;
  return n;
}

long SessionBioControl(BIO* b, int command, long number, void* pointer) {
  return BIO_ctrl(BIO_next(b), command, number, pointer);
}

int SessionBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// One method for every session, made for the first.
BIO_METHOD* SessionBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "torvid session");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SessionBioWrite);
    BIO_meth_set_read(m, SessionBioRead);
    BIO_meth_set_ctrl(m, SessionBioControl);
    BIO_meth_set_create(m, SessionBioCreate);
    return m;
  }();
  return method;
}

// The session's BIO in front of the socket's; false when the library cannot make them.
bool ConnectBios(TlsSession* session, SSL* ssl) {
  BIO_METHOD* method = SessionBioMethod();
  if (method == nullptr) return false;
  // A socket BIO made so lets the kernel's TLS be turned on later, as SSL_set_fd does.
  BIO* socketBio = BIO_new_socket(session->fd, BIO_NOCLOSE);
  BIO* front = BIO_new(method);
  if (socketBio == nullptr || front == nullptr) {
    BIO_free(socketBio);
    BIO_free(front);
    return false;
  }
  BIO_set_data(front, session);
  BIO_push(front, socketBio);
  SSL_set_bio(ssl, front, front);  // SSL_free frees the chain
  return true;
}

// A call that could not go on fails as a socket call that would wait does (EAGAIN), and
// the session remembers what it waits for: room to send, or the peer's bytes. False for
// any other outcome.
bool WouldWait(TlsSession* session, int code) {
  if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return false;
  session->wantsWrite = code == SSL_ERROR_WANT_WRITE;
  errno = EAGAIN;
  return true;
}

}  // namespace

std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certificateFile,
                                           const std::string& keyFile, std::string& error) {
  auto context = std::make_shared<TlsContext>();
  context->ctx = SSL_CTX_new(TLS_server_method());
  if (context->ctx == nullptr) {
    error = "cannot make a TLS context (" + QueuedError() + ")";
    return nullptr;
  }
  SSL_CTX* ctx = context->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation (a client could make the server work for nothing); a client that ends
  // the connection without close_notify ends the stream like one with it; the kernel
  // encrypts files where it can.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_ENABLE_KTLS | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back; a record that found no room is sent
  // again from wherever its bytes lie by then (the rest of a file piece moves from the
  // thread's buffer to the session).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A receive takes all the socket has at once (a record's header and body in one read,
  // and the records behind it), instead of a read for each; what it holds beyond the
  // record in use is told by TlsHoldsInput.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  if (!LoadPair(ctx, certificateFile, keyFile, error)) return nullptr;
  return context;
}

TlsSession* StartTlsSession(const std::shared_ptr<TlsContext>& context, SocketHandle s) {
  if (!context) return nullptr;
  SSL* ssl = SSL_new(context->ctx);  // holds a reference to the context
  if (ssl == nullptr) return nullptr;
  auto* session = new TlsSession;
  session->ssl = ssl;
  session->fd = static_cast<int>(s);
  if (!ConnectBios(session, ssl)) {
    EndTlsSession(session);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return session;
}

void EndTlsSession(TlsSession* session) {
  if (session == nullptr) return;
  SSL_free(session->ssl);
  delete session;
}

TlsStep TlsHandshakeStep(TlsSession* session) {
  ERR_clear_error();
  errno = 0;
  session->more = false;
  const int result = SSL_do_handshake(session->ssl);
  if (result == 1) return TlsStep::Done;
  const int code = SSL_get_error(session->ssl, result);
  if (code == SSL_ERROR_WANT_READ) return TlsStep::WantsRead;
  if (code == SSL_ERROR_WANT_WRITE) return TlsStep::WantsWrite;
  return Failure(session, code);
}

std::string TlsFailureText(TlsSession* session) { return session->failure; }

std::int64_t TlsReceive(TlsSession* session, void* buffer, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(session->ssl, buffer, static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
  if (n > 0) return n;
  const int code = SSL_get_error(session->ssl, n);
  if (code == SSL_ERROR_ZERO_RETURN) return 0;
  // Nothing decrypted yet; or a key update of the peer's, whose answer finds no room.
  if (WouldWait(session, code)) return -1;
  ERR_clear_error();
  if (code == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the connection ended
  if (errno == 0) errno = EPROTO;  // a record that does not decrypt, or another protocol fault
  return -1;
}

namespace {

// One record (count at most kRecordBytes): true when it went out whole. Else errno tells
// why; EAGAIN: the socket had no room for all of it, and the session keeps what it took,
// so that the next send begins with the same bytes.
bool SendRecord(TlsSession* session, const char* bytes, std::size_t count, bool more) {
  ERR_clear_error();
  errno = 0;
  session->more = more;
  std::size_t written = 0;
  if (SSL_write_ex(session->ssl, bytes, count, &written) == 1) return true;
  const int code = SSL_get_error(session->ssl, 0);
  ERR_clear_error();
  if (WouldWait(session, code)) return false;
  if (errno == 0 || errno == EAGAIN) errno = EPIPE;
  return false;
}

// The records of count bytes, each but the last with more behind it (the last too when
// more): the bytes that went out whole, -1 when none did.
std::int64_t SendRecords(TlsSession* session, const char* bytes, std::size_t count, bool more) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t piece = std::min(count - done, kRecordBytes);
    if (!SendRecord(session, bytes + done, piece, more || done + piece < count))
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    done += piece;
  }
  return static_cast<std::int64_t>(done);
}

// The calling thread's buffer for the pieces of files (nullptr when there is no memory for
// it): one piece at a time goes through it, and a thread keeps it for the next.
char* PieceBuffer() {
  thread_local std::unique_ptr<char[]> piece;
  if (!piece) piece.reset(new (std::nothrow) char[kFilePieceBytes]);
  return piece.get();
}

// The rest of a piece, which the socket had no room for, stays with the session.
void Hold(TlsSession* session, const char* rest, std::size_t count) {
  const int error = errno;
  session->held.reset(new char[count]);
  std::memcpy(session->held.get(), rest, count);
  session->heldAt = 0;
  session->heldCount = count;
  errno = error;
}

// What is held of a piece goes out first: the bytes of it that went out, -1 when none did.
std::int64_t SendHeld(TlsSession* session) {
  const std::int64_t n = SendRecords(session, session->held.get() + session->heldAt,
                                     session->heldCount - session->heldAt, false);
  if (n <= 0) return n;
  session->heldAt += static_cast<std::size_t>(n);
  if (session->heldAt == session->heldCount) {
    session->held.reset();
    session->heldAt = session->heldCount = 0;
  }
  return n;
}

// The kernel encrypts: the file goes from the page cache to the socket as plain sendfile.
std::int64_t SendFileInKernel(TlsSession* session, int fd, std::size_t count) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  posix::SigpipeBlock block;
  ERR_clear_error();
  const ossl_ssize_t n = SSL_sendfile(session->ssl, fd, at, count, 0);
  if (n > 0) lseek(fd, at + n, SEEK_SET);
  if (n < 0) WouldWait(session, SSL_get_error(session->ssl, static_cast<int>(n)));
  return n;
}

}  // namespace

std::int64_t TlsSend(TlsSession* session, const void* data, std::size_t count, bool more) {
  return SendRecords(session, static_cast<const char*>(data), count, more);
}

std::int64_t TlsSendFile(TlsSession* session, FileHandle f, std::size_t count) {
  const int fd = static_cast<int>(f);
  if (BIO_get_ktls_send(SSL_get_wbio(session->ssl))) return SendFileInKernel(session, fd, count);
  std::size_t sent = 0;
  if (session->heldCount > 0) {
    const std::int64_t n = SendHeld(session);
    if (n < 0) return -1;
    sent = static_cast<std::size_t>(n);
    if (session->heldCount > 0) return static_cast<std::int64_t>(sent);
  }
  char* piece = PieceBuffer();
  if (piece == nullptr) {
    errno = ENOMEM;
    return sent > 0 ? static_cast<std::int64_t>(sent) : -1;
  }
  while (sent < count) {
    const std::size_t want = std::min(count - sent, kFilePieceBytes);
    ssize_t got;
    do {
      got = read(fd, piece, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // the file ended early (the caller sees the short count)
    const auto size = static_cast<std::size_t>(got);
    // A short read is the file's end: its last record is pushed out at once.
    const bool more = size == want && sent + size < count;
    const std::int64_t n = SendRecords(session, piece, size, more);
    const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    sent += done;
    if (done < size) {
      Hold(session, piece + done, size - done);
      return sent > 0 ? static_cast<std::int64_t>(sent) : -1;
    }
  }
  return static_cast<std::int64_t>(sent);
}

bool TlsWait(TlsSession* session, int timeoutMs) {
  pollfd p{session->fd, static_cast<short>(session->wantsWrite ? POLLOUT : POLLIN), 0};
  int n;
  do {
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool TlsInputWaiting(TlsSession* session) {
  return TlsHoldsInput(session) || InputWaiting(session->fd);
}

// Decrypted bytes of the record in use, or bytes read ahead of it.
bool TlsHoldsInput(TlsSession* session) { return SSL_has_pending(session->ssl) == 1; }

bool TlsMayHoldUnreadInput(TlsSession* session) { return session->readFilled; }

bool TlsShutdown(TlsSession* session) {
  if (!SSL_is_init_finished(session->ssl)) return true;
  ERR_clear_error();
  errno = 0;
  session->more = false;
  const int result = SSL_shutdown(session->ssl);
  // Only a close_notify that found no room is sent again: the peer's answer is not waited for.
  const int code = result < 0 ? SSL_get_error(session->ssl, result) : SSL_ERROR_NONE;
  ERR_clear_error();
  return !(code == SSL_ERROR_WANT_WRITE && WouldWait(session, code));
}

}  // namespace platform
