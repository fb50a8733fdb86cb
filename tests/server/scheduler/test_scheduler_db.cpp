// The scheduler on a real configuration database with a virtual clock: default tasks and task states, passes
// over ONCE / HOURLY / DAILY / WEEKLY / MONTHLY / unknown rows, the write-back of the run columns only, the
// removal tasks, the outgoing checking call, the report tasks, the change listener.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_scheduler_fixture.h"

namespace {

using scheduler_test::g_now;
using scheduler_test::g_recorder;
using scheduler_test::SchedulerDbTest;

// Runs each test on the shared database fixture, which uses a virtual clock g_now and a call
// recorder g_recorder.
class SchedulerDb : public SchedulerDbTest {};

// Runs one scheduler pass and returns everything it printed.
std::string capture_pass() {
  testing::internal::CaptureStdout();
  qx_srv_scheduler_process_all();
  return testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two starts must leave four tasks: the one added by the test plus one of each removal type. Each
// removal task has par1 31 and a single hourly plan of 1 h 0 min that has not run and is first due
// at the virtual now. Every task also gets exactly one task state.
TEST_F(SchedulerDb, StartMakesTheRemovalTasksOnceAndATaskStateForEveryTask) {
  const int existing = add_task(TASK_TYPE::REPORT, 0);
  start_without_thread();
  start_without_thread();  // a restart adds nothing
  const auto tasks = email_test::rows_of<TASK>(TABLE_TYPE_TASK);
  ASSERT_EQ(tasks.size(), 4u);
  for (const TASK_TYPE type :
       {TASK_TYPE::REMOVE_OLD_CHECKING_CALLS, TASK_TYPE::REMOVE_OLD_ALARM_CALLS, TASK_TYPE::REMOVE_OLD_ERROR_CALLS}) {
    const auto found =
        email_test::rows_of<TASK>(TABLE_TYPE_TASK, "type=?", {DB_VALUE{int64_t{static_cast<int32_t>(type)}}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].par1, 31);
    const auto plans = email_test::rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER, "task=?", {DB_VALUE{int64_t{found[0].id}}});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].type, DB_HOURLY);
    EXPECT_EQ(plans[0].hours, 1);
    EXPECT_EQ(plans[0].minutes, 0);
    EXPECT_EQ(plans[0].ran, 0);
    EXPECT_EQ(plans[0].first_run, static_cast<int32_t>(g_now.load()));
  }
  for (const TASK& t : tasks) EXPECT_EQ(task_states(t.id).size(), 1u) << "task " << t.id;
  EXPECT_EQ(task_states(existing).size(), 1u);
}

TEST_F(SchedulerDb, HourlyRowRunsWhenDueAndIsPlannedFromItsDueTime) {
  const int task = add_task(TASK_TYPE::REPORT, 1, 4, 9, 0);
  const int64_t first = g_now + 600;
  // An hourly plan of 1 h 30 min, first due 600 s from now; the recorder logs the task's
  // parameters as "periodic 4 9 0".
  const int id = add_plan(plan_row(DB_HOURLY, task, static_cast<int32_t>(first), 1, 30));

  qx_srv_scheduler_process_all();
  EXPECT_TRUE(g_recorder.take().empty()) << "ran before its first run";

  // The pass comes 4 s late, but last_run stores the due time. So next_run is first + 5400, and
  // lateness does not push the schedule back.
  g_now = first + 4;  // the pass comes a little late
  const std::string log = capture_pass();
  EXPECT_EQ(g_recorder.take(), std::vector<std::string>{"periodic 4 9 0"});
  EXPECT_TRUE(contains(log, "DB_HOURLY scheduler is active '" + std::to_string(id) + "'")) << log;
  EXPECT_TRUE(contains(log, "running task REPORT id : " + std::to_string(task))) << log;
  SCHEDULER row;
  ASSERT_TRUE(get_plan(id, &row));
  EXPECT_EQ(row.ran, 1);
  EXPECT_EQ(row.last_run, static_cast<int32_t>(first));
  EXPECT_EQ(row.next_run, static_cast<int32_t>(first + 5400));
  char when[64];
  qx_srv_scheduler_time_text(first + 5400, when, sizeof when);
  EXPECT_TRUE(contains(log, "next scheduler id : '" + std::to_string(id) + "' planned on time : '" + when + "'"))
      << log;

  // Due means now has reached next_run: one second before it nothing runs, and at exactly next_run
  // the task runs once.
  g_now = first + 5399;
  qx_srv_scheduler_process_all();
  EXPECT_TRUE(g_recorder.take().empty());
  g_now = first + 5400;
  qx_srv_scheduler_process_all();
  EXPECT_EQ(g_recorder.take().size(), 1u);

  // A disabled report runs nothing but still counts as a run.
  const int disabled = add_task(TASK_TYPE::REPORT, 0, 4, 9, 0);
  add_plan(plan_row(DB_HOURLY, disabled, 0, 1));
  qx_srv_scheduler_process_all();
  EXPECT_TRUE(g_recorder.take().empty());
}

