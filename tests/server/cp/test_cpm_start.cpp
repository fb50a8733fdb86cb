// The manager started for real over the lines layer (with the lines layer's fake phone underneath): the
// registry, clip_length from LINES_CFG, calls travelling phone -> lines layer -> manager -> processor ->
// records, the stop that records an alarm call still ringing, and a start whose phone fails.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/libwrap.h"
#include "fake_cp_db.h"
#include "fake_phone.h"
#include "server/cp/call_records.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "test_lines_fixture.h"

namespace fake_cp {
namespace {

class CpmStart : public CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    phone.reset();
    qx_srv_lines_set_phone_ops(phone.ops());
    auto lines = lines_test::lines_cfg_row(7);
    int id = 0;
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, &id), 1);
    auto plain = lines_test::line_cfg("sip.example", "lift", "secret", 1);
    plain_cfg_ = lines_test::insert_line_cfg(plain);
    auto comm = lines_test::line_cfg("sip.example", "dispatch", "secret", 1);
    comm.is_communicator = 1;
    comm_cfg_ = lines_test::insert_line_cfg(comm);
  }
  void TearDown() override {
    if (started_) qx_srv_cpm_stop();
    qx_srv_lines_free();
    qx_srv_lines_set_phone_ops(nullptr);
    phone.drain();
    CpDbTest::TearDown();
  }

  int start() {
    const int r = qx_srv_cpm_start((dir_ + "/pjsip.log").c_str(), dir_.c_str());
    started_ = r == 0;
    db_notify_dispatch();
    phone.drain();
    return r;
  }

  FAKE_PHONE& phone = FAKE_PHONE::get();
  int plain_cfg_ = 0;
  int comm_cfg_ = 0;
  bool started_ = false;
};

TEST_F(CpmStart, CallsTravelFromThePhoneToTheirRecords) {
  add_tel_num("0601234567", "DB_REJECT");
  add_tel_num("0609999999", "DB_15");
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(rows_of<CHECKING_CALL_PROCESSOR>(TABLE_TYPE_CHECKING_CALL_PROCESSOR).size(), 9u);
  EXPECT_EQ(qx_srv_cpm_clip_length(), 7);
  const int plain = lines_test::state_of_cfg(plain_cfg_).line_id;
  const int comm = lines_test::state_of_cfg(comm_cfg_).line_id;
  ASSERT_GT(plain, 0);
  ASSERT_GT(comm, 0);

  // A checking call refused by its processor.
  phone.clear_records();
  phone.incoming(plain, 3, "0601234567");
  EXPECT_TRUE(phone.has_record("answer 3 0"));
  ASSERT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size(), 1u);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);

  // The same caller of a DB_15 number on the communicator line: never answered, recorded as an alarm call
  // once another endpoint took it.
  phone.clear_records();
  phone.incoming(comm, 4, "0609999999");
  EXPECT_EQ(phone.count_prefix("answer"), 0);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 1);
  phone.not_accepted(comm, 4, 1);
  const auto alarms = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_STREQ(alarms[0].note, "COMPLETED_ELSEWHERE");
  EXPECT_EQ(alarms[0].call_state, 4);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);

  // A caller nobody knows, answered by DB_ACCEPT, who gives up before the answer is confirmed.
  phone.clear_records();
  phone.incoming(plain, 5, "+4915112345678");
  EXPECT_TRUE(phone.has_record("answer 5 1"));
  EXPECT_EQ(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM).size(), 3u);
  phone.not_accepted(plain, 5, 0);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
}

// clip_length follows a client's change of LINES_CFG without a restart.
TEST_F(CpmStart, ClipLengthFollowsAClientsChange) {
  ASSERT_EQ(start(), 0);
  auto rows = rows_of<LINES_CFG>(TABLE_TYPE_LINES_CFG);
  ASSERT_EQ(rows.size(), 1u);
  rows[0].clip_length = 11;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINES_CFG, &rows[0]), 1);
  db_notify_dispatch();
  phone.drain();
  EXPECT_EQ(qx_srv_cpm_clip_length(), 11);
}

TEST_F(CpmStart, StopRecordsAnAlarmCallStillRinging) {
  add_tel_num("0601234567", "DB_ACCEPT");
  ASSERT_EQ(start(), 0);
  const int comm = lines_test::state_of_cfg(comm_cfg_).line_id;
  phone.incoming(comm, 6, "0601234567");
  ASSERT_EQ(qx_srv_cpm_instance_count(), 1);
  qx_srv_cpm_stop();
  started_ = false;
  EXPECT_TRUE(phone.has_record("stop"));
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  const auto alarms = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_STREQ(alarms[0].note, "COMMUNICATION_NOT_FINISHED");
  EXPECT_EQ(qx_srv_cpm_get_processor("DB_ACCEPT"), nullptr);
}

TEST_F(CpmStart, FailedPhoneLeavesTheProcessorsUnregistered) {
  phone.init_result = 1;
  EXPECT_NE(start(), 0);
  EXPECT_EQ(qx_srv_cpm_get_processor("DB_ACCEPT"), nullptr);
  // The listener still keeps clip_length.
  EXPECT_EQ(qx_srv_cpm_clip_length(), 7);
}

}  // namespace
}  // namespace fake_cp
