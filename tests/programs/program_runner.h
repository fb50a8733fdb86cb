// Runs the real programs for the tests: a temporary QUORVEX_ROOT, child processes with
// captured output, bounded waits.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond every 20 ms; false when it did not hold within limit_ms (the limit only bounds a failure).
inline bool wait_until(const std::function<bool()>& cond, int limit_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A temporary root with the parents of the default data directories created, set as
// QUORVEX_ROOT in this process (and so in every child) for the test's lifetime.
class TempRoot {
 public:
  explicit TempRoot(bool default_tree = true) {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-programs-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
    if (default_tree) std::filesystem::create_directories(path_ + "/var/lib/Velmor Orbantix/Velmor Tervane");
    const char* old = std::getenv("QUORVEX_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("QUORVEX_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_)
      ::setenv("QUORVEX_ROOT", old_.c_str(), 1);
    else
      ::unsetenv("QUORVEX_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string server_data_dir() const { return path_ + "/var/lib/Velmor Orbantix/Velmor Tervane/Server"; }
  std::string probe_data_dir() const { return path_ + "/var/lib/Quorvex Probe"; }

 private:
  std::string path_;
  bool had_old_ = false;
  std::string old_;
};

// A umask for the scope (children inherit it): what the programs make must not depend on the caller's.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
};

// The permission bits of a file, or -1 when it is missing.
inline int mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The unprivileged user that stands for every other local user.
constexpr uid_t NOBODY = 65534;

// Whether nobody could open the file for reading. Only root can take another user's ids: callers skip
// without root.
inline bool nobody_can_open(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One child process with standard output and error in files.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
        const std::string& cwd = "") {
    char out_templ[] = "/tmp/qx-child-out-XXXXXX";
    char err_templ[] = "/tmp/qx-child-err-XXXXXX";
    int out_fd = ::mkstemp(out_templ);
    int err_fd = ::mkstemp(err_templ);
    out_path_ = out_templ;
    err_path_ = err_templ;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!env.count(s.substr(0, s.find('=')))) env_strings.push_back(s);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits for the end (at most limit_ms); false when it did not end.
  bool wait(int limit_ms = 60000) {
    if (done_) return true;
    bool ended = wait_until(
        [&] {
          pid_t r = ::waitpid(pid_, &status_, WNOHANG);
          return r == pid_;
        },
        limit_ms);
    done_ = ended;
    return ended;
  }
  // The exit code, or -1 while running or after a signal.
  int code() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  bool killed_by(int sig) const { return done_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::string out_path_, err_path_;
};

// Runs a program to its end; the result holds exit code (-1 when it did not exit), output and errors.
struct RunResult {
  int code;
  std::string out, err;
};
inline RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  Child child(args, env);
  child.wait();
  return {child.code(), child.out(), child.err()};
}

}  // namespace qxtest