// A plan with no hours or minutes is due again at every pass. Three passes 5 s apart run the task
// three times.
TEST_F(SchedulerDb, ZeroIntervalRowIsDueAtEveryPass) {
  const int task = add_task(TASK_TYPE::INSTANT_ALARM_CALL_REPORT, 0);
  add_plan(plan_row(DB_HOURLY, task, 0));
  for (int i = 0; i < 3; ++i) {
    g_now += 5;
    qx_srv_scheduler_process_all();
  }
  EXPECT_EQ(g_recorder.take(), (std::vector<std::string>{"instant alarm", "instant alarm", "instant alarm"}));
}

TEST_F(SchedulerDb, DailyRowRunsOnEveryFlaggedDayAtLocalTime) {
  const int task = add_task(TASK_TYPE::INSTANT_CHECK_CALL_REPORT, 0);
  // A daily plan with only day10 and day25 set. The four due times cover both flagged days in two
  // consecutive months, all at 02:00 local time.
  SCHEDULER row = plan_row(DB_DAILY, task, static_cast<int32_t>(berlin(2026, 10, 10, 2, 0)), 2, 0);
  row.day10 = 1;
  row.day25 = 1;
  const int id = add_plan(row);
  const int64_t runs[] = {berlin(2026, 10, 10, 2, 0), berlin(2026, 10, 25, 2, 0), berlin(2026, 11, 10, 2, 0),
                          berlin(2026, 11, 25, 2, 0)};
  for (const int64_t due : runs) {
    // One second early nothing runs, and 3 s late the task runs once. last_run must still equal
    // the due time.
    g_now = due - 1;
    qx_srv_scheduler_process_all();
    EXPECT_TRUE(g_recorder.take().empty());
    g_now = due + 3;
    qx_srv_scheduler_process_all();
    EXPECT_EQ(g_recorder.take().size(), 1u);
    SCHEDULER planned;
    ASSERT_TRUE(get_plan(id, &planned));
    EXPECT_EQ(planned.last_run, static_cast<int32_t>(due));
    // next_run is checked by its local hour and minute rather than a fixed offset, so days of
    // unequal length still land at 02:00.
    std::tm t{};
    const std::time_t next = planned.next_run;
    ::localtime_r(&next, &t);
    EXPECT_EQ(t.tm_hour, 2);
    EXPECT_EQ(t.tm_min, 0);
  }
}

// periodic_result 1 makes the recorded report task fail. The ONCE row is deleted anyway and the
// failure is logged with its id.
TEST_F(SchedulerDb, OnceRowIsDeletedAfterItsTaskEvenWhenItFails) {
  g_recorder.periodic_result = 1;
  const int task = add_task(TASK_TYPE::REPORT, 1, 0, 3, 1);
  const int id = add_plan(plan_row(DB_ONCE, task, 0));
  const std::string log = capture_pass();
  EXPECT_EQ(g_recorder.take(), std::vector<std::string>{"periodic 0 3 1"});
  EXPECT_TRUE(contains(log, "DB_ONCE scheduler is active '" + std::to_string(id) + "'")) << log;
  EXPECT_TRUE(contains(log, "DB_ONCE task failed, scheduler id '" + std::to_string(id) + "'")) << log;
  SCHEDULER row;
  EXPECT_FALSE(get_plan(id, &row));

  // A row whose task is missing counts as a success and goes too.
  const int orphan = add_plan(plan_row(DB_ONCE, 9999, 0));
  const std::string log2 = capture_pass();
  EXPECT_FALSE(contains(log2, "task failed")) << log2;
  EXPECT_FALSE(get_plan(orphan, &row));
}

