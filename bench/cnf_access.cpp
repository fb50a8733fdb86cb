// Typed configuration access and change notifications on a real config.db:
//   - CnfInsertCall/<rows>: cnf_insert of CHECKING_CALL rows (100 per configuration transaction, so the disk's
//     sync does not hide the work) into a table that already holds <rows> rows: the cost must not grow with the
//     table (the table-full check looks at the highest id only);
//   - CountWholeTable/<rows>: what counting every row before each insert would cost instead;
//   - DispatchTurn/<changes>: one dispatch turn handing <changes> posted changes to a client sink and five
//     listeners;
//   - CascadeDeleteLift/<calls>: deleting a lift in a transaction whose call records (<calls> CHECKING_CALL
//     and as many ALARM_CALL rows) are cleared and announced.
// The files go to $QX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_check.h"
#include "bench_scratch_dir.h"
#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/db/tables.h"

namespace {

// A scratch data directory with both databases open while it lives.
class BenchDb {
 public:
  BenchDb() : dir_("qx-bench-cnf") {
    db_notify_init();
    bench_ok(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    bench_ok(rtdb_init());
  }
  ~BenchDb() {
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }

 private:
  BENCH_SCRATCH_DIR dir_;  // first in, last out: the databases close before it goes
};

// Fills a call table quickly and quietly (straight through the engine, one transaction).
template <class Record>
void fill(const char* table, int rows, int lift) {
  DB_CONTEXT* ctx = cnf_context();
  bench_ok(db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  for (int i = 0; i < rows; ++i) {
    Record row{};
    row.size = sizeof row;
    row.lift = lift;
    bench_ok(db_insert(ctx, table, &row, nullptr));
  }
  bench_ok(db_exec(ctx, "END TRANSACTION", nullptr, nullptr));
}

void BM_CnfInsertCall(benchmark::State& state) {
  BenchDb db;
  fill<CHECKING_CALL>("CHECKING_CALL", static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    bench_ok(cnf_begin_transaction());
    for (int i = 0; i < 100; ++i) {
      CHECKING_CALL row{};
      row.size = sizeof row;
      int id = 0;
      bench_ok(cnf_insert(TABLE_TYPE_CHECKING_CALL, &row, &id));
    }
    bench_ok(cnf_end_transaction());
    state.PauseTiming();
    db_notify_dispatch();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CnfInsertCall)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_CountWholeTable(benchmark::State& state) {
  BenchDb db;
  fill<CHECKING_CALL>("CHECKING_CALL", static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    int n = 0;
    bench_ok(cnf_count(TABLE_TYPE_CHECKING_CALL, &n));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountWholeTable)->Arg(1000)->Arg(200000)->Unit(benchmark::kMicrosecond);

size_t sink_items = 0;
void count_sink(const DB_NOTIFY_ITEM*, size_t count, void*) { sink_items += count; }
int listener_calls = 0;
void count_listener(int, int) { ++listener_calls; }

void BM_DispatchTurn(benchmark::State& state) {
  BenchDb db;
  db_notify_set_client_sink(count_sink, nullptr);
  for (int i = 0; i < 5; ++i) {
    db_notify_register(count_listener);
  }
  const int changes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 1; i <= changes; ++i) {
      db_notify(i, TABLE_TYPE_LIFT, DB_ROW_UPDATED);
    }
    state.ResumeTiming();
    db_notify_dispatch();
  }
  state.SetItemsProcessed(state.iterations() * changes);
}
BENCHMARK(BM_DispatchTurn)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CascadeDeleteLift(benchmark::State& state) {
  BenchDb db;
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    LIFT_S lift{};
    lift.size = sizeof lift;
    int lift_id = 0;
    bench_ok(cnf_insert(TABLE_TYPE_LIFT, &lift, &lift_id));
    fill<CHECKING_CALL>("CHECKING_CALL", calls, lift_id);
    fill<ALARM_CALL>("ALARM_CALL", calls, lift_id);
    db_notify_dispatch();
    state.ResumeTiming();
    bench_ok(cnf_begin_transaction());
    bench_ok(cnf_delete(TABLE_TYPE_LIFT, lift_id));
    bench_ok(cnf_end_transaction());
    state.PauseTiming();
    db_notify_dispatch();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * calls * 2);
}
BENCHMARK(BM_CascadeDeleteLift)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
