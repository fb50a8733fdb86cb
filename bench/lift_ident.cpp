// Identification of a caller among 10,000 and 50,000 LIFT_TEL_NUM rows of a real config.db:
//   - Found: lift_find_tel_num_by_clip with a caller whose last nine digits match one row (the suffix is
//     matched inside SQLite, two rows at most come back);
//   - ReadEveryRow: the same answer found by reading every row into records and comparing the keys in
//     turn, for comparison;
//   - Unknown: a caller that matches nothing (the manager then searches twice per call).
// The database goes to $QX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_check.h"
#include "bench_scratch_dir.h"
#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "server/cp/lift_ident.h"

namespace {

constexpr int CLIP_LENGTH = 9;

// A scratch directory that is the current directory while it lives, with config.db holding `rows` numbers
// "+4930" followed by eight digits.
class BENCH_DB {
 public:
  explicit BENCH_DB(int rows) : dir_("qx-bench-lift") {
    db_pwd_key_reload();
    db_notify_init();
    bench_ok(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    bench_ok(rtdb_init());
    bench_ok(db_exec(cnf_context(), "BEGIN", nullptr, nullptr));
    for (int i = 0; i < rows; ++i) {
      LIFT_TEL_NUM row{};
      row.size = sizeof row;
      const std::string n = number(i);
      memcpy(row.tel_num, n.data(), n.size());
      memcpy(row.lift_checking_call_resp_type, "DB_ACCEPT", 9);
      row.checking_call_periodicity = 72;
      bench_ok(db_insert(cnf_context(), "LIFT_TEL_NUM", &row, nullptr));
    }
    bench_ok(db_exec(cnf_context(), "COMMIT", nullptr, nullptr));
  }
  ~BENCH_DB() {
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }
  static std::string number(int i) {
    char text[32];
    snprintf(text, sizeof text, "+4930%08d", i * 7 + 3);
    return text;
  }

 private:
  BENCH_SCRATCH_DIR dir_;  // first in, last out: the databases close before it goes
};

// The search as a walk over every row, for comparison: 0 found, 1 not found or ambiguous.
int find_by_reading_every_row(const std::string& caller, LIFT_TEL_NUM* out) {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LIFT_TEL_NUM, 0, 0, &rows, nullptr, nullptr);
  const std::string suffix = caller.substr(caller.size() - CLIP_LENGTH);
  int found = 0;
  for (int i = 0; i < rows.count; ++i) {
    const LIFT_TEL_NUM* row = reinterpret_cast<const LIFT_TEL_NUM*>(rows.row(i));
    const size_t len = strnlen(row->tel_num, sizeof row->tel_num);
    const char* key = len > CLIP_LENGTH ? row->tel_num + len - CLIP_LENGTH : row->tel_num;
    if (strncmp(key, suffix.c_str(), CLIP_LENGTH + 1) == 0) {
      if (++found > 1) {
        return 1;
      }
      memcpy(out, row, sizeof *out);
    }
  }
  return found == 1 ? 0 : 1;
}

void BM_Found(benchmark::State& state) {
  BENCH_DB db(static_cast<int>(state.range(0)));
  const std::string caller = "0049" + BENCH_DB::number(static_cast<int>(state.range(0)) / 2).substr(3);
  LIFT_TEL_NUM row{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(lift_find_tel_num_by_clip(caller.c_str(), &row, CLIP_LENGTH));
  }
  if (lift_find_tel_num_by_clip(caller.c_str(), &row, CLIP_LENGTH) != 0) {
    state.SkipWithError("the caller was not found");
  }
}

void BM_ReadEveryRow(benchmark::State& state) {
  BENCH_DB db(static_cast<int>(state.range(0)));
  const std::string caller = "0049" + BENCH_DB::number(static_cast<int>(state.range(0)) / 2).substr(3);
  LIFT_TEL_NUM row{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_by_reading_every_row(caller, &row));
  }
  if (find_by_reading_every_row(caller, &row) != 0) {
    state.SkipWithError("the caller was not found");
  }
}

void BM_Unknown(benchmark::State& state) {
  BENCH_DB db(static_cast<int>(state.range(0)));
  LIFT_TEL_NUM row{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(lift_find_tel_num_by_clip("+4940999999999", &row, CLIP_LENGTH));
  }
}

}  // namespace

BENCHMARK(BM_Found)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadEveryRow)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unknown)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
