// TLS with Schannel through SSPI. The PEM files are read with the certificate store's
// routines: the certificates into a store in memory, the RSA key into a key container of
// the process's own, which the certificate names as its key.
#include "platform/tls.h"

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/net_linger.h"

struct platform::TlsContext {
  CredHandle credentials{};
  bool haveCredentials = false;
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT certificate = nullptr;
  HCRYPTPROV provider = 0;
  std::wstring container;
  ~TlsContext();
};

struct platform::TlsSession {
  std::shared_ptr<TlsContext> context;  // the credentials must outlive the session
  SOCKET socket = INVALID_SOCKET;
  CtxtHandle handle{};
  bool haveHandle = false;
  bool established = false;
  SecPkgContext_StreamSizes sizes{};
  // Encrypted bytes received and not yet decrypted, from the start of input.
  std::vector<char> input;
  std::size_t inputCount = 0;
  // Decrypted bytes not yet given (inside input), and the encrypted bytes after them.
  char* plain = nullptr;
  std::size_t plainCount = 0;
  char* extra = nullptr;
  std::size_t extraCount = 0;
  // A handshake token not yet sent whole.
  std::string pendingOut;
  std::vector<char> output;  // one record being encrypted
  std::string failure;
  // What the last call that could not go on waits for: room to send (true) or the client's bytes.
  bool wantsWrite = false;
};

namespace platform {

namespace {

constexpr std::size_t kHandshakeInput = 32 * 1024;
constexpr DWORD kAcceptFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                               ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                               ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

std::atomic<unsigned> containerCount{0};

std::string StatusText(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_INVALID_TOKEN:
      return "not a TLS handshake";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no protocol version or cipher in common";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "unsupported protocol";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "Schannel status 0x%08lx", static_cast<unsigned long>(status));
      return text;
    }
  }
}

bool ReadWhole(const std::string& what, const std::string& file, std::string& text, std::string& error) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read the " + what + " file " + file + ": " + std::strerror(errno);
    return false;
  }
  char piece[4096];
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) text.append(piece, n);
  std::fclose(f);
  return true;
}

// The DER bytes of every PEM block with this label ("CERTIFICATE", ...), in order.
std::vector<std::vector<BYTE>> PemBlocks(const std::string& text, const std::string& label) {
  std::vector<std::vector<BYTE>> blocks;
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = text.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             nullptr, &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        blocks.push_back(std::move(der));
    }
    at = stop + end.size();
  }
  return blocks;
}

bool Decode(LPCSTR type, const std::vector<BYTE>& der, std::vector<BYTE>& out) {
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, der.data(),
                           static_cast<DWORD>(der.size()), 0, nullptr, nullptr, &size))
    return false;
  out.resize(size);
  return CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, der.data(),
                             static_cast<DWORD>(der.size()), 0, nullptr, out.data(), &size) != 0;
}

// The RSA key of a PKCS #8 ("PRIVATE KEY") or PKCS #1 ("RSA PRIVATE KEY") block, as the
// key blob CryptImportKey takes.
bool RsaKeyBlob(const std::string& text, std::vector<BYTE>& blob) {
  for (const auto& der : PemBlocks(text, "PRIVATE KEY")) {
    std::vector<BYTE> info;
    if (!Decode(PKCS_PRIVATE_KEY_INFO, der, info)) continue;
    const auto* key = reinterpret_cast<const CRYPT_PRIVATE_KEY_INFO*>(info.data());
    const std::vector<BYTE> inner(key->PrivateKey.pbData, key->PrivateKey.pbData + key->PrivateKey.cbData);
    if (Decode(PKCS_RSA_PRIVATE_KEY, inner, blob)) return true;
  }
  for (const auto& der : PemBlocks(text, "RSA PRIVATE KEY"))
    if (Decode(PKCS_RSA_PRIVATE_KEY, der, blob)) return true;
  return false;
}

