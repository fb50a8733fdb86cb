// Instant reports: which lifts are listed, the LIFT marks they leave, the
// "lifts.csv" lines and the e-mail of each REPORT row.
#include <gtest/gtest.h>

#include "test_report_fixture.h"

namespace {

using report_test::attachment_text;
using report_test::local_time;
using report_test::ReportTest;
using report_test::rows_of;
using report_test::set_text;

// Both headers end with CRLF, as every CSV line does. Tests build the whole expected text by
// appending data lines to them.
constexpr char ALARM_HEADER[] = "Intercom;Contact number;Last alarm call time;Note\r\n";
constexpr char CHECKING_HEADER[] = "Intercom;Contact number;Last checking call time;Last checking call result\r\n";

// Every test starts with the queue held and three REPORT rows. The default row (group 0) has fixed
// e-mail destinations and both instant flags off. The alarm_group_ row has both flags on,
// description "North" and one user destination. The quiet_group_ row has both flags off.
class ReportInstant : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    start_email();
    alarm_group_ = add_group("alarm group");
    quiet_group_ = add_group("quiet group");
    default_report_ = add_report(1, 0);
    add_email_destination(default_report_, "check@x.test", "alarm@x.test", "out@x.test");
    alarm_report_ = add_report(0, alarm_group_, 1, 1, "North");
    watcher_ = add_user("watcher", "W", "", "watcher@x.test");
    add_user_destination(alarm_report_, watcher_);
    add_report(0, quiet_group_, 0, 0);
    // A fixed local time, so the expected CSV time text can be written out literally. The checking
    // tests use the real clock instead, since overdue is judged against the current time.
    t_ = local_time(2026, 5, 4, 13, 7, 9);
  }

  int32_t alarm_group_ = 0, quiet_group_ = 0, default_report_ = 0, alarm_report_ = 0, watcher_ = 0, t_ = 0;
};

TEST_F(ReportInstant, AlarmIsReportedOnceAndTheLiftIsMarkedWithTheCallTime) {
  const int32_t number = add_number("12345");
  const int32_t lift = add_lift("Lift A", alarm_group_, number);
  // The older call is not listed: the run gives one line for the lift, with its newest call.
  add_alarm(t_ - 100, lift, number, "12345", 1, "older");
  add_alarm(t_, lift, number, "12345", 1, "note text");

  EXPECT_EQ(report_instant_alarm(), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Recipients come from the group row's user destination. Subject and body come from the default
  // row, with the group description added in brackets.
  EXPECT_EQ(jobs[0]->recipients, (std::vector<std::string>{"watcher@x.test"}));
  EXPECT_EQ(jobs[0]->subject, "Alarm warning (North)");
  EXPECT_EQ(jobs[0]->body, "Alarm call occured on lifts listed below.");
  EXPECT_EQ(jobs[0]->bcc, 1);
  ASSERT_EQ(jobs[0]->attachments.size(), 1u);
  EXPECT_EQ(jobs[0]->attachments[0].name, "lifts.csv");
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(ALARM_HEADER) + "Lift A;12345;2026-05-04 13:07:09;note text\r\n");
  // Marked with the newest reported call, not with the time of the run.
  EXPECT_EQ(lift_row(lift).last_alarm_call_report_timestamp, t_);

  // A second run with no newer call queues nothing, since both calls are at or before the mark.
  EXPECT_EQ(report_instant_alarm(), 0);
  EXPECT_TRUE(take_jobs().empty());

  // A call that came in meanwhile with an older clock reading than the run is still newer than the mark.
  add_alarm(t_ + 1, lift, number, "12345", 1, "a;b \"q\"");
  // The note holds a semicolon and double quotes. The expected field is wrapped in double quotes,
  // its inner double quotes become single quotes, and the time text is one second later.
  report_instant_alarm();
  jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(ALARM_HEADER) + "Lift A;12345;2026-05-04 13:07:10;\"a;b 'q'\"\r\n");
}

