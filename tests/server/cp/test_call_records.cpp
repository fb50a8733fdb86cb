// The call record writers on a real configuration database: the rows and summaries they write, the lifts
// they create or find, the pruning of CHECKING_CALL_LAST, error reports and their solving, hostile caller
// numbers, failed writes and the change notifications every write posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "fake_cp_fixture.h"
#include "server/cp/call_records.h"

namespace fake_cp {
namespace {

// The writers themselves, written at once on the test's thread (no record writer runs).
class Records : public CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    phone_ = std::make_unique<FakeCpPhone>();
  }
  void TearDown() override {
    phone_.reset();
    CpDbTest::TearDown();
  }
  FakeCpPhone& phone() { return *phone_; }

  std::unique_ptr<FakeCpPhone> phone_;
};

const char* const kNumber = "0601234567";

// A CHECKING_CALL_LAST row of the number, age hours old.
void add_last(int tel_num, int lift, int64_t now, int age_h) {
  auto r = blank<CHECKING_CALL>();
  r.time_stamp = static_cast<int32_t>(now - int64_t{age_h} * 3600);
  set(r.tel_num, kNumber);
  r.lift_tel_num = tel_num;
  r.lift = lift;
  r.result = 1;
  int id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_CHECKING_CALL_LAST, &r, &id), 1);
}

// Ages in hours of the number's CHECKING_CALL_LAST rows, oldest first.
std::vector<int> last_ages(int64_t now) {
  std::vector<int> ages;
  for (const auto& r : rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST))
    ages.push_back(static_cast<int>((now - r.time_stamp) / 3600));
  std::sort(ages.rbegin(), ages.rend());
  return ages;
}

struct PRUNE {
  const char* title;
  int lifts;  // LIFT rows of the number; with two, the call finds none of them
  std::vector<int> ages;
  std::vector<int> remaining;  // with the new row (age 0)
};

const PRUNE kPrune[] = {
    {"five rows older than the periodicity leave three", 1, {100, 99, 98, 97, 96}, {97, 96, 0}},
    {"five younger rows all stay", 1, {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1, 0}},
    {"the oldest rows go first", 1, {100, 90, 80, 5, 4}, {5, 4, 0}},
    {"a row younger than the periodicity is never deleted", 1, {100, 90, 5, 4, 3, 2}, {5, 4, 3, 2, 0}},
    {"two rows are kept as they are", 1, {100, 90}, {100, 90, 0}},
    {"without the call's lift three rows per lift of the number stay",
     2,
     {100, 99, 98, 97, 96, 95, 94, 93},
     {97, 96, 95, 94, 93, 0}},
    {"without the call's lift young rows stay", 2, {9, 8, 7, 6, 5, 4, 3, 2}, {9, 8, 7, 6, 5, 4, 3, 2, 0}},
};

class Prune : public Records, public testing::WithParamInterface<PRUNE> {};

TEST_P(Prune, KeepsCheckingCallLastShort) {
  const PRUNE& p = GetParam();
  const int64_t now = phone().wall_now();
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT", 72);
  int lift = 0;
  for (int i = 0; i < p.lifts; ++i) lift = add_lift(tel_num, "", "lift " + std::to_string(i));
  for (int age : p.ages) add_last(tel_num, p.lifts == 1 ? lift : 0, now, age);
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, p.lifts == 1 ? 1 : 0, p.lifts == 1 ? "SUCCESS" : "TIMEOUT_EXPIRED",
                                           nullptr, CHECKING_CALL_INCOMING),
            0);
  EXPECT_EQ(last_ages(now), p.remaining);
}

