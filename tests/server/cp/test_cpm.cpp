// The call processor manager: the registry, the choice of the processor, the identification of new
// callers, instances and their lifetime (call ids used again, events for calls without one), line errors,
// clip_length from LINES_CFG, and the end of the calls still alive at stop.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/db/rtdb.h"
#include "fake_cp_fixture.h"
#include "server/cp/call_record_writer.h"
#include "server/cp/call_records.h"

namespace fake_cp {
namespace {

constexpr int kLine = 1;

// Which processor serves the call, read from what the server does with it.
std::string served_by(FakeCpPhone& phone, int call, const std::string& number) {
  const int decision = phone.incoming(kLine, call, number);
  if (decision == CP_REJECT) return "DB_REJECT";
  if (decision == CP_KEEP_RINGING) return "DB_COMMUNICATOR";
  phone.confirm(call);
  const size_t before = phone.sent.size();
  phone.advance(10000);
  if (phone.sent.size() != before + 1) return "no digit";
  return phone.sent.back().digit == '5' ? "DB_ACCEPT" : phone.sent.back().digit == '1' ? "DB_15" : "other";
}

struct CHOICE {
  const char* title;
  bool communicator_line;
  const char* processor;  // of the caller's LIFT_TEL_NUM row; null: the caller has no row
  const char* served_by;
};

const CHOICE kChoices[] = {
    {"a communicator line takes every call", true, "DB_REJECT", "DB_COMMUNICATOR"},
    {"the number's processor", false, "DB_15", "DB_15"},
    {"the number's processor may refuse", false, "DB_REJECT", "DB_REJECT"},
    {"a number without a row", false, nullptr, "DB_ACCEPT"},
    {"an empty processor name", false, "", "DB_ACCEPT"},
    {"a processor name nobody registered", false, "DB_NO_SUCH_PROCESSOR", "DB_ACCEPT"},
    {"a name holding quotes selects nothing", false, "DB_15' OR name='DB_15", "DB_ACCEPT"},
    {"names are compared exactly", false, "db_15", "DB_ACCEPT"},
};

class Choice : public CpmTest, public testing::WithParamInterface<CHOICE> {};

TEST_P(Choice, ServesTheCallWith) {
  const CHOICE& c = GetParam();
  add_line(kLine, c.communicator_line);
  if (c.processor != nullptr) add_tel_num("0601234567", c.processor);
  EXPECT_EQ(served_by(phone(), 4, "0601234567"), c.served_by);
}

INSTANTIATE_TEST_SUITE_P(Manager, Choice, testing::ValuesIn(kChoices), [](const testing::TestParamInfo<CHOICE>& info) {
  std::string name;
  for (const char* p = info.param.title; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST_F(CpmTest, RegistersEveryProcessorOnceByName) {
  const auto rows = rows_of<CHECKING_CALL_PROCESSOR>(TABLE_TYPE_CHECKING_CALL_PROCESSOR);
  std::vector<std::string> names;
  for (const auto& r : rows) names.emplace_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"DB_REJECT", "DB_ACCEPT", "DB_15", "DB_CPC_KONE", "DB_CPC_ANTENNA",
                                             "DB_CPC_ANTENNA_EXT", "DB_P100", "DB_COMMUNICATOR", "DB_CUSTOM"}));
  for (const auto& r : rows) {
    const CALL_PROCESSOR* p = qx_srv_cpm_get_processor(r.name);
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_STREQ(p->name(), r.name);
    EXPECT_EQ(p->completed_elsewhere != nullptr, std::string(r.name) == "DB_COMMUNICATOR");
  }
  EXPECT_EQ(qx_srv_cpm_get_processor("DB_CPC_KONE' OR '1'='1"), nullptr);
}

// A processor name found twice is as good as unknown; without a usable DB_ACCEPT the call is refused.
TEST_F(CpmTest, DuplicatedRegistryRowFallsBackToAccept) {
  auto extra = blank<CHECKING_CALL_PROCESSOR>();
  set(extra.name, "DB_15");
  int id = 0;
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_CHECKING_CALL_PROCESSOR, &extra, &id), 1);
  add_line(kLine, false);
  add_tel_num("0601234567", "DB_15");
  EXPECT_EQ(qx_srv_cpm_get_processor("DB_15"), nullptr);
  EXPECT_EQ(served_by(phone(), 4, "0601234567"), "DB_ACCEPT");
  phone().caller_ends(4);