TEST_F(ReportInstant, AlarmOfLiftsWithoutAnActiveReportIsMarkedButNotSent) {
  const int32_t n1 = add_number("1");
  const int32_t n2 = add_number("2");
  const int32_t quiet = add_lift("Quiet", quiet_group_, n1);
  const int32_t loose = add_lift("No group", 0, n2);  // default row without the flag
  add_alarm(t_, quiet, n1, "1", 1, "x");
  add_alarm(t_ + 5, loose, n2, "2", 1, "y");
  // Neither lift has a report row with the instant alarm flag on, yet each lift's mark moves to
  // its newest call, so these calls are never reported later.
  report_instant_alarm();
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(lift_row(quiet).last_alarm_call_report_timestamp, t_);
  EXPECT_EQ(lift_row(loose).last_alarm_call_report_timestamp, t_ + 5);

  // Once the default row has the flag, lifts without a group go to its e-mail addresses; old calls stay done.
  auto rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{default_report_}});
  REPORT def = rows[0];
  // size is set again before cnf_update, as for each row written back in these tests.
  def.size = sizeof def;
  def.is_instant_report_alarm_calls_active = 1;
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &def), 1);
  // A run right after the flag is switched on sends nothing, because the earlier calls are already
  // at or before the mark.
  report_instant_alarm();
  EXPECT_TRUE(take_jobs().empty());
  add_alarm(t_ + 60, loose, n2, "2", 1, "");
  report_instant_alarm();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // With no group row, the default row's alarm destination is the recipient and the subject has no
  // bracketed description. The time text is t_ plus 60 seconds.
  EXPECT_EQ(jobs[0]->recipients, (std::vector<std::string>{"alarm@x.test"}));
  EXPECT_EQ(jobs[0]->subject, "Alarm warning");
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(ALARM_HEADER) + "No group;2;2026-05-04 13:08:09;\r\n");
}

TEST_F(ReportInstant, AlarmPerNumberListsEveryLiftButPerLiftTypesOnlyTheFirst) {
  const int32_t shared = add_number("300", 24, "DB_CPC");
  const int32_t s1 = add_lift("S1", alarm_group_, shared);
  const int32_t s2 = add_lift("S2", alarm_group_, shared);
  const int32_t p100 = add_number("400", 24, "DB_P100");
  const int32_t p1 = add_lift("P1", alarm_group_, p100);
  const int32_t p2 = add_lift("P2", alarm_group_, p100);
  // Lift 0 on the DB_CPC number: the call belongs to the number, so each lift on it gets its own
  // line and mark.
  add_alarm(t_, 0, shared, "300", 1, "on the number");
  add_alarm(t_, p2, p100, "400", 1, "second lift");
  add_alarm(t_ + 1, p1, p100, "400", 1, "first lift");
  // On the DB_P100 number only P1, the first lift added, appears, with its own newer call. P2's
  // earlier call is neither listed nor marked, so its mark stays 0.
  report_instant_alarm();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(ALARM_HEADER) +
                                           "S1;300;2026-05-04 13:07:09;on the number\r\n"
                                           "S2;300;2026-05-04 13:07:09;on the number\r\n"
                                           "P1;400;2026-05-04 13:07:10;first lift\r\n");
  EXPECT_EQ(lift_row(s1).last_alarm_call_report_timestamp, t_);
  EXPECT_EQ(lift_row(s2).last_alarm_call_report_timestamp, t_);
  EXPECT_EQ(lift_row(p1).last_alarm_call_report_timestamp, t_ + 1);
  EXPECT_EQ(lift_row(p2).last_alarm_call_report_timestamp, 0);
}

TEST_F(ReportInstant, CheckingOverdueSingleLiftIsListedOnceUntilFoundInTime) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // 25 hours back is past the number's 24-hour periodicity, so the lift counts as overdue although
  // its last result was a success.
  const int32_t late = now - 25 * 3600;
  const int32_t number = add_number("12345", 24, "", late, 1, "SUCCESS");
  const int32_t lift = add_lift("Lift A", alarm_group_, number);
  EXPECT_EQ(report_instant_checking(), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->subject, "Checking warning (North)");
  EXPECT_EQ(jobs[0]->body, "Lifts listed below have not called.");
  EXPECT_EQ(jobs[0]->recipients, (std::vector<std::string>{"watcher@x.test"}));
  EXPECT_EQ(attachment_text(*jobs[0]),
            std::string(CHECKING_HEADER) + "Lift A;12345;" + report_time_text(late) + ";SUCCESS;\r\n");
  // report_was_sent is set, so the next run leaves the lift out.
  EXPECT_EQ(lift_row(lift).report_was_sent, 1);

  report_instant_checking();
  EXPECT_TRUE(take_jobs().empty());

  // A successful call in time clears the mark; a failed one in time lists the lift again.
  auto numbers = rows_of<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, "id=?", {int64_t{number}});
  LIFT_TEL_NUM row = numbers[0];
  row.size = sizeof row;
  // A call 60 seconds ago lies inside the period. With the stored result still 1, the lift is in
  // time and its mark goes back to 0.
  row.last_checking_call = now - 60;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LIFT_TEL_NUM, &row), 1);
  report_instant_checking();
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(lift_row(lift).report_was_sent, 0);

  // Same time inside the period but result 0: the lift is listed again with the new result text,
  // so a failure counts like no call.
  row.last_checking_call_result = 0;
  set_text(row.last_checking_call_result_string, "BUSY_OR_NOT_HANDLED");
  ASSERT_EQ(cnf_update(TABLE_TYPE_LIFT_TEL_NUM, &row), 1);
  report_instant_checking();
  jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]),
            std::string(CHECKING_HEADER) + "Lift A;12345;" + report_time_text(now - 60) + ";BUSY_OR_NOT_HANDLED;\r\n");
}

