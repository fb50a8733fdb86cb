// Fixture of the report tests: the e-mail test database (a scratch data
// directory with a real config.db) plus small builders of lifts, users,
// numbers, REPORT rows and call records, a fixed time zone, and the e-mails
// that the reports hand to the e-mail module (held in its queue).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/scheduler/email.h"
#include "server/scheduler/email_internal.h"
#include "server/scheduler/report.h"
#include "test_berlin_time.h"
#include "test_email_fixture.h"

namespace report_test {

using email_test::rows_of;
using email_test::set_text;

// Seconds since 1970 of a local wall-clock time in the test's time zone.
inline int32_t local_time(int year, int month, int day, int hour, int minute, int second) {
  // Narrows to int32_t, the width of the time fields that the builders below write, such as
  // time_stamp and last_checking_call.
  return static_cast<int32_t>(local_wall_time(year, month, day, hour, minute, second));
}

// The attachment text as the recipient gets it (the module drops the final NUL).
inline std::string attachment_text(const EMAIL_JOB& job, size_t index = 0) {
  // An index past the end yields the text "(none)" rather than an out-of-range access, so a
  // missing attachment shows up as a plain mismatch in EXPECT_EQ.
  if (index >= job.attachments.size()) return "(none)";
  std::string data = job.attachments[index].data;
  // Only one trailing NUL is removed, and only when present: data "ab\0" gives "ab", and "ab"
  // stays as it is.
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// Adds to the e-mail database fixture a fixed time zone that holds for the whole test, so CSV
// times built by local_time and report_time_text agree. Derived fixtures call start_email before
// any report runs.
class ReportTest : public email_test::EmailDbTest {
 protected:
  void SetUp() override {
    // The zone is set before the base SetUp, and TearDown drops it only after the base TearDown,
    // so the database and the e-mail module run under the fixed rule for their whole lifetime.
    zone_.emplace("CET-1CEST,M3.5.0,M10.5.0/3");
    EmailDbTest::SetUp();
  }
  void TearDown() override {
    EmailDbTest::TearDown();
    zone_.reset();
  }

  // A running e-mail module whose thread holds the jobs in the queue.
  void start_email() {
    // SMTP settings go into the database before email_init, and the hold is requested before the
    // module starts.
    store_smtp("mail.x.test", 25, 0, "user", "secret", "server@x.test");
    email_thread_hold(1);
    email_init();
  }

  // Every job queued so far, in order.
  static std::vector<std::unique_ptr<EMAIL_JOB>> take_jobs() {
    std::vector<std::unique_ptr<EMAIL_JOB>> jobs;
    while (auto job = email_queue_take()) jobs.push_back(std::move(job));
    return jobs;
  }

  // Inserts a LIFT_TEL_NUM row and returns its new id. The defaults give a 24-hour period,
  // last_checking_call 0 and last result 1. Each builder sets size to the struct size and expects
  // cnf_insert to return 1; on failure the test is marked failed and the returned id stays 0.
  static int32_t add_number(const std::string& tel, int32_t periodicity = 24, const std::string& type = "",
                            int32_t last_call = 0, int32_t last_result = 1, const std::string& result_text = "") {
    LIFT_TEL_NUM row{};
    row.size = sizeof row;
    set_text(row.tel_num, tel);
    row.checking_call_periodicity = periodicity;
    set_text(row.lift_checking_call_resp_type, type);
    row.last_checking_call = last_call;
    row.last_checking_call_result = last_result;
    set_text(row.last_checking_call_result_string, result_text);
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &row, &id), 1);
    return id;
  }