bool LoadCertificates(TlsContext& c, const std::string& file, std::string& error) {
  std::string text;
  if (!ReadWhole("certificate", file, text, error)) return false;
  const auto blocks = PemBlocks(text, "CERTIFICATE");
  c.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (blocks.empty() || c.store == nullptr) {
    error = "no PEM certificate in " + file;
    return false;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(c.store, X509_ASN_ENCODING, blocks[i].data(),
                                          static_cast<DWORD>(blocks[i].size()),
                                          CERT_STORE_ADD_ALWAYS, i == 0 ? &added : nullptr)) {
      error = "a certificate in " + file + " cannot be read";
      return false;
    }
    if (i == 0) c.certificate = added;
  }
  return true;
}

// The key goes into a container of its own, exportable (wine's Schannel hands the key to
// its TLS library that way), and the certificate names that container as its key.
bool LoadKey(TlsContext& c, const std::string& file, const std::string& certificateFile,
             std::string& error) {
  std::string text;
  if (!ReadWhole("key", file, text, error)) return false;
  std::vector<BYTE> blob;
  if (!RsaKeyBlob(text, blob)) {
    error = "no PEM RSA private key in " + file;
    return false;
  }
  c.container = L"torvid-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(containerCount.fetch_add(1));
  // A container left by an earlier process of the same number goes first.
  HCRYPTPROV stale = 0;
  CryptAcquireContextW(&stale, c.container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                       CRYPT_DELETEKEYSET);
  if (!CryptAcquireContextW(&c.provider, c.container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_NEWKEYSET)) {
    c.provider = 0;
    error = "no key container for the key in " + file;
    return false;
  }
  HCRYPTKEY key = 0;
  if (!CryptImportKey(c.provider, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &key)) {
    error = "the key in " + file + " cannot be imported";
    return false;
  }
  CryptDestroyKey(key);
  DWORD size = 0;
  CryptExportPublicKeyInfo(c.provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
  std::vector<BYTE> exported(size);
  auto* publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(exported.data());
  if (size == 0 ||
      !CryptExportPublicKeyInfo(c.provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, publicKey, &size) ||
      !CertComparePublicKeyInfo(X509_ASN_ENCODING, &c.certificate->pCertInfo->SubjectPublicKeyInfo,
                                publicKey)) {
    error = "the key in " + file + " does not match the certificate in " + certificateFile;
    return false;
  }
  CRYPT_KEY_PROV_INFO where{};
  where.pwszContainerName = const_cast<wchar_t*>(c.container.c_str());
  where.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  where.dwProvType = PROV_RSA_AES;
  where.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(c.certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &where)) {
    error = "the key in " + file + " cannot be given to the certificate";
    return false;
  }
  return true;
}

// TLS 1.2 and 1.3; a system that knows no TLS 1.3 for this kind of credentials gets 1.2.
bool AcquireCredentials(TlsContext& c, std::string& error) {
  for (DWORD protocols : {DWORD(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER), DWORD(SP_PROT_TLS1_2_SERVER)}) {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.cCreds = 1;
    settings.paCred = &c.certificate;
    settings.grbitEnabledProtocols = protocols;
    settings.dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER;
    TimeStamp expiry;
    const SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                  nullptr, &settings, nullptr, nullptr, &c.credentials, &expiry);
    if (status == SEC_E_OK) {
      c.haveCredentials = true;
      return true;
    }
    error = "Schannel takes no credentials of this certificate and key (" + StatusText(status) + ")";
  }
  return false;
}