INSTANTIATE_TEST_SUITE_P(Records, Prune, testing::ValuesIn(kPrune), [](const testing::TestParamInfo<PRUNE>& info) {
  std::string name;
  for (const char* c = info.param.title; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST_F(Records, RowsOfTheNumberWithoutALiftExpireWhenALiftCalls) {
  const int64_t now = phone().wall_now();
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT", 72);
  const int lift = add_lift(tel_num);
  add_last(tel_num, 0, now, 100);
  add_last(tel_num, 0, now, 10);
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", nullptr, CHECKING_CALL_INCOMING), 0);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST);
  std::multiset<int> lifts;
  for (const auto& r : rows) lifts.insert(r.lift);
  EXPECT_EQ(lifts, (std::multiset<int>{0, lift}));
  EXPECT_EQ(last_ages(now), (std::vector<int>{10, 0}));
}

// A client may store any periodicity; the age limit is computed without overflow.
TEST_F(Records, HugePeriodicityIsHarmless) {
  const int64_t now = phone().wall_now();
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT", INT_MAX);
  const int lift = add_lift(tel_num);
  for (int age : {5, 4, 3}) add_last(tel_num, lift, now, age);
  EXPECT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", nullptr, CHECKING_CALL_INCOMING), 0);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size(), 1u);
}

TEST_F(Records, CheckingCallRowAndTheNumbersSummary) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  const std::string text(80, 'x');
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 0, text.c_str(), nullptr, CHECKING_CALL_OUTGOING), 0);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time_stamp, phone().wall_now());
  EXPECT_STREQ(rows[0].result_string, text.c_str());  // whole
  EXPECT_EQ(rows[0].type, CHECKING_CALL_OUTGOING);
  EXPECT_EQ(rows[0].state, 0);
  EXPECT_STREQ(rows[0].note, "");
  const auto number = row_by_id<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, tel_num);
  EXPECT_EQ(std::string(number.last_checking_call_result_string), text.substr(0, 50));  // cut to 50
  EXPECT_EQ(number.last_checking_call_result, 0);
  EXPECT_EQ(number.last_checking_call, rows[0].time_stamp);
  EXPECT_STREQ(number.lift_checking_call_resp_type, "DB_ACCEPT");  // the rest of the row is kept
}

// A successful call names a lift none of the number's lifts is: a LIFT is made for it. A failed one, or a
// success without an identification, makes none.
TEST_F(Records, NewIdentificationMakesALiftOnlyOnSuccess) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  const int known = add_lift(tel_num, "12345678");
  const std::string ident = std::string(60, '9');

  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 0, "INVALID_MSG_RECEIVED", ident.c_str(), 0), 0);
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", "", 0), 0);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 1u);

  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", ident.c_str(), 0), 0);
  const auto lifts = rows_of<LIFT_S>(TABLE_TYPE_LIFT);
  ASSERT_EQ(lifts.size(), 2u);
  EXPECT_EQ(lifts[1].tel_num, tel_num);
  const auto calls = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].lift, 0);
  EXPECT_EQ(calls[0].lift_id, ident.substr(0, 50));
  EXPECT_EQ(calls[2].lift, lifts[1].id);
  EXPECT_EQ(calls[2].lift_id, ident.substr(0, 50));

  // The known identification finds its lift and adds nothing.
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", "12345678", 0), 0);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 2u);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).back().lift, known);
}

TEST_F(Records, P100IdentificationAlsoMatchesAsANumber) {
  const int p100 = add_tel_num("111111111", "DB_P100");
  const int lift = add_lift(p100, "42");
  ASSERT_EQ(qx_srv_cpm_store_checking_call("111111111", 1, "SUCCESS", "00000042", 0), 0);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).back().lift, lift);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 1u);

  // Another processor's number compares the text only.
  const int other = add_tel_num("222222222", "DB_ACCEPT");
  add_lift(other, "42");
  ASSERT_EQ(qx_srv_cpm_store_checking_call("222222222", 1, "SUCCESS", "00000042", 0), 0);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 3u);
}

TEST_F(Records, UnknownNumberWritesOnlyTheMainRow) {
  EXPECT_EQ(qx_srv_cpm_store_checking_call("999", 1, "SUCCESS", "12345678", 0), 0);
  EXPECT_EQ(qx_srv_cpm_store_alarm_call("999", 0), 0);
  const auto calls = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].lift_tel_num, 0);
  EXPECT_EQ(calls[0].lift, 0);
  EXPECT_STREQ(calls[0].lift_id, "");
  EXPECT_TRUE(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST).empty());
  EXPECT_TRUE(rows_of<LIFT_S>(TABLE_TYPE_LIFT).empty());
  EXPECT_TRUE(rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM).empty());
  const auto alarms = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].lift_tel_num, 0);
  EXPECT_EQ(rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL_LAST).size(), 1u);
}