  static int32_t add_lift(const std::string& name, int32_t group, int32_t number, const std::string& address = "") {
    LIFT_S row{};
    row.size = sizeof row;
    set_text(row.name, name);
    // sn_num mirrors the name, so callers need not pass a serial number.
    set_text(row.sn_num, name);
    set_text(row.address, address);
    row.lift_group = group;
    // tel_num takes the id returned by add_number, not the phone text. Group 0 is how the tests
    // build a lift without a group.
    row.tel_num = number;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT, &row, &id), 1);
    return id;
  }

  static int32_t add_group(const std::string& name) {
    LIFT_GROUP row{};
    row.size = sizeof row;
    set_text(row.name, name);
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT_GROUP, &row, &id), 1);
    return id;
  }

  static int32_t add_user(const std::string& username, const std::string& first, const std::string& sur,
                          const std::string& email) {
    USER_S row{};
    row.size = sizeof row;
    set_text(row.username, username);
    set_text(row.password, "pw");
    set_text(row.firstname, first);
    set_text(row.surname, sur);
    set_text(row.email, email);
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_USER, &row, &id), 1);
    return id;
  }

  static void link_user(int32_t group, int32_t user) {
    LIFT_GROUP_USER row{};
    row.size = sizeof row;
    row.lift_group_id = group;
    row.user_id = user;
    // nullptr is passed for the id, since callers of link_user have no use for it.
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT_GROUP_USER, &row, nullptr), 1);
  }

  // A REPORT row listing every kind with the default filters; texts set only on the default row.
  static int32_t add_report(int32_t def, int32_t group, int32_t instant_alarm = 0, int32_t instant_checking = 0,
                            const std::string& description = "") {
    // Only the row with def 1 gets subject and body texts. The instant e-mails take their texts
    // from it even for group rows, which add only their description in brackets.
    REPORT row{};
    row.size = sizeof row;
    row.def = def;
    row.lift_group = group;
    row.checking_calls = row.alarm_calls = row.outgoing_calls = 1;
    row.checking_calls_filter = 15;
    row.alarm_calls_filter = 31;
    row.outgoing_calls_filter = 3;
    row.is_instant_report_alarm_calls_active = instant_alarm;
    row.is_instant_report_check_calls_active = instant_checking;
    set_text(row.instant_group_description, description);
    if (def == 1) {
      set_text(row.checking_subject_text, "Checking subject");
      set_text(row.alarm_subject_text, "Alarm subject");
      set_text(row.outgoing_subject_text, "Outgoing subject");
      set_text(row.checking_body_text, "Checking: %CHECKINGCALLS calls, %INTERCOMS lifts");
      set_text(row.alarm_body_text, "Alarm: %ALARMCALLS calls, %INTERCOMS lifts");
      set_text(row.outgoing_body_text, "Outgoing: %OUTGCALLS calls, %INTERCOMS lifts");
      set_text(row.instant_alarm_subject_text, "Alarm warning");
      set_text(row.instant_checking_subject_text, "Checking warning");
      set_text(row.instant_alarm_body_text, "Alarm call occured on lifts listed below.");
      set_text(row.instant_checking_body_text, "Lifts listed below have not called.");
    }
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_REPORT, &row, &id), 1);
    return id;
  }

  static void add_email_destination(int32_t report, const std::string& checking, const std::string& alarm,
                                    const std::string& outgoing) {
    REPORT_EMAIL_DESTINATION row{};
    row.size = sizeof row;
    row.report = report;
    // def is always 1 here, whatever row report points to.
    row.def = 1;
    set_text(row.checking_call_destination, checking);
    set_text(row.alarm_call_destination, alarm);
    set_text(row.outgoing_call_destination, outgoing);
    EXPECT_EQ(cnf_insert(TABLE_TYPE_REPORT_EMAIL_DESTINATION, &row, nullptr), 1);
  }

  static void add_user_destination(int32_t report, int32_t user) {
    REPORT_USER_DESTINATION row{};
    row.size = sizeof row;
    row.report = report;
    row.user = user;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_REPORT_USER_DESTINATION, &row, nullptr), 1);
  }

  // Returns the alarm id. Passing lift 0 with a number id records a call on the number alone,
  // which the per-number alarm test uses.
  static int32_t add_alarm(int32_t time, int32_t lift, int32_t number, const std::string& tel, int32_t state,
                           const std::string& note = "", int32_t user = 0) {
    ALARM_CALL row{};
    row.size = sizeof row;
    row.time_stamp = time;
    row.lift = lift;
    row.lift_tel_num = number;
    set_text(row.tel_num, tel);
    row.call_state = state;
    row.shaft_number = -1;
    set_text(row.note, note);
    row.user = user;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_ALARM_CALL, &row, &id), 1);
    return id;
  }

  static void add_checking(int32_t time, int32_t lift, int32_t number, int32_t type, int32_t result,
                           const std::string& result_text, const std::string& tel = "") {
    CHECKING_CALL row{};
    row.size = sizeof row;
    row.time_stamp = time;
    row.lift = lift;
    row.lift_tel_num = number;
    row.type = type;
    row.result = result;
    set_text(row.result_string, result_text);
    set_text(row.tel_num, tel);
    EXPECT_EQ(cnf_insert(TABLE_TYPE_CHECKING_CALL, &row, nullptr), 1);
  }

  static void add_outgoing(int32_t time, int32_t user, int32_t lift, int32_t called_user, int32_t state,
                           const std::string& number, const std::string& note = "") {
    OUTGOING_CALL row{};
    row.size = sizeof row;
    row.time_stamp = time;
    row.user = user;
    row.called_lift = lift;
    row.called_user = called_user;
    row.call_state = state;
    set_text(row.called_num, number);
    set_text(row.note, note);
    EXPECT_EQ(cnf_insert(TABLE_TYPE_OUTGOING_CALL, &row, nullptr), 1);
  }

  static LIFT_S lift_row(int32_t id) {
    // On no match the size check fails and a zeroed LIFT_S is returned, so field checks that
    // follow compare against 0 instead of indexing an empty vector.
    auto rows = rows_of<LIFT_S>(TABLE_TYPE_LIFT, "id=?", {int64_t{id}});
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? LIFT_S{} : rows[0];
  }

 private:
  // Held in an optional so the guard is created in SetUp and ended in TearDown, not at fixture
  // construction and destruction.
  std::optional<ZoneGuard> zone_;
};

}  // namespace report_test
