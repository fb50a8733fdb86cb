// The scheduler: the server's planned work.
//
// Each SCHEDULER row says when something runs (once, every so many hours and minutes, or on days of the
// month at a time of day); the TASK row it names says what runs: removal of old call records, an outgoing
// checking call, a periodic report, the test e-mail, or one of the instant reports. A thread of its own
// makes a pass over all rows when the server's 5000 ms scheduler timer wakes it, and also on its own when no
// wake came for 6000 ms, so planned work goes on while the TCP server thread (which runs the timer) is down.
// Every TASK has a TASK_STATE row in the runtime database; the test e-mail writes its outcome there.
//
// Planning: a run is planned from the time it was due, not from the moment it ran, and a row that missed
// runs while the server was down runs once and is then planned for the first due time after now. Day-of-month
// rows run on every flagged day (day32: the last day of the month) at hours:minutes local time, daylight
// saving included; a month without a flagged day is skipped. The planning writes only the run columns
// (next_run, last_run, ran) and posts no change notification.
//
// Threads: start and stop on the main thread; the tick and the change listener on the TCP server thread;
// the passes, the tasks and the planning on the scheduler thread; the test e-mail's completion on the thread
// that sent it. The plan lock serialises the planning of the pass and of the listener; it is taken before
// the configuration database's gate and never held while a task runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/db/tables.h"

// SCHEDULER.type.
enum SCHEDULER_TYPE : int32_t {
  DB_ONCE = 0,     // run when due, then delete the row
  DB_HOURLY = 1,   // every hours:minutes
  DB_DAILY = 2,    // every `days` days, or on the flagged days of the month, at hours:minutes local time
  DB_WEEKLY = 3,   // accepted; never run nor planned
  DB_MONTHLY = 4,  // accepted; never run nor planned
};

// TASK.type.
enum class TASK_TYPE : int32_t {
  REMOVE_OLD_CHECKING_CALLS = 0,  // par1: age limit in days (0 keeps all)
  REMOVE_OLD_ALARM_CALLS = 1,     // par1: age limit in days (0 keeps all)
  ACTIVE_CHECKING_CALL = 2,       // par1: attempts; strpar1: tel_num of the LIFT_TEL_NUM row
  REPORT = 3,                     // par1: enabled; par2: lift group; par3: REPORT id; par4: delete after
  TEST_SMTP = 4,                  // par1: requested; par2: echoed in result3; strpar1: recipient; strpar2: body
  INSTANT_CHECK_CALL_REPORT = 5,
  REMOVE_OLD_ERROR_CALLS = 6,  // par1: age limit in days (0 keeps all)
  INSTANT_ALARM_CALL_REPORT = 7,
};

inline constexpr uint32_t SCHEDULER_PASS_MS = 5000;  // the timer's period
// Without a wake the thread makes its own pass this long after the last one; the margin over the timer's
// period keeps a regular tick from being doubled by the thread's own pass.
inline constexpr uint32_t SCHEDULER_SELF_PASS_MS = SCHEDULER_PASS_MS + 1000;
inline constexpr int32_t SCHEDULER_DEFAULT_REMOVAL_DAYS = 31;
inline constexpr char SCHEDULER_TEST_SUBJECT[] = "Quorvex Server - test email";

// ---- lifecycle (main thread) ---------------------------------------------------------------------------------

// Creates the default removal tasks when missing, registers the change listener, creates one TASK_STATE row
// per TASK and starts the scheduler thread. 0 started (also when it already runs), 1 the thread could not be
// started.
[[nodiscard]] int qx_srv_scheduler_start();
// Stops and waits for the scheduler thread (a task in progress runs to its end). Always 0.
int qx_srv_scheduler_stop();

// Wakes the scheduler thread for a pass (TCP server thread, every 5000 ms). Harmless before start and after
// stop.
void qx_srv_scheduler_tick();

// The change listener: a changed SCHEDULER row that has run is re-planned from its last run; a TASK without
// a TASK_STATE row gets one.
void qx_srv_scheduler_db_changed(int table_type, int row_id);

// ---- helpers used by others ------------------------------------------------------------------------------------

// Days of the month (1 = January .. 12) of the year counted from 1900, as struct tm holds it; 0 for a month
// outside 1..12.
int qx_srv_scheduler_days_in_month(int month, int year);
int qx_srv_scheduler_is_leap_year(int year);

// Stores a task's result in its TASK_STATE row (nothing when it has none); texts are cut to the 399
// characters of the column (never inside a UTF-8 character), null texts stored empty.
void qx_srv_scheduler_write_result(int task_id, int32_t result1, int32_t result2, int32_t result3, int32_t result4,
                                   const char* strresult1, const char* strresult2, const char* strresult3,
                                   const char* strresult4);

// Completion of the test e-mail (EMAIL_DONE_FUNC): argument from the scheduler, 0 sent or 1 failed, error text.
void qx_srv_scheduler_email_done(void* argument, int32_t result, const char* error_text);

// The local time as "Mon Jan  5 01:00:00 2026".
void qx_srv_scheduler_time_text(int64_t time, char* out, size_t out_size);

// ---- the planning, as pure functions -------------------------------------------------------------------------

// Due when the reference (next_run once planned, else first_run) is not after now.
int qx_srv_scheduler_is_due(int32_t ran, int32_t first_run, int32_t next_run, int64_t now);
// The run after base of a DB_HOURLY row: base + hours and minutes; base itself for an interval of 0 or less.
int64_t qx_srv_scheduler_hourly_next(const SCHEDULER& row, int64_t base);
// The run after base of a DB_DAILY row: base's date + days at hours:minutes when days > 0, else the first
// flagged day after base at hours:minutes (the seconds of base are kept). Always after base.
int64_t qx_srv_scheduler_daily_next(const SCHEDULER& row, int64_t base);
// The first run after both base and now of a DB_HOURLY or DB_DAILY row (base when it is neither); for a
// DB_HOURLY interval of 0 or less, now.
int64_t qx_srv_scheduler_next_after(const SCHEDULER& row, int64_t base, int64_t now);

// ---- internals open to the tests -------------------------------------------------------------------------------

// One pass over all SCHEDULER rows on the calling thread.
void qx_srv_scheduler_process_all();
// Runs the task of a TASK row: 0 success (also for a missing row), else the task's failure.
[[nodiscard]] int qx_srv_scheduler_run_task(int task_id);

// The wall clock of the scheduler (seconds since 1970); null restores the system clock.
using SCHEDULER_CLOCK = int64_t (*)();
void qx_srv_scheduler_set_clock(SCHEDULER_CLOCK clock);
int64_t qx_srv_scheduler_now();

// What the tasks call in other subsystems; the production table calls the outgoing checking calls and the
// reports. Tests install their own (null restores it).
struct SCHEDULER_OPS {
  void (*outgoing_add_request)(int tel_num_id, const char* number, int attempts);
  int (*report_send_periodic)(int lift_group, int report_id, int delete_after);
  int (*report_instant_checking)();
  int (*report_instant_alarm)();
};
void qx_srv_scheduler_set_ops(const SCHEDULER_OPS* ops);
