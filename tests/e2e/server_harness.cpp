/*
 * Starts a server as a child process, talks to it over loopback sockets and checks what it says,
 * writes and returns when it ends. A test usually fills a Site with files, calls its Server, which
 * spawns the process and learns the port from the banner line, then sends raw requests through a
 * Client. Output flows from the child's pipes through Collect into strings that are searched for
 * the banner and, after the end, for sanitizer reports. The same tests can run a Windows server,
 * so paths, fixture programs and the stop signal depend on WindowsServer. Setup failures are
 * recorded with ADD_FAILURE instead of thrown.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Splits the text at blanks, so a launcher can come before the program: "wine server.exe" gives
// two words. For the same reason a path that contains a blank cannot be given. A variable that is
// set but empty counts as unset.
std::vector<std::string> ServerCommand() {
  const char* env = std::getenv("TORVID_SERVER");
  std::string text = env && *env ? env : TORVID_DEFAULT_SERVER;
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool WindowsServer() {
  const char* platform = std::getenv("TORVID_SERVER_PLATFORM");
  return platform != nullptr && std::string(platform) == "windows";
}

std::string SourceDir() { return TORVID_SOURCE_DIR; }
std::string BinaryDir() { return TORVID_BINARY_DIR; }

std::string FixtureDir() {
  const char* windowsBuild = std::getenv("TORVID_WINDOWS_BUILD");
  if (WindowsServer() && windowsBuild != nullptr && *windowsBuild != '\0') return windowsBuild;
  return BinaryDir();
}

std::string ModuleFile() { return WindowsServer() ? "qelcgi.dll" : "libqelcgi.so"; }

// Gives a whole NAME=value entry for extraEnv, where it takes the place of an inherited variable
// of that name. On Windows "/tmp/m" becomes "WINEPATH=Z:/tmp/m"; an empty folder gets no drive, so
// the value stays empty.
std::string ModuleSearchEntry(const std::string& folder) {
  // A Windows search path names folders with their drive; a fresh wine prefix maps the
  // Linux root to drive Z:.
  if (WindowsServer()) return "WINEPATH=" + (folder.empty() ? folder : "Z:" + folder);
  return "LD_LIBRARY_PATH=" + folder;
}

std::string CgiProbe() {
  return WindowsServer() ? FixtureDir() + "/tests/fixtures/cgi/cgi_probe.exe" : TORVID_CGI_PROBE;
}

namespace {

// The bytes sh's printf writes for a format without conversions.
std::string PrintfBytes(const std::string& format) {
  std::string bytes;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // Both marks take the next character with them: "5%%\r\n", typed with its backslashes, gives
    // "5%", CR, LF. An escape other than r, n and t gives the character itself, and a mark at the
    // very end is copied as it is.
    if ((c == '\\' || c == '%') && i + 1 < format.size()) {
      const char next = format[++i];
      bytes += c == '%' ? next : next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

void WriteExecutable(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the content is written out
  // and the file closed before anyone can run it. A script still open for writing could fail to
  // start.
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), 0755);
}

void CopyPrinter(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(FixtureDir() + "/tests/fixtures/cgi/cgi_print.exe", path,
                fs::copy_options::overwrite_existing);
}

}  // namespace

// The format stands between single quotes in the script, so it must not contain one itself. For
// Windows the conversion that sh would do is done here, and the finished bytes are put beside the
// copied program as PATH.out.
void PutPrintfProgram(const std::string& path, const std::string& format) {
  if (!WindowsServer()) return WriteExecutable(path, "#!/bin/sh\nprintf '" + format + "'\n");
  CopyPrinter(path);
  std::ofstream(path + ".out", std::ios::binary) << PrintfBytes(format);
}

// The Windows form is the same copied printer as in PutPrintfProgram, but without the ".out" file
// beside it.
void PutFailingProgram(const std::string& path) {
  if (!WindowsServer()) return WriteExecutable(path, "#!/bin/sh\nexit 1\n");
  CopyPrinter(path);
}

namespace {

// Whether the bytes are UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0xA9 matches none of the patterns and gives 0, which is refused along with a
    // sequence cut off by the end of the text.
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1F
    // and the start value 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) return false;
      point = (point << 6) | (d & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to
    // 0x2F, which is below 0x80, and is refused as an overlong form.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

// Tells a test whether the server's system can hold a file of exactly this name, so that the case
// can be skipped otherwise. Off Windows the answer is true for any name.
bool NameAsWritten(const std::string& name) {
  return !WindowsServer() ||
         (IsUtf8(name) && std::none_of(name.begin(), name.end(), [](char c) {
            return std::string_view("\"*:<>?|").find(c) != std::string_view::npos;
          }));
}

// Only the request path has its slashes turned round; the root is kept as it was handed to the
// server.
std::string ServerPath(const std::string& root, const std::string& requestPath) {
  std::string path = requestPath;
  if (WindowsServer()) std::replace(path.begin(), path.end(), '/', '\\');
  return root + path;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "torvid-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal without throwing; an exception leaving
  // a destructor would end the whole test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content,
                           bool executable) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  if (executable) chmod(p.c_str(), 0755);
  return p.string();
}

// A file that cannot be opened reads as "", the same as an empty one, so a caller that must tell
// them apart has to check for the file separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The pointers lead into the caller's strings, which must outlive the result and stay unchanged
// while it is used. The null at the end is what exec-style calls need to find the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// An inherited entry is dropped when an extra one has the same name. The names are compared with
// their "=", so "PATH=" does not match "PATHEXT=". Dropping it matters because a lookup in an
// environment with duplicates may find the old value first.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Spawns argv with pipes for standard input, output and error; gives the pid.
int Spawn(std::vector<std::string> argv, const std::vector<std::string>& extraEnv,
          const std::string& folder, int& inFd, int& outFd, int& errFd) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the harness's ends of the pipes. With a copy of
  // the write end of its own input, the child would never see that input end. The copies made by
  // adddup2 on 0, 1 and 2 stay open in the child.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  auto env = EnvironmentWith(extraEnv);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The harness must give up the child's ends: while it held a write end itself, reading the
  // output would never reach the end after the child is gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return -1;
  }
  inFd = in[1];
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// A sanitized server reports a fault on its standard error and, told to halt on it, ends
// with the sanitizer's exit status. Many tests never look at that status (the harness
// ends the server for them), and a fault found while stopping would be missed entirely:
// every server's standard error is looked at once it has ended.
void FailOnSanitizerReport(const std::string& err) {
  const std::string report = SanitizerReport(err);
  if (!report.empty()) ADD_FAILURE() << "the server reported a sanitizer fault:\n" << report;
}

// Follows the shell's convention for signals: a process ended by SIGKILL (9) gives 137. Real
// statuses are therefore never negative, which lets exitStatus_ below 0 mean "not ended yet".
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Reads what is available from the descriptors into the strings until both close or the
// deadline passes. Gives true when both closed.
bool Collect(int outFd, int errFd, std::string& out, std::string& err, Clock::time_point deadline,
             bool untilEnd, const std::string* stopAtLineOf = nullptr) {
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its output. A descriptor that has ended is set to -1 only in this local array, which poll then
  // skips; closing the real ones is left to the caller.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  for (;;) {
    int open = 0;
    for (auto& f : fds) open += f.fd >= 0;
    if (open == 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Without waiting, read what is there already (a limit of 0 must still read it).
    bool wait = untilEnd || stopAtLineOf;
    if (wait && left.count() <= 0) return false;
    int timeout = wait ? static_cast<int>(left.count()) : 0;
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    // Reached when the time is up or, without waiting, when nothing more is there to read. False
    // therefore means only that the pipes may still give more, not that something failed.
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        fds[i].fd = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(r));
    }
    // Any newline in the watched string stops the reading, even one that was there before the
    // call, so the caller must check for itself whether the line it wants has come.
    if (stopAtLineOf && stopAtLineOf->find('\n') != std::string::npos) return false;
  }
}

}  // namespace

std::string SanitizerReport(const std::string& err) {
  // The first line of a report of each sanitizer the instrumented builds use.
  static const char* const kMarks[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                       "ERROR: LeakSanitizer", ": runtime error: "};
  // npos is the largest value of its type, so min passes over marks that are missing and leaves
  // the earliest one found.
  std::size_t first = std::string::npos;
  for (const char* mark : kMarks) first = std::min(first, err.find(mark));
  if (first == std::string::npos) return "";
  // A mark can stand in the middle of its line, as in "a.cpp:3:5: runtime error: ", so the report
  // is taken from the start of that line to keep the source position.
  const std::size_t line = err.rfind('\n', first);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  constexpr std::size_t kShown = 16384;  // a whole report with its stacks, not a flood
  return err.substr(start, kShown);
}

ProcessResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::string& input, const std::vector<std::string>& extraEnv,
                         const std::string& folder) {
  ProcessResult result;
  int inFd, outFd, errFd;
  int pid = Spawn(argv, extraEnv, folder, inFd, outFd, errFd);
  if (pid < 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  if (!input.empty()) {
    // A program may end without reading its input. The write would then raise SIGPIPE and end the
    // test program; ignored, it just fails. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    ssize_t w = write(inFd, input.data(), input.size());
    (void)w;
  }
  // Closing gives the program the end of its input; one that reads to the end would otherwise run
  // into the limit.
  close(inFd);
  auto deadline = Clock::now() + limit;
  bool ended = Collect(outFd, errFd, result.out, result.err, deadline, true);
  close(outFd);
  close(errFd);
  int wstatus = 0;
  // The limit is on both output pipes closing, not on the process ending. A killed program is
  // still waited for below, so it leaves no zombie, and its status is then 137 beside timedOut.
  if (!ended) {
    result.timedOut = true;
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(wstatus);
  return result;
}

namespace {

constexpr const char* kBannerMark = " listening on ";

// Where the banner line ends in what the server wrote to standard output (npos: not yet).
std::size_t BannerEnd(const std::string& out) {
  const auto at = out.find(kBannerMark);
  return at == std::string::npos ? at : out.find('\n', at);
}

}  // namespace

TestServer::TestServer(const ServerArgs& args) {
  std::vector<std::string> argv = args.command.empty() ? ServerCommand() : args.command;
  argv.push_back(args.root);
  argv.push_back(args.port);
  argv.push_back(args.bind);
  argv.push_back(args.logs);
  // The arguments go by position and the work folder is the last, so it is left out entirely when
  // not wanted.
  if (!args.work.empty()) argv.push_back(args.work);
  int inFd;
  pid_ = Spawn(argv, args.extraEnv, args.folder, inFd, outFd_, errFd_);
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start the server " << argv[0];
    return;
  }
  close(inFd);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Collect comes back at the first newline, which may belong to a log line written before the
  // banner, hence the loop. It ends early when both pipes have closed or the server has exited.
  while (Clock::now() < deadline && BannerEnd(out_) == std::string::npos) {
    if (Collect(outFd_, errFd_, out_, err_, deadline, false, &out_)) break;
    if (BannerEnd(out_) != std::string::npos) break;
    int wstatus;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // This waitpid has reaped the process, so the status must be kept here; StopWith sees it and
      // sends no signal. The rest of the output is then read so that the failure message can show
      // why the server gave up.
      exitStatus_ = StatusOf(wstatus);
      Collect(outFd_, errFd_, out_, err_, Clock::now() + std::chrono::seconds(2), true);
      break;
    }
  }
  const auto eol = BannerEnd(out_);
  if (eol == std::string::npos) {
    ADD_FAILURE() << "the server printed no banner; stdout: " << out_ << "; stderr: " << err_;
    return;
  }
  // Logs written to standard output (a log folder of "-") may come before the banner.
  const auto before = out_.rfind('\n', out_.find(kBannerMark));
  const auto begin = before == std::string::npos ? 0 : before + 1;
  banner_ = out_.substr(begin, eol - begin);
  // The banner names the bound address as "listening on ADDRESS:PORT", an IPv6 address
  // in brackets ("[::1]:PORT").
  auto at = banner_.find("listening on ");
  if (at != std::string::npos) {
    // Skips the 13 characters of "listening on ". For "[::1]:8080" the search moves on to the
    // bracket first, since the first colon belongs to the address; atoi then stops at whatever
    // follows the digits.
    at += 13;
    if (banner_.compare(at, 1, "[") == 0) at = banner_.find(']', at);
    auto colon = at == std::string::npos ? at : banner_.find(':', at);
    if (colon != std::string::npos) port_ = std::atoi(banner_.c_str() + colon + 1);
  }
  if (port_ <= 0) ADD_FAILURE() << "no port in the banner: " << banner_;
  // Without this part in the banner tlsPort_ keeps its initial value. The 7 below is the length of
  // "TLS on ".
  at = banner_.find("TLS on ");
  if (at != std::string::npos) {
    if (banner_.compare(at + 7, 1, "[") == 0) at = banner_.find(']', at);
    const auto colon = at == std::string::npos ? at : banner_.find(':', at);
    if (colon != std::string::npos) tlsPort_ = std::atoi(banner_.c_str() + colon + 1);
  }
}

// Once both pipes have ended they are closed and marked -1, so later calls return at once and the
// destructor does not close them again. Until then the text read so far stays in out_ and err_.
void TestServer::Drain(bool untilEnd, std::chrono::milliseconds limit) {
  if (outFd_ < 0) return;
  if (Collect(outFd_, errFd_, out_, err_, Clock::now() + limit, untilEnd)) {
    close(outFd_);
    close(errFd_);
    outFd_ = errFd_ = -1;
  }
}

// A Windows server is asked to stop with Ctrl+C (wine turns SIGINT into that console event;
// SIGTERM would end wine at once).
int TestServer::Stop(std::chrono::milliseconds limit) {
  return StopWith(WindowsServer() ? SIGINT : SIGTERM, limit);
}

// Finding the end also reaps the process, which can be done only once; the stored status is what
// later calls and StopWith rely on. A server that never started, or was already stopped, counts as
// exited.
bool TestServer::Exited() {
  if (pid_ < 0 || exitStatus_ >= 0) return true;
  int wstatus = 0;
  if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
    exitStatus_ = StatusOf(wstatus);
    return true;
  }
  return false;
}

int TestServer::StopWith(int signalNumber, std::chrono::milliseconds limit) {
  if (pid_ < 0) return exitStatus_;
  // With a status already stored the process has been reaped and its pid may belong to another one
  // by now, so nothing is signalled.
  if (exitStatus_ < 0) {
    kill(pid_, signalNumber);
    auto deadline = Clock::now() + limit;
    int wstatus = 0;
    for (;;) {
      // The pipes are emptied in each round because a server that writes a lot while stopping
      // would block on a full pipe and never exit.
      Drain(false, std::chrono::milliseconds(0));
      pid_t r = waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) {
        exitStatus_ = StatusOf(wstatus);
        break;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "the server did not stop within the limit; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
        exitStatus_ = StatusOf(wstatus);
        break;
      }
      usleep(10000);
    }
  }
  // The last output may still be in the pipes after the exit. It must be read before the sanitizer
  // check, which looks at err_ as a whole.
  Drain(true, std::chrono::seconds(5));
  // Makes a second call return the stored status without checking the output again, and keeps the
  // destructor from stopping the server twice.
  pid_ = -1;
  FailOnSanitizerReport(err_);
  return exitStatus_;
}

TestServer::~TestServer() {
  if (pid_ > 0) Stop();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Takes what has arrived up to now without waiting, so a test that expects a message just being
// written has to ask repeatedly.
std::string TestServer::StandardError() {
  Drain(false, std::chrono::milliseconds(0));
  return err_;
}

std::string TestServer::StandardOutput() {
  Drain(false, std::chrono::milliseconds(0));
  return out_;
}

static std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the first header of that name in any letter case, and "" when there is none; HasHeader
// tells a missing header from an empty one.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (Lower(n) == Lower(name)) return v;
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const { return CountHeader(name) > 0; }

int HttpResponse::CountHeader(const std::string& name) const {
  int count = 0;
  for (const auto& h : headers) count += Lower(h.first) == Lower(name);
  return count;
}

Client::Client(int port, std::chrono::milliseconds timeout) {
  signal(SIGPIPE, SIG_IGN);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Splits the limit for the socket options: 1500 ms becomes 1 s and 500000 us. A limit of 0 would
  // mean waiting without end.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  exchangeStart_ = SecondsNow();
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::Send(const std::string& bytes) {
  // Only the first send after an answer sets the start time, so a request sent in pieces is timed
  // from its first piece. CurrentDate needs this start to judge the answer's Date.
  if (!sentSinceAnswer_) exchangeStart_ = SecondsNow();
  sentSinceAnswer_ = true;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Does one receive into pending_. False means an end, an error or a timeout; ended_ is set only
// when the peer closed or reset the connection, so a mere timeout can be told from it.
bool Client::Fill() {
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) ended_ = true;
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

HttpResponse Client::ReadResponse(bool headRequest) {
  HttpResponse r;
  size_t end;
  // Bytes behind the head stay in pending_, where the body and any following answer on the same
  // connection are taken from.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return r;
  r.head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  r.sentAt = exchangeStart_;
  r.receivedAt = SecondsNow();
  sentSinceAnswer_ = false;
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // In "HTTP/1.1 200 OK" the code starts at index 9, and 12 characters are the least that hold it.
  // A shorter line leaves the status at its default.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // The answer to a HEAD request may name a length but has no body; waiting for one would last
  // until the timeout. Without Content-Length nothing is taken as the body, and what follows stays
  // for ReadAll.
  if (!headRequest && r.HasHeader("Content-Length")) {
    size_t length = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    // If the body stops short, the answer goes back with ok still unset, its head filled in and
    // its body empty; the bytes that did arrive remain in pending_.
    while (pending_.size() < length)
      if (!Fill()) return r;
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
  }
  r.ok = true;
  return r;
}

// Reads until the peer ends the connection or the receive timeout passes, and gives this together
// with what earlier reads left over.
std::string Client::ReadAll() {
  while (Fill()) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

bool Client::PeerClosed(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    ssize_t r = recv(fd_, &c, 1, 0);
    // Zero bytes are an orderly close, and a reset counts as closed too. Data instead means the
    // connection is still in use; the byte taken to find out goes back to pending_, so a later
    // read misses nothing.
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
    pending_.push_back(c);  // unexpected data: not closed yet
    return false;
  }
}

void Client::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void Client::Abort() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop the connection with a reset instead
  // of the normal closing exchange.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd_);
  fd_ = -1;
}

bool Client::SendInPieces(const std::string& bytes, size_t piece,
                          std::chrono::milliseconds pause) {
  // Without TCP_NODELAY the system could hold back small pieces and join them, and the server
  // would not see the request broken up. Ten bytes in pieces of 4 go out as 4, 4 and 2.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A piece of 0 would never move the loop forward.
  if (piece == 0) piece = 1;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!Send(bytes.substr(at, piece))) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

bool Client::Readable(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without end, so a passed deadline becomes 0 and
    // still looks once. A closed connection counts as readable, and nothing is consumed.
    int n = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

HttpResponse Request(int port, const std::string& raw) {
  Client c(port);
  if (!c.connected() || !c.Send(raw)) return {};
  // The rfind from position 0 is a test for the prefix: a request that starts with "HEAD " is read
  // without waiting for a body.
  return c.ReadResponse(raw.rfind("HEAD ", 0) == 0);
}

// Extra headers must be whole lines, each with its own CRLF; the final CRLF here is the blank line
// that ends the head.
std::string Get(const std::string& target, const std::string& extraHeaders) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

ProcessResult Curl(const std::vector<std::string>& args) {
  // curl's own limit of 30 seconds is below the 40 given to RunProgram, so a slow transfer ends
  // with curl's message rather than a kill.
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, std::chrono::seconds(40));
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CurrentDate(const HttpResponse& answer) {
  const std::string date = answer.Header("Date");
  // An exchange from second 100 to 101 accepts the dates of 99 to 102. If none fits, or there is
  // not exactly one Date, the text returned can match no real head, so the caller's comparison
  // fails and shows the date received.
  if (answer.CountHeader("Date") == 1)
    for (std::int64_t s = answer.sentAt - 1; s <= answer.receivedAt + 1; ++s)
      if (date == HttpDate(s)) return date;
  return "(no Date of the exchange's time; the answer's: \"" + date + "\")";
}

std::string ErrorReplyHead(const HttpResponse& answer, int status, const std::string& reason,
                           const std::string& extraResponseHeaders) {
  // Tests compare this with the received head byte for byte, so the order of the lines counts.
  // Extra headers go between Date and Server and must bring their own CRLF.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n" +
         "Date: " + CurrentDate(answer) + "\r\n" + extraResponseHeaders +
         "Server: Torvid/2.0\r\nContent-Length: 0\r\n" +
         "Content-Type: text/html;charset=gb2312\r\n\r\n";
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Moved Temporarily";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "";
  }
}

std::string ErrorReplyHead(const HttpResponse& answer, int status) {
  return ErrorReplyHead(answer, status, ReasonPhrase(status));
}

// For runs that end by themselves, such as a refused command line: the arguments are passed just
// as given and no banner is awaited. The sanitizer check is made here because no TestServer does
// it.
ProcessResult RunServer(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv = ServerCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunProgram(argv, limit, "", extraEnv);
  FailOnSanitizerReport(result.err);
  return result;
}

namespace {
int BindLoopback(int port, bool listening, int& boundPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // With port 0 the system picks one during bind, so getsockname has to come after it to learn the
  // number.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  boundPort = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

// The socket is closed again before the return, so the port was free a moment ago but is not
// reserved. The result is 0 when no socket could be bound.
int FreePort() {
  int port = 0;
  int fd = BindLoopback(0, false, port);
  if (fd >= 0) close(fd);
  return port;
}

// The socket listens because on Linux two sockets with SO_REUSEADDR may share a port as long as
// neither listens; only a listening one makes the port taken for a server.
PortHolder::PortHolder(int port) { fd_ = BindLoopback(port, true, port_); }

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

void WaitUntilFilesAreSettled() {
  // The server holds a file once its last change is two seconds old; half a second more
  // covers the coarse clock of file times.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

bool SetModificationTime(const std::string& path, std::int64_t unixSeconds) {
  timeval times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  return utimes(path.c_str(), times) == 0;
}

std::string HttpDate(std::int64_t unixSeconds) {
  // The names are spelled out because strftime would follow the locale, while HTTP dates are in
  // English. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", days[parts.tm_wday],
                parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// Both paths are built from dir, which must therefore be declared before them. Only the www folder
// is created here.
Site::Site() : root(dir / "www"), logs(dir / "logs") { fs::create_directories(root); }

std::string Site::Put(const std::string& relative, const std::string& content) const {
  return dir.Write("www/" + relative, content);
}

TestServer& Site::Server(const TlsFiles* tls) {
  // The server starts at the first call, and later calls return the same one and ignore tls.
  // Anything it needs at its start, TLS files included, must be ready by then.
  if (!server_) {
    ServerArgs args;
    args.root = root;
    args.logs = logs;
    if (tls != nullptr) args.extraEnv = tls->Environment();
    server_ = std::make_unique<TestServer>(args);
  }
  return *server_;
}

std::string Site::Log(const std::string& name) const { return ReadFile(logs + "/" + name); }

namespace {

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProgram(argv);
  if (r.status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
}

}  // namespace

TlsFiles::TlsFiles(const std::string& organization)
    : ca(dir / "ca.pem"), cert(dir / "cert.pem"), key(dir / "key.pem") {
  // The authority comes first because Reissue signs with its key. With -nodes the keys are stored
  // without a passphrase, so nothing stops to ask for one.
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "ca.key", "-out", ca,
           "-days", "2", "-subj", "/CN=Torvid test CA"});
  Reissue(organization);
}

// Writes a new key and certificate over the old paths but under the same authority, so a client
// that trusts ca accepts the new pair as well. The name and address go into subjectAltName, where
// clients look when they check the host.
void TlsFiles::Reissue(const std::string& organization) {
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", dir / "cert.csr", "-subj",
           "/O=" + organization + "/CN=localhost"});
  dir.Write("san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  Openssl({"x509", "-req", "-in", dir / "cert.csr", "-CA", ca, "-CAkey", dir / "ca.key",
           "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", dir / "san.cnf"});
}

std::vector<std::string> TlsFiles::Environment() const {
  return {"TORVID_TLS_PORT=0", "TORVID_TLS_CERT=" + cert, "TORVID_TLS_KEY=" + key};
}

ProcessResult TlsExchange(int port, const TlsFiles& files, const std::string& request,
                          const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"python3", SourceDir() + "/tests/e2e/tls_exchange.py",
                                   std::to_string(port), files.ca};
  argv.insert(argv.end(), options.begin(), options.end());
  // The request goes to the script as its standard input; the options follow the port and the
  // authority's file on its command line.
  return RunProgram(argv, std::chrono::seconds(40), request);
}

}  // namespace e2e
