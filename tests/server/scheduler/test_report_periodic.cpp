// Periodic reports: the rows made at start, the body template, the filters,
// the CSV lines and the e-mails of default and group reports.
#include <gtest/gtest.h>

#include <regex>

#include "test_report_fixture.h"

namespace {

using report_test::attachment_text;
using report_test::local_time;
using report_test::ReportTest;
using report_test::rows_of;
using report_test::set_text;

using ReportPeriodic = ReportTest;

// Runs report_init on an empty database and checks every row it creates by reading the tables
// back. before and after bracket the call's wall-clock seconds, so a first_run taken from the
// current time must fall between them.
TEST_F(ReportPeriodic, InitMakesTheDefaultRowsOnceAndRefillsEmptyInstantBodies) {
  // The only evidence of each creation step is its log line. The loop searches the whole output
  // for each text, so the order of the lines is not checked.
  testing::internal::CaptureStdout();
  const int32_t before = static_cast<int32_t>(time(nullptr));
  EXPECT_EQ(report_init(), 0);
  const int32_t after = static_cast<int32_t>(time(nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  for (const char* line : {"Add new report row and report smtp dest row.", "Add reporting task row.",
                           "Add instant checking call reporting task row.", "Add instant alarm reporting task row.",
                           "Instant checking report send request."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  const auto reports = rows_of<REPORT>(TABLE_TYPE_REPORT);
  ASSERT_EQ(reports.size(), 1u);
  const REPORT& r = reports[0];
  EXPECT_EQ(r.def, 1);
  EXPECT_EQ(r.lift_group, 0);
  // The three kind flags are checked together through their sum rather than one by one.
  EXPECT_EQ(r.checking_calls + r.alarm_calls + r.outgoing_calls, 3);
  // Read with the ReportFilter test below: 15 sets all four checking bits, 31 lists alarm states
  // 0, 1, 2, 3 and 5, and 3 lists outgoing states 0 and 1.
  EXPECT_EQ(r.checking_calls_filter, 15);
  EXPECT_EQ(r.alarm_calls_filter, 31);
  EXPECT_EQ(r.outgoing_calls_filter, 3);
  EXPECT_STREQ(r.checking_body_text, "Checking calls report.");
  EXPECT_STREQ(r.alarm_body_text, "Alarm calls report.");
  EXPECT_STREQ(r.outgoing_body_text, "Outgoing calls report.");
  EXPECT_STREQ(r.alarm_subject_text, "Velmor Quorvex Server - report");
  EXPECT_STREQ(r.instant_alarm_subject_text, "Velmor Quorvex Server - warning");
  EXPECT_STREQ(r.instant_checking_body_text, "Lifts listed below have not called for the specified time interval.");
  EXPECT_STREQ(r.instant_alarm_body_text, "Alarm call occured on lifts listed below.");
  EXPECT_EQ(r.is_instant_report_alarm_calls_active + r.is_instant_report_check_calls_active, 0);

  // Exactly one e-mail destination row is created. It is tied to the new report through its id,
  // flagged def, and has an empty alarm address.
  const auto dests = rows_of<REPORT_EMAIL_DESTINATION>(TABLE_TYPE_REPORT_EMAIL_DESTINATION);
  ASSERT_EQ(dests.size(), 1u);
  EXPECT_EQ(dests[0].report, r.id);
  EXPECT_EQ(dests[0].def, 1);
  EXPECT_STREQ(dests[0].alarm_call_destination, "");

  const auto tasks = rows_of<TASK>(TABLE_TYPE_TASK);
  // Three tasks and three plans, and the loop shows each task owns exactly one SCHEDULER row,
  // found through that row's task column.
  ASSERT_EQ(tasks.size(), 3u);
  const auto plans = rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER);
  ASSERT_EQ(plans.size(), 3u);
  for (const TASK& task : tasks) {
    // SCOPED_TRACE adds the task type to any failure reported from the loop body.
    SCOPED_TRACE(task.type);
    const auto plan = rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER, "task=?", {int64_t{task.id}});
    ASSERT_EQ(plan.size(), 1u);
    // The type 3 task points at the report through par3. Its plan is type 2 with day32 set, and
    // its first run is checked against the local calendar instead of a fixed number.
    if (task.type == 3) {
      EXPECT_EQ(task.par1, 0);
      EXPECT_EQ(task.par3, r.id);
      EXPECT_EQ(plan[0].type, 2);
      EXPECT_EQ(plan[0].day32, 1);
      EXPECT_EQ(plan[0].hours, 0);
      EXPECT_EQ(plan[0].minutes, 1);
      // The last day of this month at 01:00 standard time.
      const time_t first = plan[0].first_run;
      struct tm t;
      localtime_r(&first, &t);
      const time_t now = time(nullptr);
      struct tm n;
      localtime_r(&now, &n);
      EXPECT_EQ(t.tm_mon, n.tm_mon);
      EXPECT_EQ(t.tm_min, 0);
      // tm_isdst comes from localtime_r of that same instant. While daylight saving time is in
      // effect, 01:00 standard time reads as 02:00 on the wall clock.
      EXPECT_EQ(t.tm_hour, t.tm_isdst > 0 ? 2 : 1);
      // Adding one day and normalising with mktime proves the date is the month's last day. For
      // example, day 31 of a 31-day month plus one becomes day 1 of the next month. tm_isdst -1
      // lets mktime choose the offset for the new date.
      struct tm next = t;
      next.tm_mday += 1;
      next.tm_isdst = -1;
      mktime(&next);
      EXPECT_NE(next.tm_mon, t.tm_mon);
    } else {
      // The other two tasks get type 1 plans. Type 5 repeats every 1 h 0 min and type 7 every 0 h
      // 5 min, and both are first due at the moment init ran.
      ASSERT_TRUE(task.type == 5 || task.type == 7);
      EXPECT_EQ(plan[0].type, 1);
      EXPECT_EQ(plan[0].hours, task.type == 5 ? 1 : 0);
      EXPECT_EQ(plan[0].minutes, task.type == 5 ? 0 : 5);
      EXPECT_GE(plan[0].first_run, before);
      EXPECT_LE(plan[0].first_run, after);
    }
  }

  // A second start creates nothing; an emptied instant body is filled again.
  REPORT changed = r;
  // size is set to the struct size before each cnf_update in these tests.
  changed.size = sizeof changed;
  set_text(changed.instant_alarm_body_text, "");
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &changed), 1);
  testing::internal::CaptureStdout();
  // The second init must log no "Add " line and leave the counts at 1, 3 and 3. So rows are
  // created only when missing, yet the emptied instant alarm body is restored to its default text.
  report_init();
  const std::string again = testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.find("Add "), std::string::npos) << again;
  EXPECT_EQ(rows_of<REPORT>(TABLE_TYPE_REPORT).size(), 1u);
  EXPECT_EQ(rows_of<TASK>(TABLE_TYPE_TASK).size(), 3u);
  EXPECT_EQ(rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER).size(), 3u);
  EXPECT_STREQ(rows_of<REPORT>(TABLE_TYPE_REPORT)[0].instant_alarm_body_text,
               "Alarm call occured on lifts listed below.");
}

