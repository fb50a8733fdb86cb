// The scheduler's tasks: removal of old call records, the outgoing checking call, the reports and the test
// e-mail with its completion.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "common/db/cnf.h"
#include "common/log.h"
#include "server/cp/outgoing_calls.h"
#include "server/scheduler/email.h"
#include "server/scheduler/qx_srv_scheduler.h"
#include "server/scheduler/report.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// Old rows are read and deleted this many at a time, so a large backlog never lands in memory at once.
constexpr int REMOVE_BATCH = 1000;
constexpr size_t TEST_ERROR_TEXT_SIZE = 1024;

const SCHEDULER_OPS PRODUCTION_OPS = {outgoing_calls_add_request, report_send_periodic, report_instant_checking,
                                      report_instant_alarm};
std::atomic<const SCHEDULER_OPS*> g_ops{&PRODUCTION_OPS};

// The test e-mail's completion argument: the task and the par2 its request carried.
struct TEST_SMTP_ARGUMENT {
  int32_t task_id;
  int32_t par2;
};

bool get_task(int id, TASK* out) {
  DB_ROWS rows;
  if (cnf_get(TABLE_TYPE_TASK, id, &rows, nullptr) != 1 || rows.count <= 0) return false;
  std::memcpy(out, rows.row(0), sizeof *out);
  return true;
}

// Clears par1 of the task (the request is done) and tells the clients.
void clear_request(int task_id) {
  const int begun = cnf_begin_transaction();
  TASK task;
  // Read inside the transaction: the client's other columns stay as they are now.
  if (get_task(task_id, &task)) {
    task.size = sizeof task;
    task.par1 = 0;
    (void)cnf_update(TABLE_TYPE_TASK, &task);
  }
  if (begun == DB_TXN_BEGUN) (void)cnf_end_transaction();
}

// Deletes every row of the table whose time_stamp lies before the cutoff, each notified to the clients.
void remove_old_rows(int table_type, int64_t cutoff) {
  const int begun = cnf_begin_transaction();
  for (;;) {
    DB_ROWS rows;
    cnf_select_where(table_type, "time_stamp<?", {DB_VALUE{cutoff}}, REMOVE_BATCH, 0, &rows, nullptr, nullptr);
    int deleted = 0;
    for (int i = 0; i < rows.count; ++i) {
      int32_t id = 0;
      std::memcpy(&id, rows.row(i) + 4, sizeof id);
      deleted += cnf_delete(table_type, id);
    }
    if (rows.count < REMOVE_BATCH || deleted == 0) break;
  }
  if (begun == DB_TXN_BEGUN) (void)cnf_end_transaction();
}

void remove_old(const TASK& task, int table_type) {
  // 0 keeps everything; so does a negative age, which would otherwise reach into the future.
  if (task.par1 <= 0) return;
  const int64_t cutoff = qx_srv_scheduler_now() - static_cast<int64_t>(task.par1) * SECONDS_PER_DAY;
  char text[64];
  qx_srv_scheduler_time_text(cutoff, text, sizeof text);
  log_both(LOG_INFO, LOG_CAT_SCHEDULER, "remove older than '%s'", text);
  remove_old_rows(table_type, cutoff);
}

int active_checking_call(const TASK& task) {
  log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running active checking call task id : '%d'", task.id);
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_LIFT_TEL_NUM, "tel_num=?", {DB_VALUE{std::string(task.strpar1)}}, 1, 0, &rows, nullptr,
                   nullptr);
  if (rows.count <= 0) return 0;
  LIFT_TEL_NUM number;
  std::memcpy(&number, rows.row(0), sizeof number);
  g_ops.load()->outgoing_add_request(number.id, number.tel_num, task.par1);
  return 0;
}

