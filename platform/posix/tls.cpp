// TLS with OpenSSL 3.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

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
  std::string failure;
};

namespace platform {

namespace {

// A file read in records when the kernel does not encrypt: one full TLS record at a time.
constexpr std::size_t kRecordBytes = 16384;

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
  // encrypts files where it can; idle connections give their record buffers back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_ENABLE_KTLS | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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
  if (SSL_set_fd(ssl, static_cast<int>(s)) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  auto* session = new TlsSession;
  session->ssl = ssl;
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
  posix::SigpipeBlock block;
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
  // A blocking socket's receive that reached its wait limit, or a socket that does not wait.
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  if (code == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the connection ended
  if (errno == 0) errno = EPROTO;  // a record that does not decrypt, or another protocol fault
  return -1;
}

std::int64_t TlsSend(TlsSession* session, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  posix::SigpipeBlock block;
  while (done < count) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    if (SSL_write_ex(session->ssl, bytes + done, count - done, &written) != 1) {
      ERR_clear_error();
      if (errno == 0) errno = EPIPE;
      return -1;
    }
    done += written;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TlsSendFile(TlsSession* session, FileHandle f, std::size_t count) {
  const int fd = static_cast<int>(f);
  // The kernel encrypts: the file goes from the page cache to the socket as plain sendfile.
  if (BIO_get_ktls_send(SSL_get_wbio(session->ssl))) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    posix::SigpipeBlock block;
    const ossl_ssize_t n = SSL_sendfile(session->ssl, fd, at, count, 0);
    if (n > 0) lseek(fd, at + n, SEEK_SET);
    return n;
  }
  char record[kRecordBytes];
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t want = count - sent < sizeof record ? count - sent : sizeof record;
    ssize_t got;
    do {
      got = read(fd, record, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // the file ended early (the caller sees the short count)
    if (TlsSend(session, record, static_cast<std::size_t>(got)) < 0) return sent > 0 ? static_cast<std::int64_t>(sent) : -1;
    sent += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(sent);
}

bool TlsInputWaiting(TlsSession* session) {
  return TlsHoldsInput(session) || InputWaiting(SSL_get_fd(session->ssl));
}

// Decrypted bytes of the record in use, or bytes read ahead of it.
bool TlsHoldsInput(TlsSession* session) { return SSL_has_pending(session->ssl) == 1; }

void TlsShutdown(TlsSession* session) {
  if (!SSL_is_init_finished(session->ssl)) return;
  posix::SigpipeBlock block;
  ERR_clear_error();
  SSL_shutdown(session->ssl);
  ERR_clear_error();
}

}  // namespace platform
