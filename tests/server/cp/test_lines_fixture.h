// Shared fixture of the lines layer's tests: a scratch data directory (QUORVEX_ROOT and the current
// directory) with a real config.db, the runtime database in memory, the change notifications, the fake
// phone in place of the real one, and recording LINES_CALLBACKS.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../../log_capture.h"
#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/platform/libwrap.h"
#include "fake_phone.h"
#include "server/cp/qx_srv_lines.h"

namespace lines_test {

// A temporary directory that is QUORVEX_ROOT and the current directory while it lives.
class SCRATCH_DIR {
 public:
  SCRATCH_DIR() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-lines-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
    char cwd[4096];
    old_cwd_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    const char* old_root = std::getenv("QUORVEX_ROOT");
    had_root_ = old_root != nullptr;
    old_root_ = had_root_ ? old_root : "";
    ::setenv("QUORVEX_ROOT", path_.c_str(), 1);
    EXPECT_EQ(::chdir(path_.c_str()), 0);
    db_pwd_key_reload();
  }
  ~SCRATCH_DIR() {
    (void)::chdir(old_cwd_.c_str());
    if (had_root_) {
      ::setenv("QUORVEX_ROOT", old_root_.c_str(), 1);
    } else {
      ::unsetenv("QUORVEX_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
  std::string old_root_;
  bool had_root_ = false;
};

// What the recording callbacks saw, one text line per call ("reg L F", "incoming L C N", "in_started L C N",
// "in_ended L C", "in_dtmf L C D", "in_timeout L C", "out_started L C N", "out_ended L C", "out_dtmf L C D",
// "out_timeout L C", "out_notacc L C", "in_notacc L C AE", "msg C FROM TO TEXT").
struct RECORDER {
  std::mutex mu;
  std::vector<std::string> lines;
  int decision = 0;  // what incoming_call answers

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const std::string& l : lines) {
      n += l == line ? 1 : 0;
    }
    return n;
  }
};

RECORDER& recorder();
// The recording callbacks; with_not_accepted 0 leaves slot 12 empty.
const LINES_CALLBACKS* recording_callbacks(bool with_not_accepted = true);

// Row helpers.
LINE_CFG line_cfg(const std::string& server, const std::string& user, const std::string& password, int active,
                  int max_inactivity_ms = LINE_CFG_DEFAULT_INACTIVITY_MS);
int insert_line_cfg(LINE_CFG row);  // the new id (asserted)
std::vector<LINE_CFG> line_cfgs();
std::vector<LINE_STATE> line_states();
LINE_STATE state_of_cfg(int line_cfg_id);
LINES_CFG lines_cfg_row(int clip_length = 9, int max_simultaneous = 8);
std::string text(const char* field, size_t size);
#define TEXT_OF(row, name) ::lines_test::text((row).name, sizeof(row).name)

class LinesTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the layer with the recording callbacks (a LINES_CFG row is inserted first unless given).
  int start(bool insert_lines_cfg = true);
  // Runs one turn of the change dispatch (the TCP server thread's job) and waits for what it posted.
  void dispatch();
  // A LINE_CFG change as a client makes it: the row is written and the change dispatched.
  void client_update(LINE_CFG row);

  FAKE_PHONE& phone = FAKE_PHONE::get();
  SCRATCH_DIR dir_;
};

}  // namespace lines_test
