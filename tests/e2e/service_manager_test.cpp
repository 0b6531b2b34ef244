// Running under a service manager: the readiness and stopping notices on $NOTIFY_SOCKET,
// and a listening socket handed over as descriptor 3 (LISTEN_FDS, LISTEN_PID) used
// instead of binding one.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

// A datagram socket at a path, as the service manager's notify socket is.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() { close(fd_); }
  // The next notice, "" when none comes within ten seconds.
  std::string Next() {
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  std::string Entry() const { return "NOTIFY_SOCKET=" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceManager, NotifiesReadyOnceListeningAndStoppingAtTheStop) {
  SKIP_ON_WINDOWS("systemd's notify protocol");
  Site site;
  site.Put("page.html", "p");
  NotifySocket notify(site.dir / "notify");
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.extraEnv = {notify.Entry()};
  TestServer server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(Request(server.port(), Get("/page.html")).status, 200);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

// The port argument names a port some other socket holds: the server binds nothing and
// serves on the socket it was handed, which it keeps from its CGI programs.
TEST(ServiceManager, ServesOnTheSocketHandedOver) {
  SKIP_ON_WINDOWS("systemd's socket activation");
  Site site;
  site.Put("page.html", "p");
  site.Put("cgi/env.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\nls /proc/$$/fd\n");
  ASSERT_EQ(RunProgram({"/bin/chmod", "755", site.root + "/cgi/env.sh"}).status, 0);
  PortHolder held;
  ASSERT_TRUE(held.valid());
  NotifySocket notify(site.dir / "notify");
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.port = std::to_string(held.port());
  args.extraEnv = {notify.Entry()};
  args.command = {TORVID_SOCKET_LAUNCHER};
  for (const std::string& word : ServerCommand()) args.command.push_back(word);
  TestServer server(args);
  ASSERT_TRUE(server.started()) << server.StandardError();
  EXPECT_NE(server.port(), held.port());
  EXPECT_NE(server.banner().find("listening on 127.0.0.1:" + std::to_string(server.port()) + ","), std::string::npos)
      << server.banner();
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(Request(server.port(), Get("/page.html")).status, 200);
  const HttpResponse env = Request(server.port(), Get("/cgi/env.sh/x.exe"));
  EXPECT_EQ(env.status, 200);
  EXPECT_NE(env.body.find("SERVER_PORT=" + std::to_string(server.port()) + "\n"), std::string::npos) << env.body;
  EXPECT_EQ(env.body.find("LISTEN_"), std::string::npos) << env.body;
  EXPECT_EQ(env.body.find("\n3\n"), std::string::npos) << "the listening socket reached the program";
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(server.StandardError(), "");
}

}  // namespace
}  // namespace e2e
