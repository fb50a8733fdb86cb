// The lines layer's start and stop with a fake phone and a real database: the LINES_CFG row (default,
// repairs), what the phone is started with, LINES_STATE, tls_cert.pem, the usable set of LINE_CFG rows, one
// LINE_STATE row per LINE_CFG row and the registration of the active lines.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_lines_fixture.h"

using namespace lines_test;

namespace {

// Reads the whole file into a string. A file that cannot be opened yields an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects exactly one runtime LINES_STATE row and copies it out. With no row it returns a
// zero-filled row after the failed expectation.
LINES_STATE lines_state() {
  DB_ROWS rows;
  rtdb_select(TABLE_TYPE_LINES_STATE, 0, 0, &rows, nullptr, nullptr);
  LINES_STATE row{};
  EXPECT_EQ(rows.count, 1);
  if (rows.count > 0) {
    memcpy(&row, rows.row(0), sizeof row);
  }
  return row;
}

// Sizes the vector from the row count and copies rows.bytes() bytes in one block, so the result is
// read as contiguous LINES_CFG rows.
std::vector<LINES_CFG> lines_cfgs() {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LINES_CFG, 0, 0, &rows, nullptr, nullptr);
  std::vector<LINES_CFG> out(static_cast<size_t>(rows.count));
  if (rows.count > 0) {
    memcpy(out.data(), rows.data(), rows.bytes());
  }
  return out;
}

}  // namespace

// With no LINES_CFG row, start(false) stores the default row itself. The test then checks the
// stored defaults, LINES_STATE, and the config the phone was started with. The phone config must
// carry every callback except the video one. Even without a certificate, tls_cert.pem is created
// empty with mode 0600.
TEST_F(LinesTest, WithoutLinesCfgTheDefaultRowIsStoredAndThePhoneStarted) {
  LogCapture log;
  ASSERT_EQ(start(false), 0);
  const std::string out = log.take();

  const std::vector<LINES_CFG> cfgs = lines_cfgs();
  ASSERT_EQ(cfgs.size(), 1u);
  const LINES_CFG& c = cfgs[0];
  EXPECT_EQ(c.active, 1);
  EXPECT_EQ(c.local_port, 0);
  EXPECT_EQ(c.outgoing_calls_repeat_cnt, 3);
  EXPECT_EQ(TEXT_OF(c, outgoing_calls_message_format), "Checking call on %TEL_NUM was not successfull");
  EXPECT_EQ(c.outgoing_calls_repeat_sec_interval, 10);
  EXPECT_EQ(c.outgoing_calls_hangup_sec_interval, 5);
  EXPECT_EQ(c.outgoing_calls_max_simultaneous_calls, 8);
  EXPECT_EQ(TEXT_OF(c, outgoing_calls_message_dest), "");
  EXPECT_EQ(c.clip_length, 9);
  EXPECT_EQ(c.transport_type, 0);

  const LINES_STATE st = lines_state();
  EXPECT_EQ(st.state, LINES_STATE_RUNNING);
  EXPECT_EQ(st.maximum_lines_count, 32);
  EXPECT_EQ(st.maximum_calls, 512);
  EXPECT_EQ(st.remove_after_call, 0);

  const PHONE_CONFIG* pc = phone.config();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->max_calls, 512);
  EXPECT_EQ(pc->audio_enabled, 0);
  EXPECT_EQ(pc->use_null_sound_device, 1);
  EXPECT_EQ(pc->video_enabled, 0);
  EXPECT_STREQ(pc->user_agent, "Velmor Quorvex Server");
  EXPECT_EQ(std::string(pc->tls_cert_file), dir_.path() + "/tls_cert.pem");
  EXPECT_EQ(std::string(pc->pjsip_log_file), dir_.path() + "/pjsip.log");
  EXPECT_TRUE(pc->on_incoming_call && pc->on_call_confirmed && pc->on_dtmf && pc->on_call_ended &&
              pc->on_call_not_accepted && pc->on_message && pc->on_reg_state);
  EXPECT_EQ(pc->on_video_window, nullptr);
  EXPECT_TRUE(phone.has_record("mute"));
  EXPECT_TRUE(phone.has_record("timer 1000"));

  struct stat sb {};
  ASSERT_EQ(stat(pc->tls_cert_file, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 0);

  for (const char* line : {"config for lines was not found in db.", "new lines state has to be inserted.",
                           "lines state inserted.", "call timer was sheduled."}) {
    EXPECT_NE(out.find(std::string("Call server lines] ") + line), std::string::npos) << line;
  }
}

