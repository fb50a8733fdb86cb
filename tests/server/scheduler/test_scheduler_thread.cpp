// The scheduler thread: passes come with the timer's tick and also without it (the TCP server thread that
// runs the timer may be down), stop ends them; the test e-mail task against the aiosmtpd peers, its TASK_STATE
// as clients read it and the clearing of its request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_scheduler_fixture.h"

namespace {

using email_test::SmtpSink;
using scheduler_test::g_now;
using scheduler_test::g_recorder;
using scheduler_test::SchedulerDbTest;

// Polls until the condition holds; the limit only bounds a failure.
template <class Cond>
bool eventually(Cond cond, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SchedulerThread : public SchedulerDbTest {};

TEST_F(SchedulerThread, PassesGoOnWithoutTheTimersTick) {
  const int task = add_task(TASK_TYPE::INSTANT_ALARM_CALL_REPORT, 0);
  add_plan(plan_row(DB_HOURLY, task, 0));  // due at every pass
  ASSERT_EQ(qx_srv_scheduler_start(), 0);
  // No tick at all: the thread still makes its passes.
  EXPECT_TRUE(eventually([] { return g_recorder.count.load() >= 1; }));
  EXPECT_EQ(qx_srv_scheduler_stop(), 0);
  const int after_stop = g_recorder.count.load();
  qx_srv_scheduler_tick();  // harmless once stopped
  EXPECT_EQ(qx_srv_scheduler_stop(), 0);
  EXPECT_EQ(g_recorder.count.load(), after_stop);
}

TEST_F(SchedulerThread, TickWakesAPassAndATickingThreadRacesNothing) {
  const int task = add_task(TASK_TYPE::INSTANT_CHECK_CALL_REPORT, 0);
  add_plan(plan_row(DB_HOURLY, task, 0));
  ASSERT_EQ(qx_srv_scheduler_start(), 0);
  EXPECT_EQ(qx_srv_scheduler_start(), 0);  // a second start keeps the one thread
  std::atomic<bool> stop_ticking{false};
  // The TCP server thread's part: ticks and change notifications while passes run.
  std::thread network([&] {
    while (!stop_ticking.load()) {
      qx_srv_scheduler_tick();
      db_notify_dispatch();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(eventually([] { return g_recorder.count.load() >= 3; }));
  // A client edits the row while the passes go on; the listener re-plans it on the network thread.
  const auto plans = email_test::rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER, "task=?", {DB_VALUE{int64_t{task}}});
  ASSERT_EQ(plans.size(), 1u);
  SCHEDULER edit = plans[0];
  edit.hours = 1;
  ASSERT_EQ(cnf_update(TABLE_TYPE_SCHEDULER, &edit), 1);
  EXPECT_TRUE(eventually([&] {
    SCHEDULER row;
    return get_plan(edit.id, &row) && row.next_run == row.last_run + 3600;
  }));
  EXPECT_EQ(qx_srv_scheduler_stop(), 0);
  stop_ticking = true;
  network.join();
}

class SchedulerSmtp : public SchedulerDbTest {
 protected:
  void SetUp() override {
    SchedulerDbTest::SetUp();
    ASSERT_TRUE(sink_.start(dir_ + "/sink")) << "the SMTP test peers did not start";
  }

  // Runs the TEST_SMTP task as a DB_ONCE row through the scheduler thread and waits for its end state.
  TASK_STATE run_test_email(int task) {
    EXPECT_EQ(qx_srv_scheduler_start(), 0);
    add_plan(plan_row(DB_ONCE, task, 0));
    qx_srv_scheduler_tick();
    TASK_STATE state;
    std::memset(&state, 0, sizeof state);
    EXPECT_TRUE(eventually([&] {
      email_queue_drain();
      const auto states = task_states(task);
      if (states.size() != 1 || states[0].result1 != 1) return false;
      state = states[0];
      return true;
    }));
    return state;
  }
  SmtpSink sink_;
};

TEST_F(SchedulerSmtp, TestEmailIsSentAndReportedInItsTaskState) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  const int task = add_task(TASK_TYPE::TEST_SMTP, 1, 77, 0, 0, "admin@x.test", "hello from the scheduler");
  const TASK_STATE state = run_test_email(task);
  EXPECT_EQ(state.result2, 1) << state.strresult1;
  EXPECT_EQ(state.result3, 77);
  EXPECT_EQ(state.result4, 0);
  EXPECT_STREQ(state.strresult1, "");
  EXPECT_TRUE(eventually([&] { return get_task(task).par1 == 0; }));
  EXPECT_EQ(get_task(task).par2, 77);
  ASSERT_TRUE(sink_.wait_count(1));
  EXPECT_EQ(sink_.header(1, "Subject"), "Quorvex Server - test email");
  EXPECT_EQ(sink_.env(1, "rcpt"), std::vector<std::string>{"admin@x.test"});
  EXPECT_NE(sink_.file(1, ".eml").find("hello from the scheduler"), std::string::npos);
}

TEST_F(SchedulerSmtp, TestEmailThatFailsOnTheWire) {
  email_init();
  store_smtp("127.0.0.1", email_test::closed_port(), 0, "user", "secret");
  const int task = add_task(TASK_TYPE::TEST_SMTP, 1, 5, 0, 0, "admin@x.test", "body");
  const TASK_STATE state = run_test_email(task);
  EXPECT_EQ(state.result2, 0);
  EXPECT_EQ(state.result3, 5);
  EXPECT_STRNE(state.strresult1, "");
  EXPECT_TRUE(eventually([&] { return get_task(task).par1 == 0; }));
}

TEST_F(SchedulerSmtp, RefusedTestEmailAndNoRequest) {
  start_without_thread();
  db_notify_dispatch();
  // No request: nothing is written.
  const int idle = add_task(TASK_TYPE::TEST_SMTP, 0, 9, 0, 0, "admin@x.test", "body");
  db_notify_dispatch();
  EXPECT_EQ(qx_srv_scheduler_run_task(idle), 0);
  auto states = task_states(idle);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].result1, 0);
  EXPECT_EQ(states[0].result2, 0);
  EXPECT_EQ(states[0].result3, 0);

  // The module is not running: refused with no text.
  const int task = add_task(TASK_TYPE::TEST_SMTP, 1, 12, 0, 0, "admin@x.test", "body");
  db_notify_dispatch();
  EXPECT_EQ(qx_srv_scheduler_run_task(task), 0);
  states = task_states(task);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].result1, 1);
  EXPECT_EQ(states[0].result2, 0);
  EXPECT_EQ(states[0].result3, 12);
  EXPECT_STREQ(states[0].strresult1, "");
  EXPECT_EQ(get_task(task).par1, 0);

  // Settings without a server: the check's text, and the request is cleared at once.
  email_init();
  store_smtp("", 25, 0, "user", "secret");
  TASK again = get_task(task);
  again.par1 = 1;
  ASSERT_EQ(cnf_update(TABLE_TYPE_TASK, &again), 1);
  EXPECT_EQ(qx_srv_scheduler_run_task(task), 0);
  states = task_states(task);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].result1, 1);
  EXPECT_EQ(states[0].result2, 0);
  EXPECT_STREQ(states[0].strresult1, "SMTP server url is not set");
  EXPECT_EQ(get_task(task).par1, 0);
  EXPECT_EQ(sink_.count(), 0);
}

}  // namespace
