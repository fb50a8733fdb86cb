// The dialogues of DB_ACCEPT, DB_15, DB_REJECT and DB_COMMUNICATOR, each row a script of what the caller and
// the line do at which virtual instant, with the digits the server must send (exact instants) and the
// record the call must leave. Every row also checks that no instance and no timer outlives the call.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fake_cp_fixture.h"
#include "server/cp/call_records.h"

namespace fake_cp {
namespace {

// CONFIRM confirms the answered call, TIMEOUT raises the call's inactivity limit and LINE_LOST
// drops the line's registration; DIGIT and CALLER_ENDS take their argument from STEP::arg.
enum ACTION { CONFIRM, DIGIT, CALLER_ENDS, TIMEOUT, LINE_LOST };

struct STEP {
  uint32_t t;  // ms after the call arrived
  ACTION action;
  int arg = 0;  // DIGIT: the digit; CALLER_ENDS: the answered-elsewhere flag
};

// Names which table must hold the call's single row: neither, the checking calls or the alarm
// calls.
enum RECORD { NONE, CHECKING, ALARM };

struct DIALOGUE {
  const char* title;
  const char* processor;  // of the caller's number
  bool communicator_line;
  std::vector<STEP> script;
  // What incoming() must return for the call: answer, reject or keep ringing.
  int decision;
  // The keys the server must send, in order, each with its instant counted from the arrival and
  // its call id.
  std::vector<SENT_DIGIT> digits;
  RECORD record;
  int result;        // CHECKING: result; ALARM: call_state
  const char* text;  // CHECKING: result_string; ALARM: note
};

constexpr int kLine = 1;
constexpr int kCall = 7;
const char* const kNumber = "+420601234567";

// Worked from the rows: with the confirmation at 50, DB_ACCEPT sends '5' at 10050, and DB_15 sends
// '1' at 10050 and '5' at 20050. An end before the last key gives COMMUNICATION_NOT_FINISHED, and
// a timeout gives TIMEOUT_EXPIRED even after the last key. An end before the confirmation leaves
// no row. On a communicator line the call keeps ringing whatever its processor and sends nothing.
// It leaves an alarm row whose state is 4 when the call was answered elsewhere.
const DIALOGUE kDialogues[] = {
    {"accept: ends 9 s after the confirmation",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {9050, CALLER_ENDS}},
     CP_ANSWER,
     {},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED"},
    {"accept: '5' at 10 s, then the end",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {11050, CALLER_ENDS}},
     CP_ANSWER,
     {{10050, kCall, '5'}},
     CHECKING,
     1,
     "SUCCESS"},
    {"accept: digits of the caller are only logged",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {2000, DIGIT, '7'}, {3000, DIGIT, '#'}, {11050, CALLER_ENDS}},
     CP_ANSWER,
     {{10050, kCall, '5'}},
     CHECKING,
     1,
     "SUCCESS"},
    {"accept: the line loses its registration",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {5000, LINE_LOST}},
     CP_ANSWER,
     {},
     CHECKING,
     0,
     "LINE_UNREGISTERED"},
    {"accept: a caller that never sends a digit and stays passes the inactivity limit",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {9000, TIMEOUT}},
     CP_ANSWER,
     {},
     CHECKING,
     0,
     "TIMEOUT_EXPIRED"},
    {"accept: an error after the digit makes the call a failure",
     "DB_ACCEPT",
     false,
     {{50, CONFIRM}, {10500, TIMEOUT}},
     CP_ANSWER,
     {{10050, kCall, '5'}},
     CHECKING,
     0,
     "TIMEOUT_EXPIRED"},
    {"accept: the caller gives up before the answer is confirmed",
     "DB_ACCEPT",
     false,
     {{30, CALLER_ENDS}},
     CP_ANSWER,
     {},
     NONE,
     0,
     nullptr},
    {"15: ends between the two digits",
     "DB_15",
     false,
     {{50, CONFIRM}, {15050, CALLER_ENDS}},
     CP_ANSWER,
     {{10050, kCall, '1'}},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED"},
    {"15: both digits, then the end",
     "DB_15",
     false,
     {{50, CONFIRM}, {20100, CALLER_ENDS}},
     CP_ANSWER,
     {{10050, kCall, '1'}, {20050, kCall, '5'}},
     CHECKING,
     1,
     "SUCCESS"},
    {"15: inactivity between the digits",
     "DB_15",
     false,
     {{50, CONFIRM}, {12000, TIMEOUT}},
     CP_ANSWER,
     {{10050, kCall, '1'}},
     CHECKING,
     0,
     "TIMEOUT_EXPIRED"},
    {"15: registration lost before the first digit",
     "DB_15",
     false,
     {{50, CONFIRM}, {1000, LINE_LOST}},
     CP_ANSWER,
     {},
     CHECKING,
     0,
     "LINE_UNREGISTERED"},
    {"reject: recorded as a success and refused", "DB_REJECT", false, {}, CP_REJECT, {}, CHECKING, 1, "SUCCESS"},
    {"communicator: answered by another endpoint",
     "DB_15",
     true,
     {{5000, CALLER_ENDS, 1}},
     CP_KEEP_RINGING,
     {},
     ALARM,
     4,
     "COMPLETED_ELSEWHERE"},
    {"communicator: the caller gives up while it rings",
     "DB_ACCEPT",
     true,
     {{5000, CALLER_ENDS, 0}},
     CP_KEEP_RINGING,
     {},
     ALARM,
     0,
     "COMMUNICATION_NOT_FINISHED"},
    {"communicator: digits and a lost registration change nothing",
     "DB_ACCEPT",
     true,
     {{100, DIGIT, '1'}, {200, LINE_LOST}, {300, CALLER_ENDS, 0}},
     CP_KEEP_RINGING,
     {},
     ALARM,
     0,
     "COMMUNICATION_NOT_FINISHED"},
};