// Each case is {clip, max_calls, want_clip, want_max}. A clip of 3 or 4 becomes 9, while 5 and 12
// are kept. A max of 0 becomes 8, while 5 is kept. The repaired values are written back to the
// table. The trace key is clip * 100 + max, e.g. 305 for the first case. Each round deletes the
// row, frees the layer and resets the fake so that the next start begins fresh.
TEST_F(LinesTest, LinesCfgRepairsAreStored) {
  struct CASE {
    int clip, max_calls, want_clip, want_max;
  };
  for (const CASE& k : {CASE{3, 0, 9, 8}, CASE{5, 5, 5, 5}, CASE{4, 5, 9, 5}, CASE{12, 0, 12, 8}}) {
    SCOPED_TRACE(k.clip * 100 + k.max_calls);
    ASSERT_EQ(db_exec(cnf_context(), "DELETE FROM LINES_CFG", nullptr, nullptr), DB_OK);
    LINES_CFG row = lines_cfg_row(k.clip, k.max_calls);
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &row, nullptr), 1);
    ASSERT_EQ(start(false), 0);
    const std::vector<LINES_CFG> cfgs = lines_cfgs();
    ASSERT_EQ(cfgs.size(), 1u);
    EXPECT_EQ(cfgs[0].clip_length, k.want_clip);
    EXPECT_EQ(cfgs[0].outgoing_calls_max_simultaneous_calls, k.want_max);
    qx_srv_lines_free();
    phone.reset();
  }
}

// The old file is longer than the certificate, and its text afterwards equals the certificate
// exactly, so no old tail is kept. The 0644 mode is narrowed to 0600. LINES_STATE copies the port,
// log, RTP and transport settings and the certificate.
TEST_F(LinesTest, PhoneIsConfiguredFromLinesCfgAndTheCertificateWritten) {
  LINES_CFG row = lines_cfg_row();
  row.log_pjsip = 1;
  row.rtp_type = 2;
  row.transport_type = 1;
  row.local_port = 5071;
  row.rtp_port = 4000;
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  memcpy(row.certificate, cert.data(), cert.size());
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &row, nullptr), 1);
  // an old, world-readable file is emptied and closed to others
  {
    std::ofstream(dir_.path() + "/tls_cert.pem") << "old text that is longer than the new one ............";
    chmod((dir_.path() + "/tls_cert.pem").c_str(), 0644);
  }
  ASSERT_EQ(start(false), 0);

  const PHONE_CONFIG* pc = phone.config();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->pjsip_log_to_file, 1);
  EXPECT_EQ(pc->srtp_use, 2);
  EXPECT_EQ(pc->transport_type, 1);
  EXPECT_EQ(pc->local_port, 5071);
  EXPECT_EQ(file_text(dir_.path() + "/tls_cert.pem"), cert);
  struct stat sb {};
  ASSERT_EQ(stat(pc->tls_cert_file, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  const LINES_STATE st = lines_state();
  EXPECT_EQ(st.local_port, 5071);
  EXPECT_EQ(st.log_pjsip, 1);
  EXPECT_EQ(st.rtp_type, 2);
  EXPECT_EQ(st.transport_type, 1);
  EXPECT_EQ(st.rtp_port, 4000);
  EXPECT_EQ(TEXT_OF(st, certificate), cert);
}

// A transport of 7 and an rtp_type of -1 are not passed on. The phone keeps UDP and SRTP off.
TEST_F(LinesTest, TransportOutOfRangeLeavesThePhoneDefault) {
  LINES_CFG row = lines_cfg_row();
  row.transport_type = 7;
  row.rtp_type = -1;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &row, nullptr), 1);
  ASSERT_EQ(start(false), 0);
  EXPECT_EQ(phone.config()->transport_type, QX_PHONE_TRANSPORT_UDP);
  EXPECT_EQ(phone.config()->srtp_use, QX_PHONE_SRTP_OFF);
}

// A nonzero init result from the phone makes start return 1 and marks LINES_STATE failed. No timer
// is started and no line is set up.
TEST_F(LinesTest, PhoneThatDoesNotStartFailsTheStart) {
  phone.init_result = 98;
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(lines_state().state, LINES_STATE_FAILED);
  EXPECT_FALSE(phone.timer_started());
  EXPECT_TRUE(line_states().empty());  // no line was set up
}