// An alarm call of a number with several lifts names none of them.
TEST_F(Records, AlarmCallOfANumberWithSeveralLiftsNamesNone) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  add_lift(tel_num, "1");
  add_lift(tel_num, "2");
  EXPECT_EQ(qx_srv_cpm_store_alarm_call(kNumber, 7), 0);
  const auto alarms = rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].lift, 0);
  EXPECT_EQ(alarms[0].lift_tel_num, tel_num);
  EXPECT_EQ(alarms[0].completed_elsewhere, 7);  // as received
  EXPECT_EQ(alarms[0].call_state, 4);
}

// A caller number is outside input: quotes and SQL in it are stored as text and break no condition.
TEST_F(Records, HostileCallerNumberIsOnlyText) {
  const std::string number = "1' OR '1'='1; DELETE FROM LIFT; --";
  const int tel_num = add_tel_num(number, "DB_ACCEPT");
  const int lift = add_lift(tel_num, "x'y");
  add_lift(add_tel_num("222222222"), "other");
  EXPECT_EQ(qx_srv_cpm_store_checking_call(number.c_str(), 1, "SUCCESS", "x'y", 0), 0);
  EXPECT_EQ(qx_srv_cpm_store_alarm_call(number.c_str(), 0), 0);
  int time = 0;
  EXPECT_EQ(qx_srv_cpm_store_error_call(number.c_str(), "x'y", 2, 1, -1, -1, nullptr, &time), 0);
  qx_srv_cpm_solve_error_calls(number.c_str(), lift, time + 1, 2, -1, -1);
  EXPECT_EQ(rows_of<LIFT_S>(TABLE_TYPE_LIFT).size(), 2u);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).back().lift, lift);
  EXPECT_EQ(rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL).back().lift_tel_num, tel_num);
  EXPECT_EQ(rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL).back().lift, lift);
}

struct ERROR_REPORT {
  int type;
  int call_state;
  bool solved;  // stored with solution_time = time_stamp
  const char* note;
};

TEST_F(Records, ErrorReportsAndTheLiftsNewestReportOfEachType) {
  const int tel_num = add_tel_num(kNumber, "DB_P100");
  const int lift = add_lift(tel_num, "12345678");
  const ERROR_REPORT reports[] = {
      {ERROR_CALL_TYPE_RESCUE_ACTION, 0, true, ""},
      {ERROR_CALL_TYPE_BATTERY_FAILED, 0, false, ""},
      {ERROR_CALL_TYPE_STUCKED_BUTTON, 1, true, "DB_ERROR_CALL_END"},
      {ERROR_CALL_TYPE_AUDIO, 0, false, ""},
  };
  std::vector<int> ids;
  for (const ERROR_REPORT& r : reports) {
    int lift_id = 0;
    int time = 0;
    ASSERT_EQ(qx_srv_cpm_store_error_call(kNumber, "12345678", r.type, r.call_state, 2, 3, &lift_id, &time), 0);
    EXPECT_EQ(lift_id, lift);
    EXPECT_EQ(time, phone().wall_now());
    const ERROR_CALL row = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL).back();
    ids.push_back(row.id);
    EXPECT_EQ(row.type, r.type);
    EXPECT_EQ(row.call_state, r.call_state);
    EXPECT_EQ(row.solution_time, r.solved ? row.time_stamp : 0);
    EXPECT_STREQ(row.note, r.note);
    EXPECT_EQ(row.shaft_number, 2);
    EXPECT_EQ(row.audio_unit_position, 3);
    EXPECT_EQ(row.lift, lift);
    EXPECT_EQ(row.lift_tel_num, tel_num);
    EXPECT_STREQ(row.lift_id, "12345678");
    phone().advance(1000);
  }
  const auto l = row_by_id<LIFT_S>(TABLE_TYPE_LIFT, lift);
  EXPECT_EQ(l.rescue_active, 0);
  EXPECT_EQ(l.last_rescue_action_error_call, ids[0]);
  EXPECT_EQ(l.last_battery_failed_error_call, ids[1]);
  EXPECT_EQ(l.last_stucked_button_error_call, ids[2]);
  EXPECT_EQ(l.last_audio_error_call, ids[3]);
  EXPECT_STREQ(l.lift_id, "12345678");  // the rest of the LIFT is kept
}