// Sends every byte, waiting where the socket makes sends wait; false on failure (for a
// socket that does not wait, what is left stays in pending).
bool SendAll(SOCKET s, const char* data, std::size_t count, std::string* pending) {
  while (count > 0) {
    const int n = send(s, data, static_cast<int>(count > 1 << 30 ? 1 << 30 : count), 0);
    if (n == SOCKET_ERROR) {
      if (pending != nullptr && WSAGetLastError() == WSAEWOULDBLOCK) {
        pending->assign(data, count);
        return true;
      }
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  if (pending != nullptr) pending->clear();
  return true;
}

TlsStep Failed(TlsSession* session, const std::string& why) {
  session->failure = why;
  return TlsStep::Failed;
}

// Keeps the unread encrypted bytes Schannel pointed at, at the start of input.
void KeepExtra(TlsSession* s, const SecBuffer& buffer) {
  if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
    std::memmove(s->input.data(), s->input.data() + s->inputCount - buffer.cbBuffer, buffer.cbBuffer);
    s->inputCount = buffer.cbBuffer;
  } else {
    s->inputCount = 0;
  }
}

// One call of AcceptSecurityContext on what input holds.
SECURITY_STATUS AcceptStep(TlsSession* s) {
  SecBuffer in[2] = {{static_cast<unsigned long>(s->inputCount), SECBUFFER_TOKEN, s->input.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  ULONG attributes = 0;
  TimeStamp expiry;
  const SECURITY_STATUS status =
      AcceptSecurityContext(&s->context->credentials, s->haveHandle ? &s->handle : nullptr, &inDesc,
                            kAcceptFlags, 0, &s->handle, &outDesc, &attributes, &expiry);
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) s->haveHandle = true;
  if (out[0].pvBuffer != nullptr) {
    // A token (or an alert) for the client.
    s->pendingOut.append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
    FreeContextBuffer(out[0].pvBuffer);
  }
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) KeepExtra(s, in[1]);
  return status;
}

}  // namespace

TlsContext::~TlsContext() {
  if (haveCredentials) FreeCredentialsHandle(&credentials);
  if (certificate != nullptr) CertFreeCertificateContext(certificate);
  if (store != nullptr) CertCloseStore(store, 0);
  if (provider != 0) {
    CryptReleaseContext(provider, 0);
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
}

std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certificateFile,
                                           const std::string& keyFile, std::string& error) {
  auto context = std::make_shared<TlsContext>();
  if (!LoadCertificates(*context, certificateFile, error) ||
      !LoadKey(*context, keyFile, certificateFile, error) || !AcquireCredentials(*context, error))
    return nullptr;
  return context;
}

TlsSession* StartTlsSession(const std::shared_ptr<TlsContext>& context, SocketHandle s) {
  if (!context) return nullptr;
  auto* session = new TlsSession;
  session->context = context;
  session->socket = static_cast<SOCKET>(s);
  session->input.resize(kHandshakeInput);
  return session;
}

void EndTlsSession(TlsSession* session) {
  if (session == nullptr) return;
  if (session->haveHandle) DeleteSecurityContext(&session->handle);
  delete session;
}

TlsStep TlsHandshakeStep(TlsSession* s) {
  for (;;) {
    if (!s->pendingOut.empty()) {
      const std::string out = std::move(s->pendingOut);
      if (!SendAll(s->socket, out.data(), out.size(), &s->pendingOut))
        return Failed(s, "the client ended the connection");
      if (!s->pendingOut.empty()) return TlsStep::WantsWrite;
    }
    // Records travel through calls that wait: the socket waits again from here on, and the
    // session's calls look that it is ready before they go on.
    if (s->established)
      return AllowSocketWaits(static_cast<SocketHandle>(s->socket), true)
                 ? TlsStep::Done
                 : Failed(s, "the socket cannot be made to wait");
    if (s->inputCount > 0) {
      const SECURITY_STATUS status = AcceptStep(s);
      if (status == SEC_E_OK) {
        s->established = true;
        QueryContextAttributesW(&s->handle, SECPKG_ATTR_STREAM_SIZES, &s->sizes);
        const std::size_t record = s->sizes.cbHeader + s->sizes.cbMaximumMessage + s->sizes.cbTrailer;
        if (s->input.size() < record) s->input.resize(record);
        s->output.resize(record);
        continue;  // the last token goes out first
      }
      if (status == SEC_I_CONTINUE_NEEDED) continue;
      if (status != SEC_E_INCOMPLETE_MESSAGE) {
        // The alert, if there is one, goes out without waiting for the client.
        SendAll(s->socket, s->pendingOut.data(), s->pendingOut.size(), nullptr);
        return Failed(s, StatusText(status));
      }
    }
    if (s->inputCount == s->input.size()) return Failed(s, "a handshake message too long");
    const int n = recv(s->socket, s->input.data() + s->inputCount,
                       static_cast<int>(s->input.size() - s->inputCount), 0);
    if (n == 0) return Failed(s, "the client ended the connection");
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) return TlsStep::WantsRead;
      return Failed(s, "the connection broke (Winsock error " + std::to_string(WSAGetLastError()) + ")");
    }
    s->inputCount += static_cast<std::size_t>(n);
  }
}

