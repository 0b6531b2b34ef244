// Scaffolding shared by the CGI gateway's unit tests: a scratch folder for scripts, the
// probe program the build makes, and processes left behind by a test script.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace torvid_test {

// The C program tests/fixtures/cgi/cgi_probe.c, as the build made it.
inline std::string ProbePath() { return TORVID_CGI_PROBE; }

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvid-cgi-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (its folders made as needed) and gives its path.
  std::string Write(const std::string& relative, const std::string& content,
                    bool executable = false) const {
    const std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable)
      std::filesystem::permissions(p, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec);
    return p.string();
  }
  // A copy of the probe under another name.
  std::string CopyProbe(const std::string& relative) const {
    const std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(ProbePath(), p, std::filesystem::copy_options::overwrite_existing);
    return p.string();
  }

 private:
  std::string path_;
};

// Whether a process still runs. A zombie counts as gone: it has ended, whether or not the
// process that inherited it has reaped it yet.
inline bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The pid a test script wrote into a file, waiting (bounded) for the file to be complete.
inline pid_t ReadPidFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = ReadWhole(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::atol(text.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Ends a process a test script left behind (the test started it, through the script).
inline void EndLeftover(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

// Waits (bounded) until the process has gone; false when it is still there at the end.
inline bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace torvid_test
