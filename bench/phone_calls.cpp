// Load of the phone layer: N concurrent calls from this process to a peer process (this program started
// with --peer) over UDP on 127.0.0.1; on every call both sides send digits and the peer echoes ours.
// Reported: calls held, digits lost (must be 0), CPU seconds and resident memory of the SIP thread and
// process while the calls run. One user agent holds at most 512 calls, so the largest run is 500.
//   bench_phone_calls [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <thread>

#include "../tests/test_ports.h"
#include "common/phone/phone.h"
#include "common/platform/settings.h"

namespace {

const char kGreeting[] = "*#";  // the peer sends these on every call
const char kDigits[] = "1234";  // we send these; the peer echoes each

std::atomic<int> g_confirmed{0}, g_ended{0}, g_digits{0}, g_peer_digits{0};

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void bind_loopback() {
  char tmpl[] = "/tmp/qx_bench_phone_XXXXXX";
  if (const char* dir = mkdtemp(tmpl)) setenv("QUORVEX_ROOT", dir, 1);
  if (settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1") != 0) std::abort();  // a set-up that failed times nothing
}

// CPU seconds of the SIP thread (named "qx_sip") of this process.
double sip_thread_cpu() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  double cpu = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::ifstream(base + "/comm") >> comm;
    if (comm != "qx_sip") continue;
    std::ifstream st(base + "/stat");
    std::string line;
    std::getline(st, line);
    const size_t rp = line.rfind(')');
    char state;
    unsigned long long f[13];
    if (rp != std::string::npos &&
        sscanf(line.c_str() + rp + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
               &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12]) == 14)
      cpu = double(f[10] + f[11]) / double(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return cpu;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

bool wait_until(const std::function<bool()>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- the peer process: answers, greets, echoes; prints the digits it received when told to stop ----
int run_peer(int port) {
  raise_fd_limit();
  PHONE_CONFIG cfg{};
  cfg.local_port = port;
  cfg.max_calls = 512;
  cfg.on_incoming_call = [](int, int call, const char*) { (void)qx_phone_answer(call, 1); };
  cfg.on_call_confirmed = [](int, int call, const char*) {
    for (const char* p = kGreeting; *p; ++p) (void)qx_phone_send_dtmf(call, *p);
  };
  cfg.on_dtmf = [](int, int call, char d) {
    ++g_peer_digits;
    (void)qx_phone_send_dtmf(call, d);
  };
  if (qx_phone_init(&cfg)) return 1;
  FILE* ctl = fdopen(3, "w");  // the parent reads this pipe
  if (!ctl) return 1;
  std::fprintf(ctl, "ready\n");
  std::fflush(ctl);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) && std::strncmp(line, "quit", 4) != 0) {
  }
  std::fprintf(ctl, "digits %d\n", g_peer_digits.load());
  std::fflush(ctl);
  return qx_phone_stop();
}

std::string g_self;

void BM_ConcurrentCalls(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    g_confirmed = g_ended = g_digits = 0;
    const int my_port = free_port(), peer_port = my_port + 2;
    int to_peer[2], from_peer[2];
    if (pipe(to_peer) || pipe(from_peer)) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      // the peer's log lines go nowhere: nobody reads them while the calls run
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(to_peer[0], 0);
      dup2(from_peer[1], 3);
      dup2(devnull, 1);
      execl(g_self.c_str(), g_self.c_str(), "--peer", std::to_string(peer_port).c_str(), (char*)nullptr);
      _exit(127);
    }
    close(to_peer[0]);
    close(from_peer[1]);
    FILE* peer_out = fdopen(from_peer[0], "r");
    char line[128] = "";
    if (!std::fgets(line, sizeof line, peer_out)) return state.SkipWithError("peer did not start");

    PHONE_CONFIG cfg{};
    cfg.local_port = my_port;
    cfg.max_calls = 512;
    cfg.on_call_confirmed = [](int, int call, const char*) {
      ++g_confirmed;
      for (const char* p = kDigits; *p; ++p) (void)qx_phone_send_dtmf(call, *p);
    };
    cfg.on_dtmf = [](int, int, char) { ++g_digits; };
    cfg.on_call_ended = [](int, int, int) { ++g_ended; };
    cfg.on_call_not_accepted = [](int, int, int) { ++g_ended; };
    if (qx_phone_init(&cfg)) return state.SkipWithError("phone did not start");
    const long rss0 = rss_kb();
    const double cpu0 = sip_thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> calls;
    const std::string uri = "sip:peer@127.0.0.1:" + std::to_string(peer_port);
    for (int i = 0; i < n; ++i) {
      int id = -1;
      if (qx_phone_make_call(0, uri.c_str(), &id) == 0) calls.push_back(id);
    }
    const int expected = n * int(std::strlen(kDigits) + std::strlen(kGreeting));
    wait_until([&] { return g_confirmed.load() >= n; }, 60);
    wait_until([&] { return g_digits.load() >= expected; }, 120);
    // hold the calls a little longer: keep-alive traffic, no late or doubled digits
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = sip_thread_cpu() - cpu0;
    const long rss = rss_kb() - rss0;
    const int held = g_confirmed.load() - g_ended.load();
    for (int id : calls) (void)qx_phone_hangup(id);
    wait_until([&] { return g_ended.load() >= g_confirmed.load(); }, 30);
    (void)qx_phone_stop();
    (void)!write(to_peer[1], "quit\n", 5);
    int peer_digits = -1;
    while (std::fgets(line, sizeof line, peer_out))
      if (std::sscanf(line, "digits %d", &peer_digits) == 1) break;
    fclose(peer_out);
    close(to_peer[1]);
    waitpid(pid, nullptr, 0);
    state.counters["calls_held"] = held;
    state.counters["digits_lost"] =
        double(expected - g_digits.load()) + double(n * int(std::strlen(kDigits)) - peer_digits);
    state.counters["digits_extra"] = g_digits.load() > expected ? g_digits.load() - expected : 0;
    state.counters["sip_cpu_s"] = cpu;
    state.counters["sip_cpu_pct"] = 100.0 * cpu / secs;
    state.counters["rss_delta_MB"] = double(rss) / 1024.0;
    state.counters["run_s"] = secs;
  }
}
BENCHMARK(BM_ConcurrentCalls)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) return run_peer(std::atoi(argv[2]));
  bind_loopback();
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = len > 0 ? std::string(self, size_t(len)) : argv[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