std::string TlsFailureText(TlsSession* session) { return session->failure; }

namespace {

// The encrypted bytes after the record just used up become the start of input.
void KeepBytesAfterRecord(TlsSession* s) {
  std::memmove(s->input.data(), s->extra, s->extraCount);
  s->inputCount = s->extraCount;
  s->extraCount = 0;
}

// Gives up to size decrypted bytes of the record in hand.
std::size_t GiveDecrypted(TlsSession* s, void* buffer, std::size_t size) {
  const std::size_t n = size < s->plainCount ? size : s->plainCount;
  std::memcpy(buffer, s->plain, n);
  s->plain += n;
  s->plainCount -= n;
  if (s->plainCount == 0) KeepBytesAfterRecord(s);
  return n;
}

// Decrypts the record at the start of input in place: where its bytes are, and where the
// encrypted bytes after it begin.
SECURITY_STATUS DecryptRecord(TlsSession* s) {
  SecBuffer parts[4] = {{static_cast<unsigned long>(s->inputCount), SECBUFFER_DATA, s->input.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
  const SECURITY_STATUS status = DecryptMessage(&s->handle, &desc, 0, nullptr);
  if (status != SEC_E_OK) return status;
  s->plain = s->extra = nullptr;
  s->plainCount = s->extraCount = 0;
  for (const SecBuffer& part : parts) {
    if (part.BufferType == SECBUFFER_DATA) {
      s->plain = static_cast<char*>(part.pvBuffer);
      s->plainCount = part.cbBuffer;
    }
    if (part.BufferType == SECBUFFER_EXTRA) {
      s->extra = s->input.data() + s->inputCount - part.cbBuffer;
      s->extraCount = part.cbBuffer;
    }
  }
  // A record without application data (a ticket, an empty record) gives nothing.
  if (s->plainCount == 0) KeepBytesAfterRecord(s);
  return status;
}

}  // namespace

namespace {

// Whether the socket is ready for the call that is to go on now; else the call fails as
// one that would wait, and the session remembers what it waits for.
bool Ready(TlsSession* s, bool forWrite) {
  const bool ready = forWrite ? WaitForSocket(static_cast<SocketHandle>(s->socket), true, 0)
                              : TlsInputWaiting(s);
  if (ready) return true;
  s->wantsWrite = forWrite;
  WSASetLastError(WSAEWOULDBLOCK);
  return false;
}

}  // namespace

std::int64_t TlsReceive(TlsSession* s, void* buffer, std::size_t size) {
  if (!Ready(s, false)) return -1;
  for (;;) {
    if (s->plainCount > 0) return static_cast<std::int64_t>(GiveDecrypted(s, buffer, size));
    if (s->inputCount > 0) {
      const SECURITY_STATUS status = DecryptRecord(s);
      if (status == SEC_I_CONTEXT_EXPIRED) return 0;  // the client's close_notify
      if (status == SEC_E_OK) continue;
      if (status != SEC_E_INCOMPLETE_MESSAGE) {
        WSASetLastError(WSAECONNABORTED);
        return -1;
      }
    }
    if (s->inputCount == s->input.size()) {
      WSASetLastError(WSAEMSGSIZE);
      return -1;
    }
    const int n = recv(s->socket, s->input.data() + s->inputCount,
                       static_cast<int>(s->input.size() - s->inputCount), 0);
    if (n == 0) return 0;
    if (n == SOCKET_ERROR) return -1;
    s->inputCount += static_cast<std::size_t>(n);
  }
}

namespace {

// Encrypts the count bytes that lie in output past the record header and sends the record.
bool SendRecord(TlsSession* s, std::size_t count) {
  char* base = s->output.data();
  SecBuffer parts[4] = {{s->sizes.cbHeader, SECBUFFER_STREAM_HEADER, base},
                        {static_cast<unsigned long>(count), SECBUFFER_DATA, base + s->sizes.cbHeader},
                        {s->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, base + s->sizes.cbHeader + count},
                        {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
  if (EncryptMessage(&s->handle, 0, &desc, 0) != SEC_E_OK) {
    WSASetLastError(WSAECONNABORTED);
    return false;
  }
  return SendAll(s->socket, base, parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer, nullptr);
}

}  // namespace

std::int64_t TlsSend(TlsSession* s, const void* data, std::size_t count, bool) {
  if (!Ready(s, true)) return -1;
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = count - done < s->sizes.cbMaximumMessage ? count - done : s->sizes.cbMaximumMessage;
    std::memcpy(s->output.data() + s->sizes.cbHeader, bytes + done, piece);
    if (!SendRecord(s, piece)) return -1;
    done += piece;
  }
  return static_cast<std::int64_t>(count);
}

std::int64_t TlsSendFile(TlsSession* s, FileHandle f, std::size_t count) {
  // Windows encrypts no file in its kernel: each piece is read into the record and sent.
  if (!Ready(s, true)) return -1;
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t want = count - sent < s->sizes.cbMaximumMessage ? count - sent : s->sizes.cbMaximumMessage;
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(f), s->output.data() + s->sizes.cbHeader,
                  static_cast<DWORD>(want), &got, nullptr) ||
        got == 0)
      break;
    if (!SendRecord(s, got)) return sent > 0 ? static_cast<std::int64_t>(sent) : -1;
    sent += got;
  }
  return static_cast<std::int64_t>(sent);
}

