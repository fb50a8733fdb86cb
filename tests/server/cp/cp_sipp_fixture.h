// What the call-server tests against sipp share: free loopback ports, bounded waits, sipp runs as child
// processes with scenarios from tests/server/cp/sipp_cp, and a fixture that starts the call server over the
// real SIP phone on the local (peer-to-peer) account.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../test_ports.h"
#include "common/platform/settings.h"
#include "fake_cp_db.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/cp/qx_srv_lines.h"

namespace fake_cp {

using ::free_port;

inline bool wait_until(const std::function<bool()>& cond, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One sipp run as a child process over UDP on 127.0.0.1, its output in a file.
class Sipp {
 public:
  using Keys = std::vector<std::pair<std::string, std::string>>;

  // Calls the call server on server_port with the scenario sipp_cp/<name>, each key replaced by its value.
  Sipp(const std::string& dir, const std::string& name, const Keys& keys, int server_port) {
    const std::string file = scenario(dir, name, keys, server_port);
    std::vector<std::string> args = options(file, free_port());
    args.push_back("127.0.0.1:" + std::to_string(server_port));
    spawn(file + ".out", args);
  }
  // A sipp run with the caller's own arguments (args[0] is "sipp"), its output in out.
  Sipp(const std::string& out, const std::vector<std::string>& args) { spawn(out, args); }
  ~Sipp() {
    if (pid_ > 0 && code_ == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The scenario sipp_cp/<name> with each key replaced by its value, written into dir under a name of its own
  // (tag, a serial number, the name); its path.
  static std::string scenario(const std::string& dir, const std::string& name, const Keys& keys, int tag) {
    std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/server/cp/sipp_cp/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (const auto& [key, value] : keys) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    const std::string file = dir + "/" + std::to_string(tag) + "-" + std::to_string(++serial_) + "-" + name;
    std::ofstream(file) << text;
    return file;
  }
  // The arguments of one run of the scenario file on port (its media on another free port); a caller appends
  // the address it calls.
  static std::vector<std::string> options(const std::string& file, int port) {
    return {"sipp",
            "-sf",
            file,
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(port),
            "-mp",
            std::to_string(free_port()),
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "40s",
            "-timeout_error",
            "-t",
            "u1"};
  }

  // "" once sipp has bound its port; else why not (see test_ports.h).
  std::string await_port(int port) const { return ::await_port(pid_, SOCK_DGRAM, port); }

  // sipp's exit code (0: the scenario passed), or -1 when it ran past the limit.
  int wait(int limit_ms) {
    if (code_ != -2) return code_;
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit_ms);
    if (!done) return -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void spawn(const std::string& out, const std::vector<std::string>& args) {
    out_ = out;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("sipp", argv.data());
      ::_exit(127);
    }
  }

  static inline int serial_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  int code_ = -2;
};

class CpSippFixture : public CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    ASSERT_EQ(settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1"), 0);
    qx_srv_lines_set_phone_ops(nullptr);
    port_ = free_port();
    ASSERT_GT(port_, 0);
    auto lines = blank<LINES_CFG>();
    lines.active = 1;
    lines.local_port = port_;
    lines.clip_length = 9;
    lines.outgoing_calls_max_simultaneous_calls = 8;
    int id = 0;
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, &id), 1);
  }
  void TearDown() override {
    if (started_) qx_srv_cpm_stop();
    CpDbTest::TearDown();
  }

  // Eight inactive lines; the first is the local account's and, when asked, a communicator line.
  void add_lines(bool local_is_communicator) {
    for (int i = 0; i < 8; ++i) {
      auto cfg = blank<LINE_CFG>();
      cfg.max_inactivity_duration_ms = 120000;
      cfg.is_local = i == 0 ? 1 : 0;
      cfg.is_communicator = i == 0 && local_is_communicator ? 1 : 0;
      int id = 0;
      ASSERT_EQ(cnf_insert(TABLE_TYPE_LINE_CFG, &cfg, &id), 1);
    }
  }
  void start() {
    ASSERT_EQ(qx_srv_cpm_start((dir_ + "/pjsip.log").c_str(), dir_.c_str()), 0);
    started_ = true;
  }

  int port_ = 0;
  bool started_ = false;
};

}  // namespace fake_cp
