// The scheduler: its thread, the passes over the SCHEDULER rows, the planning write-back, the change
// listener and the TASK_STATE rows. The tasks themselves are in qx_srv_scheduler_tasks.cpp, the time
// arithmetic in qx_srv_scheduler_plan.cpp.
#include "server/scheduler/qx_srv_scheduler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/timing.h"

namespace {

// The module's one record; its address is the thread's argument.
struct SCHEDULER_STATE {
  LIBWRAP_THREAD thread = nullptr;  // none before start and after stop
  LIBWRAP_EVENT wake;               // auto-reset; set by the tick and by the stop
  std::atomic<int> running{0};
};

SCHEDULER_STATE g_state;
std::atomic<SCHEDULER_CLOCK> g_clock{nullptr};
// Serialises the planning of the pass and of the listener (leaf apart from the database's gate).
std::mutex g_plan_lock;
// True on the scheduler thread, whose passes end at a stop; a pass made by hand on another thread runs whole.
thread_local bool t_on_scheduler_thread = false;

constexpr int SCHEDULER_PROF_LINE_BEGIN = 208;
constexpr int SCHEDULER_PROF_LINE_END = 214;

template <class Row>
bool first_row(DB_ROWS& rows, Row* out) {
  if (rows.count <= 0 || rows.data() == nullptr) return false;
  std::memcpy(out, rows.row(0), sizeof(Row));
  return true;
}

bool get_scheduler(int id, SCHEDULER* out) {
  DB_ROWS rows;
  if (cnf_get(TABLE_TYPE_SCHEDULER, id, &rows, nullptr) != 1) return false;
  return first_row(rows, out);
}

const char* type_name(int32_t type) {
  switch (type) {
    case DB_ONCE: return "DB_ONCE";
    case DB_HOURLY: return "DB_HOURLY";
    default: return "DB_DAILY";
  }
}

// Writes the run columns of a planned row, and nothing else, so that a client's edit of the row's other
// columns made while its task ran is kept. No change notification (as for a quiet update).
void store_plan(int id, int64_t next_run, int64_t last_run) {
  (void)db_exec_bound(cnf_context(),
                      "UPDATE SCHEDULER SET next_run = ?, last_run = ?, ran = 1, "
                      "timestamp = strftime('%s','now') WHERE id = ?",
                      {DB_VALUE{next_run}, DB_VALUE{last_run}, DB_VALUE{int64_t{id}}});
}

void log_planned(int id, int64_t next_run) {
  char text[64];
  qx_srv_scheduler_time_text(next_run, text, sizeof text);
  log_both(LOG_INFO, LOG_CAT_SCHEDULER, "next scheduler id : '%d' planned on time : '%s'", id, text);
}

// Plans a row after its run. due is the time the run was due (0: it had no time and was due at once).
void plan_after_run(const SCHEDULER& copy, int64_t due) {
  std::lock_guard<std::mutex> lock(g_plan_lock);
  SCHEDULER row;
  // A client may have changed or removed the row while the task ran: plan with its current settings,
  // leave a removed row or one that changed its type alone.
  if (!get_scheduler(copy.id, &row) || row.type != copy.type) return;
  const int64_t now = qx_srv_scheduler_now();
  const int64_t base = due != 0 ? due : now;
  const int64_t next = qx_srv_scheduler_next_after(row, base, now);
  log_planned(row.id, next);
  store_plan(row.id, next, base);
}

// The listener's re-planning of a row that has run: from its last run, without catching up (a next run that
// lies in the past is due at the next pass).
void replan_from_last_run(int id) {
  std::lock_guard<std::mutex> lock(g_plan_lock);
  SCHEDULER row;
  if (!get_scheduler(id, &row) || row.ran == 0) return;
  const int64_t base = row.last_run;
  const int64_t next =
      row.type == DB_HOURLY ? qx_srv_scheduler_hourly_next(row, base) : qx_srv_scheduler_daily_next(row, base);
  log_planned(row.id, next);
  store_plan(row.id, next, base);
}

void process(const SCHEDULER& row) {
  switch (row.type) {
    case DB_ONCE:
    case DB_HOURLY:
    case DB_DAILY: break;
    case DB_WEEKLY:
    case DB_MONTHLY: return;
    default: log_both(LOG_ERR, LOG_CAT_SCHEDULER, "processing unknown scheduler type '%d'", row.type); return;
  }
  const int64_t now = qx_srv_scheduler_now();
  if (qx_srv_scheduler_is_due(row.ran, row.first_run, row.next_run, now) == 0) return;
  const char* name = type_name(row.type);
  const int32_t due = row.ran != 0 ? row.next_run : row.first_run;
  log_both(LOG_INFO, LOG_CAT_SCHEDULER, "%s scheduler is active '%d'", name, row.id);
  if (qx_srv_scheduler_run_task(row.task) != 0)
    log_both(LOG_ERR, LOG_CAT_SCHEDULER, "%s task failed, scheduler id '%d'", name, row.id);
  if (row.type == DB_ONCE) {
    // Deleted after a failed task too; the deletion goes ahead when no transaction can be begun.
    const int begun = cnf_begin_transaction();
    (void)cnf_delete(TABLE_TYPE_SCHEDULER, row.id);
    if (begun == DB_TXN_BEGUN) (void)cnf_end_transaction();
    return;
  }
  plan_after_run(row, due);
}

void scheduler_thread(void* argument) {
  auto* state = static_cast<SCHEDULER_STATE*>(argument);
  t_on_scheduler_thread = true;
  uint32_t last_pass = libwrap_ms_tick();
  for (;;) {
    // The timer's tick normally wakes the thread; without it a pass still comes SCHEDULER_SELF_PASS_MS
    // after the last one.
    const uint32_t elapsed = libwrap_ms_tick() - last_pass;
    const uint32_t wait_ms = elapsed >= SCHEDULER_SELF_PASS_MS ? 1 : SCHEDULER_SELF_PASS_MS - elapsed;
    (void)libwrap_evt_wait(&state->wake, wait_ms);
    if (state->running.load() == 0) return;
    last_pass = libwrap_ms_tick();
    qx_srv_scheduler_process_all();
  }
}

// Creates a task with its hourly SCHEDULER row when no task of the type exists. 0, or 1 when no
// transaction could be begun.
int ensure_task(TASK_TYPE type, int32_t par1) {
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_TASK, "type=?", {DB_VALUE{int64_t{static_cast<int32_t>(type)}}}, 1, 0, &rows, nullptr,
                   nullptr);
  if (rows.count > 0) return 0;
  if (cnf_begin_transaction() != DB_TXN_BEGUN) return 1;
  TASK task;
  std::memset(&task, 0, sizeof task);
  task.size = sizeof task;
  task.type = static_cast<int32_t>(type);
  task.par1 = par1;
  int task_id = 0;
  if (cnf_insert(TABLE_TYPE_TASK, &task, &task_id) == 1) {
    SCHEDULER plan;
    std::memset(&plan, 0, sizeof plan);
    plan.size = sizeof plan;
    plan.type = DB_HOURLY;
    plan.task = task_id;
    plan.first_run = static_cast<int32_t>(qx_srv_scheduler_now());
    plan.hours = 1;
    (void)cnf_insert(TABLE_TYPE_SCHEDULER, &plan, nullptr);
  }
  (void)cnf_end_transaction();
  return 0;
}