  qx_srv_cpm_register_processors();  // every name twice now
  EXPECT_EQ(phone().incoming(kLine, 5, "0601234567"), CP_REJECT);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
}

TEST_F(CpmTest, UnknownCallerGetsANumberAndALiftBeforeItIsServed) {
  add_line(kLine, false);
  ASSERT_EQ(phone().incoming(kLine, 4, "+420777000111"), CP_ANSWER);
  const auto numbers = rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM);
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_STREQ(numbers[0].tel_num, "+420777000111");
  EXPECT_STREQ(numbers[0].lift_checking_call_resp_type, "DB_ACCEPT");
  EXPECT_EQ(numbers[0].checking_call_periodicity, 72);
  EXPECT_EQ(phone().last_tel_num_id, 0);  // the row is stored after the answer, by the record writer
  const auto lifts = rows_of<LIFT_S>(TABLE_TYPE_LIFT);
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].tel_num, numbers[0].id);
  EXPECT_STREQ(lifts[0].name, "+420777000111");

  // The next call from it is recognized and adds nothing.
  phone().caller_ends(4);
  ASSERT_EQ(phone().incoming(kLine, 5, "+420777000111"), CP_ANSWER);
  EXPECT_EQ(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM).size(), 1u);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 1u);
}

TEST_F(CpmTest, KnownNumberWithoutALiftGetsOne) {
  add_line(kLine, false);
  const int tel_num = add_tel_num("0601234567", "DB_15");
  ASSERT_EQ(phone().incoming(kLine, 4, "0601234567"), CP_ANSWER);
  const auto lifts = rows_of<LIFT_S>(TABLE_TYPE_LIFT);
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].tel_num, tel_num);
  EXPECT_EQ(phone().last_tel_num_id, tel_num);
}

// Two stored numbers end in the caller's last nine digits: the caller's own number is stored, but the
// search stays ambiguous, so the call is served by DB_ACCEPT without a number row and recorded so.
TEST_F(CpmTest, AmbiguousCallerIsServedWithoutANumberRow) {
  add_line(kLine, false);
  add_tel_num("601234567", "DB_15");
  add_tel_num("00420601234567", "DB_15");
  EXPECT_EQ(served_by(phone(), 4, "+420601234567"), "DB_ACCEPT");
  EXPECT_EQ(phone().last_tel_num_id, 0);
  EXPECT_EQ(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM).size(), 3u);
  phone().advance(1000);
  phone().caller_ends(4);
  const auto calls = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, 1);
  EXPECT_EQ(calls[0].lift_tel_num, 0);
  EXPECT_EQ(calls[0].lift, 0);
  EXPECT_TRUE(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST).empty());
}

TEST_F(CpmTest, ClipLengthFollowsLinesCfg) {
  add_line(kLine, false);
  const int stored = add_tel_num("1234567", "DB_15");
  EXPECT_EQ(qx_srv_cpm_clip_length(), CPM_DEFAULT_CLIP_LENGTH);
  set_clip_length(7);
  qx_srv_cpm_on_db_change(TABLE_TYPE_LINE_CFG, 1);  // another table: nothing
  EXPECT_EQ(qx_srv_cpm_clip_length(), 9);
  qx_srv_cpm_on_db_change(TABLE_TYPE_LINES_CFG, 1);
  EXPECT_EQ(qx_srv_cpm_clip_length(), 7);
  phone().incoming(kLine, 1, "881234567");
  EXPECT_EQ(phone().last_tel_num_id, stored);

  set_clip_length(9);
  qx_srv_cpm_on_db_change(TABLE_TYPE_LINES_CFG, 1);
  EXPECT_EQ(qx_srv_cpm_clip_length(), 9);
  phone().incoming(kLine, 2, "991234567");
  EXPECT_EQ(phone().last_tel_num_id, 0);  // no longer a match: the caller's own number is stored
  EXPECT_EQ(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, "tel_num=?", {std::string("991234567")}).size(), 1u);

  // A value that would match every number with every other is not taken.
  for (int bad : {0, -3}) {
    set_clip_length(bad);
    qx_srv_cpm_on_db_change(TABLE_TYPE_LINES_CFG, 1);
    EXPECT_EQ(qx_srv_cpm_clip_length(), 9);
  }
}

