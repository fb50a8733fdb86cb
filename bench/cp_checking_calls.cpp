// Checking calls through DB_ACCEPT.
//
// BM_ManagerCheckingCall/N: the SIP thread's work for one checking call (identification of the caller among
// N stored numbers, the processor, the digit, the CHECKING_CALL, LIFT_TEL_NUM and CHECKING_CALL_LAST writes
// on a real config.db), driven through the manager's callbacks on a virtual clock. Reported: calls per
// second of that work and lost records (must be 0).
//
// BM_SippCheckingCalls/rate/calls: end to end. The call server runs over the real SIP phone in this
// process and sipp places `calls` checking calls at `rate` calls per second to the local account; every call
// stays up 10.5 s (the '5' leaves 10 s after the confirmation). Reported: completed calls per second and
// lost records (calls without a successful CHECKING_CALL row; must be 0).
//   bench_cp_checking_calls [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/cp/fake_cp_phone.h"
#include "../tests/test_ports.h"
#include "bench_check.h"
#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/platform/settings.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/cp/qx_srv_lines.h"

namespace {

// A scratch data directory (QUORVEX_ROOT and the current directory) with config.db and the runtime
// database, the console log silenced.
class Scratch {
 public:
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-bench-cp-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    ::setenv("QUORVEX_ROOT", dir_.c_str(), 1);
    if (::chdir(dir_.c_str()) != 0) std::abort();
    bench_fail_if(settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1") != 0);
    db_notify_init();
    bench_ok(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE));
    bench_ok(rtdb_init());
  }
  ~Scratch() {
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
    (void)::chdir("/");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Stored numbers prefix+1 .. prefix+n, each with one lift, in one transaction.
void add_numbers(const std::string& prefix, int n) {
  bench_ok(cnf_begin_transaction());
  for (int i = 1; i <= n; ++i) {
    LIFT_TEL_NUM t{};
    t.size = sizeof t;
    std::snprintf(t.tel_num, sizeof t.tel_num, "%s%d", prefix.c_str(), i);
    std::snprintf(t.lift_checking_call_resp_type, sizeof t.lift_checking_call_resp_type, "DB_ACCEPT");
    t.checking_call_periodicity = 72;
    int id = 0;
    bench_ok(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &t, &id));
    LIFT_S l{};
    l.size = sizeof l;
    std::snprintf(l.name, sizeof l.name, "lift %d", i);
    std::snprintf(l.password, sizeof l.password, "7q");
    l.tel_num = id;
    bench_ok(cnf_insert(TABLE_TYPE_LIFT, &l, &id));
  }
  bench_ok(cnf_end_transaction());
  db_notify_dispatch();
}

int successful_calls() {
  int n = 0;
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_CHECKING_CALL, "result=1", {}, 0, 0, &rows, nullptr, nullptr);
  n = rows.count;
  return n;
}

// Keeps the log lines off the console while a benchmark runs.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_ManagerCheckingCall(benchmark::State& state) {
  Scratch scratch;
  const int numbers = static_cast<int>(state.range(0));
  add_numbers("06010", numbers);
  fake_cp::FakeCpPhone phone;
  fake_cp::start_manager();
  int calls = 0;
  {
    Quiet quiet;
    for (auto _ : state) {
      const int call = calls % CPM_MAX_CALLS;
      const std::string number = "06010" + std::to_string(1 + calls % numbers);
      phone.incoming(0, call, number);
      phone.confirm(call);
      phone.advance(10500);
      phone.caller_ends(call);
      db_notify_dispatch();
      ++calls;
    }
  }
  fake_cp::stop_manager();
  state.counters["calls_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.counters["lost_records"] = calls - successful_calls();
}
BENCHMARK(BM_ManagerCheckingCall)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

bool wait_until(const std::function<bool()>& cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// sipp placing `calls` calls at `rate` per second; its exit code, or -1 past the limit.
int run_sipp(const std::string& dir, int server_port, int rate, int calls, double limit_s) {
  const std::string source = std::filesystem::path(__FILE__).parent_path().string();
  std::ifstream in(source + "/../tests/server/cp/sipp_cp/fake_cp_uac_call.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::pair<std::string, std::string> keys[] = {{"@CLIP@", "06020[call_number]"}, {"@HOLD@", "10500"}};
  for (const auto& [key, value] : keys)
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  const std::string scenario = dir + "/calls.xml";
  std::ofstream(scenario) << text;
  const std::vector<std::string> args = {"sipp",
                                         "-sf",
                                         scenario,
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(free_port()),
                                         "-mp",
                                         std::to_string(free_port()),
                                         "-m",
                                         std::to_string(calls),
                                         "-r",
                                         std::to_string(rate),
                                         "-l",
                                         "500",
                                         "-nostdin",
                                         "-timeout",
                                         std::to_string(static_cast<int>(limit_s)) + "s",
                                         "-t",
                                         "u1",
                                         "127.0.0.1:" + std::to_string(server_port)};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open((dir + "/sipp.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("sipp", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit_s + 10)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SippCheckingCalls(benchmark::State& state) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const int rate = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Scratch scratch;
    add_numbers("06020", calls);
    const int port = free_port();
    LINES_CFG lines{};
    lines.size = sizeof lines;
    lines.active = 1;
    lines.local_port = port;
    lines.clip_length = 9;
    lines.outgoing_calls_max_simultaneous_calls = 8;
    int id = 0;
    bench_ok(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, &id));
    int code = -1;
    double elapsed = 0;
    int stored = 0;
    {
      Quiet quiet;
      qx_srv_lines_set_phone_ops(nullptr);
      if (qx_srv_cpm_start((scratch.dir() + "/pjsip.log").c_str(), scratch.dir().c_str()) != 0) {
        state.SkipWithError("the call server did not start");
        break;
      }
      const auto t0 = std::chrono::steady_clock::now();
      code = run_sipp(scratch.dir(), port, rate, calls, calls / rate + 60.0);
      wait_until([&] { return successful_calls() >= calls; }, 10);
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      stored = successful_calls();
      qx_srv_cpm_stop();
    }
    state.SetIterationTime(elapsed);
    state.counters["sipp_exit"] = code;
    state.counters["calls_per_s"] = calls / elapsed;
    state.counters["lost_records"] = calls - stored;
  }
}
BENCHMARK(BM_SippCheckingCalls)
    ->Args({20, 200})
    ->Args({40, 400})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