class Dialogue : public CpmTest, public testing::WithParamInterface<DIALOGUE> {};

TEST_P(Dialogue, SendsItsDigitsAndLeavesItsRecord) {
  const DIALOGUE& d = GetParam();
  const int tel_num = add_tel_num(kNumber, d.processor);
  const int lift = add_lift(tel_num, "", "shaft A");
  add_line(kLine, d.communicator_line);

  EXPECT_EQ(phone().incoming(kLine, kCall, kNumber), d.decision);
  // The phone keeps the number id that the server resolved for the call, and it must be the one
  // added for this row.
  EXPECT_EQ(phone().last_tel_num_id, tel_num);
  for (const STEP& s : d.script) {
    // Step times count from the call's arrival at virtual 0, so each advance is the gap to the
    // step; the steps must come in ascending order.
    phone().advance(s.t - phone().now());
    switch (s.action) {
      case CONFIRM: phone().confirm(kCall); break;
      case DIGIT: phone().digit(kCall, static_cast<char>(s.arg)); break;
      case CALLER_ENDS: phone().caller_ends(kCall, s.arg); break;
      case TIMEOUT: phone().inactivity_timeout(kCall); break;
      case LINE_LOST: phone().registration_lost(kLine); break;
    }
  }
  phone().advance(60000);  // whatever is still pending would show now

  // SENT_DIGIT compares instant, call and key, so the timing is checked to the millisecond.
  EXPECT_EQ(phone().sent, d.digits);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);

  const auto checking = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  const auto alarm = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  // Exactly one table gets a row, or neither does, and these ASSERTs keep the [0] indexing below
  // in range.
  ASSERT_EQ(checking.size(), d.record == CHECKING ? 1u : 0u);
  ASSERT_EQ(alarm.size(), d.record == ALARM ? 1u : 0u);
  if (d.record == CHECKING) {
    const CHECKING_CALL& c = checking[0];
    EXPECT_EQ(c.result, d.result);
    EXPECT_STREQ(c.result_string, d.text);
    EXPECT_STREQ(c.tel_num, kNumber);
    EXPECT_EQ(c.type, CHECKING_CALL_INCOMING);
    EXPECT_EQ(c.lift_tel_num, tel_num);
    // Without an identification a success looks the lift up by an empty lift_id, a failure by the number.
    EXPECT_EQ(c.lift, lift);
    EXPECT_STREQ(c.lift_id, "");
    // The number's row must mirror the checking record's result, text and timestamp, and the table
    // of last checking calls holds only this one.
    const auto number = row_by_id<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, tel_num);
    EXPECT_EQ(number.last_checking_call_result, d.result);
    EXPECT_STREQ(number.last_checking_call_result_string, d.text);
    EXPECT_EQ(number.last_checking_call, c.time_stamp);
    EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST).size(), 1u);
  }
  if (d.record == ALARM) {
    const ALARM_CALL& a = alarm[0];
    EXPECT_EQ(a.call_state, d.result);
    EXPECT_STREQ(a.note, d.text);
    // The completed-elsewhere flag is expected only for call state 4.
    EXPECT_EQ(a.completed_elsewhere, d.result == 4 ? 1 : 0);
    EXPECT_EQ(a.dispatched_by_server, 1);
    EXPECT_EQ(a.shaft_number, -1);
    EXPECT_EQ(a.lift_tel_num, tel_num);
    EXPECT_EQ(a.lift, lift);
    // The number's last alarm time and the single row of the last-alarm table must both match this
    // alarm.
    EXPECT_EQ(row_by_id<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, tel_num).last_alarm_call, a.time_stamp);
    const auto last = rows_of<ALARM_CALL_LAST>(TABLE_TYPE_ALARM_CALL_LAST);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_STREQ(last[0].note, a.note);
    EXPECT_EQ(last[0].time_stamp, a.time_stamp);
  }
}