// A call ends while its digit is pending and a new call takes the same call id: the old digit and its
// callback never reach the new call.
TEST_F(CpmTest, ReusedCallIdNeverGetsAnEarlierCallsDigit) {
  add_line(kLine, false);
  add_tel_num("111111111", "DB_ACCEPT");
  add_tel_num("222222222", "DB_15");
  ASSERT_EQ(phone().incoming(kLine, 5, "111111111"), CP_ANSWER);
  phone().confirm(5);
  phone().advance(5000);
  phone().caller_ends(5);
  ASSERT_EQ(phone().incoming(kLine, 5, "222222222"), CP_ANSWER);
  phone().confirm(5);
  phone().advance(9999);
  EXPECT_TRUE(phone().sent.empty());
  phone().advance(1);
  EXPECT_EQ(phone().sent, (std::vector<SENT_DIGIT>{{15000, 5, '1'}}));
  phone().caller_ends(5);
  const auto calls = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, 0);
  EXPECT_EQ(calls[1].result, 0);  // '5' of DB_15 was still pending
  EXPECT_EQ(phone().pending_timers(), 0u);
}

// An instance whose call never reported its end is destroyed, with its digits, when the id comes back.
TEST_F(CpmTest, LeftOverInstanceIsDestroyedWhenItsCallIdReturns) {
  add_line(kLine, false);
  add_tel_num("111111111", "DB_ACCEPT");
  ASSERT_EQ(phone().incoming(kLine, 5, "111111111"), CP_ANSWER);
  phone().confirm(5);
  ASSERT_EQ(phone().pending_timers(), 1u);
  ASSERT_EQ(phone().incoming(kLine, 5, "111111111"), CP_ANSWER);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 1);
  EXPECT_EQ(phone().pending_timers(), 0u);
  EXPECT_TRUE(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).empty());
}

TEST_F(CpmTest, LostRegistrationReachesOnlyTheCallsOfThatLine) {
  add_line(1, false);
  add_line(2, false);
  add_tel_num("111111111", "DB_ACCEPT");
  add_tel_num("222222222", "DB_ACCEPT");
  ASSERT_EQ(phone().incoming(1, 9, "111111111"), CP_ANSWER);
  ASSERT_EQ(phone().incoming(2, 3, "222222222"), CP_ANSWER);
  phone().confirm(9);
  phone().confirm(3);
  // An error named for another line is not this call's.
  qx_srv_cpm_call_error(1, 3, CALL_ERROR_TIMEOUT_EXPIRED);
  phone().advance(2000);
  phone().registration_lost(1);
  phone().advance(10000);
  EXPECT_EQ(phone().sent, (std::vector<SENT_DIGIT>{{10000, 3, '5'}}));
  phone().caller_ends(3);
  const auto calls = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_STREQ(calls[0].tel_num, "111111111");
  EXPECT_STREQ(calls[0].result_string, "LINE_UNREGISTERED");
  EXPECT_STREQ(calls[1].tel_num, "222222222");
  EXPECT_STREQ(calls[1].result_string, "SUCCESS");
}

