// XML export and import of a configuration database with 100,000 ALARM_CALL rows, against the sqlite3 shell's
// .dump and .read of the same file; and the start-up consistency check over 1,000,000 call rows (time, and the
// peak resident memory of a process that runs only the check).
//
// The files go to $QX_BENCH_DIR, else the system's temporary directory. The shell comparisons need the
// sqlite3 program on PATH. Log lines of the code under test are sent to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_check.h"
#include "common/db/cnf.h"
#include "common/db/db_check.h"
#include "common/db/db_notify.h"
#include "common/db/db_xml.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace fs = std::filesystem;

namespace {

constexpr int kXmlRows = 100000;
constexpr int kCheckRows = 1000000;

std::string bench_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("QX_BENCH_DIR");
    std::string templ =
        (fs::path(base != nullptr ? base : fs::temp_directory_path().c_str()) / "qx-bench-xml-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    setenv("QUORVEX_ROOT", templ.c_str(), 1);
    if (chdir(templ.c_str()) != 0) abort();
    atexit([] {
      std::error_code ec;
      fs::remove_all(fs::current_path(), ec);
    });
    return templ;
  }();
  return dir;
}

void exec_or_die(DB_CONTEXT* ctx, const std::string& sql) {
  if (db_exec(ctx, sql.c_str(), nullptr, nullptr) != 0) abort();
}

// A configuration database "<name>.db" with 100 lifts, their numbers, a few users and `rows` alarm calls that
// reference them (every 10,000th call names a lift that does not exist).
void make_database(const char* name, int rows) {
  bench_dir();
  if (fs::exists(std::string(name) + ".db")) return;
  DB_CONTEXT ctx;
  if (db_open(&ctx, name, &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) abort();
  exec_or_die(&ctx,
              "BEGIN;"
              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100)"
              " INSERT INTO LIFT_TEL_NUM (id, tel_num, timestamp) SELECT x, '+42060000' || x, 1700000000 FROM n;"
              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100)"
              " INSERT INTO LIFT (id, name, tel_num, sn_num, password, timestamp)"
              " SELECT x, 'Lift ' || x, x, 'SN-' || x, 'PWD:AAA5175BB8FE9C15', 1700000000 FROM n;"
              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10)"
              " INSERT INTO USER (id, username, password, timestamp) SELECT x, 'user' || x, 'PWD:AAA5175BB8FE9C15',"
              " 1700000000 FROM n;"
              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                  std::to_string(rows) +
                  ")"
                  " INSERT INTO ALARM_CALL (id, time_stamp, tel_num, sn_number, lift, lift_tel_num, user,"
                  " shaft_number, audio_unit_position, note, call_state, state, timestamp, calling_user, shaft,"
                  " duration, internal_call, completed_elsewhere, dispatched_by_server)"
                  " SELECT x, 1700000000 + x, '+42060000' || (x % 100 + 1), 'SN-' || (x % 100 + 1),"
                  " CASE WHEN x % 10000 = 0 THEN 100000 + x ELSE x % 100 + 1 END, x % 100 + 1, x % 10 + 1, 1, 0,"
                  " 'answered by dispatcher <' || (x % 10) || '> & \"closed\"', 2, 0, 1700000000 + x, x % 10, 0,"
                  " x % 300, 0, 0, 0 FROM n;"
                  "COMMIT;");
  db_close(&ctx);
}

int run_shell(const std::string& command) {
  const int r = system(command.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

void BM_ExportXml(benchmark::State& state) {
  make_database("xml", kXmlRows);
  DB_CONTEXT ctx;
  if (db_open(&ctx, "xml", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) abort();
  for (auto _ : state)
    if (db_export_xml(&ctx, "xml-export.xml", 2085033026) != DB_XML_OK) state.SkipWithError("export failed");
  state.SetItemsProcessed(state.iterations() * kXmlRows);
  state.counters["file_MB"] = static_cast<double>(fs::file_size("xml-export.xml")) / 1e6;
  db_close(&ctx);
}

void BM_ImportXml(benchmark::State& state) {
  make_database("xml", kXmlRows);
  if (!fs::exists("xml-export.xml")) {
    DB_CONTEXT ctx;
    bench_ok(db_open(&ctx, "xml", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    bench_fail_if(db_export_xml(&ctx, "xml-export.xml", 2085033026) != DB_XML_OK);
    db_close(&ctx);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove("xml-import.db");
    DB_CONTEXT ctx;
    if (db_open(&ctx, "xml-import", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) abort();
    state.ResumeTiming();
    DB_XML_IMPORT_STATS stats;
    if (db_import_xml(&ctx, "xml-export.xml", 0, &stats) != DB_XML_OK || stats.rows_failed != 0)
      state.SkipWithError("import failed");
    state.PauseTiming();
    db_close(&ctx);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kXmlRows);
}

void BM_ShellDump(benchmark::State& state) {
  make_database("xml", kXmlRows);
  for (auto _ : state)
    if (run_shell("sqlite3 xml.db .dump > xml-dump.sql") != 0) state.SkipWithError("sqlite3 .dump failed");
  state.SetItemsProcessed(state.iterations() * kXmlRows);
  state.counters["file_MB"] = static_cast<double>(fs::file_size("xml-dump.sql")) / 1e6;
}

void BM_ShellRead(benchmark::State& state) {
  make_database("xml", kXmlRows);
  if (!fs::exists("xml-dump.sql")) run_shell("sqlite3 xml.db .dump > xml-dump.sql");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove("xml-read.db");
    state.ResumeTiming();
    if (run_shell("sqlite3 xml-read.db '.read xml-dump.sql'") != 0) state.SkipWithError("sqlite3 .read failed");
  }
  state.SetItemsProcessed(state.iterations() * kXmlRows);
}

// The consistency check of a start with 1,000,000 alarm calls, in a child process of its own so that its peak
// resident memory is its own. Each iteration works on a fresh copy (the first check repairs the broken rows).
void BM_ConsistencyCheck(benchmark::State& state) {
  make_database("check", kCheckRows);
  long peak_kb = 0, base_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file("check.db", "config.db", fs::copy_options::overwrite_existing);
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) abort();
    state.ResumeTiming();
    const pid_t pid = fork();
    if (pid == 0) {
      struct rusage before {};
      getrusage(RUSAGE_SELF, &before);
      db_notify_init();
      if (db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0) _exit(2);
      cnf_check_consistency();
      db_close(cnf_context());
      const long base = before.ru_maxrss;
      (void)!write(pipe_fd[1], &base, sizeof base);
      _exit(0);
    }
    struct rusage usage {};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    state.PauseTiming();
    (void)!read(pipe_fd[0], &base_kb, sizeof base_kb);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("check failed");
    peak_kb = usage.ru_maxrss;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCheckRows);
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["rss_at_fork_MB"] = static_cast<double>(base_kb) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ExportXml)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellDump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportXml)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConsistencyCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The code under test logs to the console (standard output): send that to /dev/null and the benchmark's own
// table to the original standard output.
int main(int argc, char** argv) {
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  std::ofstream out("/proc/self/fd/" + std::to_string(saved));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
