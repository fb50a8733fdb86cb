// Load on the Data-protocol TCP server, next to a minimal epoll echo server
// as the ceiling of what one network thread on this machine can do.
//
// Each server runs in a child process of its own (its console output goes
// nowhere), so its memory and CPU time are read from /proc alone:
//  - Connections: 2000 connections (logged in, for the Data protocol), the
//    server's resident memory per connection and its CPU use while they idle.
//  - Lockstep: 64 connections, each sending one version request and waiting
//    for its answer before the next (answers per second over all of them).
//  - Pipelined: 64 connections, each sending 64 requests at once, then
//    reading the 64 answers.
// A version request and its answer are both 26-byte frames, so the echo
// server moves exactly the same bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/dp/dp_mem_db.h"
#include "../tests/test_ports.h"
#include "common/crc32.h"
#include "echo_server.h"
#include "server/dp/dp_db.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes frame(uint16_t type, uint16_t seq, const Bytes& body) {
  Bytes msg;
  put16(msg, 8);
  put16(msg, type);
  put16(msg, seq);
  put16(msg, 0);
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes f = {'R', 'D'};
  put32(f, static_cast<uint32_t>(msg.size() + 4));
  f.insert(f.end(), msg.begin(), msg.end());
  put32(f, crc32_compute(msg.data(), static_cast<uint32_t>(msg.size()), 0));
  f.push_back('Z');
  f.push_back('M');
  return f;
}

Bytes version_request(uint16_t seq) { return frame(1, seq, {6, 0, 0, 0, 56, 0}); }

Bytes login_request(uint16_t seq) {
  Bytes body;
  put32(body, 60);
  put32(body, 1);
  put32(body, 0);
  Bytes name(16, 0), pw(32, 0);
  std::memcpy(name.data(), "bench", 5);
  std::memcpy(pw.data(), "secret", 6);
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), pw.begin(), pw.end());
  return frame(2, seq, body);
}

constexpr size_t VERSION_ANSWER = 26;
constexpr size_t LOGIN_ANSWER = 60;

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  const int s = test_ports::connect_loopback(port);
  if (s < 0) return -1;
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Atomic: in the server child the signal may land on its network thread.
std::atomic<bool> g_child_stop{false};
void child_signal(int) { g_child_stop.store(true); }

// The Data-protocol server in this (child) process until SIGTERM.
void run_dp_server(int port) {
  dp_db_mem_reset();
  dp_db_mem_add_user(1, "bench", "secret", 0);
  dp_db_mem_set_param("listen_port", port);
  dp_db_mem_set_param("max_user_tcp_con", 65535);
  tcp_server_start();
  while (!g_child_stop.load()) usleep(20000);
  tcp_server_stop();
}

struct Child {
  pid_t pid = -1;
  int port = 0;

  Child(bool echo) {
    port = free_port();
    pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      std::signal(SIGTERM, child_signal);
      std::signal(SIGPIPE, SIG_IGN);
      if (echo)
        run_echo_server(port, false, &g_child_stop);
      else
        run_dp_server(port);
      _exit(0);
    }
    for (int i = 0; i < 500; ++i) {  // until it listens
      const int s = connect_to(port);
      if (s >= 0) {
        close(s);
        break;
      }
      usleep(10000);
    }
  }
  ~Child() {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // 10 s, then for good
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

void send_all(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until every socket has delivered `each` bytes. False on a close or
// when nothing arrives for 10 s.
bool read_all(const std::vector<int>& fds, size_t each) {
  std::vector<size_t> got(fds.size(), 0);
  std::vector<pollfd> p;
  std::vector<size_t> index;
  uint8_t buffer[65536];
  size_t done = 0;
  while (done < fds.size()) {
    p.clear();
    index.clear();
    for (size_t i = 0; i < fds.size(); ++i)
      if (got[i] < each) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    if (poll(p.data(), p.size(), 10000) <= 0) return false;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      const ssize_t n = recv(p[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) continue;
      size_t& g = got[index[k]];
      g += static_cast<size_t>(n);
      if (g >= each) ++done;
    }
  }
  return true;
}

std::vector<int> open_connections(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int s = connect_to(port);
    if (s < 0) break;
    fds.push_back(s);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int s : fds) close(s);
  fds.clear();
}

// 2000 connections held: memory per connection and CPU use while idle.
void Connections(benchmark::State& state, bool echo) {
  Child server(echo);
  const int n = 2000;
  for (auto _ : state) {
    usleep(300000);
    const long rss_before = server.rss_kib();
    std::vector<int> fds = open_connections(server.port, n);
    if (static_cast<int>(fds.size()) != n) {
      state.SkipWithError("could not open 2000 connections (open-file limit?)");
      close_all(fds);
      break;
    }
    const Bytes hello = echo ? version_request(1) : [] {
      Bytes b = version_request(1);
      Bytes l = login_request(2);
      b.insert(b.end(), l.begin(), l.end());
      return b;
    }();
    for (int s : fds) send_all(s, hello);
    if (!read_all(fds, echo ? hello.size() : VERSION_ANSWER + LOGIN_ANSWER)) {
      state.SkipWithError("answers missing");
      close_all(fds);
      break;
    }
    usleep(300000);
    const long rss_after = server.rss_kib();
    const double cpu_before = server.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    sleep(3);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = server.cpu_seconds() - cpu_before;
    state.counters["bytes_per_conn"] = static_cast<double>(rss_after - rss_before) * 1024.0 / n;
    state.counters["idle_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = static_cast<double>(rss_after) / 1024.0;
    close_all(fds);
  }
}

// 64 connections; each round every connection sends `depth` version requests
// and reads their answers.
void Requests(benchmark::State& state, bool echo, int depth) {
  Child server(echo);
  std::vector<int> fds = open_connections(server.port, 64);
  Bytes burst;
  for (int i = 0; i < depth; ++i) {
    Bytes r = version_request(static_cast<uint16_t>(i));
    burst.insert(burst.end(), r.begin(), r.end());
  }
  for (auto _ : state) {
    for (int s : fds) send_all(s, burst);
    if (!read_all(fds, burst.size())) {
      state.SkipWithError("answers missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fds.size()) * depth);
  close_all(fds);
}

void BM_DataProtocol_Connections(benchmark::State& s) { Connections(s, false); }
void BM_Echo_Connections(benchmark::State& s) { Connections(s, true); }
void BM_DataProtocol_Lockstep64(benchmark::State& s) { Requests(s, false, 1); }
void BM_Echo_Lockstep64(benchmark::State& s) { Requests(s, true, 1); }
void BM_DataProtocol_Pipelined64(benchmark::State& s) { Requests(s, false, 64); }
void BM_Echo_Pipelined64(benchmark::State& s) { Requests(s, true, 64); }

BENCHMARK(BM_DataProtocol_Connections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_Connections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataProtocol_Lockstep64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Echo_Lockstep64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DataProtocol_Pipelined64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Echo_Pipelined64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);  // both ends of 2000 connections live here and in the child
  }
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
