// The real QuorvexServer as a child process of a benchmark, under a temporary
// root of its own (its own databases, Admin's password "7q", SIP bound to
// 127.0.0.1, console output to /dev/null), listening on a loopback port. The
// binary is $QX_SERVER_BIN when set, else QuorvexServer next to the build's
// bench folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/test_ports.h"

inline std::string bench_server_binary() {
  if (const char* env = std::getenv("QX_SERVER_BIN")) return env;
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "QuorvexServer").string();
}

class BENCH_SERVER {
 public:
  // The root is made below TMPDIR (or /tmp), its name beginning with prefix.
  explicit BENCH_SERVER(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) return;
    root_ = templ;
    data_ = root_ + "/var/lib/Velmor Orbantix/Velmor Tervane/Server";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(root_ + "/etc/quorvex");
    std::ofstream(root_ + "/etc/quorvex/settings.conf") << "sip_bind_address = 127.0.0.1\n";
    chmod((root_ + "/etc/quorvex/settings.conf").c_str(), 0600);
  }
  ~BENCH_SERVER() {
    stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  BENCH_SERVER(const BENCH_SERVER&) = delete;
  BENCH_SERVER& operator=(const BENCH_SERVER&) = delete;

  // Starts the server on a new port; true once it listens (at most 60 s).
  bool start() {
    if (root_.empty()) return false;
    port_ = ::free_port();
    const std::string binary = bench_server_binary();
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("QUORVEX_ROOT", root_.c_str(), 1);
      if (chdir(data_.c_str()) != 0) _exit(127);
      const std::string port = std::to_string(port_);
      execl(binary.c_str(), binary.c_str(), port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000; ++i) {
      const int s = test_ports::connect_loopback(port_);
      if (s >= 0) {
        close(s);
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    return false;
  }

  // SIGTERM; the milliseconds until the process ended (SIGKILL and -1 when it
  // has not ended within 60 s; 0 when none runs).
  double stop() {
    if (pid_ <= 0) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    double ms = -1;
    for (int i = 0; i < 60000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        break;
      }
      usleep(1000);
    }
    if (ms < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ms;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& data() const { return data_; }

 private:
  std::string root_, data_;
  int port_ = 0;
  pid_t pid_ = -1;
};
