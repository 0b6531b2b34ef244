// The TLS backend against OpenSSL's own client over a socket pair: the handshake and the
// bytes both ways (a file through the read-and-write path, as this kernel encrypts none),
// the certificate and key the context refuses, a refused protocol version, plain HTTP on
// the TLS side, a receive with nothing come, and a TLS port's socket whose handshake waits
// for no client and whose later waits for it are long waits.
#include "platform/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/long_wait.h"
#include "net/tls_socket.h"
#include "long_wait_test_support.h"
#include "os_test_support.h"
#include "platform/file.h"
#include "platform/net.h"

namespace {

namespace fs = std::filesystem;
using platform::TlsStep;

// A fresh P-256 key and a self-signed certificate for it, written as PEM.
void MakePair(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* c = std::fopen(certFile.c_str(), "wb");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen(keyFile.c_str(), "wb");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

class PlatformTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvid-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    MakePair(cert_, key_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<platform::TlsContext> Context() {
    std::string error;
    auto context = platform::LoadTlsContext(cert_, key_, error);
    EXPECT_TRUE(context) << error;
    return context;
  }

  // The server's side of the handshake as the serving worker runs it: steps that never
  // wait, the socket waited on between them (bounded). The socket never waits after it.
  static std::future<TlsStep> ServeHandshake(platform::TlsSession* session, int fd) {
    return std::async(std::launch::async, [session, fd] {
      platform::AllowSocketWaits(fd, false);
      for (int i = 0; i < 200; ++i) {
        const TlsStep step = platform::TlsHandshakeStep(session);
        if (step == TlsStep::Done || step == TlsStep::Failed) return step;
        platform::WaitForSocket(fd, step == TlsStep::WantsWrite, 100);
      }
      return TlsStep::WantsRead;
    });
  }

  // The whole of count bytes of the file and then the close_notify, each call made again
  // once the session's wait (bounded) says the socket is ready: the bytes sent.
  static std::int64_t SendFileThenEnd(platform::TlsSession* session, platform::FileHandle f,
                                      std::size_t count) {
    std::size_t sent = 0;
    for (int i = 0; i < 10000 && sent < count; ++i) {
      const std::int64_t n = platform::TlsSendFile(session, f, count - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && !(platform::IsWouldBlock(platform::LastNetError()) && platform::TlsWait(session, 5000)))
        break;
    }
    for (int i = 0; i < 100 && !platform::TlsShutdown(session); ++i) platform::TlsWait(session, 5000);
    return static_cast<std::int64_t>(sent);
  }

  // OpenSSL's client on the other end, offering h2 and http/1.1 as browsers do.
  static SSL* Client(SSL_CTX* ctx, int fd) {
    static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kProtocols, sizeof kProtocols - 1);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return ssl;
  }

  fs::path dir_;
  std::string cert_, key_;
};

TEST_F(PlatformTls, ContextRefusesWhatIsNotAMatchingPemPair) {
  const std::string otherCert = (dir_ / "other-cert.pem").string();
  const std::string otherKey = (dir_ / "other-key.pem").string();
  MakePair(otherCert, otherKey);
  const std::string garbage = (dir_ / "garbage.pem").string();
  std::ofstream(garbage) << "not a certificate\n";
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    std::string cert, key, expected;
  } cases[] = {
      {missing, key_, "cannot read the certificate file " + missing},
      {cert_, missing, "cannot read the key file " + missing},
      {garbage, key_, "no PEM certificate in " + garbage},
      {cert_, garbage, "no PEM private key in " + garbage},
      {cert_, otherKey, "the key in " + otherKey + " does not match the certificate in " + cert_},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(platform::LoadTlsContext(c.cert, c.key, error)) << c.expected;
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::string error;
  EXPECT_TRUE(platform::LoadTlsContext(otherCert, otherKey, error)) << error;
}

TEST_F(PlatformTls, HandshakeThenBytesBothWaysAndAFileThenTheEnd) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  auto context = Context();
  platform::TlsSession* session = platform::StartTlsSession(context, pair.a());
  ASSERT_NE(session, nullptr);
  context.reset();  // the session keeps what it needs
  auto server = ServeHandshake(session, pair.a());

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = Client(ctx, pair.b());
  ASSERT_EQ(SSL_connect(client), 1);
  ASSERT_EQ(server.get(), TlsStep::Done);
  EXPECT_STREQ(SSL_get_version(client), "TLSv1.3");
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(client, &alpn, &alpnLength);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLength), "http/1.1");

  ASSERT_EQ(SSL_write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  char got[64];
  EXPECT_EQ(platform::TlsReceive(session, got, sizeof got), 18);
  EXPECT_EQ(std::string(got, 18), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(platform::TlsInputWaiting(session));

  // A file of many records, from a position past its start, read and written in pieces
  // larger than the socket's queue, to a client that reads as they come.
  std::string content(3000000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string file = (dir_ / "body.bin").string();
  std::ofstream(file, std::ios::binary) << content;
  platform::FileOpenRequest request;
  request.read = true;
  platform::FileHandle f = platform::OpenFile(file, request);
  ASSERT_NE(f, platform::kInvalidFile);
  ASSERT_TRUE(platform::SeekFromStart(f, 10));
  auto sent = std::async(std::launch::async, [&] { return SendFileThenEnd(session, f, content.size() - 10); });
  std::string received;
  char piece[16384];
  for (int n; (n = SSL_read(client, piece, sizeof piece)) > 0;) received.append(piece, static_cast<std::size_t>(n));
  EXPECT_EQ(SSL_get_error(client, 0), SSL_ERROR_ZERO_RETURN);  // close_notify, not a cut
  EXPECT_EQ(sent.get(), static_cast<std::int64_t>(content.size() - 10));
  EXPECT_EQ(received, content.substr(10));
  platform::CloseFile(f);

  SSL_free(client);
  SSL_CTX_free(ctx);
  platform::EndTlsSession(session);
}

using torvid_test::TWaitCounter;

// On a connection of the TLS port, the handshake never waits for the client: the hook says
// that it waits and goes on where it stopped when served again, once the client's next
// flight has come. A receive that must wait for the client is a long wait (the pool of
// workers hears of it, so that no ready connection waits behind a slow client); what the
// session holds of a record read in part is said, so that the connection is served on
// instead of waiting for the socket.
TEST_F(PlatformTls, TheHandshakeWaitsForNoClientAndTheSocketsLaterWaitsAreLongWaits) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  torvid::TTlsSocket socket(nullptr, Context());
  socket.Handle = pair.TakeA();
  TWaitCounter waits;
  torvid::ObserveLongWaits(&waits);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = Client(ctx, pair.b());
  using Opening = torvid::TSocket::TOpening;
  // Nothing has come: the hook returns at once.
  EXPECT_EQ(socket.ServeHook(), Opening::Waiting);
  auto peer = std::async(std::launch::async, [client] {
    if (SSL_connect(client) != 1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return SSL_write(client, "late", 4) == 4;
  });
  // Served again each time the socket is readable, as the event set would report it.
  Opening opening = Opening::Waiting;
  for (int i = 0; i < 100 && opening == Opening::Waiting; ++i) {
    ASSERT_TRUE(platform::WaitForSocket(socket.Handle, false, 5000));
    opening = socket.ServeHook();
  }
  ASSERT_EQ(opening, Opening::Open) << socket.FailureText();
  EXPECT_EQ(waits.begun, 0);
  EXPECT_EQ(socket.ServeHook(), Opening::Open);  // open stays open
  char got[16];
  EXPECT_EQ(socket.Read(got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "late");
  EXPECT_EQ(waits.begun, 1);
  ASSERT_TRUE(peer.get());
  EXPECT_FALSE(socket.HoldsInput());
  // Two records in a row, come before the reads: the first read in part, the second read
  // ahead with it. A read whose bytes have come is no long wait.
  ASSERT_EQ(SSL_write(client, "xy", 2), 2);
  ASSERT_EQ(SSL_write(client, "z", 1), 1);
  const int before = waits.begun;
  EXPECT_EQ(socket.Read(got, 1), 1);
  EXPECT_TRUE(socket.HoldsInput());
  EXPECT_EQ(socket.Read(got + 1, sizeof got - 1), 1);  // taken from the session at once
  EXPECT_EQ(std::string(got, 2), "xy");
  EXPECT_TRUE(socket.HoldsInput());
  EXPECT_EQ(socket.Read(got, sizeof got), 1);
  EXPECT_EQ(got[0], 'z');
  EXPECT_EQ(waits.begun, before);
  EXPECT_FALSE(socket.HoldsInput());
  EXPECT_EQ(waits.ended, waits.begun);
  torvid::ObserveLongWaits(nullptr);
  SSL_free(client);
  SSL_CTX_free(ctx);
}

// A file goes out over TLS without the pool's long-wait bookkeeping while the client has
// room for it; once a record finds none (a client that reads late), the rest of it is a long
// wait, and every byte still arrives, in order.
TEST_F(PlatformTls, FilePiecesWaitForTheClientOnlyInsideALongWait) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  torvid::TTlsSocket socket(nullptr, Context());
  socket.Handle = pair.TakeA();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = Client(ctx, pair.b());
  auto peer = std::async(std::launch::async, [client] { return SSL_connect(client) == 1; });
  using Opening = torvid::TSocket::TOpening;
  Opening opening = Opening::Waiting;
  for (int i = 0; i < 100 && opening == Opening::Waiting; ++i) {
    ASSERT_TRUE(platform::WaitForSocket(socket.Handle, false, 5000));
    opening = socket.ServeHook();
  }
  ASSERT_EQ(opening, Opening::Open) << socket.FailureText();
  ASSERT_TRUE(peer.get());

  torvid_test::CheckFilePiecesWaitOnlyInsideALongWait(socket, (dir_ / "large.bin").string(),
                                         [client](char* buffer, std::size_t size) {
                                           return static_cast<std::int64_t>(
                                               SSL_read(client, buffer, static_cast<int>(size)));
                                         });
  SSL_free(client);
  SSL_CTX_free(ctx);
}

TEST_F(PlatformTls, AReceiveWithNothingComeReturnsAtOnceAndTheClientsEndIsTheStreamsEnd) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  platform::TlsSession* session = platform::StartTlsSession(Context(), pair.a());
  auto server = ServeHandshake(session, pair.a());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = Client(ctx, pair.b());
  ASSERT_EQ(SSL_connect(client), 1);
  ASSERT_EQ(server.get(), TlsStep::Done);

  char got[16];
  EXPECT_EQ(platform::TlsReceive(session, got, sizeof got), -1);
  EXPECT_TRUE(platform::IsWouldBlock(platform::LastNetError()));
  EXPECT_FALSE(platform::TlsHoldsInput(session));
  EXPECT_FALSE(platform::TlsWait(session, 0));  // it waits for the client's bytes
  // The session goes on after a receive that found nothing.
  ASSERT_EQ(SSL_write(client, "xy", 2), 2);
  EXPECT_TRUE(platform::TlsWait(session, 5000));
  EXPECT_EQ(platform::TlsReceive(session, got, 1), 1);
  // The rest of the record is held by the session, not by the socket.
  EXPECT_TRUE(platform::TlsHoldsInput(session));
  EXPECT_EQ(platform::TlsReceive(session, got, sizeof got), 1);
  EXPECT_FALSE(platform::TlsHoldsInput(session));
  SSL_shutdown(client);
  EXPECT_EQ(platform::TlsReceive(session, got, sizeof got), 0);

  SSL_free(client);
  SSL_CTX_free(ctx);
  platform::EndTlsSession(session);
}

// What no handshake comes of: each fails with a reason, without waiting for more.
TEST_F(PlatformTls, HandshakeFailsForOldVersionsPlainHttpAndAClientThatLeaves) {
  enum class Peer { Tls11, PlainHttp, Leaves };
  for (Peer peer : {Peer::Tls11, Peer::PlainHttp, Peer::Leaves}) {
    torvid_test::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    platform::TlsSession* session = platform::StartTlsSession(Context(), pair.a());
    auto server = ServeHandshake(session, pair.a());
    if (peer == Peer::Tls11) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_security_level(ctx, 0);  // OpenSSL's client offers TLS 1.1 only then
      SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
      SSL* client = Client(ctx, pair.b());
      EXPECT_NE(SSL_connect(client), 1);
      SSL_free(client);
      SSL_CTX_free(ctx);
    } else if (peer == Peer::PlainHttp) {
      const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      ASSERT_EQ(::write(pair.b(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    } else {
      pair.CloseB();
    }
    EXPECT_EQ(server.get(), TlsStep::Failed) << static_cast<int>(peer);
    EXPECT_FALSE(platform::TlsFailureText(session).empty());
    platform::EndTlsSession(session);
  }
}

}  // namespace
