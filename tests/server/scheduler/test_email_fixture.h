// Fixture of the e-mail module tests: a scratch data directory (also
// QUORVEX_ROOT) with a real config.db, the runtime database in memory and the
// change notifications; the SMTP peers of email_tools/smtp_sink.py on
// loopback; and a recorder of completion callbacks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/platform/settings.h"
#include "server/scheduler/email.h"
#include "server/scheduler/email_internal.h"

extern char** environ;

namespace email_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Rows of a configuration table.
template <class Row>
std::vector<Row> rows_of(int type, const char* where = "1=1", const std::vector<DB_VALUE>& args = {}) {
  DB_ROWS rows;
  cnf_select_where(type, where, args, 0, 0, &rows, nullptr, nullptr);
  std::vector<Row> out(static_cast<size_t>(rows.count));
  for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(Row));
  return out;
}

template <size_t N>
void set_text(char (&column)[N], const std::string& text) {
  std::memset(column, 0, N);
  std::memcpy(column, text.data(), std::min(text.size(), N - 1));
}

// The outcomes of completion callbacks, in the order they ran.
class Completions {
 public:
  struct Outcome {
    int tag;
    int result;
    std::string text;
  };

  static void callback(void* argument, int32_t result, const char* error_text) {
    auto* slot = static_cast<std::pair<Completions*, int>*>(argument);
    Completions* self = slot->first;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->done_.push_back({slot->second, result, error_text != nullptr ? error_text : "(null)"});
    self->cond_.notify_all();
  }

  // The argument that records a callback under this tag (valid while the recorder lives).
  void* argument(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(std::make_unique<std::pair<Completions*, int>>(this, tag));
    return slots_.back().get();
  }

  // Waits until count callbacks have run (generous limit; only bounds a failure).
  std::vector<Outcome> wait(size_t count, int seconds = 90) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_.size() >= count; });
    return done_;
  }

  std::vector<Outcome> now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Outcome> done_;
  std::vector<std::unique_ptr<std::pair<Completions*, int>>> slots_;
};

// A scratch data directory with the databases open and the notification layer.
class EmailDbTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-email-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    char cwd[4096];
    old_cwd_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    ::setenv("QUORVEX_ROOT", dir_.c_str(), 1);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    db_pwd_key_reload();
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
  }
  void TearDown() override {
    email_stop();
    email_thread_hold(0);
    while (cnf_rollback_transaction() == 0) {
    }
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
    (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stores the first SMTP_CLIENT row (inserted when there is none) and
  // delivers the change to the listeners, as the TCP server thread would.
  static void store_smtp(const std::string& server, int32_t port, int32_t auth_type, const std::string& username,
                         const std::string& password, const std::string& from = "") {
    auto rows = rows_of<SMTP_CLIENT>(TABLE_TYPE_SMTP_CLIENT);
    SMTP_CLIENT row;
    std::memset(&row, 0, sizeof row);
    if (!rows.empty()) row = rows[0];
    row.size = sizeof row;
    set_text(row.smtp_server, server);
    row.port = port;
    row.auth_type = auth_type;
    set_text(row.username, username);
    set_text(row.password, password);
    set_text(row.from_url, from);
    if (rows.empty()) {
      ASSERT_EQ(cnf_insert(TABLE_TYPE_SMTP_CLIENT, &row, nullptr), 1);
    } else {
      ASSERT_EQ(cnf_update(TABLE_TYPE_SMTP_CLIENT, &row), 1);
    }
    db_notify_dispatch();
  }

  std::string dir_;
  std::string old_cwd_;
};

// The SMTP peers of smtp_sink.py, started for one test.
class SmtpSink {
 public:
  SmtpSink() = default;
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Starts the peers; the messages go to out_dir. false when they did not come up.
  bool start(const std::string& out_dir) {
    out_dir_ = out_dir;
    std::filesystem::create_directories(out_dir);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    const std::string script = std::string(QX_SOURCE_DIR) + "/tests/server/scheduler/email_tools/smtp_sink.py";
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(out_dir.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_pipe[0]);
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      if (key == "ca") {
        ca_ = value;
      } else {
        ports_.emplace_back(key, std::atoi(value.c_str()));
      }
    }
    return port("plain") > 0 && port("starttls") > 0 && port("smtps") > 0 && port("silent") > 0 && !ca_.empty();
  }

  ~SmtpSink() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  int port(const std::string& kind) const {
    for (const auto& p : ports_)
      if (p.first == kind) return p.second;
    return 0;
  }
  const std::string& ca() const { return ca_; }

  // Number of stored messages.
  int count() const {
    int n = 0;
    while (file_exists(out_dir_ + "/" + std::to_string(n + 1) + ".done")) ++n;
    return n;
  }
  // Waits until at least n messages are stored (the sink stores a message
  // before it answers the client, so after a completion it is there).
  bool wait_count(int n, int seconds = 60) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string file(int n, const std::string& suffix) const {
    return read_file(out_dir_ + "/" + std::to_string(n) + suffix);
  }
  // Lines of N.env with this key.
  std::vector<std::string> env(int n, const std::string& key) const {
    std::vector<std::string> out;
    std::istringstream in(file(n, ".env"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
  }
  // The decoded header value, "" when missing.
  std::string header(int n, const std::string& name) const {
    std::istringstream in(file(n, ".headers"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return "";
  }
  int parts(int n) const {
    int i = 0;
    while (file_exists(out_dir_ + "/" + std::to_string(n) + ".part." + std::to_string(i))) ++i;
    return i;
  }
  std::string part(int n, int i) const { return file(n, ".part." + std::to_string(i)); }
  std::string part_info(int n, int i, const std::string& key) const {
    std::istringstream in(file(n, ".part." + std::to_string(i) + ".info"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string out_dir_;
  std::string ca_;
  std::vector<std::pair<std::string, int>> ports_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace email_test
