// Reads of a real config.db, on the one shared connection with the rollback journal (mode 0, how the server
// read before config.db had a read connection) and through the read connection of a database in
// write-ahead-log mode (mode 1, cnf_init):
//   - GetUser/<mode>: cnf_get of Admin's USER row, the configuration read of a Data-protocol 768. Reference:
//     the same select on raw SQLite (one prepared statement, every column read) on a connection of its own in
//     the same journal mode, in the same run; ratio = reference time / our time.
//   - IdentDuringCommits/<mode>: lift identification among 10,000 numbers (lift_find_tel_num_by_clip, what
//     the SIP thread does per INVITE) while another thread commits call records back to back in groups of 20
//     (configuration transactions, synchronous FULL). Reference: the same reads with no writer, in the same
//     run; p99 ratio = p99 with the writer / p99 without.
// The files go to $QX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.h"
#include "bench_scratch_dir.h"
#include "common/db/cnf.h"
#include "common/db/cnf_init.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "server/cp/lift_ident.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIP_LENGTH = 9;
constexpr int NUMBERS = 10000;

std::string number(int i) {
  char text[32];
  snprintf(text, sizeof text, "+4930%08d", i * 7 + 3);
  return text;
}

// A scratch data directory, the current directory while it lives, with both databases open: config.db as
// cnf_init leaves it (mode 1), or reopened alone with the rollback journal (mode 0).
class BENCH_DB {
 public:
  explicit BENCH_DB(bool wal) : dir_("qx-bench-read") {
    log_console_off();
    db_pwd_key_reload();
    db_notify_init();
    bench_fail_if(cnf_init(0, 0) != 0);
    bench_ok(db_exec(cnf_context(), "BEGIN", nullptr, nullptr));
    for (int i = 0; i < NUMBERS; ++i) {
      LIFT_TEL_NUM row{};
      row.size = sizeof row;
      const std::string n = number(i);
      memcpy(row.tel_num, n.data(), n.size());
      memcpy(row.lift_checking_call_resp_type, "DB_ACCEPT", 9);
      row.checking_call_periodicity = 72;
      bench_ok(db_insert(cnf_context(), "LIFT_TEL_NUM", &row, nullptr));
    }
    bench_ok(db_exec(cnf_context(), "COMMIT", nullptr, nullptr));
    if (!wal) {
      cnf_close();
      bench_ok(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    }
    bench_fail_if((cnf_context()->wal != 0) != wal || (cnf_read_context() != cnf_context()) != wal);
    bench_ok(rtdb_init());
  }
  ~BENCH_DB() {
    db_notify_shutdown();
    rtdb_close();
    cnf_close();
  }

 private:
  BENCH_SCRATCH_DIR dir_;  // first in, last out: the databases close before it goes
};

// Seconds per read of Admin's USER row on raw SQLite.
double raw_user_read_seconds(int reads) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bench_fail_if(sqlite3_open_v2("config.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
                    SQLITE_OK ||
                sqlite3_prepare_v2(db, "SELECT * FROM USER WHERE id = ?", -1, &stmt, nullptr) != SQLITE_OK);
  const auto start = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < reads; ++i) {
    sqlite3_bind_int(stmt, 1, 1);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
      }
    }
    sqlite3_reset(stmt);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seconds / reads;
}

void BM_GetUser(benchmark::State& state) {
  BENCH_DB db(state.range(0) == 1);
  int64_t reads = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    DB_ROWS rows;
    int size = 0;
    bench_ok(cnf_get(TABLE_TYPE_USER, 1, &rows, &size));
    bench_fail_if(rows.count != 1);
    ++reads;
  }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(reads);
  const double raw = raw_user_read_seconds(static_cast<int>(std::min<int64_t>(reads, 200000)));
  state.counters["us_per_read"] = ours * 1e6;
  state.counters["us_per_read_raw_sqlite"] = raw * 1e6;
  state.counters["ratio"] = raw / ours;
}

// Latencies in microseconds of `reads` identifications, sorted.
std::vector<double> identify(int reads) {
  const std::string caller = "0049" + number(NUMBERS / 2).substr(3);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(reads));
  LIFT_TEL_NUM row{};
  for (int i = 0; i < reads; ++i) {
    const auto start = Clock::now();
    bench_fail_if(lift_find_tel_num_by_clip(caller.c_str(), &row, CLIP_LENGTH) != 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // calls arrive apart, not back to back
  }
  std::sort(us.begin(), us.end());
  return us;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

void BM_IdentDuringCommits(benchmark::State& state) {
  BENCH_DB db(state.range(0) == 1);
  for (auto _ : state) {
    const std::vector<double> idle = identify(2000);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> groups{0};
    std::thread writer([&] {
      while (!stop.load()) {
        bench_ok(cnf_begin_transaction());
        for (int i = 0; i < 20; ++i) {
          CHECKING_CALL call{};
          call.size = sizeof call;
          call.lift_tel_num = 1 + i;
          bench_ok(cnf_insert(TABLE_TYPE_CHECKING_CALL, &call, nullptr));
        }
        bench_ok(cnf_end_transaction());
        ++groups;
      }
    });
    const auto start = Clock::now();
    const std::vector<double> busy = identify(2000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    writer.join();
    state.counters["p50_us"] = at(busy, 0.5);
    state.counters["p99_us"] = at(busy, 0.99);
    state.counters["max_us"] = busy.back();
    state.counters["p99_us_no_writer"] = at(idle, 0.99);
    state.counters["p99_ratio"] = at(busy, 0.99) / at(idle, 0.99);
    state.counters["groups_per_s"] = static_cast<double>(groups.load()) / seconds;
  }
}

}  // namespace

BENCHMARK(BM_GetUser)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdentDuringCommits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