// Null callbacks, or a table lacking text_message, are refused before the phone is initialised.
// Only slot 12 may be empty.
TEST_F(LinesTest, IncompleteCallbacksAreRefused) {
  EXPECT_EQ(qx_srv_lines_start(nullptr, 512, "", dir_.path().c_str()), 1);
  LINES_CALLBACKS cb = *recording_callbacks();
  cb.text_message = nullptr;
  EXPECT_EQ(qx_srv_lines_start(&cb, 512, "", dir_.path().c_str()), 1);
  EXPECT_FALSE(phone.has_record("init"));
  // the twelfth may be absent
  EXPECT_EQ(qx_srv_lines_start(recording_callbacks(false), 512, "", dir_.path().c_str()), 0);
}

// With an empty LINE_CFG table the start writes ten inactive rows with 120000 ms inactivity. Row 0
// gets outgoing calls, row 8 is local and row 9 is the communicator. Each gets a LINE_STATE in the
// same order. The local one takes account 0 without any phone add, and every row starts at
// LINE_NO_OUTCOME.
TEST_F(LinesTest, EmptyLineCfgBecomesTenInactiveRows) {
  ASSERT_EQ(start(), 0);
  const std::vector<LINE_CFG> cfgs = line_cfgs();
  ASSERT_EQ(cfgs.size(), 10u);
  for (size_t i = 0; i < cfgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cfgs[i].active, 0);
    EXPECT_EQ(cfgs[i].max_inactivity_duration_ms, 120000);
    EXPECT_EQ(cfgs[i].outgoing_calls, i == 0 ? 1 : 0);
    EXPECT_EQ(cfgs[i].is_local, i == 8 ? 1 : 0);
    EXPECT_EQ(cfgs[i].is_communicator, i == 9 ? 1 : 0);
    EXPECT_NE(cfgs[i].lines_cfg_id, 0);
  }
  const std::vector<LINE_STATE> states = line_states();
  ASSERT_EQ(states.size(), 10u);
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].line_cfg_id, cfgs[i].id);
    EXPECT_EQ(states[i].line_id, i == 8 ? 0 : -1);  // the local account
    EXPECT_EQ(states[i].registered, LINE_NO_OUTCOME);
  }
  EXPECT_EQ(phone.count_prefix("add "), 0);
  // the start's own inserts come back as changes and find their lines unchanged
  phone.clear_records();
  // The dispatch delivers the start's own inserts as changes, and none of them reaches the phone.
  dispatch();
  EXPECT_TRUE(phone.records().empty());
}

// Five rows with no flags set end up as twelve, with exactly one local row, one communicator row
// and one outgoing row. The first row carries the outgoing flag.
TEST_F(LinesTest, FiveRowsWithoutFlagsBecomeTwelve) {
  for (int i = 0; i < 5; ++i) {
    insert_line_cfg(line_cfg("", "u" + std::to_string(i), "", 0));
  }
  ASSERT_EQ(start(), 0);
  const std::vector<LINE_CFG> cfgs = line_cfgs();
  ASSERT_EQ(cfgs.size(), 12u);
  EXPECT_EQ(cfgs[0].outgoing_calls, 1);
  int locals = 0, communicators = 0, outgoing = 0;
  for (const LINE_CFG& c : cfgs) {
    locals += c.is_local;
    communicators += c.is_communicator;
    outgoing += c.outgoing_calls;
  }
  EXPECT_EQ(locals, 1);
  EXPECT_EQ(communicators, 1);
  EXPECT_EQ(outgoing, 1);
  EXPECT_EQ(line_states().size(), 12u);
}

// Each add record reads server|domain|registrar|username|authname|password|timeout -> account.
// Accounts 1 and 2 follow insertion order. The inactive C keeps -1 and an empty status text.
TEST_F(LinesTest, ActiveLinesAreRegisteredAndNoPasswordIsStoredInTheirState) {
  LINE_CFG a = line_cfg("10.0.0.1", "alice", "secret-a", 1);
  memcpy(a.domain, "example.org", 11);
  memcpy(a.authname, "auth-a", 6);
  memcpy(a.registrar, "reg.example.org", 15);
  const int ida = insert_line_cfg(a);
  const int idb = insert_line_cfg(line_cfg("10.0.0.2", "bob", "secret-b", 1));
  const int idc = insert_line_cfg(line_cfg("10.0.0.3", "carol", "secret-c", 0));
  ASSERT_EQ(start(), 0);

  EXPECT_TRUE(phone.has_record("add 10.0.0.1|example.org|reg.example.org|alice|auth-a|secret-a|60 -> 1"));
  EXPECT_TRUE(phone.has_record("add 10.0.0.2|||bob||secret-b|60 -> 2"));
  EXPECT_EQ(phone.count_prefix("add "), 2);
  const LINE_STATE sa = state_of_cfg(ida), sb = state_of_cfg(idb), sc = state_of_cfg(idc);
  EXPECT_EQ(sa.line_id, 1);
  EXPECT_EQ(sb.line_id, 2);
  EXPECT_EQ(sc.line_id, -1);
  EXPECT_EQ(TEXT_OF(sa, reg_state_string), "Trying to register...");
  EXPECT_EQ(TEXT_OF(sc, reg_state_string), "");
  EXPECT_EQ(TEXT_OF(sa, domain), "example.org");
  EXPECT_EQ(TEXT_OF(sa, registrar), "reg.example.org");
  EXPECT_EQ(TEXT_OF(sa, authname), "auth-a");
  EXPECT_EQ(sa.reg_timeout, 60);
  EXPECT_EQ(sa.active, 1);
  EXPECT_EQ(sc.active, 0);
  for (const LINE_STATE& s : line_states()) {
    EXPECT_EQ(TEXT_OF(s, password), "");
  }
}

