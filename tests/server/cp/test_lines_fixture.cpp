// The lines layer's shared fixture (see test_lines_fixture.h).
#include "test_lines_fixture.h"

namespace lines_test {

namespace {

// Shortens the building of recorder entries.
std::string s(int v) { return std::to_string(v); }

// Each callback records its event as one space-separated string, which the tests compare whole.
void cb_reg(int line, int registered) { recorder().add("reg " + s(line) + " " + s(registered)); }
// Sets *id to 0, records the call, and returns recorder().decision, which the tests set to choose
// how the call is answered.
int cb_incoming(int line, int call, const char* number, int* id) {
  *id = 0;
  recorder().add("incoming " + s(line) + " " + s(call) + " " + number);
  return recorder().decision;
}
int cb_in_started(int line, int call, const char* number) {
  recorder().add("in_started " + s(line) + " " + s(call) + " " + number);
  return 0;
}
void cb_in_ended(int line, int call) { recorder().add("in_ended " + s(line) + " " + s(call)); }
void cb_in_dtmf(int line, int call, char digit) {
  recorder().add("in_dtmf " + s(line) + " " + s(call) + " " + std::string(1, digit));
}
void cb_in_timeout(int line, int call) { recorder().add("in_timeout " + s(line) + " " + s(call)); }
int cb_out_started(int line, int call, const char* number) {
  recorder().add("out_started " + s(line) + " " + s(call) + " " + number);
  return 0;
}
void cb_out_ended(int line, int call) { recorder().add("out_ended " + s(line) + " " + s(call)); }
void cb_out_dtmf(int line, int call, char digit) {
  recorder().add("out_dtmf " + s(line) + " " + s(call) + " " + std::string(1, digit));
}
void cb_out_timeout(int line, int call) { recorder().add("out_timeout " + s(line) + " " + s(call)); }
void cb_out_notacc(int line, int call) { recorder().add("out_notacc " + s(line) + " " + s(call)); }
void cb_in_notacc(int line, int call, int elsewhere) {
  recorder().add("in_notacc " + s(line) + " " + s(call) + " " + s(elsewhere));
}
void cb_msg(int call, const char* from, const char* to, const char* body) {
  recorder().add("msg " + s(call) + " " + from + " " + to + " " + body);
}

}  // namespace

// A single recorder shared by every test; LinesTest::SetUp empties it and resets decision to 0.
RECORDER& recorder() {
  static RECORDER r;
  return r;
}

// The initializers follow the field order of LINES_CALLBACKS; the two tables differ only in the
// in_notacc entry, which is null in "without".
const LINES_CALLBACKS* recording_callbacks(bool with_not_accepted) {
  static const LINES_CALLBACKS full = {cb_reg,        cb_incoming,    cb_in_started, cb_in_ended, cb_in_dtmf,
                                       cb_in_timeout, cb_out_started, cb_out_ended,  cb_out_dtmf, cb_out_timeout,
                                       cb_out_notacc, cb_in_notacc,   cb_msg};
  static const LINES_CALLBACKS without = {cb_reg,        cb_incoming,    cb_in_started, cb_in_ended, cb_in_dtmf,
                                          cb_in_timeout, cb_out_started, cb_out_ended,  cb_out_dtmf, cb_out_timeout,
                                          cb_out_notacc, nullptr,        cb_msg};
  return with_not_accepted ? &full : &without;
}

// strnlen stops at size, so a field that fills its buffer with no terminator is not read past its
// end.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Zeroes the whole field, then copies at most size - 1 bytes, so the stored text always ends in a
// zero.
static void put(char* dest, size_t size, const std::string& value) {
  memset(dest, 0, size);
  memcpy(dest, value.data(), std::min(value.size(), size - 1));
}

// Gives a row whose registration timeout is always 60; the remaining fields start at zero.
LINE_CFG line_cfg(const std::string& server, const std::string& user, const std::string& password, int active,
                  int max_inactivity_ms) {
  LINE_CFG row{};
  row.size = sizeof row;
  put(row.server, sizeof row.server, server);
  put(row.username, sizeof row.username, user);
  put(row.password, sizeof row.password, password);
  row.active = active;
  row.max_inactivity_duration_ms = max_inactivity_ms;
  row.reg_timeout = 60;
  return row;
}

int insert_line_cfg(LINE_CFG row) {
  int id = 0;
  EXPECT_EQ(cnf_insert(TABLE_TYPE_LINE_CFG, &row, &id), 1);
  return id;
}

template <class R>
static std::vector<R> all_rows(int type) {
  DB_ROWS rows;
  if (tables_is_runtime(type)) {
    rtdb_select(type, 0, 0, &rows, nullptr, nullptr);
  } else {
    cnf_select(type, 0, 0, &rows, nullptr, nullptr);
  }
  std::vector<R> out(static_cast<size_t>(rows.count));
  // With no rows, nothing is copied and the vector stays empty.
  if (rows.count > 0) {
    memcpy(out.data(), rows.data(), rows.bytes());
  }
  return out;
}

std::vector<LINE_CFG> line_cfgs() { return all_rows<LINE_CFG>(TABLE_TYPE_LINE_CFG); }

std::vector<LINE_STATE> line_states() { return all_rows<LINE_STATE>(TABLE_TYPE_LINE_STATE); }

// On failure the mismatch is recorded and a zeroed state is returned, so line_id reads 0.
LINE_STATE state_of_cfg(int line_cfg_id) {
  LINE_STATE st{};
  EXPECT_EQ(qx_srv_lines_get_line_state_by_cfg(line_cfg_id, &st), 0) << line_cfg_id;
  return st;
}

LINES_CFG lines_cfg_row(int clip_length, int max_simultaneous) {
  LINES_CFG row{};
  row.size = sizeof row;
  row.active = 1;
  row.clip_length = clip_length;
  row.outgoing_calls_max_simultaneous_calls = max_simultaneous;
  return row;
}

// The fake phone's operations are installed before any start, so the lines layer uses the fake
// phone.
void LinesTest::SetUp() {
  phone.reset();
  recorder().take();
  recorder().decision = 0;
  db_notify_init();
  ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  ASSERT_EQ(rtdb_init(), 0);
  qx_srv_lines_set_phone_ops(phone.ops());
}

// The lines are freed before the phone operations are removed, the phone's remaining work is
// drained, and the frozen clock is released so it cannot reach the next test.
void LinesTest::TearDown() {
  qx_srv_lines_free();
  qx_srv_lines_set_phone_ops(nullptr);
  phone.drain();
  libwrap_ms_tick_test_release();
  while (cnf_rollback_transaction() == 0) {
  }
  db_notify_shutdown();
  rtdb_close();
  db_close(cnf_context());
}

// By default a LINES_CFG row with lines_cfg_row's defaults is inserted first.
int LinesTest::start(bool insert_lines_cfg) {
  if (insert_lines_cfg) {
    LINES_CFG row = lines_cfg_row();
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &row, &id), 1);
  }
  const int r =
      qx_srv_lines_start(recording_callbacks(), 512, (dir_.path() + "/pjsip.log").c_str(), dir_.path().c_str());
  dispatch();  // the notifications of the start's own writes
  return r;
}

// Delivers pending database notifications, then drains the phone so that work they queued on it
// also runs.
void LinesTest::dispatch() {
  db_notify_dispatch();
  phone.drain();
}

// Writes the row as a client would, with its size set, then delivers the resulting notifications.
void LinesTest::client_update(LINE_CFG row) {
  row.size = sizeof row;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINE_CFG, &row), 1);
  dispatch();
}

}  // namespace lines_test