// Weekly, monthly and type 9 rows never run and keep ran at 0. Type 9 is logged again on every
// pass.
TEST_F(SchedulerDb, WeeklyMonthlyAndUnknownRowsNeverRun) {
  const int task = add_task(TASK_TYPE::INSTANT_ALARM_CALL_REPORT, 0);
  const int weekly = add_plan(plan_row(DB_WEEKLY, task, 0, 1));
  const int monthly = add_plan(plan_row(DB_MONTHLY, task, 0, 1));
  add_plan(plan_row(9, task, 0, 1));
  for (int i = 0; i < 2; ++i) {
    const std::string log = capture_pass();
    EXPECT_TRUE(contains(log, "processing unknown scheduler type '9'")) << log;
  }
  EXPECT_TRUE(g_recorder.take().empty());
  SCHEDULER row;
  ASSERT_TRUE(get_plan(weekly, &row));
  EXPECT_EQ(row.ran, 0);
  ASSERT_TRUE(get_plan(monthly, &row));
  EXPECT_EQ(row.ran, 0);

  // An unknown task type is logged and counts as a success.
  const int odd = add_task(static_cast<TASK_TYPE>(42), 0);
  add_plan(plan_row(DB_HOURLY, odd, 0, 1));
  const std::string log = capture_pass();
  EXPECT_TRUE(contains(log, "running unknown task type '42'")) << log;
  EXPECT_FALSE(contains(log, "task failed")) << log;
}

TEST_F(SchedulerDb, PlanningWritesOnlyTheRunColumns) {
  const int task = add_task(TASK_TYPE::REPORT, 1, 0, 1, 0);
  const int id = add_plan(plan_row(DB_HOURLY, task, 0, 1));
  // A client changes the row while its task runs.
  g_recorder.during_report = [id] {
    SCHEDULER edit;
    ASSERT_TRUE(get_plan(id, &edit));
    edit.hours = 5;
    edit.day7 = 1;
    edit.state = 3;
    ASSERT_EQ(cnf_update(TABLE_TYPE_SCHEDULER, &edit), 1);
  };
  qx_srv_scheduler_process_all();
  SCHEDULER row;
  ASSERT_TRUE(get_plan(id, &row));
  // The client's edits survive the pass, while ran is still set by the scheduler, so only the run
  // columns are written back.
  EXPECT_EQ(row.hours, 5);
  EXPECT_EQ(row.day7, 1);
  EXPECT_EQ(row.state, 3);
  EXPECT_EQ(row.ran, 1);
  // Planned with the client's new interval, from the moment it was due (first_run 0: now).
  EXPECT_EQ(row.next_run, static_cast<int32_t>(g_now + 5 * 3600));
}

// Builds a zeroed raw row of the table's own size. The size goes in the first four bytes and the
// time stamp at byte 8, then the row is inserted.
void add_call(int table_type, int64_t time_stamp) {
  const int size = table_row_size(table_type);
  std::vector<unsigned char> rec(static_cast<size_t>(size), 0);
  const uint32_t usize = static_cast<uint32_t>(size);
  std::memcpy(rec.data(), &usize, 4);
  const int32_t ts = static_cast<int32_t>(time_stamp);
  std::memcpy(rec.data() + 8, &ts, 4);  // time_stamp of every call table
  ASSERT_EQ(cnf_insert(table_type, rec.data(), nullptr), 1);
}