int has_task_state(int task_id) {
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_TASK_STATE, "task_id=?", {DB_VALUE{int64_t{task_id}}}, 1, 0, &rows, nullptr, nullptr);
  return rows.count > 0 ? 1 : 0;
}

void add_task_state(int task_id) {
  TASK_STATE state;
  std::memset(&state, 0, sizeof state);
  state.size = sizeof state;
  state.task_id = task_id;
  (void)rtdb_insert(TABLE_TYPE_TASK_STATE, &state, nullptr);
}

void ensure_task_states() {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_TASK, 0, 0, &rows, nullptr, nullptr);
  for (int i = 0; i < rows.count; ++i) {
    TASK task;
    std::memcpy(&task, rows.row(i), sizeof task);
    if (has_task_state(task.id) != 1) add_task_state(task.id);
  }
}

// Cuts a text to at most max bytes without splitting a UTF-8 character.
size_t utf8_cut(const char* text, size_t max) {
  size_t n = std::strlen(text);
  if (n <= max) return n;
  n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

template <size_t N>
void set_result_text(char (&column)[N], const char* text) {
  std::memset(column, 0, N);
  if (text != nullptr) std::memcpy(column, text, utf8_cut(text, N - 1));
}

}  // namespace

// ---- clock -----------------------------------------------------------------------------------------------

void qx_srv_scheduler_set_clock(SCHEDULER_CLOCK clock) { g_clock.store(clock); }