INSTANTIATE_TEST_SUITE_P(Processors, Dialogue, testing::ValuesIn(kDialogues),
                         [](const testing::TestParamInfo<DIALOGUE>& info) {
                           std::string name;
                           for (const char* p = info.param.title; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The refusal's record exists by the time the lines layer refuses the call, and nothing is written at its
// end.
TEST_F(CpmTest, RejectRecordsBeforeTheRefusal) {
  add_tel_num(kNumber, "DB_REJECT");
  add_line(kLine, false);
  // The refusal's row is already written when incoming() returns, and the call's instance still
  // exists at that point.
  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_REJECT);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size(), 1u);
  EXPECT_EQ(qx_srv_cpm_get_instance(kCall, nullptr), 1);
  // The two end notifications the lines layer gives for the refused call must not add a second
  // row.
  qx_srv_cpm_on_call_ended(kLine, kCall);
  qx_srv_cpm_on_call_not_accepted(kLine, kCall, 1);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size(), 1u);
}

// Two calls of different processors run side by side on their own clocks.
TEST_F(CpmTest, ConcurrentCallsKeepTheirOwnDialogues) {
  add_tel_num("111111111", "DB_ACCEPT");
  add_tel_num("222222222", "DB_15");
  add_line(kLine, false);
  // Call 3 arrives at 0 and call 4 at 1000, but both are confirmed at 1000. So each call's first
  // digit falls at 11000, and DB_15's '5' follows at 21000.
  ASSERT_EQ(phone().incoming(kLine, 3, "111111111"), CP_ANSWER);
  phone().advance(1000);
  ASSERT_EQ(phone().incoming(kLine, 4, "222222222"), CP_ANSWER);
  phone().confirm(4);
  phone().confirm(3);
  phone().advance(21000);
  // At the shared instant 11000, call 4, which was confirmed first, is expected first.
  EXPECT_EQ(phone().sent, (std::vector<SENT_DIGIT>{{11000, 4, '1'}, {11000, 3, '5'}, {21000, 4, '5'}}));
  phone().caller_ends(3);
  phone().caller_ends(4);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 2u);
  // A sum of 2 means both calls succeeded, whatever order the rows come back in.
  EXPECT_EQ(rows[0].result + rows[1].result, 2);
}

}  // namespace
}  // namespace fake_cp