// report_replace_all scans left to right and replaces occurrences that do not overlap. It never
// rescans inserted text and cuts the result to buffer - 1 characters. For example, "xx" with "x"
// replaced by "long" gives "longlong", which buffer 7 cuts to "longlo".
TEST(ReportText, ReplaceAllAndTemplate) {
  struct Case {
    const char* source;
    const char* pattern;
    const char* replacement;
    // Capacity including the terminator; the result holds at most buffer - 1 characters.
    size_t buffer;
    const char* expected;
  };
  const Case cases[] = {
      {"no match here", "%X", "y", 100, "no match here"},
      {"aaaa", "aa", "b", 100, "bb"},  // left to right, no overlap
      {"aaa", "aa", "b", 100, "ba"},
      {"%A%A", "%A", "%A%A", 100, "%A%A%A%A"},  // inserted text is not rescanned
      {"abcdef", "x", "y", 4, "abc"},           // cut to buffer - 1
      {"xx", "x", "long", 7, "longlo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(report_replace_all(c.source, c.pattern, c.replacement, c.buffer), c.expected);
  }

  // The third argument names the placeholder that receives the call count (4), and 12 fills
  // %INTERCOMS. %DATE becomes the current local time, while %OUTGCALLS, not named here, is left as
  // it is.
  const std::string body =
      report_fill_template("Calls: %ALARMCALLS, lifts: %INTERCOMS, %DATE %OUTGCALLS", 12, "%ALARMCALLS", 4);
  EXPECT_TRUE(std::regex_match(body, std::regex(R"(Calls: 4, lifts: 12, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d %OUTGCALLS)")))
      << body;
  // %USER is replaced by an empty string, and a null template yields an empty string instead of
  // failing.
  EXPECT_EQ(report_fill_template("%USER report", 0, "%ALARMCALLS", 0), " report");
  EXPECT_EQ(report_fill_template(nullptr, 0, "%ALARMCALLS", 0), "");
}

// Every call_state from 0 to 6 is tried against each mask. Mask 1 picks state 1, 2 picks state 0,
// and 16 picks state 5. States 4 and 6 are never picked, not even by 31.
TEST(ReportFilter, MasksSelectStates) {
  struct Case {
    int32_t mask;
    std::vector<int32_t> listed_states;
  };
  for (const Case& c : std::vector<Case>{{31, {0, 1, 2, 3, 5}}, {1, {1}}, {2, {0}}, {16, {5}}, {0, {}}}) {
    for (int32_t state = 0; state <= 6; ++state) {
      ALARM_CALL row{};
      row.call_state = state;
      const bool expected = std::find(c.listed_states.begin(), c.listed_states.end(), state) != c.listed_states.end();
      EXPECT_EQ(report_alarm_filter(c.mask, row), expected ? 1 : 0) << c.mask << " " << state;
    }
  }
  // Checking: bit 0 type 0 ok, bit 1 type 0 failed, bit 2 type 1 ok, bit 3 type 1 failed; other results never.
  const int32_t bits[2][2] = {{2, 1}, {8, 4}};
  for (int32_t type = 0; type <= 1; ++type) {
    for (int32_t result = 0; result <= 2; ++result) {
      CHECKING_CALL row{};
      row.type = type;
      row.result = result;
      // All 16 masks are tried for each of the six type and result pairs.
      for (int32_t mask = 0; mask < 16; ++mask) {
        const bool expected = result <= 1 && (mask & bits[type][result]) != 0;
        EXPECT_EQ(report_checking_filter(mask, row), expected ? 1 : 0) << type << result << mask;
      }
    }
  }
  // For outgoing calls, bit value 1 selects state 1 and bit value 2 selects state 0. State 2 is
  // never selected.
  OUTGOING_CALL out{};
  for (int32_t state : {0, 1, 2}) {
    out.call_state = state;
    EXPECT_EQ(report_outgoing_filter(3, out), state <= 1 ? 1 : 0);
    EXPECT_EQ(report_outgoing_filter(1, out), state == 1 ? 1 : 0);
    EXPECT_EQ(report_outgoing_filter(2, out), state == 0 ? 1 : 0);
  }
}

// The CSV row builders join ';' fields and take lift and user names from REPORT_DIRECTORY by id. A
// field is quoted when it holds ';', a quote or a line break, with inner quotes doubled.
TEST_F(ReportPeriodic, CsvLinesShowTimesNamesAndQuoteHostileTexts) {
  REPORT_DIRECTORY d;
  LIFT_S lift{};
  lift.id = 5;
  set_text(lift.name, "Lift A");
  set_text(lift.address, "Main St 1; back");
  d.lifts[5] = lift;
  USER_S user{};
  user.id = 9;
  set_text(user.username, "U");
  set_text(user.firstname, "F");
  set_text(user.surname, "S");
  d.users[9] = user;
  USER_S bare{};
  bare.id = 10;
  set_text(bare.username, "nobody");
  d.users[10] = bare;
  // The expected texts show these same local calendar fields back as "2026-05-04 13:07:09".
  const int32_t at = local_time(2026, 5, 4, 13, 7, 9);

  ALARM_CALL alarm{};
  alarm.time_stamp = at;
  set_text(alarm.tel_num, "12345");
  alarm.call_state = 2;
  alarm.lift = 5;
  // A negative shaft number prints as "Unknown" and audio position 3 prints as 3. Below, shaft 2
  // prints 2 and position 0 prints "Unknown".
  alarm.shaft_number = -1;
  alarm.audio_unit_position = 3;
  set_text(alarm.sn_number, "SN1");
  alarm.user = 9;
  set_text(alarm.note, "say \"hi\"\r\nnext;line");
  // Alarm fields run time; number; state; address; shaft; audio position; SN; lift name; agent;
  // note. State 2 is ANSWERED, and the agent reads " surname firstname (username)" with a leading
  // space.
  EXPECT_EQ(report_alarm_csv_row(alarm, d),
            "2026-05-04 13:07:09;12345;ANSWERED;\"Main St 1; back\";Unknown;3;SN1;Lift A; S F (U);"
            "\"say \"\"hi\"\"\r\nnext;line\"");
  // No user: ten fields with the ninth empty, or "Server" when the server dispatched the call.
  alarm.user = 0;
  set_text(alarm.note, "");
  // State 4 prints as UNKNOWN.
  alarm.call_state = 4;
  alarm.shaft_number = 2;
  alarm.audio_unit_position = 0;
  alarm.lift = 77;  // missing lift: empty address and name
  EXPECT_EQ(report_alarm_csv_row(alarm, d), "2026-05-04 13:07:09;12345;UNKNOWN;;2;Unknown;SN1;;;");
  // With no user, dispatched_by_server fills the agent field with "Server". The next case keeps
  // the flag but sets a user, and the user's name is printed instead.
  alarm.dispatched_by_server = 1;
  EXPECT_EQ(report_alarm_csv_row(alarm, d), "2026-05-04 13:07:09;12345;UNKNOWN;;2;Unknown;SN1;;Server;");
  alarm.user = 10;  // both names empty: a space and the username in parentheses
  EXPECT_EQ(report_alarm_csv_row(alarm, d), "2026-05-04 13:07:09;12345;UNKNOWN;;2;Unknown;SN1;; (nobody);");

  OUTGOING_CALL out{};
  out.time_stamp = at;
  set_text(out.called_num, "555");
  out.call_state = 1;
  out.called_lift = 5;
  out.user = 9;
  set_text(out.note, "n");
  // Outgoing fields run time; number; state; address; opponent; agent; note. State 1 is OUTGOING,
  // and here the agent reads "firstname surname (username)" without a leading space.
  EXPECT_EQ(report_outgoing_csv_row(out, d), "2026-05-04 13:07:09;555;OUTGOING;\"Main St 1; back\";Lift A;F S (U);n");
  // With no called lift the opponent is the called user's username alone, and the address is
  // empty. State 0 prints MISSED.
  out.called_lift = 0;
  out.called_user = 10;
  out.user = 0;
  out.call_state = 0;
  set_text(out.note, "");
  EXPECT_EQ(report_outgoing_csv_row(out, d), "2026-05-04 13:07:09;555;MISSED;;nobody;;");

  CHECKING_CALL check{};
  check.time_stamp = local_time(2026, 1, 15, 8, 0, 0);  // standard time
  set_text(check.tel_num, "12345");
  set_text(check.lift_id, "L-1");
  check.lift = 5;
  set_text(check.result_string, "SUCCESS");
  // Checking fields run time; number; lift_id; lift name; result string; address, with the address
  // last and quoted.
  EXPECT_EQ(report_checking_csv_row(check, d), "2026-01-15 08:00:00;12345;L-1;Lift A;SUCCESS;\"Main St 1; back\"");
}

// A default report and a group report over one fixture.
class ReportPeriodicSend : public ReportTest {
 protected:
  // One default report (group 0) and one group report share these rows. Lift A has no group, and
  // Lift B's group has no report, so both belong to the default report. Lift G and number 222
  // belong to group_. Calls are spaced one second apart from t1_.
  void SetUp() override {
    ReportTest::SetUp();
    start_email();
    group_ = add_group("G7");
    other_group_ = add_group("no report");
    number_a_ = add_number("111");
    number_g_ = add_number("222");
    lift_a_ = add_lift("Lift A", 0, number_a_, "Addr A");
    lift_b_ = add_lift("Lift B", other_group_, number_a_, "Addr B");  // its group has no report: default
    lift_g_ = add_lift("Lift G", group_, number_g_, "Addr G");
    agent_ = add_user("agent", "Fa", "Sa", "agent@x.test");
    // member has no surname and empty_ has no e-mail. They show up as "Fm (member)" and as an
    // empty recipient entry.
    member_ = add_user("member", "Fm", "", "member@x.test");
    empty_ = add_user("empty", "", "", "");
    link_user(group_, member_);
    link_user(group_, empty_);
    default_report_ = add_report(1, 0);
    add_email_destination(default_report_, "check@x.test", "alarm@x.test", "out@x.test");
    // The second destination has only an alarm address. So the outgoing and checking recipient
    // lists get an empty second entry, while the alarm list gets both addresses.
    add_email_destination(default_report_, "", "alarm2@x.test", "");
    group_report_ = add_report(0, group_, 0, 0, "Group seven");
    add_user_destination(group_report_, member_);
    add_user_destination(group_report_, empty_);

    t1_ = local_time(2026, 5, 4, 13, 7, 9);
    // The arguments are time, lift, number, dialled text, call_state, note and agent. States 1, 0
    // and 2 print as RECEIVED, MISSED and ANSWERED.
    add_alarm(t1_, lift_a_, number_a_, "111", 1, "a received", agent_);
    add_alarm(t1_ + 1, lift_b_, number_a_, "111", 0, "b missed");
    add_alarm(t1_ + 2, lift_g_, number_g_, "222", 2, "g answered", member_);
    add_alarm(t1_ + 3, 0, number_g_, "222", 1, "unknown lift on group number");
    add_alarm(t1_ + 4, lift_a_, number_a_, "111", 4, "state 4 never listed");
    // Type 0 with result 1 is an ok call, and type 1 with result 0 is a failed one.
    add_checking(t1_, lift_a_, number_a_, 0, 1, "SUCCESS", "111");
    add_checking(t1_ + 5, lift_g_, number_g_, 1, 0, "TIMEOUT_EXPIRED", "222");
    add_outgoing(t1_, agent_, lift_a_, 0, 1, "111", "to A");
    add_outgoing(t1_ + 1, agent_, 0, member_, 1, "to member");  // to a user: never listed
    add_outgoing(t1_ + 2, member_, lift_g_, 0, 0, "222", "to G");
  }

  // Ids of the rows made in SetUp, plus t1_, the base time of every call.
  int32_t group_ = 0, other_group_ = 0, number_a_ = 0, number_g_ = 0, lift_a_ = 0, lift_b_ = 0, lift_g_ = 0;
  int32_t agent_ = 0, member_ = 0, empty_ = 0, default_report_ = 0, group_report_ = 0, t1_ = 0;
};

TEST_F(ReportPeriodicSend, DefaultReportSendsEachKindWithItsCallsAndAddresses) {
  // Group 0 selects the default report, and the last argument 0 keeps the rows. Three jobs are
  // queued in the order outgoing, alarm, checking.
  ASSERT_EQ(report_send_periodic(0, default_report_, 0), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  const EMAIL_JOB& out = *jobs[0];
  const EMAIL_JOB& alarm = *jobs[1];
  const EMAIL_JOB& check = *jobs[2];

  EXPECT_EQ(out.subject, "Outgoing subject");
  // Each destination row gives one entry, taken from its column for that kind, even when the entry
  // is empty.
  EXPECT_EQ(out.recipients, (std::vector<std::string>{"out@x.test", ""}));
  EXPECT_EQ(out.bcc, 1);
  // "2 lifts" counts Lift A and Lift B, the lifts of the default report. The call count equals the
  // rows listed in the attachment.
  EXPECT_EQ(out.body, "Outgoing: 1 calls, 2 lifts");
  ASSERT_EQ(out.attachments.size(), 1u);
  EXPECT_EQ(out.attachments[0].name, "outgoing_calls.csv");
  // The users of the default report are the ones in no group with a report: agent only.
  EXPECT_EQ(attachment_text(out),
            "Time;Contact number;State;Address;Opponent;Agent;Note\r\n"
            "2026-05-04 13:07:09;111;OUTGOING;Addr A;Lift A;Fa Sa (agent);to A\r\n");

  EXPECT_EQ(alarm.subject, "Alarm subject");
  EXPECT_EQ(alarm.recipients, (std::vector<std::string>{"alarm@x.test", "alarm2@x.test"}));
  // Only the calls of Lift A and Lift B with listed states are included. Lift G's call, the call
  // on number 222 without a lift, and the state 4 call all stay out.
  EXPECT_EQ(alarm.body, "Alarm: 2 calls, 2 lifts");
  EXPECT_EQ(alarm.attachments[0].name, "alarm_calls.csv");
  EXPECT_EQ(attachment_text(alarm),
            "Time;Contact number;State;Address;Shaft number;Audio unit position;Intercom identification;Intercom;"
            "Agent;Note\r\n"
            "2026-05-04 13:07:09;111;RECEIVED;Addr A;Unknown;Unknown;;Lift A; Sa Fa (agent);a received\r\n"
            "2026-05-04 13:07:10;111;MISSED;Addr B;Unknown;Unknown;;Lift B;;b missed\r\n");

  // Lift G's failed check belongs to the group report, so the default report lists Lift A's single
  // success.
  EXPECT_EQ(check.recipients, (std::vector<std::string>{"check@x.test", ""}));
  EXPECT_EQ(check.body, "Checking: 1 calls, 2 lifts");
  EXPECT_EQ(attachment_text(check),
            "Time;Contact number;Intercom identification;Intercom;Result string;Address\r\n"
            "2026-05-04 13:07:09;111;;Lift A;SUCCESS;Addr A\r\n");
  // Nothing deleted without the flag.
  EXPECT_EQ(rows_of<REPORT_EMAIL_DESTINATION>(TABLE_TYPE_REPORT_EMAIL_DESTINATION).size(), 2u);
  EXPECT_EQ(rows_of<REPORT>(TABLE_TYPE_REPORT).size(), 2u);
}

// The same send path with a group id. Recipients come from the destination users' e-mails, and the
// report description is appended to each subject in parentheses.
TEST_F(ReportPeriodicSend, GroupReportListsItsLiftsAndNumberAndGoesToItsUsers) {
  ASSERT_EQ(report_send_periodic(group_, group_report_, 0), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    // Each kind to both destination users; the one without an e-mail is an empty entry.
    EXPECT_EQ(job->recipients, (std::vector<std::string>{"member@x.test", ""}));
    EXPECT_EQ(job->bcc, 1);
  }
  EXPECT_EQ(jobs[0]->subject, "Outgoing subject (Group seven)");
  EXPECT_EQ(attachment_text(*jobs[0]),
            "Time;Contact number;State;Address;Opponent;Agent;Note\r\n"
            "2026-05-04 13:07:11;222;MISSED;Addr G;Lift G;Fm (member);to G\r\n");
  // Both alarm calls on the group's number are counted, including the one with no lift, which
  // prints empty address and intercom fields. The group has only Lift G, so the lift count is 1.
  EXPECT_EQ(jobs[1]->body, "Alarm: 2 calls, 1 lifts");
  EXPECT_EQ(attachment_text(*jobs[1]),
            "Time;Contact number;State;Address;Shaft number;Audio unit position;Intercom identification;Intercom;"
            "Agent;Note\r\n"
            "2026-05-04 13:07:11;222;ANSWERED;Addr G;Unknown;Unknown;;Lift G; Fm (member);g answered\r\n"
            "2026-05-04 13:07:12;222;RECEIVED;;Unknown;Unknown;;;;unknown lift on group number\r\n");
  EXPECT_EQ(attachment_text(*jobs[2]),
            "Time;Contact number;Intercom identification;Intercom;Result string;Address\r\n"
            "2026-05-04 13:07:14;222;;Lift G;TIMEOUT_EXPIRED;Addr G\r\n");
}

// With outgoing and checking turned off, only the alarm job is queued. Mask 0 still sends the
// header line, with 0 calls counted against 2 lifts.
TEST_F(ReportPeriodicSend, FiltersAndKindsOfTheReportRow) {
  auto rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{default_report_}});
  REPORT r = rows[0];
  r.size = sizeof r;
  r.outgoing_calls = 0;
  r.checking_calls = 0;
  r.alarm_calls_filter = 0;  // header only, still sent
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &r), 1);
  EXPECT_EQ(report_send_periodic(0, default_report_, 0), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->attachments[0].name, "alarm_calls.csv");
  EXPECT_EQ(attachment_text(*jobs[0]),
            "Time;Contact number;State;Address;Shaft number;Audio unit position;Intercom identification;Intercom;"
            "Agent;Note\r\n");
  EXPECT_EQ(jobs[0]->body, "Alarm: 0 calls, 2 lifts");

  // Mask 1 keeps Lift A's state 1 call and drops Lift B's state 0 call.
  r.alarm_calls_filter = 1;  // RECEIVED only
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &r), 1);
  EXPECT_EQ(report_send_periodic(0, default_report_, 0), 0);
  jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(attachment_text(*jobs[0]).find("a received"), std::string::npos);
  EXPECT_EQ(attachment_text(*jobs[0]).find("b missed"), std::string::npos);
}