int64_t qx_srv_scheduler_now() {
  const SCHEDULER_CLOCK clock = g_clock.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

// ---- lifecycle -------------------------------------------------------------------------------------------

int qx_srv_scheduler_start() {
  if (g_state.thread != nullptr) return 0;
  g_state.running.store(1);
  (void)libwrap_evt_create(&g_state.wake);
  (void)ensure_task(TASK_TYPE::REMOVE_OLD_CHECKING_CALLS, SCHEDULER_DEFAULT_REMOVAL_DAYS);
  (void)ensure_task(TASK_TYPE::REMOVE_OLD_ALARM_CALLS, SCHEDULER_DEFAULT_REMOVAL_DAYS);
  (void)ensure_task(TASK_TYPE::REMOVE_OLD_ERROR_CALLS, SCHEDULER_DEFAULT_REMOVAL_DAYS);
  (void)db_notify_register(qx_srv_scheduler_db_changed);
  ensure_task_states();
  if (libwrap_thread_create(scheduler_thread, &g_state, &g_state.thread) != 0) {
    g_state.thread = nullptr;
    g_state.running.store(0);
    return 1;
  }
  return 0;
}

int qx_srv_scheduler_stop() {
  if (g_state.thread == nullptr) return 0;
  g_state.running.store(0);
  (void)libwrap_evt_set(&g_state.wake);
  (void)libwrap_thread_join(g_state.thread);
  g_state.thread = nullptr;
  (void)libwrap_evt_close(&g_state.wake);
  return 0;
}

void qx_srv_scheduler_tick() {
  const uint64_t before = libwrap_ms_tick();
  (void)libwrap_evt_set(&g_state.wake);
  print_timing(__FILE__, SCHEDULER_PROF_LINE_BEGIN, SCHEDULER_PROF_LINE_END, libwrap_ms_tick() - before);
}

// ---- pass ------------------------------------------------------------------------------------------------

void qx_srv_scheduler_process_all() {
  DB_ROWS rows;
  if (cnf_select(TABLE_TYPE_SCHEDULER, 0, 0, &rows, nullptr, nullptr) != 1 || rows.count <= 0) return;
  for (int i = 0; i < rows.count; ++i) {
    // A stop ends the pass before the next row.
    if (t_on_scheduler_thread && g_state.running.load() == 0) return;
    SCHEDULER row;
    std::memcpy(&row, rows.row(i), sizeof row);
    process(row);
  }
}

// ---- listener --------------------------------------------------------------------------------------------

void qx_srv_scheduler_db_changed(int table_type, int row_id) {
  if (table_type == TABLE_TYPE_TASK) {
    if (has_task_state(row_id) != 1) add_task_state(row_id);
    return;
  }
  if (table_type != TABLE_TYPE_SCHEDULER) return;
  SCHEDULER row;
  if (!get_scheduler(row_id, &row)) return;
  switch (row.type) {
    case DB_HOURLY:
      log_both(LOG_INFO, LOG_CAT_SCHEDULER, "reconfiguration DB_HOURLY scheduler '%d'", row.id);
      replan_from_last_run(row.id);
      return;
    case DB_DAILY: replan_from_last_run(row.id); return;
    case DB_ONCE:
    case DB_WEEKLY:
    case DB_MONTHLY: return;
    default: log_both(LOG_ERR, LOG_CAT_SCHEDULER, "reconfiguration unknown scheduler type '%d'", row.type); return;
  }
}

// ---- TASK_STATE ------------------------------------------------------------------------------------------

void qx_srv_scheduler_write_result(int task_id, int32_t result1, int32_t result2, int32_t result3, int32_t result4,
                                   const char* strresult1, const char* strresult2, const char* strresult3,
                                   const char* strresult4) {
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_TASK_STATE, "task_id=?", {DB_VALUE{int64_t{task_id}}}, 1, 0, &rows, nullptr, nullptr);
  TASK_STATE state;
  if (!first_row(rows, &state)) return;
  state.size = sizeof state;
  state.result1 = result1;
  state.result2 = result2;
  state.result3 = result3;
  state.result4 = result4;
  set_result_text(state.strresult1, strresult1);
  set_result_text(state.strresult2, strresult2);
  set_result_text(state.strresult3, strresult3);
  set_result_text(state.strresult4, strresult4);
  (void)rtdb_update(TABLE_TYPE_TASK_STATE, &state);
}
