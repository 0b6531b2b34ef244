// End-to-end harness: starts the real server binary on a free loopback port and talks to
// it over real sockets. The server command comes from the environment variable
// TORVID_SERVER (words separated by blanks), else the binary this build made.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The server command's words (without the five positional arguments).
std::vector<std::string> ServerCommand();
// Whether the server under test is the Windows build (TORVID_SERVER_PLATFORM=windows, set by
// the script that runs it under wine): tests of what only POSIX has skip themselves then.
bool WindowsServer();
// Skips the test when the server is the Windows build: the test needs what only POSIX has.
#define SKIP_ON_WINDOWS(reason) \
  do {                          \
    if (::e2e::WindowsServer()) GTEST_SKIP() << "POSIX only: " << (reason); \
  } while (false)
// Debian 12's wine (8.0) has Schannel's client side only: its AcceptSecurityContext is
// missing, so no handshake can complete on the Windows server under wine.
#define SKIP_WITHOUT_SCHANNEL_SERVER()                                                        \
  do {                                                                                       \
    if (::e2e::WindowsServer())                                                              \
      GTEST_SKIP() << "wine's Schannel has no server side (AcceptSecurityContext is missing)"; \
  } while (false)

std::string SourceDir();  // the repository
std::string BinaryDir();  // the build folder
// The build folder of the programs and modules the server runs and loads: the Windows
// build's (TORVID_WINDOWS_BUILD) for a Windows server, else BinaryDir().
std::string FixtureDir();
// The plug-in module's file name on the server's platform: libqelcgi.so or qelcgi.dll.
std::string ModuleFile();
// The environment entry that puts folder on the loader's ordinary search path: on Windows
// the program search path (PATH), which wine takes from WINEPATH.
std::string ModuleSearchEntry(const std::string& folder);
// The CGI probe program (tests/fixtures/cgi) built for the server's platform.
std::string CgiProbe();
// Puts at path a CGI program that writes what the printf format says (as sh's printf reads
// it: \r, \n, \\ and %%) and ends with 0: "#!/bin/sh\nprintf 'FORMAT'\n" for a POSIX
// server; for a Windows server, where a test can write no script, a copy of the printing
// program (tests/fixtures/cgi) with the bytes in a file beside it.
void PutPrintfProgram(const std::string& path, const std::string& format);
// A program that writes nothing and ends with 1.
void PutFailingProgram(const std::string& path);

// Whether the server's file system holds this name as the test wrote it and the server
// finds it by those bytes: Windows forbids the bytes " * : < > ? | in names, and opens a
// name by its UTF-8 reading only when it is valid UTF-8 (else by its ANSI code page).
bool NameAsWritten(const std::string& name);
// The path below root that the server names in its logs for a request path: the
// request's "/" become the platform's separator.
std::string ServerPath(const std::string& root, const std::string& requestPath);

// A temporary folder removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (folders created as needed) and gives its path.
  std::string Write(const std::string& relative, const std::string& content,
                    bool executable = false) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool timedOut = false;
};
// The report a sanitizer wrote into a program's standard error, from its first line on
// (bounded), or "" when there is none.
std::string SanitizerReport(const std::string& err);

// Runs a program (no shell) with a time limit and gives its status and output.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const std::string& input = "",
                         const std::vector<std::string>& extraEnv = {},
                         const std::string& folder = "");

// The server's five positional arguments; port 0 asks for a free one.
struct ServerArgs {
  std::string root;
  std::string port = "0";
  std::string bind = "127.0.0.1";
  std::string logs;
  std::string work;  // the fifth argument, given only when not empty
  std::vector<std::string> extraEnv;  // NAME=value added to the server's environment
  std::string folder;                 // the folder the server starts in (default: cwd)
  std::vector<std::string> command;   // the server command; empty: ServerCommand()
};

class TestServer {
 public:
  // Starts the server and waits (bounded) for its banner line; fails the test when the
  // server does not come up.
  explicit TestServer(const ServerArgs& args);
  ~TestServer();  // ends the server (SIGTERM, then SIGKILL) if still running
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // The TLS port the banner names ("TLS on ADDRESS:PORT"), 0 when it names none.
  int tlsPort() const { return tlsPort_; }
  int pid() const { return pid_; }
  const std::string& banner() const { return banner_; }
  // Asks the server to stop (SIGTERM) and gives its exit status (bounded wait). A
  // sanitizer report in the server's standard error fails the test (here, or on
  // destruction for a server the test never stopped).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same with another signal (SIGINT, ...).
  int StopWith(int signalNumber, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the server process has ended by itself (without being asked).
  bool Exited();
  // Standard error collected so far (complete after Stop).
  std::string StandardError();
  std::string StandardOutput();

 private:
  void Drain(bool untilEnd, std::chrono::milliseconds limit);
  int pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  int outFd_ = -1, errFd_ = -1;
  int exitStatus_ = -1;
  std::string banner_, out_, err_;
};

struct HttpResponse {
  bool ok = false;          // a whole response was read
  std::string statusLine;   // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string head;         // the raw head, empty line included
  std::string body;
  // The seconds (system clock) from the sending of the request this answers, or the
  // connection's opening when nothing was sent since the last answer, to the head's
  // arrival: the span its Date must name.
  std::int64_t sentAt = 0, receivedAt = 0;
  // The first value of a header (name compared case-insensitively), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  int CountHeader(const std::string& name) const;
};

// One client connection to 127.0.0.1:port with receive and send time-outs.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response; the body by Content-Length (HEAD responses: pass head=true to
  // read no body).
  HttpResponse ReadResponse(bool headRequest = false);
  // Reads whatever arrives until the peer closes or the time-out passes.
  std::string ReadAll();
  // Whether a read has seen the peer end the connection (end of stream or reset), as
  // opposed to a read that timed out.
  bool PeerEnded() const { return ended_; }
  // True when the server closes the connection within the time-out (reads nothing more).
  bool PeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void ShutdownWrite();
  // Closes the connection at once with a reset (unread data discarded).
  void Abort();
  int fd() const { return fd_; }
  // Sends the bytes in pieces of the given size with a pause between them, each piece
  // in a packet of its own (no coalescing of small sends).
  bool SendInPieces(const std::string& bytes, size_t piece,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(2));
  // True when bytes (or the end of the stream) arrive within the limit; reads nothing
  // away (what arrives stays for ReadResponse).
  bool Readable(std::chrono::milliseconds limit);