bool TlsWait(TlsSession* s, int timeoutMs) {
  return WaitForSocket(static_cast<SocketHandle>(s->socket), s->wantsWrite, timeoutMs);
}

bool TlsInputWaiting(TlsSession* s) {
  return s->plainCount > 0 || s->inputCount > 0 || InputWaiting(static_cast<SocketHandle>(s->socket));
}

bool TlsHoldsInput(TlsSession* s) { return s->plainCount > 0 || s->inputCount > 0; }

// Schannel's receives are not watched for how much they took (this backend's sets arm each
// socket for every wait): bytes may always wait.
bool TlsMayHoldUnreadInput(TlsSession*) { return true; }

bool TlsShutdown(TlsSession* s) {
  if (!s->established) return true;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, token};
  if (ApplyControlToken(&s->handle, &desc) != SEC_E_OK) return true;
  s->inputCount = 0;
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  ULONG attributes = 0;
  TimeStamp expiry;
  AcceptSecurityContext(&s->context->credentials, &s->handle, nullptr, kAcceptFlags, 0, &s->handle,
                        &outDesc, &attributes, &expiry);
  if (out[0].pvBuffer != nullptr) {
    SendAll(s->socket, static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer, nullptr);
    FreeContextBuffer(out[0].pvBuffer);
  }
  // The socket waits: the close_notify went out whole, or the connection has broken.
  return true;
}

}  // namespace platform