int test_smtp(const TASK& task) {
  if (task.par1 == 0) return 0;
  // The "queued" state goes first: the completion may run before email_send returns.
  qx_srv_scheduler_write_result(task.id, 0, 1, task.par2, 0, "", nullptr, nullptr, nullptr);
  const std::string recipient(task.strpar1);
  const char* recipients[1] = {recipient.c_str()};
  char error_text[TEST_ERROR_TEXT_SIZE] = {0};
  auto* argument = new TEST_SMTP_ARGUMENT{task.id, task.par2};
  const int r = email_send(recipients, 1, 0, SCHEDULER_TEST_SUBJECT, task.strpar2, nullptr, 0, error_text, argument,
                           qx_srv_scheduler_email_done);
  if (r != EMAIL_QUEUED) {
    // Refused: no completion will come.
    delete argument;
    qx_srv_scheduler_write_result(task.id, 1, 0, task.par2, 0, error_text, nullptr, nullptr, nullptr);
    clear_request(task.id);
  }
  return 0;
}

int dispatch_task(const TASK& task) {
  const SCHEDULER_OPS* ops = g_ops.load();
  switch (static_cast<TASK_TYPE>(task.type)) {
    case TASK_TYPE::REMOVE_OLD_CHECKING_CALLS:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task REMOVE_OLD_CHECKING_CALLS id : %d", task.id);
      remove_old(task, TABLE_TYPE_CHECKING_CALL);
      remove_old(task, TABLE_TYPE_CHECKING_CALL_LAST);
      return 0;
    case TASK_TYPE::REMOVE_OLD_ALARM_CALLS:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task REMOVE_OLD_ALARM_CALLS id : %d", task.id);
      remove_old(task, TABLE_TYPE_ALARM_CALL);
      remove_old(task, TABLE_TYPE_ALARM_CALL_LAST);
      return 0;
    case TASK_TYPE::ACTIVE_CHECKING_CALL: return active_checking_call(task);
    case TASK_TYPE::REPORT:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task REPORT id : %d", task.id);
      return task.par1 != 0 ? ops->report_send_periodic(task.par2, task.par3, task.par4) : 0;
    case TASK_TYPE::TEST_SMTP:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task TEST_SMTP id : %d", task.id);
      return test_smtp(task);
    case TASK_TYPE::INSTANT_CHECK_CALL_REPORT:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task INSTANT_CHECK_CALL_REPORT id : %d", task.id);
      return ops->report_instant_checking();
    case TASK_TYPE::REMOVE_OLD_ERROR_CALLS:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task REMOVE_OLD_ERROR_CALLS id : %d", task.id);
      remove_old(task, TABLE_TYPE_ERROR_CALL);
      return 0;
    case TASK_TYPE::INSTANT_ALARM_CALL_REPORT:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "running task INSTANT_ALARM_CALL_REPORT id : %d", task.id);
      return ops->report_instant_alarm();
  }
  log_both(LOG_ERR, LOG_CAT_SCHEDULER, "running unknown task type '%d'", task.type);
  return 0;
}

}  // namespace

void qx_srv_scheduler_set_ops(const SCHEDULER_OPS* ops) { g_ops.store(ops != nullptr ? ops : &PRODUCTION_OPS); }

int qx_srv_scheduler_run_task(int task_id) {
  TASK task;
  if (!get_task(task_id, &task)) return 0;
  return dispatch_task(task);
}

void qx_srv_scheduler_email_done(void* argument, int32_t result, const char* error_text) {
  std::unique_ptr<TEST_SMTP_ARGUMENT> request(static_cast<TEST_SMTP_ARGUMENT*>(argument));
  if (!request) return;
  TASK task;
  const bool exists = get_task(request->task_id, &task);
  // A task deleted meanwhile: result3 echoes the par2 of the request.
  const int32_t par2 = exists ? task.par2 : request->par2;
  qx_srv_scheduler_write_result(request->task_id, 1, result == 0 ? 1 : 0, par2, 0, error_text, nullptr, nullptr,
                                nullptr);
  if (exists) clear_request(request->task_id);
}