TEST_F(ReportInstant, CheckingPerNumberPairsLiftsWithTheLatestCalls) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  const int32_t three = add_number("500", 24, "DB_CPC");
  add_lift("L0", alarm_group_, three);
  add_lift("L1", alarm_group_, three);
  add_lift("L2", alarm_group_, three);
  add_checking(now - 7200, 0, three, 0, 1, "SUCCESS");
  add_checking(now - 3600, 0, three, 0, 1, "TIMEOUT_EXPIRED");
  // Only two of number 500's three calls lie inside its 24-hour period, fewer than its three
  // lifts.
  add_checking(now - 30 * 3600, 0, three, 0, 1, "too old");
  // Two lifts and two calls in the period, the earlier one failed: both listed.
  const int32_t two = add_number("600", 24, "DB_CPC");
  add_lift("M0", alarm_group_, two);
  add_lift("M1", alarm_group_, two);
  add_checking(now - 7200, 0, two, 0, 0, "COMMUNICATION_NOT_FINISHED");
  add_checking(now - 3600, 0, two, 0, 1, "SUCCESS");
  // Two lifts in time: nothing.
  const int32_t fine = add_number("700", 24, "DB_CPC");
  add_lift("F0", alarm_group_, fine);
  add_lift("F1", alarm_group_, fine);
  add_checking(now - 7200, 0, fine, 0, 1, "SUCCESS");
  add_checking(now - 3600, 0, fine, 0, 1, "SUCCESS");

  // Lines pair lifts, in order of insertion, with calls newest first. For 500, L0 gets the 1-hour
  // call, L1 the 2-hour call, and L2, left without a call, gets empty time and result. Number 700
  // does not appear.
  report_instant_checking();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(CHECKING_HEADER) + "L0;500;" + report_time_text(now - 3600) +
                                           ";TIMEOUT_EXPIRED;\r\n"
                                           "L1;500;" +
                                           report_time_text(now - 7200) +
                                           ";SUCCESS;\r\n"
                                           "L2;500;;;\r\n"
                                           "M0;600;" +
                                           report_time_text(now - 3600) +
                                           ";SUCCESS;\r\n"
                                           "M1;600;" +
                                           report_time_text(now - 7200) + ";COMMUNICATION_NOT_FINISHED;\r\n");
}

TEST_F(ReportInstant, CheckingPerNumberLooksAtTheLastCallsOfItsOwnPeriod) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // Periodicity 24: four calls in the period, the last two decide (the older failure does not count).
  const int32_t day = add_number("900", 24, "DB_CPC");
  add_lift("D0", alarm_group_, day);
  add_lift("D1", alarm_group_, day);
  add_checking(now - 20 * 3600, 0, day, 0, 0, "TIMEOUT_OCCURED");
  add_checking(now - 10 * 3600, 0, day, 0, 1, "SUCCESS");
  add_checking(now - 5 * 3600, 0, day, 0, 0, "MSG_TOO_LONG");
  add_checking(now - 1 * 3600, 0, day, 0, 1, "SUCCESS");
  // Periodicity 2 over calls of the same age: only the last one lies in its period.
  const int32_t hours = add_number("901", 2, "DB_CPC");
  add_lift("H0", alarm_group_, hours);
  add_lift("H1", alarm_group_, hours);
  add_checking(now - 5 * 3600, 0, hours, 0, 1, "SUCCESS");
  add_checking(now - 1 * 3600, 0, hours, 0, 1, "SUCCESS");
  // Number 900 is listed because its two newest calls include a failure. Number 901 is listed
  // because its 2-hour period holds one call for two lifts, so H1 gets empty fields.
  report_instant_checking();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(CHECKING_HEADER) + "D0;900;" + report_time_text(now - 3600) +
                                           ";SUCCESS;\r\n"
                                           "D1;900;" +
                                           report_time_text(now - 5 * 3600) +
                                           ";MSG_TOO_LONG;\r\n"
                                           "H0;901;" +
                                           report_time_text(now - 3600) +
                                           ";SUCCESS;\r\n"
                                           "H1;901;;;\r\n");
}