// Failed sends still return 0 and keep their rows even with the delete flag set. Only a missing
// report row returns 1.
TEST_F(ReportPeriodicSend, DeleteAfterRemovesTheReportAndItsDestinationsUnlessNothingWasSent) {
  // A group without lifts: an error, nothing sent, nothing deleted.
  const int32_t empty_group = add_group("empty");
  const int32_t lonely = add_report(0, empty_group);
  add_user_destination(lonely, member_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_send_periodic(empty_group, lonely, 1), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Report {id:" + std::to_string(lonely) + "} cound not be sent, no lifts in group where found."),
            std::string::npos)
      << log;
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{lonely}}).size(), 1u);
  EXPECT_EQ(rows_of<REPORT_USER_DESTINATION>(TABLE_TYPE_REPORT_USER_DESTINATION, "report=?", {int64_t{lonely}}).size(),
            1u);

  // A group report without destination users.
  const int32_t no_users = add_report(0, other_group_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_send_periodic(other_group_, no_users, 1), 0);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("cound not be sent, no user in group where found."), std::string::npos) << log;
  EXPECT_EQ(rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{no_users}}).size(), 1u);

  // The default report with the flag: sent, then its rows are gone.
  EXPECT_EQ(report_send_periodic(0, default_report_, 1), 0);
  EXPECT_EQ(take_jobs().size(), 3u);
  EXPECT_TRUE(rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{default_report_}}).empty());
  EXPECT_TRUE(rows_of<REPORT_EMAIL_DESTINATION>(TABLE_TYPE_REPORT_EMAIL_DESTINATION).empty());

  // A missing REPORT row.
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_send_periodic(3, 999, 0), 1);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Report row {report: 999, group_id: 3} was not found."), std::string::npos) << log;
}

