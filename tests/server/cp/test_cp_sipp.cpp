// The call server over the real SIP phone, with sipp as the lifts calling the local (peer-to-peer) account:
// a checking call answered by DB_ACCEPT that stays up until its '5' went out, a DB_REJECT number refused
// with a final answer, and alarm calls on a communicator line that another endpoint took (CANCEL with
// "Reason: SIP;cause=200") or that the caller gave up.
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

#include "common/platform/settings.h"
#include "cp_sipp_fixture.h"
#include "fake_cp_db.h"
#include "server/cp/call_records.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/cp/qx_srv_lines.h"

namespace fake_cp {
namespace {

class CpSipp : public CpSippFixture {};

TEST_F(CpSipp, CheckingCallsFromSippAreServedAndRecorded) {
  add_lines(false);
  add_tel_num("0601111111", "DB_ACCEPT");
  add_tel_num("0602222222", "DB_REJECT");
  start();
  testing::internal::CaptureStdout();
  // The answered call stays up 11.5 s: the '5' leaves 10 s after the confirmation.
  Sipp accept(dir_, "fake_cp_uac_call.xml", {{"@CLIP@", "0601111111"}, {"@HOLD@", "11500"}}, port_);
  Sipp reject(dir_, "fake_cp_uac_refused.xml", {{"@CLIP@", "0602222222"}}, port_);
  EXPECT_EQ(reject.wait(30000), 0) << reject.output();
  EXPECT_EQ(accept.wait(40000), 0) << accept.output();
  ASSERT_TRUE(wait_until([] { return rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size() == 2; }, 10000));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("outgoing dtmf {digit : 5}"), std::string::npos);

  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  for (const auto& r : rows) {
    EXPECT_EQ(r.result, 1) << r.tel_num;
    EXPECT_STREQ(r.result_string, "SUCCESS") << r.tel_num;
    EXPECT_GT(r.lift_tel_num, 0);
  }
  // The record is written by the call's end, just before its instance goes.
  EXPECT_TRUE(wait_until([] { return qx_srv_cpm_instance_count() == 0; }, 10000));
}

TEST_F(CpSipp, AlarmCallsOnACommunicatorLine) {
  add_lines(true);
  add_tel_num("0603333333", "DB_ACCEPT");
  start();
  Sipp elsewhere(dir_, "fake_cp_uac_cancel.xml",
                 {{"@CLIP@", "0603333333"},
                  {"@HOLD@", "1000"},
                  {"@REASON@", "Reason: SIP;cause=200;text=\"Call completed elsewhere\""}},
                 port_);
  EXPECT_EQ(elsewhere.wait(30000), 0) << elsewhere.output();
  ASSERT_TRUE(wait_until([] { return rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL).size() == 1; }, 10000));
  Sipp gave_up(dir_, "fake_cp_uac_cancel.xml", {{"@CLIP@", "0603333333"}, {"@HOLD@", "500"}, {"@REASON@", ""}}, port_);
  EXPECT_EQ(gave_up.wait(30000), 0) << gave_up.output();
  ASSERT_TRUE(wait_until([] { return rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL).size() == 2; }, 10000));

  const auto rows = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  EXPECT_STREQ(rows[0].note, "COMPLETED_ELSEWHERE");
  EXPECT_EQ(rows[0].call_state, 4);
  EXPECT_EQ(rows[0].completed_elsewhere, 1);
  EXPECT_STREQ(rows[1].note, "COMMUNICATION_NOT_FINISHED");
  EXPECT_EQ(rows[1].call_state, 0);
  EXPECT_EQ(rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL_LAST).size(), 2u);
  EXPECT_TRUE(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).empty());
  // The record is written by the call's end, just before its instance goes.
  EXPECT_TRUE(wait_until([] { return qx_srv_cpm_instance_count() == 0; }, 10000));
}

}  // namespace
}  // namespace fake_cp