// Events for call ids without an instance, or outside the table, change nothing and crash nothing.
TEST_F(CpmTest, EventsWithoutAnInstanceAreIgnored) {
  add_line(kLine, false);
  for (int call : {-1, 0, 17, 511, 512, 100000}) {
    EXPECT_EQ(qx_srv_cpm_on_call_started(kLine, call, "1"), 1);
    qx_srv_cpm_on_dtmf(kLine, call, '5');
    qx_srv_cpm_on_call_timeout(kLine, call);
    qx_srv_cpm_on_call_ended(kLine, call);
    qx_srv_cpm_on_call_not_accepted(kLine, call, 1);
    void* data = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(qx_srv_cpm_get_instance(call, &data), 1);
    EXPECT_EQ(data, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(qx_srv_cpm_send_dtmf_delayed(call, 100, '5', nullptr), 1);
  }
  qx_srv_cpm_line_error(kLine, CALL_ERROR_LINE_UNREGISTERED);
  int tel_num_id = -1;
  EXPECT_EQ(qx_srv_cpm_on_incoming_call(kLine, 512, "0601", &tel_num_id), CP_REJECT);
  EXPECT_EQ(tel_num_id, 0);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_TRUE(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).empty());
  EXPECT_TRUE(rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL).empty());
}

TEST_F(CpmTest, DigitFromLineMinusOneIsReportedAndDropped) {
  add_line(kLine, false);
  add_tel_num("111111111", "DB_ACCEPT");
  ASSERT_EQ(phone().incoming(kLine, 5, "111111111"), CP_ANSWER);
  // The answer's LIFT insert is logged by the record writer's thread: let it finish before the capture.
  call_record_writer_flush();
  testing::internal::CaptureStdout();
  qx_srv_cpm_on_dtmf(-1, 5, '7');
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "!!!!!!!manager error");
}

// At stop, the calls still alive are ended as their processors end them: an answered checking call is
// recorded as unfinished, an alarm call still ringing as an alarm call, a call not yet answered not at all.
TEST_F(CpmTest, StopEndsTheCallsStillAlive) {
  add_line(1, false);
  add_line(2, true);
  add_tel_num("111111111", "DB_ACCEPT");
  add_tel_num("222222222", "DB_ACCEPT");
  add_tel_num("333333333", "DB_ACCEPT");
  ASSERT_EQ(phone().incoming(1, 1, "111111111"), CP_ANSWER);
  phone().confirm(1);
  ASSERT_EQ(phone().incoming(1, 2, "222222222"), CP_ANSWER);
  ASSERT_EQ(phone().incoming(2, 3, "333333333"), CP_KEEP_RINGING);
  stop_manager();
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);
  const auto checking = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(checking.size(), 1u);
  EXPECT_STREQ(checking[0].tel_num, "111111111");
  EXPECT_STREQ(checking[0].result_string, "COMMUNICATION_NOT_FINISHED");
  const auto alarm = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  ASSERT_EQ(alarm.size(), 1u);
  EXPECT_STREQ(alarm[0].tel_num, "333333333");
  EXPECT_STREQ(alarm[0].note, "COMMUNICATION_NOT_FINISHED");
  // Once stopped, no processor serves a call any more.
  EXPECT_EQ(qx_srv_cpm_get_processor("DB_ACCEPT"), nullptr);
  EXPECT_EQ(phone().incoming(1, 4, "111111111"), CP_REJECT);
}

// A record that cannot be written still ends the call: nothing of it stays behind.
TEST_F(CpmTest, FailedRecordWriteStillEndsTheCall) {
  add_line(kLine, false);
  add_tel_num("111111111", "DB_ACCEPT");
  ASSERT_EQ(phone().incoming(kLine, 5, "111111111"), CP_ANSWER);
  phone().confirm(5);
  phone().advance(11000);
  ASSERT_EQ(db_exec(cnf_context(), "DROP TABLE CHECKING_CALL", nullptr, nullptr), 0);
  phone().caller_ends(5);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);
  // The summary of the number keeps its previous state: the call is not there to summarize.
  EXPECT_EQ(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM)[0].last_checking_call, 0);
}

}  // namespace
}  // namespace fake_cp