// Sending returns 0 even with the e-mail module stopped. Each of the three kinds logs its own
// failure line.
TEST_F(ReportPeriodicSend, StoppedEmailModuleIsLoggedPerKind) {
  email_stop();
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_send_periodic(0, default_report_, 0), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  for (const char* line : {"Outgoing calls report was not sent.", "Alarm calls report was not sent.",
                           "Checking calls report was not sent."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The group report's alarm subject takes its text from the default report row and appends its own
// description. Neither text is shortened, so the subject is 79 + 2 + 79 + 1 = 161 characters long.
TEST_F(ReportPeriodicSend, LongSubjectAndDescriptionAreKeptWhole) {
  auto rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{default_report_}});
  REPORT def = rows[0];
  def.size = sizeof def;
  set_text(def.alarm_subject_text, std::string(79, 's'));
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &def), 1);
  rows = rows_of<REPORT>(TABLE_TYPE_REPORT, "id=?", {int64_t{group_report_}});
  REPORT group = rows[0];
  group.size = sizeof group;
  set_text(group.instant_group_description, std::string(79, 'd'));
  ASSERT_EQ(cnf_update(TABLE_TYPE_REPORT, &group), 1);
  EXPECT_EQ(report_send_periodic(group_, group_report_, 0), 0);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[1]->subject, std::string(79, 's') + " (" + std::string(79, 'd') + ")");
}

}  // namespace
