// The lines layer with the real phone against sipp registrars on 127.0.0.1: two LINE_CFG rows register
// with digest authentication, one is refused, and a client's change of a line re-registers it elsewhere
// (un-REGISTER at the old registrar, REGISTER with the new credentials at the new one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../test_ports.h"
#include "common/platform/settings.h"
#include "test_lines_fixture.h"

using namespace lines_test;

namespace {

// One sipp run with its output in a file; killed when still running at the end.
class SIPP {
 public:
  bool start(const std::string& dir, const std::string& scenario, int port,
             const std::vector<std::pair<std::string, std::string>>& keys) {
    std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/server/cp/sipp_cp/" + scenario);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (const auto& [k, v] : keys) {
      const std::string key = "@" + k + "@";
      for (size_t pos; (pos = text.find(key)) != std::string::npos;) {
        text.replace(pos, key.size(), v);
      }
    }
    const std::string file = dir + "/" + std::to_string(port) + "-" + scenario;
    std::ofstream(file) << text;
    out_ = file + ".out";
    const std::vector<std::string> argv = {"sipp",
                                           "-sf",
                                           file,
                                           "-i",
                                           "127.0.0.1",
                                           "-p",
                                           std::to_string(port),
                                           "-mp",
                                           std::to_string(port + 2),
                                           "-m",
                                           "1",
                                           "-nostdin",
                                           "-timeout",
                                           "30s",
                                           "-timeout_error",
                                           "-t",
                                           "u1",
                                           "-trace_err"};
    pid_ = fork();
    if (pid_ < 0) {
      return false;
    }
    if (pid_ == 0) {
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return true;
  }
  // The exit code, or -1 when it did not end in time.
  int wait(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~SIPP() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

bool wait_for(const std::function<bool()>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool registered_with(int line_cfg_id, int registered, int code) {
  LINE_STATE st{};
  return qx_srv_lines_get_line_state_by_cfg(line_cfg_id, &st) == 0 && st.registered == registered &&
         st.reg_state_code == code;
}

void put(char* field, size_t size, const std::string& value) {
  memset(field, 0, size);
  memcpy(field, value.data(), std::min(value.size(), size - 1));
}

class LinesSippTest : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v sipp >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "sipp is not installed";
    }
    ASSERT_EQ(settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1"), 0);
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
    recorder().take();
    recorder().decision = 0;
    qx_srv_lines_set_phone_ops(nullptr);  // the real phone
  }
  void TearDown() override {
    qx_srv_lines_free();
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }
  SCRATCH_DIR dir_;
};

}  // namespace

TEST_F(LinesSippTest, LinesRegisterAreRefusedAndFollowAClientsChange) {
  const int port_a = free_port();
  const int port_b = free_port();
  const int port_c = free_port();
  ASSERT_TRUE(port_a > 0 && port_b > 0 && port_c > 0);
  SIPP registrar_a, refuser_b, registrar_c;
  ASSERT_TRUE(registrar_a.start(dir_.path(), "lines_registrar.xml", port_a, {{"USER", "lift7"}, {"PASS", "s3cret"}}));
  ASSERT_TRUE(refuser_b.start(dir_.path(), "lines_reg_403.xml", port_b, {}));
  ASSERT_TRUE(registrar_c.start(dir_.path(), "lines_registrar.xml", port_c, {{"USER", "lift7"}, {"PASS", "n3w"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its ports

  LINES_CFG lines = lines_cfg_row();
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, nullptr), 1);
  const int a = insert_line_cfg(line_cfg("127.0.0.1:" + std::to_string(port_a), "lift7", "s3cret", 1));
  const int b = insert_line_cfg(line_cfg("127.0.0.1:" + std::to_string(port_b), "lift8", "pw", 1));
  ASSERT_EQ(qx_srv_lines_start(recording_callbacks(), 512, (dir_.path() + "/pjsip.log").c_str(), dir_.path().c_str()),
            0);

  ASSERT_TRUE(wait_for([&] { return registered_with(a, LINE_REGISTERED, 200); }, 15)) << registrar_a.output();
  ASSERT_TRUE(wait_for([&] { return registered_with(b, LINE_NOT_REGISTERED, 403); }, 15)) << refuser_b.output();
  LINE_STATE sb = state_of_cfg(b);
  EXPECT_EQ(TEXT_OF(sb, reg_state_string), "Forbidden");
  const int line_a = state_of_cfg(a).line_id;
  EXPECT_GT(line_a, 0);
  EXPECT_EQ(recorder().count("reg " + std::to_string(line_a) + " 1"), 1);
  EXPECT_EQ(recorder().count("reg " + std::to_string(sb.line_id) + " 0"), 1);
  EXPECT_EQ(refuser_b.wait(10), 0) << refuser_b.output();

  // a client moves line A to another registrar with a new password (the TCP server thread's dispatch)
  LINE_CFG row{};
  ASSERT_EQ(qx_srv_lines_get_line_cfg(a, &row), 0);
  put(row.server, sizeof row.server, "127.0.0.1:" + std::to_string(port_c));
  put(row.password, sizeof row.password, "n3w");
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINE_CFG, &row), 1);
  db_notify_dispatch();

  EXPECT_EQ(registrar_a.wait(15), 0) << registrar_a.output();  // its un-REGISTER arrived
  ASSERT_TRUE(wait_for(
      [&] {
        LINE_STATE st{};
        return qx_srv_lines_get_line_state_by_cfg(a, &st) == 0 && st.registered == LINE_REGISTERED &&
               TEXT_OF(st, server) == "127.0.0.1:" + std::to_string(port_c);
      },
      15))
      << registrar_c.output();
  EXPECT_EQ(TEXT_OF(state_of_cfg(a), password), "");

  // the stop unregisters the line at its new registrar
  qx_srv_lines_stop();
  EXPECT_EQ(registrar_c.wait(15), 0) << registrar_c.output();
}