// Selects every row of the table and reads the time stamp at byte 8. The list is sorted so
// comparisons do not depend on storage order.
std::vector<int32_t> call_times(int table_type) {
  DB_ROWS rows;
  cnf_select(table_type, 0, 0, &rows, nullptr, nullptr);
  std::vector<int32_t> out;
  for (int i = 0; i < rows.count; ++i) {
    int32_t ts = 0;
    std::memcpy(&ts, rows.row(i) + 8, 4);
    out.push_back(ts);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SchedulerDb, RemovalTasksDeleteRowsOlderThanTheirDays) {
  struct Case {
    TASK_TYPE type;
    std::vector<int> tables;
    const char* line;
  };
  const Case cases[] = {
      {TASK_TYPE::REMOVE_OLD_CHECKING_CALLS,
       {TABLE_TYPE_CHECKING_CALL, TABLE_TYPE_CHECKING_CALL_LAST},
       "running task REMOVE_OLD_CHECKING_CALLS id : "},
      {TASK_TYPE::REMOVE_OLD_ALARM_CALLS,
       {TABLE_TYPE_ALARM_CALL, TABLE_TYPE_ALARM_CALL_LAST},
       "running task REMOVE_OLD_ALARM_CALLS id : "},
      {TASK_TYPE::REMOVE_OLD_ERROR_CALLS, {TABLE_TYPE_ERROR_CALL}, "running task REMOVE_OLD_ERROR_CALLS id : "},
  };
  // limit is now minus 31 days (2,678,400 s). Each table gets rows at limit - 1 day, limit - 1,
  // limit and now - 10.
  const int64_t now = g_now;
  const int64_t limit = now - 31 * 86400;
  for (const Case& c : cases) {
    for (const int table : c.tables) {
      add_call(table, limit - 86400);
      add_call(table, limit - 1);
      add_call(table, limit);
      add_call(table, now - 10);
    }
    // par1 0 keeps everything and logs only its running line.
    const int keep = add_task(c.type, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qx_srv_scheduler_run_task(keep), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(log, c.line + std::to_string(keep))) << log;
    EXPECT_FALSE(contains(log, "remove older than")) << log;
    for (const int table : c.tables) EXPECT_EQ(call_times(table).size(), 4u);

    const int remove = add_task(c.type, 31);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qx_srv_scheduler_run_task(remove), 0);
    log = testing::internal::GetCapturedStdout();
    char cutoff[64];
    qx_srv_scheduler_time_text(limit, cutoff, sizeof cutoff);
    // Only rows strictly older than limit are removed: limit itself and now - 10 stay.
    EXPECT_TRUE(contains(log, std::string("remove older than '") + cutoff + "'")) << log;
    for (const int table : c.tables)
      EXPECT_EQ(call_times(table), (std::vector<int32_t>{static_cast<int32_t>(limit), static_cast<int32_t>(now - 10)}))
          << "table " << table;
  }
  // None of the removal tasks leaves a transaction open.
  EXPECT_EQ(cnf_transaction_is_open(), 0);
}

TEST_F(SchedulerDb, RemovalOfABacklogLargerThanOneBatch) {
  // 2,500 rows with times far in the past, plus one at now, are inserted in a single transaction.
  // A one-day removal must delete all 2,500 old rows in one task run.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  for (int i = 0; i < 2500; ++i) add_call(TABLE_TYPE_ERROR_CALL, 1000 + i);
  add_call(TABLE_TYPE_ERROR_CALL, g_now);
  ASSERT_EQ(cnf_end_transaction(), 0);
  const int task = add_task(TASK_TYPE::REMOVE_OLD_ERROR_CALLS, 1);
  EXPECT_EQ(qx_srv_scheduler_run_task(task), 0);
  EXPECT_EQ(call_times(TABLE_TYPE_ERROR_CALL), std::vector<int32_t>{static_cast<int32_t>(g_now.load())});
}

TEST_F(SchedulerDb, ActiveCheckingCallQueuesTheNumbersRequest) {
  LIFT_TEL_NUM number;
  std::memset(&number, 0, sizeof number);
  number.size = sizeof number;
  email_test::set_text(number.tel_num, "0049'30 12");
  int number_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &number, &number_id), 1);
  // A second number that must not be picked.
  email_test::set_text(number.tel_num, "555");
  number.id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &number, nullptr), 1);

  // The stored text has the quote replaced as every stored text does.
  const int task = add_task(TASK_TYPE::ACTIVE_CHECKING_CALL, 2, 0, 0, 0, "0049'30 12");
  testing::internal::CaptureStdout();
  EXPECT_EQ(qx_srv_scheduler_run_task(task), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(log, "running active checking call task id : '" + std::to_string(task) + "'")) << log;
  // The task finds the number row by its text. It queues one request with that row's id, the text
  // and the task's value 2.
  EXPECT_EQ(g_recorder.take(), std::vector<std::string>{"outgoing " + std::to_string(number_id) + " 0049'30 12 2"});

  // A quote that would close an SQL literal matches nothing and breaks nothing.
  const int hostile = add_task(TASK_TYPE::ACTIVE_CHECKING_CALL, 1, 0, 0, 0, "x' OR '1'='1");
  EXPECT_EQ(qx_srv_scheduler_run_task(hostile), 0);
  const int unknown = add_task(TASK_TYPE::ACTIVE_CHECKING_CALL, 1, 0, 0, 0, "777");
  EXPECT_EQ(qx_srv_scheduler_run_task(unknown), 0);
  EXPECT_TRUE(g_recorder.take().empty());
}

