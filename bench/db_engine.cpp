// SQL engine throughput against plain prepared SQLite statements with the same durability (rollback journal,
// synchronous FULL, one file per run):
//   - inserts of CHECKING_CALL rows, one transaction per row (what the call server does) and 1000 rows per
//     transaction (where the engine's own work shows instead of the disk's sync);
//   - a select of 100,000 CHECKING_CALL rows into records.
// The files go to $QX_BENCH_DIR, else the system's temporary directory. Compare items_per_second of the
// Engine and Plain lines of the same kind.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_check.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace {

constexpr int SELECT_ROWS = 100000;

// A scratch directory that is the current directory while it lives (the engine opens "./<name>.db").
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("QX_BENCH_DIR");
    std::string templ =
        (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
         "qx-bench-XXXXXX")
            .string();
    path_ = mkdtemp(templ.data()) != nullptr ? templ : ".";
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(path_.c_str()) != 0) {
      path_ = ".";
    }
    setenv("QUORVEX_ROOT", path_.c_str(), 1);  // settings file (cipher key) below the scratch directory
  }
  ~BenchDir() {
    (void)!chdir(old_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
  std::string old_;
};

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
  sqlite3_stmt* insert = nullptr;

  PlainDb() {
    sqlite3_open_v2("./plain.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    const std::string create = tables_create_statement(tables_find(&DB_CONFIG_DESCRIPTOR, "CHECKING_CALL"));
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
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
    sqlite3_reset(insert);
    return ok;
  }
};

void EngineInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BenchDir dir;
  DB_CONTEXT ctx;
  if (db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) {
    state.SkipWithError("open failed");
    return;
  }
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void PlainInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BenchDir dir;
  PlainDb plain;
  int i = 0;
  for (auto _ : state) {
    if (batch > 1) {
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
  bench_ok(db_exec(&ctx, "BEGIN TRANSACTION", nullptr, nullptr));
  for (int i = 0; i < SELECT_ROWS; ++i) {
    CHECKING_CALL row = call_row(i);
    bench_ok(db_insert(&ctx, "CHECKING_CALL", &row, nullptr));
  }
  bench_ok(db_exec(&ctx, "END TRANSACTION", nullptr, nullptr));
  for (auto _ : state) {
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
  sqlite3_prepare_v2(plain.db, "SELECT * FROM CHECKING_CALL", -1, &s, nullptr);
  auto text = [&](int col, char* dst, size_t size) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (t != nullptr) {
      const size_t n = std::min(static_cast<size_t>(sqlite3_column_bytes(s, col)), size - 1);
      memcpy(dst, t, n);
    }
  };
  for (auto _ : state) {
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
    sqlite3_reset(s);
    if (rows.size() != SELECT_ROWS) {
      state.SkipWithError("select failed");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SELECT_ROWS);
}

}  // namespace

BENCHMARK(EngineInsert)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainInsert)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineSelect100k)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainSelect100k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
