// Fixture of the scheduler tests: the e-mail tests' scratch data directory with a real config.db and the
// runtime database, a virtual wall clock in Europe/Berlin, and a recorder in place of the outgoing calls and
// the reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/scheduler/qx_srv_scheduler.h"
#include "test_berlin_time.h"
#include "test_email_fixture.h"

namespace scheduler_test {

// The virtual wall clock.
inline std::atomic<int64_t> g_now{0};
inline int64_t virtual_now() { return g_now.load(); }

// What the tasks asked of other subsystems.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> count{0};
  std::atomic<int> periodic_result{0};
  std::function<void()> during_report;  // runs inside the periodic report (test thread only)

  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    ++count;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};
inline Recorder g_recorder;

inline void fake_outgoing(int id, const char* number, int attempts) {
  g_recorder.add("outgoing " + std::to_string(id) + " " + number + " " + std::to_string(attempts));
}
inline int fake_periodic(int group, int report, int del) {
  if (g_recorder.during_report) g_recorder.during_report();
  g_recorder.add("periodic " + std::to_string(group) + " " + std::to_string(report) + " " + std::to_string(del));
  return g_recorder.periodic_result.load();
}
inline int fake_checking() {
  g_recorder.add("instant checking");
  return 0;
}
inline int fake_alarm() {
  g_recorder.add("instant alarm");
  return 0;
}
inline const SCHEDULER_OPS FAKE_OPS = {fake_outgoing, fake_periodic, fake_checking, fake_alarm};

class SchedulerDbTest : public email_test::EmailDbTest {
 protected:
  void SetUp() override {
    EmailDbTest::SetUp();
    g_now = berlin(2026, 6, 1, 12, 0);
    qx_srv_scheduler_set_clock(virtual_now);
    qx_srv_scheduler_set_ops(&FAKE_OPS);
    g_recorder.take();
    g_recorder.count = 0;
    g_recorder.periodic_result = 0;
    g_recorder.during_report = nullptr;
  }
  void TearDown() override {
    qx_srv_scheduler_stop();
    EmailDbTest::TearDown();
    qx_srv_scheduler_set_clock(nullptr);
    qx_srv_scheduler_set_ops(nullptr);
    g_recorder.during_report = nullptr;
  }

  // The default tasks, the listener and the task states, without a thread that makes passes of its own.
  static void start_without_thread() {
    ASSERT_EQ(qx_srv_scheduler_start(), 0);
    qx_srv_scheduler_stop();
  }

  static int add_task(TASK_TYPE type, int32_t par1, int32_t par2 = 0, int32_t par3 = 0, int32_t par4 = 0,
                      const std::string& strpar1 = "", const std::string& strpar2 = "") {
    TASK task;
    std::memset(&task, 0, sizeof task);
    task.size = sizeof task;
    task.type = static_cast<int32_t>(type);
    task.par1 = par1;
    task.par2 = par2;
    task.par3 = par3;
    task.par4 = par4;
    email_test::set_text(task.strpar1, strpar1);
    email_test::set_text(task.strpar2, strpar2);
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_TASK, &task, &id), 1);
    return id;
  }

  static SCHEDULER plan_row(int32_t type, int task, int32_t first_run, int32_t hours = 0, int32_t minutes = 0) {
    SCHEDULER row;
    std::memset(&row, 0, sizeof row);
    row.size = sizeof row;
    row.type = type;
    row.task = task;
    row.first_run = first_run;
    row.hours = hours;
    row.minutes = minutes;
    return row;
  }

  static int add_plan(SCHEDULER row) {
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_SCHEDULER, &row, &id), 1);
    return id;
  }

  static bool get_plan(int id, SCHEDULER* out) {
    DB_ROWS rows;
    cnf_get(TABLE_TYPE_SCHEDULER, id, &rows, nullptr);
    if (rows.count != 1) return false;
    std::memcpy(out, rows.row(0), sizeof *out);
    return true;
  }

  static TASK get_task(int id) {
    TASK task;
    std::memset(&task, 0, sizeof task);
    DB_ROWS rows;
    cnf_get(TABLE_TYPE_TASK, id, &rows, nullptr);
    if (rows.count == 1) std::memcpy(&task, rows.row(0), sizeof task);
    return task;
  }

  static std::vector<TASK_STATE> task_states(int task_id) {
    DB_ROWS rows;
    rtdb_select_where(TABLE_TYPE_TASK_STATE, "task_id=?", {DB_VALUE{int64_t{task_id}}}, 0, 0, &rows, nullptr, nullptr);
    std::vector<TASK_STATE> out(static_cast<size_t>(rows.count));
    for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(TASK_STATE));
    return out;
  }

  BerlinZone zone_;  // set before the base's SetUp, put back after its TearDown
};

}  // namespace scheduler_test