TEST_F(SchedulerDb, ListenerReplansARowThatHasRunFromItsLastRun) {
  start_without_thread();
  const int task = add_task(TASK_TYPE::INSTANT_ALARM_CALL_REPORT, 0);
  const int id = add_plan(plan_row(DB_HOURLY, task, 0, 1));
  const int waiting = add_plan(plan_row(DB_HOURLY, task, static_cast<int32_t>(g_now + 7200), 1));
  // Dispatches the notifications for the rows just added before the pass runs.
  db_notify_dispatch();
  qx_srv_scheduler_process_all();  // runs id (first_run 0); waiting waits
  SCHEDULER row;
  ASSERT_TRUE(get_plan(id, &row));
  const int32_t last_run = row.last_run;
  ASSERT_EQ(row.next_run, last_run + 3600);

  // The run row gets a new interval of 2 h 15 min. The row that has not run gets a new hours
  // value.
  g_now += 60;
  row.hours = 2;
  row.minutes = 15;
  ASSERT_EQ(cnf_update(TABLE_TYPE_SCHEDULER, &row), 1);
  SCHEDULER other;
  ASSERT_TRUE(get_plan(waiting, &other));
  other.hours = 3;
  ASSERT_EQ(cnf_update(TABLE_TYPE_SCHEDULER, &other), 1);
  testing::internal::CaptureStdout();
  db_notify_dispatch();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(log, "reconfiguration DB_HOURLY scheduler '" + std::to_string(id) + "'")) << log;
  ASSERT_TRUE(get_plan(id, &row));
  // The listener replans a row that has run from its unchanged last_run: last_run + 8,100 s.
  EXPECT_EQ(row.next_run, last_run + 2 * 3600 + 15 * 60);
  EXPECT_EQ(row.last_run, last_run);
  // A row that has not run keeps waiting for its first run.
  ASSERT_TRUE(get_plan(waiting, &other));
  EXPECT_EQ(other.ran, 0);
  EXPECT_EQ(other.next_run, 0);

  // Unknown types are logged.
  other.type = 7;
  ASSERT_EQ(cnf_update(TABLE_TYPE_SCHEDULER, &other), 1);
  testing::internal::CaptureStdout();
  db_notify_dispatch();
  EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "reconfiguration unknown scheduler type '7'"));
}

// The state is created by the listener's dispatch, not by the insert itself. A later update of the
// task does not add a second state.
TEST_F(SchedulerDb, ListenerGivesANewTaskItsState) {
  start_without_thread();
  const int task = add_task(TASK_TYPE::TEST_SMTP, 0);
  EXPECT_TRUE(task_states(task).empty());
  db_notify_dispatch();
  ASSERT_EQ(task_states(task).size(), 1u);
  // An update does not add a second one.
  TASK t = get_task(task);
  t.par2 = 5;
  ASSERT_EQ(cnf_update(TABLE_TYPE_TASK, &t), 1);
  db_notify_dispatch();
  EXPECT_EQ(task_states(task).size(), 1u);
}

TEST_F(SchedulerDb, WriteResultCutsTextsAndSkipsMissingStates) {
  start_without_thread();
  const int task = add_task(TASK_TYPE::TEST_SMTP, 0);
  db_notify_dispatch();
  // 398 ASCII bytes then a two-byte character: the cut does not split it.
  const std::string long_text = std::string(398, 'a') + "\xC3\xA9" + "tail";
  qx_srv_scheduler_write_result(task, 1, 2, 3, 4, long_text.c_str(), "two", nullptr, "four");
  auto states = task_states(task);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].result1, 1);
  EXPECT_EQ(states[0].result4, 4);
  EXPECT_EQ(std::string(states[0].strresult1), std::string(398, 'a'));
  EXPECT_STREQ(states[0].strresult2, "two");
  // A null string is stored as empty text.
  EXPECT_STREQ(states[0].strresult3, "");
  EXPECT_STREQ(states[0].strresult4, "four");
  // Task 4242 has no state row, so the result is dropped and no state is created for it.
  qx_srv_scheduler_write_result(4242, 1, 1, 1, 1, "x", nullptr, nullptr, nullptr);  // no state: dropped
  EXPECT_TRUE(task_states(4242).empty());
}

}  // namespace
