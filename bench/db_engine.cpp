// SQL engine throughput against plain prepared SQLite statements with the same durability (rollback journal,
// synchronous FULL, one file per run):
//   - inserts of CHECKING_CALL rows, one transaction per row (what the call server does) and 1000 rows per
//     transaction (where the engine's own work shows instead of the disk's sync);
//   - a select of 100,000 CHECKING_CALL rows into records;
//   - SelectById: one CONNECTION row by its id from the runtime database in memory (what a client's read of a
//     runtime row costs), the engine against a plain prepared statement in the same run; ratio = engine / plain.
// The files go to $QX_BENCH_DIR, else the system's temporary directory. Compare items_per_second of the
// Engine and Plain lines of the same kind.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_check.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace {

// Row count that both select benchmarks insert before timing starts, and the exact count each
// timed read must return, or the run is marked failed.
constexpr int SELECT_ROWS = 100000;

// A scratch directory that is the current directory while it lives (the engine opens "./<name>.db").
class BenchDir {
 public:
  // Builds "<base>/qx-bench-XXXXXX" under $QX_BENCH_DIR or the temporary directory. If mkdtemp or
  // chdir fails, it falls back to "." so the run still goes ahead in the current directory.
  BenchDir() {
    const char* base = std::getenv("QX_BENCH_DIR");
    std::string templ =
        (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
         "qx-bench-XXXXXX")
            .string();
    // mkdtemp rewrites the trailing XXXXXX of templ in place, so templ names the created directory
    // only when the call succeeds.
    path_ = mkdtemp(templ.data()) != nullptr ? templ : ".";
    char cwd[4096];
    // Keeps the starting directory so the destructor can go back there. Uses "/" when getcwd
    // fails, for example on a path longer than 4096 bytes.
    old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(path_.c_str()) != 0) {
      path_ = ".";
    }
    setenv("QUORVEX_ROOT", path_.c_str(), 1);  // settings file (cipher key) below the scratch directory
  }
  // Leaves the scratch directory before deleting it. remove_all takes an error_code, so a failed
  // removal is ignored instead of throwing out of the destructor.
  ~BenchDir() {
    (void)!chdir(old_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
  std::string old_;
};

// Builds a row that depends only on i, with every field not set here left zero by row{}. For i =
// 123456: time_stamp 1700123456, tel_num "+4312345623456", lift_id "LIFT-3456", lift 3456.
// snprintf cuts each text to its buffer.
CHECKING_CALL call_row(int i) {
  CHECKING_CALL row{};
  row.size = sizeof row;
  row.time_stamp = 1700000000 + i;
  snprintf(row.tel_num, sizeof row.tel_num, "+43123456%05d", i % 100000);
  snprintf(row.lift_id, sizeof row.lift_id, "LIFT-%d", i % 5000);
  row.lift = i % 5000;
  row.lift_tel_num = i % 5000;
  row.state = 1;
  row.result = 1;
  snprintf(row.result_string, sizeof row.result_string, "SUCCESS");
  snprintf(row.note, sizeof row.note, "checking call %d", i);
  return row;
}

// A plain connection on the engine's file layout: the same CREATE TABLE text and the same pragmas.
struct PlainDb {
  sqlite3* db = nullptr;
  // Prepared once in the constructor and reused by every add(). It is finalized before the
  // connection closes.
  sqlite3_stmt* insert = nullptr;

  PlainDb() {
    sqlite3_open_v2("./plain.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    // The CREATE TABLE text comes from the engine's own descriptor for CHECKING_CALL, so the plain
    // table has the same columns as the engine's.
    const std::string create = tables_create_statement(tables_find(&DB_CONFIG_DESCRIPTOR, "CHECKING_CALL"));
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    // A NULL id lets SQLite assign the rowid, and timestamp is filled by SQLite from the current
    // time. Placeholders 1 to 10 follow the bind order in add().
    sqlite3_prepare_v2(db,
                       "INSERT INTO CHECKING_CALL (id, time_stamp, tel_num, lift_id, lift, lift_tel_num, state, "
                       "result, result_string, note, timestamp, type) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "strftime('%s','now'), ?)",
                       -1, &insert, nullptr);
  }
  ~PlainDb() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  // Text is bound with SQLITE_STATIC, so SQLite reads r's buffers without copying them; r must
  // outlive the step. strnlen keeps each length inside its fixed buffer. Returns true only when
  // the step reports SQLITE_DONE.
  bool add(CHECKING_CALL& r) {
    sqlite3_bind_int(insert, 1, r.time_stamp);
    sqlite3_bind_text(insert, 2, r.tel_num, static_cast<int>(strnlen(r.tel_num, sizeof r.tel_num)), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, r.lift_id, static_cast<int>(strnlen(r.lift_id, sizeof r.lift_id)), SQLITE_STATIC);
    sqlite3_bind_int(insert, 4, r.lift);
    sqlite3_bind_int(insert, 5, r.lift_tel_num);
    sqlite3_bind_int(insert, 6, r.state);
    sqlite3_bind_int(insert, 7, r.result);
    sqlite3_bind_text(insert, 8, r.result_string, static_cast<int>(strnlen(r.result_string, sizeof r.result_string)),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, r.note, static_cast<int>(strnlen(r.note, sizeof r.note)), SQLITE_STATIC);
    sqlite3_bind_int(insert, 10, r.type);
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    // The reset lets the statement run again. Bindings survive it, but every one of the ten is
    // bound again on the next call.
    sqlite3_reset(insert);
    return ok;
  }
};

void EngineInsert(benchmark::State& state) {
  // Batch size from the registration, 1 or 1000. With 1 each db_insert runs in autocommit and
  // syncs once per row. With 1000 there is one commit per iteration.
  const int batch = static_cast<int>(state.range(0));
  BenchDir dir;
  DB_CONTEXT ctx;
  if (db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  // Keeps counting across iterations, so every inserted row differs from the others.
  int i = 0;
  for (auto _ : state) {
    if (batch > 1) {
      bench_ok(db_exec(&ctx, "BEGIN TRANSACTION", nullptr, nullptr));
    }
    for (int b = 0; b < batch; ++b) {
      CHECKING_CALL row = call_row(i++);
      int id = 0;
      if (db_insert(&ctx, "CHECKING_CALL", &row, &id) != 0) {
        state.SkipWithError("insert failed");
        return;
      }
      benchmark::DoNotOptimize(id);
    }
    if (batch > 1) {
      bench_ok(db_exec(&ctx, "END TRANSACTION", nullptr, nullptr));
    }
  }
  // For example, 40 iterations at batch 1000 count as 40,000 rows.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void PlainInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BenchDir dir;
  PlainDb plain;
  int i = 0;
  for (auto _ : state) {
    if (batch > 1) {
      // The return codes of BEGIN and END are not checked; only a failed add() stops the run.
      sqlite3_exec(plain.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    }
    for (int b = 0; b < batch; ++b) {
      CHECKING_CALL row = call_row(i++);
      if (!plain.add(row)) {
        state.SkipWithError("insert failed");
        return;
      }
      benchmark::DoNotOptimize(sqlite3_last_insert_rowid(plain.db));
    }
    if (batch > 1) {
      sqlite3_exec(plain.db, "END TRANSACTION", nullptr, nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void EngineSelect100k(benchmark::State& state) {
  BenchDir dir;
  DB_CONTEXT ctx;
  if (db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  // Setup happens before the timed loop: all 100,000 rows go in within one transaction, so one
  // commit covers them.
  bench_ok(db_exec(&ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  for (int i = 0; i < SELECT_ROWS; ++i) {
    CHECKING_CALL row = call_row(i);
    bench_ok(db_insert(&ctx, "CHECKING_CALL", &row, nullptr));
  }
  bench_ok(db_exec(&ctx, "END TRANSACTION", nullptr, nullptr));
  for (auto _ : state) {
    // A fresh result each iteration, so allocating and freeing the records counts in the measured
    // time.
    DB_ROWS rows;
    if (db_select(&ctx, "CHECKING_CALL", nullptr, &rows, 0, 0) != 0 || rows.count != SELECT_ROWS) {
      state.SkipWithError("select failed");
      return;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SELECT_ROWS);
}

// The same rows read with a plain statement into records, column by column by position.
void PlainSelect100k(benchmark::State& state) {
  BenchDir dir;
  PlainDb plain;
  sqlite3_exec(plain.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
  for (int i = 0; i < SELECT_ROWS; ++i) {
    CHECKING_CALL row = call_row(i);
    plain.add(row);
  }
  sqlite3_exec(plain.db, "END TRANSACTION", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  // SELECT * returns the columns in table order, which the positions 0 to 11 below follow.
  sqlite3_prepare_v2(plain.db, "SELECT * FROM CHECKING_CALL", -1, &s, nullptr);
  auto text = [&](int col, char* dst, size_t size) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (t != nullptr) {
      // Copies at most size - 1 bytes and writes no terminator itself. A NULL column leaves dst
      // untouched.
      const size_t n = std::min(static_cast<size_t>(sqlite3_column_bytes(s, col)), size - 1);
      memcpy(dst, t, n);
    }
  };
  for (auto _ : state) {
    // Rebuilt each iteration, so its growth through emplace_back is timed just like the engine's
    // result.
    std::vector<CHECKING_CALL> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      CHECKING_CALL& r = rows.emplace_back();
      r.id = sqlite3_column_int(s, 0);
      r.time_stamp = sqlite3_column_int(s, 1);
      text(2, r.tel_num, sizeof r.tel_num);
      text(3, r.lift_id, sizeof r.lift_id);
      r.lift = sqlite3_column_int(s, 4);
      r.lift_tel_num = sqlite3_column_int(s, 5);
      r.state = sqlite3_column_int(s, 6);
      r.result = sqlite3_column_int(s, 7);
      text(8, r.result_string, sizeof r.result_string);
      text(9, r.note, sizeof r.note);
      r.timestamp = sqlite3_column_int(s, 10);
      r.type = sqlite3_column_int(s, 11);
    }
    // Rewinds the statement so the next iteration scans again from the first row.
    sqlite3_reset(s);
    if (rows.size() != SELECT_ROWS) {
      state.SkipWithError("select failed");
      // Uses break instead of return so the statement is still finalized below.
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SELECT_ROWS);
}

constexpr int BY_ID_ROWS = 1000;
// 200,000 reads cycle over 1,000 ids, so each id is read 200 times per measurement.
constexpr int BY_ID_READS = 200000;

CONNECTION connection_row(int i) {
  CONNECTION row{};
  row.size = sizeof row;
  row.user_id = i % 7 == 0 ? 0 : 100 + i;
  row.lift_id = i % 7 == 0 ? 5000 + i : 0;
  snprintf(row.ip_addr, sizeof row.ip_addr, "10.0.%d.%d", i / 250, i % 250);
  row.lport = 4000;
  row.rport = static_cast<uint16_t>(30000 + i);
  row.state = 1;
  return row;
}

// Reads per second of read(id) over ids 1..BY_ID_ROWS in turn; 0 when a read fails.
template <typename F>
double reads_per_s(F&& read) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < BY_ID_READS; ++i) {
    // Maps i to ids 1 to 1000 (i = 999 gives 1000, i = 1000 gives 1 again). These are the rowids
    // the 1,000 inserts get in an empty table. Both readers check for exactly one row, so a
    // missing id shows up as a failure.
    if (!read(i % BY_ID_ROWS + 1)) {
      return 0;
    }
  }
  // For example, 200,000 reads in 0.5 s gives 400,000 reads per second.
  return BY_ID_READS / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both databases live in memory and receive the same 1,000 rows, so the comparison leaves out the
// disk. Rates come from reads_per_s's own clock, and each of the 3 iterations overwrites them, so
// the counters hold the last iteration's values.
void SelectById(benchmark::State& state) {
  DB_CONTEXT ctx;
  sqlite3* plain = nullptr;
  sqlite3_stmt* s = nullptr;
  if (db_open(&ctx, "runtime_db", &DB_RUNTIME_DESCRIPTOR, DB_OPEN_MEMORY) != 0 ||
      sqlite3_open_v2(":memory:", &plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    // Closes plain if the open allocated it; sqlite3_close on a null pointer does nothing.
    sqlite3_close(plain);
    return;
  }
  const std::string create = tables_create_statement(tables_find(&DB_RUNTIME_DESCRIPTOR, "CONNECTION"));
  sqlite3_exec(plain, create.c_str(), nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(plain,
                     "INSERT INTO CONNECTION (id, user_id, lift_id, communicator_id, ip_addr, lport, rport, timestamp, "
                     "state) VALUES (NULL, ?, ?, 0, ?, ?, ?, strftime('%s','now'), ?)",
                     -1, &s, nullptr);
  for (int i = 0; i < BY_ID_ROWS; ++i) {
    CONNECTION row = connection_row(i);
    bench_ok(db_insert(&ctx, "CONNECTION", &row, nullptr));
    sqlite3_bind_int(s, 1, row.user_id);
    sqlite3_bind_int(s, 2, row.lift_id);
    // A length of -1 reads up to the terminator. SQLITE_STATIC is fine because row outlives the
    // step and reset.
    sqlite3_bind_text(s, 3, row.ip_addr, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 4, row.lport);
    sqlite3_bind_int(s, 5, row.rport);
    sqlite3_bind_int(s, 6, row.state);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  // The insert statement is finalized and s is reused for the select by id, which the finalize at
  // the end releases.
  sqlite3_finalize(s);
  sqlite3_prepare_v2(plain, "SELECT * FROM CONNECTION WHERE id = ?", -1, &s, nullptr);

  // The engine as the runtime reads call it: a condition list with the id as text.
  const auto engine = [&](int id) {
    DB_COND_LIST cond;
    DB_ROWS rows;
    // Succeeds only when adding the condition, the select and the single-row count all succeed; &&
    // stops at the first failure.
    const bool ok = cond.add("id", std::to_string(id).c_str()) == 0 &&
                    db_select(&ctx, "CONNECTION", cond.head, &rows, 0, 0) == 0 && rows.count == 1;
    benchmark::DoNotOptimize(rows.data());
    return ok;
  };
  // A prepared statement read by position into the same record.
  const auto direct = [&](int id) {
    DB_ROWS rows;
    // The record size is set before any append(); each result row is written as a CONNECTION
    // through the pointer append() returns.
    rows.row_size = sizeof(CONNECTION);
    sqlite3_bind_int(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) {
      CONNECTION* r = reinterpret_cast<CONNECTION*>(rows.append());
      r->id = sqlite3_column_int(s, 0);
      r->user_id = sqlite3_column_int(s, 1);
      r->lift_id = sqlite3_column_int(s, 2);
      r->communicator_id = sqlite3_column_int(s, 3);
      const unsigned char* t = sqlite3_column_text(s, 4);
      if (t != nullptr) {
        memcpy(r->ip_addr, t, std::min(static_cast<size_t>(sqlite3_column_bytes(s, 4)), sizeof r->ip_addr - 1));
      }
      r->lport = sqlite3_column_int(s, 5);
      r->rport = sqlite3_column_int(s, 6);
      r->timestamp = sqlite3_column_int(s, 7);
      r->state = sqlite3_column_int(s, 8);
    }
    // Rewinds for the next id, which the next call binds in place of this one.
    sqlite3_reset(s);
    benchmark::DoNotOptimize(rows.data());
    return rows.count == 1;
  };
  // Start at zero, so a failure in the first iteration reports rates and ratio of 0.
  double engine_rate = 0, plain_rate = 0;
  for (auto _ : state) {
    engine_rate = reads_per_s(engine);
    plain_rate = reads_per_s(direct);
    // reads_per_s returns 0 when a read fails. break still lets the statement and connection be
    // released.
    if (engine_rate == 0 || plain_rate == 0) {
      state.SkipWithError("read failed");
      break;
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(plain);
  state.counters["engine_per_s"] = engine_rate;
  state.counters["plain_per_s"] = plain_rate;
  // The ratio falls below 1 when the engine is slower. The guard avoids dividing by zero after a
  // failure.
  state.counters["ratio"] = plain_rate > 0 ? engine_rate / plain_rate : 0;
}

}  // namespace

// UseRealTime measures wall-clock time, which includes the wait for each sync that CPU time would
// leave out.
BENCHMARK(EngineInsert)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainInsert)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineSelect100k)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainSelect100k)->Unit(benchmark::kMillisecond);
// A fixed 3 iterations, since each one already times 400,000 reads by itself.
BENCHMARK(SelectById)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