// An empty server makes the add fail, so the row keeps no account. The log masks the password as
// ***** and never contains its text.
TEST_F(LinesTest, LineThatCannotBeAddedKeepsNoAccountAndItsPasswordStaysOutOfTheLog) {
  const int id = insert_line_cfg(line_cfg("", "dave", "do-not-log-me", 1));
  LogCapture log;
  ASSERT_EQ(start(), 0);
  const std::string out = log.take();
  const LINE_STATE st = state_of_cfg(id);
  EXPECT_EQ(st.line_id, -1);
  EXPECT_EQ(TEXT_OF(st, reg_state_string), "Attempt to register line was not successfull...");
  EXPECT_NE(out.find("attempt to register line {server:, registrar:, domain:, username:dave, authname:, "
                     "password:*****} was not successfull"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("do-not-log-me"), std::string::npos);
}

// An active local row is registered through an add under a new account (1 here), unlike the
// inactive default local row, which takes account 0. The local row with an empty server gets no
// account.
TEST_F(LinesTest, ActiveLocalLineIsRegisteredUnderANewAccount) {
  LINE_CFG local = line_cfg("10.0.0.9", "p2p", "", 1);
  local.is_local = 1;
  const int ok = insert_line_cfg(local);
  LINE_CFG broken = line_cfg("", "p2p2", "", 1);
  broken.is_local = 1;
  const int bad = insert_line_cfg(broken);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(state_of_cfg(ok).line_id, 1);
  EXPECT_EQ(state_of_cfg(bad).line_id, -1);
}

// Stop removes every LINE_STATE row and the LINES_STATE row (count 0), cancels the timer and stops
// the phone. The log order shows the timer is cancelled first: a missing cancel line would give
// npos and fail the EXPECT_LT.
TEST_F(LinesTest, StopDeletesTheRowsCancelsTheTimerAndStopsThePhone) {
  insert_line_cfg(line_cfg("10.0.0.1", "alice", "pw", 1));
  ASSERT_EQ(start(), 0);
  ASSERT_FALSE(line_states().empty());
  LogCapture log;
  qx_srv_lines_stop();
  const std::string out = log.take();
  EXPECT_TRUE(line_states().empty());
  int n = -1;
  rtdb_select(TABLE_TYPE_LINES_STATE, 0, 0, nullptr, &n, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(phone.has_record("timer stop"));
  EXPECT_TRUE(phone.has_record("stop"));
  EXPECT_LT(out.find("call timer was canceled."), out.find("SIP phone was stopped, lines layer was stopped."));
  EXPECT_NE(out.find("SIP phone was stopped, lines layer was stopped."), std::string::npos);
  // a second stop (free after shutdown) does nothing
  phone.clear_records();
  qx_srv_lines_free();
  EXPECT_FALSE(phone.has_record("stop"));
}

// A LINES_CFG update after the start is only logged as needing a manual restart. The phone gets no
// request.
TEST_F(LinesTest, LinesCfgChangeOnlyAsksForARestart) {
  ASSERT_EQ(start(), 0);
  std::vector<LINES_CFG> cfgs = lines_cfgs();
  ASSERT_EQ(cfgs.size(), 1u);
  cfgs[0].local_port = 6000;
  phone.clear_records();
  LogCapture log;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINES_CFG, &cfgs[0]), 1);
  dispatch();
  EXPECT_NE(log.take().find("reconfiguration of the call server, manual restart is necessary."), std::string::npos);
  EXPECT_TRUE(phone.records().empty());
}