TEST_F(Records, ErrorReportWithANewIdentificationMakesALift) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  int lift_id = 0;
  int time = 0;
  ASSERT_EQ(qx_srv_cpm_store_error_call(kNumber, "777", ERROR_CALL_TYPE_AUDIO, 0, -1, -1, &lift_id, &time), 0);
  EXPECT_EQ(lift_id, 0);  // only a lift found by the lookup is handed out
  const auto lifts = rows_of<LIFT_S>(TABLE_TYPE_LIFT);
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].tel_num, tel_num);
  EXPECT_EQ(lifts[0].last_audio_error_call, rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL)[0].id);
}

// Solving walks the older open reports of the same number, type, shaft and unit from the newest and stops
// at the first one that reported an ended error.
TEST_F(Records, SolvingStopsAtTheFirstEndedReport) {
  add_tel_num(kNumber, "DB_P100");
  struct OLD {
    int call_state;
    int shaft;
  };
  const OLD old[] = {{0, 2}, {1, 2}, {0, 2}, {0, 5}, {0, 2}};  // oldest first
  std::vector<int> ids;
  for (const OLD& o : old) {
    int time = 0;
    ASSERT_EQ(qx_srv_cpm_store_error_call(kNumber, nullptr, 1, o.call_state, o.shaft, 3, nullptr, &time), 0);
    ids.push_back(rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL).back().id);
    phone().advance(1000);
  }
  const int now = static_cast<int>(phone().wall_now());
  qx_srv_cpm_solve_error_calls(kNumber, 0, now, 1, 2, 3);
  const auto rows = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].solution_time, now);
  EXPECT_STREQ(rows[4].note, "DB_ERROR_CALL_SOLVED_BY_SERVER");
  EXPECT_EQ(rows[2].solution_time, now);
  EXPECT_STREQ(rows[1].note, "DB_ERROR_CALL_END");  // the ended report stays as it was
  EXPECT_EQ(rows[0].solution_time, 0);              // behind it: untouched
  EXPECT_EQ(rows[3].solution_time, 0);              // another shaft
}

TEST_F(Records, EveryWriteIsAnnouncedToTheClients) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  add_lift(tel_num);
  (void)rows_of<NOTIFICATION>(TABLE_TYPE_NOTIFICATION);
  db_notify_dispatch();
  ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", nullptr, 0), 0);
  ASSERT_EQ(qx_srv_cpm_store_alarm_call(kNumber, 1), 0);
  std::set<std::pair<int, int>> seen;  // table type, state
  for (const auto& n : rows_of<NOTIFICATION>(TABLE_TYPE_NOTIFICATION)) seen.emplace(n.table_type, n.state);
  EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{TABLE_TYPE_CHECKING_CALL, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_CHECKING_CALL_LAST, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_LIFT_TEL_NUM, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_ALARM_CALL, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_ALARM_CALL_LAST, DB_ROW_INSERTED}}));
}

// A main row that cannot be written is reported; the alarm call's _LAST row is written all the same.
TEST_F(Records, FailedMainRowIsReported) {
  const int tel_num = add_tel_num(kNumber, "DB_ACCEPT");
  ASSERT_EQ(db_exec(cnf_context(), "DROP TABLE ALARM_CALL", nullptr, nullptr), 0);
  ASSERT_EQ(db_exec(cnf_context(), "DROP TABLE CHECKING_CALL", nullptr, nullptr), 0);
  EXPECT_EQ(qx_srv_cpm_store_alarm_call(kNumber, 0), 1);
  EXPECT_EQ(rows_of<ALARM_CALL>(TABLE_TYPE_ALARM_CALL_LAST).size(), 1u);
  EXPECT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", nullptr, 0), 1);
  const auto number = row_by_id<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, tel_num);
  EXPECT_EQ(number.last_alarm_call, 0);
  EXPECT_EQ(number.last_checking_call, 0);
}

TEST_F(Records, ErrorResultTexts) {
  char text[CP_RESULT_TEXT_SIZE] = "COMMUNICATION_NOT_FINISHED";
  qx_srv_cpm_error_result_string(text, 7);
  EXPECT_STREQ(text, "COMMUNICATION_NOT_FINISHED");
  qx_srv_cpm_error_result_string(text, CALL_ERROR_LINE_UNREGISTERED);
  EXPECT_STREQ(text, "LINE_UNREGISTERED");
  qx_srv_cpm_error_result_string(text, CALL_ERROR_TIMEOUT_EXPIRED);
  EXPECT_STREQ(text, "TIMEOUT_EXPIRED");
}

}  // namespace
}  // namespace fake_cp
