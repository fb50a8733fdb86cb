// Reports on a real config.db:
//   - PeriodicAlarmReport/<rows>: the default periodic report over <rows> ALARM_CALL rows of 200 lifts (every
//     row listed, one user as agent), from the selects to the e-mail job holding the CSV attachment. Counters:
//     the attachment's bytes and the process's peak resident size (the call table is read in pages, so the
//     peak stays near the size of the attachment and its copy in the job);
//   - InstantAlarmReport/<numbers>: one instant alarm run over <numbers> single-lift numbers, each with one
//     new alarm call, all in one report group;
//   - InstantCheckingReport/<numbers>: one instant checking run over <numbers> numbers of two lifts each (half
//     handled per lift, half per number) with 30 checking calls per lift, none of them overdue.
// The files go to $QX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_check.h"
#include "bench_scratch_dir.h"
#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "server/scheduler/email.h"
#include "server/scheduler/email_internal.h"
#include "server/scheduler/report.h"

namespace {

// Wraps one benchmark's world: a config database in the scratch directory, the runtime database,
// one SMTP client row and the e-mail layer, all torn down in reverse order by the destructor.
class BenchDb {
 public:
  BenchDb() : dir_("qx-bench-report") {
    log_console_off();
    db_notify_init();
    bench_ok(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    bench_ok(rtdb_init());
    SMTP_CLIENT smtp{};
    smtp.size = sizeof smtp;
    std::strcpy(smtp.smtp_server, "mail.x.test");
    std::strcpy(smtp.username, "user");
    std::strcpy(smtp.password, "secret");
    // The SMTP client row goes in before email_init, so it is already in the table when the e-mail
    // layer starts.
    bench_ok(cnf_insert(TABLE_TYPE_SMTP_CLIENT, &smtp, nullptr));
    // The hold is set before email_init and cleared only after email_stop, mirroring the set-up
    // order.
    email_thread_hold(1);
    email_init();
  }
  ~BenchDb() {
    email_stop();
    email_thread_hold(0);
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }

 private:
  BENCH_SCRATCH_DIR dir_;  // first in, last out: the databases close before it goes
};

// Copies at most N - 1 bytes and never writes the last one, so the column stays terminated only
// because every row here is value-initialised with {}. Longer text is cut, e.g. a 300-character
// text in a 255-byte column keeps its first 254 characters.
template <size_t N>
void put(char (&column)[N], const std::string& text) {
  std::strncpy(column, text.c_str(), N - 1);
}

// Inserts a REPORT row with alarm calls switched on, then one e-mail destination tied to it
// through the id the insert returned, and gives back that id for the report calls.
int32_t add_report(int32_t def, int32_t group, int32_t instant_alarm) {
  REPORT row{};
  row.size = sizeof row;
  row.def = def;
  row.lift_group = group;
  row.alarm_calls = 1;
  row.alarm_calls_filter = 31;
  row.is_instant_report_alarm_calls_active = instant_alarm;
  put(row.alarm_subject_text, "Alarm calls");
  put(row.alarm_body_text, "Calls: %ALARMCALLS, lifts: %INTERCOMS, %DATE");
  int id = 0;
  bench_ok(cnf_insert(TABLE_TYPE_REPORT, &row, &id));
  REPORT_EMAIL_DESTINATION dest{};
  dest.size = sizeof dest;
  dest.report = id;
  put(dest.alarm_call_destination, "alarm@x.test");
  bench_ok(cnf_insert(TABLE_TYPE_REPORT_EMAIL_DESTINATION, &dest, nullptr));
  return id;
}

// Inserts a LIFT row named and addressed after i and tied to the given group and LIFT_TEL_NUM id,
// and returns the new row's id.
int32_t add_lift(int i, int32_t group, int32_t number) {
  LIFT_S lift{};
  lift.size = sizeof lift;
  put(lift.name, "Lift " + std::to_string(i));
  put(lift.address, "Street " + std::to_string(i));
  lift.lift_group = group;
  lift.tel_num = number;
  int id = 0;
  bench_ok(db_insert(cnf_context(), "LIFT", &lift, &id));
  return id;
}

// ru_maxrss is the process's peak resident size in kilobytes on Linux, so dividing by 1024 gives
// MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// All rows are written before the timed loop, so each iteration measures only the report build and
// the job hand-off.
void BM_PeriodicAlarmReport(benchmark::State& state) {
  BenchDb db;
  const int rows = static_cast<int>(state.range(0));
  const int32_t report = add_report(1, 0, 0);
  USER_S user{};
  user.size = sizeof user;
  put(user.username, "agent");
  put(user.password, "pw");
  put(user.firstname, "First");
  put(user.surname, "Last");
  int user_id = 0;
  bench_ok(cnf_insert(TABLE_TYPE_USER, &user, &user_id));
  DB_CONTEXT* ctx = cnf_context();
  // One transaction around the 200 lifts and all call rows gives a single commit instead of one
  // per insert.
  bench_ok(db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  int32_t lifts[200];
  for (int i = 0; i < 200; ++i) lifts[i] = add_lift(i, 0, 0);
  for (int i = 0; i < rows; ++i) {
    ALARM_CALL row{};
    row.size = sizeof row;
    // Timestamps rise by one second per row. Row 205 goes to lift index 5 with call_state 1 and
    // number "+4201234565", so with 100000 rows each of the 200 lifts has 500 calls.
    row.time_stamp = 1777000000 + i;
    row.lift = lifts[i % 200];
    row.user = user_id;
    row.call_state = i % 4;
    row.shaft_number = -1;
    put(row.tel_num, "+420123456" + std::to_string(i % 200));
    put(row.note, "note; with a separator");
    bench_ok(db_insert(ctx, "ALARM_CALL", &row, nullptr));
  }
  bench_ok(db_exec(ctx, "END TRANSACTION", nullptr, nullptr));
  size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(report_send_periodic(0, report, 0));
    // Taking the job each iteration keeps jobs from piling up across iterations; bytes is 0 when
    // no job or no attachment came back.
    std::unique_ptr<EMAIL_JOB> job = email_queue_take();
    bytes = job != nullptr && !job->attachments.empty() ? job->attachments[0].size : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["csv_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  // Items are rows read per report, e.g. 3 iterations × 100000 rows = 300000.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PeriodicAlarmReport)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each number belongs to exactly one lift, so every round adds one alarm call per lift, and only
// report_instant_alarm is timed.
void BM_InstantAlarmReport(benchmark::State& state) {
  BenchDb db;
  const int numbers = static_cast<int>(state.range(0));
  add_report(1, 0, 1);
  DB_CONTEXT* ctx = cnf_context();
  bench_ok(db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  std::vector<int32_t> lift_ids;
  std::vector<int32_t> number_ids;
  for (int i = 0; i < numbers; ++i) {
    LIFT_TEL_NUM number{};
    number.size = sizeof number;
    // Numbers run "100000", "100001" and so on, up to "100499" for 500.
    put(number.tel_num, std::to_string(100000 + i));
    int id = 0;
    bench_ok(db_insert(ctx, "LIFT_TEL_NUM", &number, &id));
    number_ids.push_back(id);
    lift_ids.push_back(add_lift(i, 0, id));
  }
  bench_ok(db_exec(ctx, "END TRANSACTION", nullptr, nullptr));
  int32_t t = 1777000000;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round's calls carry a timestamp one second later than the previous round's, so the
    // report sees a fresh set of calls every time.
    ++t;
    bench_ok(db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr));
    for (int i = 0; i < numbers; ++i) {
      ALARM_CALL row{};
      row.size = sizeof row;
      row.time_stamp = t;
      row.lift = lift_ids[static_cast<size_t>(i)];
      row.lift_tel_num = number_ids[static_cast<size_t>(i)];
      bench_ok(db_insert(ctx, "ALARM_CALL", &row, nullptr));
    }
    bench_ok(db_exec(ctx, "END TRANSACTION", nullptr, nullptr));
    state.ResumeTiming();
    report_instant_alarm();
    state.PauseTiming();
    // Emptying the e-mail queue and dispatching pending change notifications stay outside the
    // timed part, so they neither grow nor add to the measured time.
    while (email_queue_take() != nullptr) {
    }
    db_notify_dispatch();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * numbers);
}
BENCHMARK(BM_InstantAlarmReport)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

// Numbers alternate between DB_P100 (even i) and DB_CPC (odd i); each has two lifts and 60
// checking calls, even c on the first lift and odd c on the second, so 30 per lift.
void BM_InstantCheckingReport(benchmark::State& state) {
  BenchDb db;
  const int numbers = static_cast<int>(state.range(0));
  add_report(1, 0, 0);
  DB_CONTEXT* ctx = cnf_context();
  // Call ages are taken from the wall clock at set-up, so they are relative to when the benchmark
  // runs.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  bench_ok(db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  for (int i = 0; i < numbers; ++i) {
    LIFT_TEL_NUM number{};
    number.size = sizeof number;
    put(number.tel_num, std::to_string(100000 + i));
    put(number.lift_checking_call_resp_type, i % 2 == 0 ? "DB_P100" : "DB_CPC");
    number.checking_call_periodicity = 24;
    int id = 0;
    bench_ok(db_insert(ctx, "LIFT_TEL_NUM", &number, &id));
    const int32_t lifts[2] = {add_lift(2 * i, 0, id), add_lift(2 * i + 1, 0, id)};
    for (int c = 0; c < 60; ++c) {
      CHECKING_CALL call{};
      call.size = sizeof call;
      // Calls are hourly from 59 hours back (c = 0) up to now (c = 59); the newest call of the
      // first lift (c = 58) is one hour old, that of the second (c = 59) is at now.
      call.time_stamp = now - (59 - c) * 3600;
      call.lift = lifts[c % 2];
      call.lift_tel_num = id;
      call.result = 1;
      put(call.result_string, "SUCCESS");
      bench_ok(db_insert(ctx, "CHECKING_CALL", &call, nullptr));
    }
  }
  bench_ok(db_exec(ctx, "END TRANSACTION", nullptr, nullptr));
  // Nothing changes between iterations, so each run reads the same rows.
  for (auto _ : state) {
    report_instant_checking();
  }
  state.SetItemsProcessed(state.iterations() * numbers);
}
BENCHMARK(BM_InstantCheckingReport)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