 private:
  bool Fill();
  int fd_ = -1;
  std::int64_t exchangeStart_ = 0;  // sentAt of the next answer
  bool sentSinceAnswer_ = false;
  bool ended_ = false;
  std::string pending_;
};

// Sends one request on a new connection and reads one response.
HttpResponse Request(int port, const std::string& raw);
// "GET <target> HTTP/1.1" with Host and the extra header lines (each ending in CR LF).
std::string Get(const std::string& target, const std::string& extraHeaders = "");
// The header line of a request after which the server closes the connection (an HTTP/1.1
// connection is kept otherwise).
inline const std::string kClose = "Connection: close\r\n";

// The seconds since 1970 on the system clock (the precise one, as the server reads it).
std::int64_t SecondsNow();
// The answer's Date value when it names the time of the exchange (exactly one Date line,
// a second from sentAt to receivedAt, one second of slack either side); otherwise a
// text no Date line holds, so that a head built with it differs visibly from the answer.
std::string CurrentDate(const HttpResponse& answer);

// The head of an error reply: the status line, "Connection: close", the answer's current
// Date (CurrentDate), the Server header, Content-Length 0 and the default content type,
// then the empty line.
std::string ErrorReplyHead(const HttpResponse& answer, int status, const std::string& reason,
                           const std::string& extraResponseHeaders = "");
// The same with the reason phrase the server uses for the status (400, 403, ...).
std::string ErrorReplyHead(const HttpResponse& answer, int status);
// The server's reason phrase of a status code ("" for one it never sends).
std::string ReasonPhrase(int status);

// Runs curl with the arguments and gives its result.
ProcessResult Curl(const std::vector<std::string>& args);

// Runs the server command with these arguments to its end (for start-ups that must fail,
// or --help); a server that keeps running past the limit is killed (timedOut). A
// sanitizer report in its standard error fails the test.
ProcessResult RunServer(const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = std::chrono::seconds(20),
                        const std::vector<std::string>& extraEnv = {});

// A loopback port that was free a moment ago.
int FreePort();

// A listening socket on 127.0.0.1 held for the object's life (port 0: any free one).
// valid() is false when the port could not be bound.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool valid() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Waits until files written so far have stood unchanged long enough for the server to
// answer them from memory (a few seconds).
void WaitUntilFilesAreSettled();

// Sets a file's last-write time (seconds since 1970, UTC).
bool SetModificationTime(const std::string& path, std::int64_t unixSeconds);
// The RFC 1123 date of a time value ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::int64_t unixSeconds);

// A test CA and a server certificate it signed (for localhost and 127.0.0.1), made with the
// openssl command in a temporary folder, and the environment that gives the server a TLS
// port of the system's choice with them.
class TlsFiles {
 public:
  explicit TlsFiles(const std::string& organization = "Torvid test");
  TempDir dir;
  std::string ca, cert, key;  // PEM files
  // TORVID_TLS_PORT=0, TORVID_TLS_CERT and TORVID_TLS_KEY.
  std::vector<std::string> Environment() const;
  // Issues another certificate and key from the same CA into the same two files.
  void Reissue(const std::string& organization);
};

// The bytes over TLS to 127.0.0.1:port (Python's ssl, the CA of the files trusted, the
// name localhost): sends request, gives everything received until the server ends the
// stream or the time-out passes (a failed handshake: status 2 and the reason in err).
ProcessResult TlsExchange(int port, const TlsFiles& files, const std::string& request,
                          const std::vector<std::string>& options = {});

// A document root ("www") and a log folder ("logs", left for the server to create) in a
// temporary folder, with a server started on them on demand.
class Site {
 public:
  Site();
  TempDir dir;
  std::string root;  // dir/www
  std::string logs;  // dir/logs
  // Writes a file below the document root and gives its path.
  std::string Put(const std::string& relative, const std::string& content) const;
  // Starts the server (root, port 0, 127.0.0.1, logs) once; later calls give it again.
  // With TLS files given, it has a TLS port too.
  TestServer& Server(const TlsFiles* tls = nullptr);
  int port() { return Server().port(); }
  // A log file's content ("access_log", "error_log", ...).
  std::string Log(const std::string& name) const;

 private:
  std::unique_ptr<TestServer> server_;
};

}  // namespace e2e
