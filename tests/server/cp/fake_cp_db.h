// Database fixture of the call processor tests: a scratch data directory (also QUORVEX_ROOT) with a real
// config.db, the runtime database in memory and the change notifications, plus helpers that store the
// rows a test starts from and read back the call records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "server/cp/call_record_writer.h"

namespace fake_cp {

template <class Row>
Row blank() {
  Row r;
  std::memset(&r, 0, sizeof r);
  r.size = sizeof r;
  return r;
}

template <size_t N>
void set(char (&column)[N], const std::string& text) {
  std::memset(column, 0, N);
  std::memcpy(column, text.data(), std::min(text.size(), N - 1));
}

// Every row of a table, in id order, once the call records posted so far are written.
template <class Row>
std::vector<Row> rows_of(int type, const char* where = nullptr, const std::vector<DB_VALUE>& args = {}) {
  call_record_writer_flush();
  DB_ROWS rows;
  if (tables_is_runtime(type))
    rtdb_select_where(type, where != nullptr ? where : "1=1", args, 0, 0, &rows, nullptr, nullptr);
  else
    cnf_select_where(type, where != nullptr ? where : "1=1", args, 0, 0, &rows, nullptr, nullptr);
  std::vector<Row> out(static_cast<size_t>(rows.count));
  for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(Row));
  return out;
}

template <class Row>
Row row_by_id(int type, int id) {
  call_record_writer_flush();
  DB_ROWS rows;
  Row r = blank<Row>();
  if (cnf_get(type, id, &rows, nullptr) == 1 && rows.count == 1) std::memcpy(&r, rows.row(0), sizeof r);
  return r;
}

class CpDbTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-cp-XXXXXX").string();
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
    while (cnf_rollback_transaction() == 0) {
    }
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
    (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A LIFT_TEL_NUM row: the number, its processor and checking periodicity (hours).
  int add_tel_num(const std::string& number, const std::string& processor = "DB_ACCEPT", int periodicity = 72) {
    auto r = blank<LIFT_TEL_NUM>();
    set(r.tel_num, number);
    set(r.lift_checking_call_resp_type, processor);
    r.checking_call_periodicity = periodicity;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &r, &id), 1);
    return id;
  }
  // A LIFT of the number with this identification.
  int add_lift(int tel_num_id, const std::string& ident = "", const std::string& name = "lift") {
    auto r = blank<LIFT_S>();
    set(r.name, name);
    set(r.password, "7q");
    set(r.lift_id, ident);
    r.tel_num = tel_num_id;
    r.rescue_active = 1;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT, &r, &id), 1);
    return id;
  }
  // The one LINES_CFG row with this clip_length.
  void set_clip_length(int clip_length) {
    auto rows = rows_of<LINES_CFG>(TABLE_TYPE_LINES_CFG);
    LINES_CFG r = rows.empty() ? blank<LINES_CFG>() : rows[0];
    r.size = sizeof r;
    r.clip_length = clip_length;
    int id = 0;
    if (rows.empty())
      EXPECT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &r, &id), 1);
    else
      EXPECT_EQ(cnf_update(TABLE_TYPE_LINES_CFG, &r), 1);
  }
  // A line as the lines layer describes it: LINE_CFG plus the LINE_STATE row of its account id.
  void add_line(int line_id, bool communicator) {
    auto cfg = blank<LINE_CFG>();
    cfg.active = 1;
    cfg.is_communicator = communicator ? 1 : 0;
    cfg.max_inactivity_duration_ms = 120000;
    int cfg_id = 0;
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LINE_CFG, &cfg, &cfg_id), 1);
    auto state = blank<LINE_STATE>();
    state.line_id = line_id;
    state.line_cfg_id = cfg_id;
    int id = 0;
    ASSERT_EQ(rtdb_insert(TABLE_TYPE_LINE_STATE, &state, &id), 1);
  }

  std::string dir_;
  std::string old_cwd_;
};

}  // namespace fake_cp