TEST_F(ReportInstant, CheckingPerLiftTypesLookAtEachLiftsOwnCalls) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  const int32_t number = add_number("800", 24, "DB_CPC_KONE");
  const int32_t ok = add_lift("OK", alarm_group_, number);
  const int32_t late = add_lift("Late", alarm_group_, number);
  const int32_t never = add_lift("Never", alarm_group_, number);
  // Late's newest call, 30 hours old and failed, is the one shown, and its older success is
  // ignored. Never has no call and gets empty fields. OK, called an hour ago, is neither listed
  // nor marked.
  add_checking(now - 3600, ok, number, 0, 1, "SUCCESS");
  add_checking(now - 40 * 3600, late, number, 0, 1, "SUCCESS");
  add_checking(now - 30 * 3600, late, number, 0, 0, "TIMEOUT_OCCURED");
  report_instant_checking();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(attachment_text(*jobs[0]), std::string(CHECKING_HEADER) + "Late;800;" + report_time_text(now - 30 * 3600) +
                                           ";TIMEOUT_OCCURED;\r\n"
                                           "Never;800;;;\r\n");
  EXPECT_EQ(lift_row(ok).report_was_sent, 0);
  EXPECT_EQ(lift_row(late).report_was_sent, 1);
  EXPECT_EQ(lift_row(never).report_was_sent, 1);
}

TEST_F(ReportInstant, SubjectIsCutAndMissingDefaultRowSendsNothing) {
  auto rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{default_report_}});
  REPORT def = rows[0];
  def.size = sizeof def;
  // 79 characters of subject plus " (" plus 79 of description plus ")" make 162 characters. The
  // expected subject is the first 99 of them.
  set_text(def.instant_alarm_subject_text, std::string(79, 's'));
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &def), 1);
  rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{alarm_report_}});
  REPORT group = rows[0];
  group.size = sizeof group;
  set_text(group.instant_group_description, std::string(79, 'd'));
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &group), 1);
  const int32_t number = add_number("1");
  const int32_t lift = add_lift("A", alarm_group_, number);
  add_alarm(t_, lift, number, "1", 1, "n");
  report_instant_alarm();
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->subject, (std::string(79, 's') + " (" + std::string(79, 'd') + ")").substr(0, 99));

  // Without the default row no e-mail is built, even for the group row with its flag on, yet the
  // lift's mark still moves to the new call.
  ASSERT_EQ(cnf_delete(TABLE_TYPE_REPORT, default_report_), 1);
  add_alarm(t_ + 1, lift, number, "1", 1, "n");
  report_instant_alarm();
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(lift_row(lift).last_alarm_call_report_timestamp, t_ + 1);
}

TEST_F(ReportInstant, FindInstantReportByGroupAndKind) {
  LIFT_S lift{};
  lift.lift_group = alarm_group_;
  int32_t def = -1;
  // The group row's id comes back, and def is set to 0, the def value of that row.
  EXPECT_EQ(report_find_instant(&lift, REPORT_TASK_INSTANT_ALARM, &def), alarm_report_);
  EXPECT_EQ(def, 0);
  lift.lift_group = quiet_group_;
  // The quiet group's row has the instant checking flag off, so 0 is returned. A null lift also
  // gives 0.
  EXPECT_EQ(report_find_instant(&lift, REPORT_TASK_INSTANT_CHECKING, &def), 0);
  EXPECT_EQ(report_find_instant(nullptr, REPORT_TASK_INSTANT_ALARM, &def), 0);
  // Task type 6 is not an instant kind: 0 is returned and a message naming the type goes to
  // stdout, captured here so it can be checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_find_instant(&lift, 6, &def), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("unexpected task_type 6"), std::string::npos) << log;
}

}  // namespace
