// Foundation hot paths: frame CRC, digest, hash map, log lines, timer ticks
// and a watch-list wait over many idle sockets.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQX_BENCH=ON
//   cmake --build build-bench --target bench_foundation_core && build-bench/bench/bench_foundation_core
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/crc32.h"
#include "common/hashmap.h"
#include "common/log.h"
#include "common/select.h"
#include "common/sha256.h"
#include "common/timer.h"

static void BM_Crc32(benchmark::State& state) {
  // The buffer is a constant fill pattern and the CRC starts from seed 0. The sizes cover one
  // small frame, 16 KiB and 1 MiB.
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(data.data(), static_cast<uint32_t>(data.size()), 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(16 * 1024)->Arg(1 << 20);

static void BM_Sha256LoginDigest(benchmark::State& state) {
  // 65 bytes holds the 64 lowercase hex characters of a 32-byte digest plus a terminator. The hex
  // text is written back into the same buffer.
  unsigned char buf[65];
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256_digest("password", 8, buf));
    benchmark::DoNotOptimize(hex_encode_lower(buf, 32, reinterpret_cast<char*>(buf)));
  }
}
BENCHMARK(BM_Sha256LoginDigest);

// Fill a map with n keys, look each up, remove them all.
static void BM_HashMapPutGetRemove(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    HASH_MAP* map = hashmap_new();
    // The keys k * 7 + 1 are distinct and never 0 (1, 8, 15, ...). The map pointer itself serves
    // as the stored value. Items count one per key, although each key passes through put, get and
    // remove.
    for (int32_t k = 0; k < n; ++k) benchmark::DoNotOptimize(hashmap_put(map, k * 7 + 1, map));
    void* v;
    for (int32_t k = 0; k < n; ++k) benchmark::DoNotOptimize(hashmap_get(map, k * 7 + 1, &v));
    for (int32_t k = 0; k < n; ++k) benchmark::DoNotOptimize(hashmap_remove(map, k * 7 + 1));
    hashmap_free(map);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_HashMapPutGetRemove)->Arg(32)->Arg(1024)->Arg(16384);

static void BM_LogWriteLine(benchmark::State& state) {
  // The directory is wiped before and after the run, so each run starts with no log files.
  std::string dir = (std::filesystem::temp_directory_path() / "qx-bench-logs").string();
  std::filesystem::remove_all(dir);
  LOG_CONFIG c{};
  c.max_files = 10;
  c.max_file_size = 10000000;
  std::snprintf(c.log_dir, sizeof c.log_dir, "%s", dir.c_str());
  log_init(&c);
  int i = 0;
  for (auto _ : state)
    log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction finished type: %s, id: %u", "login", ++i);
  log_close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogWriteLine);

static void noop_timer(void*, const TIME_VALUE*) {}

static void BM_TimerTickNothingDue(benchmark::State& state) {
  timer_init();
  // Two timers are registered, and the loop times a tick over them. Clearing afterwards leaves the
  // timer list empty for later benchmarks.
  timer_add(nullptr, noop_timer, nullptr, 5000, 1);
  timer_add(nullptr, noop_timer, nullptr, 10000, 1);
  for (auto _ : state) timer_tick();
  timer_clear_all();
}
BENCHMARK(BM_TimerTickNothingDue);

// One read wait over 2000 idle sockets with one of them readable.
static void BM_SelectWait2000(benchmark::State& state) {
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  // 2000 socket pairs need 4000 descriptors plus a few more. The soft limit is raised to 4200 only
  // where the hard limit allows it.
  if (lim.rlim_cur < 4200 && (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= 4200)) {
    lim.rlim_cur = 4200;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (select_init() < 0) {
    state.SkipWithError("select_init");
    return;
  }
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      state.SkipWithError("socketpair");
      break;
    }
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    if (select_add_fd(sv[0], SELECT_READ) != 0) {
      state.SkipWithError("select_add_fd");
      break;
    }
  }
  // fds[2001] is the peer of fds[2000], which is registered. Writing one byte makes exactly one
  // watched socket readable, and since the byte is never read, it stays readable for every
  // iteration.
  if (fds.size() == 4000) (void)!write(fds[2001], "x", 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(select_wait(10, SELECT_READ));
    // The ready list is drained so each iteration starts from the same state.
    while (select_next_ready() != -1) {
    }
  }
  select_free();
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_SelectWait2000);

BENCHMARK_MAIN();
