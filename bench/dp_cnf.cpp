// Configuration reads and change notifications against the real server,
// each next to a minimal epoll echo server measured in the same run (the
// ceiling of one network thread on this machine; it moves the same frames).
//
// QuorvexServer runs in a child process under a temporary root (its own
// databases, Admin's password "7q"); set QX_SERVER_BIN when the binary is not
// next to the bench folder of the build. The echo server is a child too.
//  - Lockstep/0 and /1: 64 logged-in connections in lock step, each sending
//    one 768 and waiting for its answer before the next; /0 reads a runtime
//    row (the CONNECTION row of one of them), /1 Admin's USER row. The echo
//    server answers the same request frame. ratio = server / echo answers.
//  - Pipelined: one connection, 64 requests (768 of the runtime row) in
//    flight, then their 64 answers; the same against the echo server.
//  - NotifyFanOut: 2000 logged-in connections; one of them updates a COMPANY
//    row, and the time runs from that request until every connection has
//    the 785 that announces it. The echo server in broadcast mode sends a
//    frame of the same size from one connection to all 2000. p50 ratio =
//    server / echo median.
//  - Churn/0 and /1: 1500 idle logged-in clients; 1000 connections a second
//    that reset: /0 from 127.0.0.2 after half a frame, /1 each from an
//    address of its own after a version request and its answer (every other
//    one also a refused login and its answer). One logged-in client's
//    lock-step 768 latency (p50, p99, worst) during the churn, and the
//    CONNECTION items of the 785s the idle clients were sent meanwhile (goal
//    none: those connections lived far under a second).
//  - Burst: server RSS before, at the peak of a burst (2000 logins, a storm
//    of 785s, 8 peers that stop reading with their output past 20 MB) and
//    after the peers left.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "common/crc32.h"
#include "echo_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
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

Bytes login_body() {
  Bytes body;
  put32(body, 60);
  put32(body, 1);
  put32(body, 0);
  Bytes name(16, 0), pw(32, 0);
  std::memcpy(name.data(), "Admin", 5);
  std::memcpy(pw.data(), "7q", 2);
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), pw.begin(), pw.end());
  return body;
}

Bytes getitem_body(uint8_t table, uint32_t id) {
  Bytes b;
  put32(b, 9);
  b.push_back(table);
  put32(b, id);
  return b;
}

// COMPANY (type 4, 112 bytes) insert or update with a name.
Bytes company_body(uint32_t id, const std::string& name) {
  Bytes b;
  put32(b, 9);
  put32(b, 0);
  b.push_back(4);
  put32(b, 112);
  put32(b, id);
  Bytes text(104, 0);
  std::memcpy(text.data(), name.data(), std::min<size_t>(name.size(), 99));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct MSG {
  uint16_t type = 0;
  uint16_t seq = 0;
  Bytes body;
};

// One connection: socket and the bytes not yet cut into messages.
struct CONN {
  int fd = -1;
  Bytes in;
  size_t used = 0;

  void send_all(const Bytes& b) const {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else {
        return;
      }
    }
  }
  // Reads what is there; false when the peer closed.
  bool fill() {
    uint8_t buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) in.insert(in.end(), buffer, buffer + n);
    return true;
  }
  // The next whole message (keep-alives skipped).
  bool next(MSG* out) {
    while (in.size() - used >= 8) {
      const uint8_t* p = in.data() + used;
      const uint32_t length = get32(p + 2);
      if (length == 0) {
        used += 8;
        continue;
      }
      if (in.size() - used < length + 8) break;
      const uint8_t* m = p + 6;
      const uint16_t hlen = get16(m);
      out->type = get16(m + 2);
      out->seq = get16(m + 4);
      out->body.assign(m + hlen, m + (length - 4));
      used += length + 8;
      if (used == in.size()) {
        in.clear();
        used = 0;
      }
      return true;
    }
    return false;
  }
  // Waits for the next message (keep-alives skipped).
  bool wait(MSG* out, int timeout_ms = 30000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!next(out)) {
      pollfd p = {fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || !fill()) return false;
    }
    return true;
  }
};

int connect_to(int port, const char* from = nullptr) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in b = {};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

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

// The real server under a temporary root until destroyed.
struct SERVER {
  BENCH_SERVER process{"bench-dp-cnf"};
  pid_t pid = -1;
  int port = 0;

  SERVER() {
    process.start();
    pid = process.pid();
    port = process.port();
  }

  // A connection that passed version and login, or fd -1.
  CONN login() const {
    CONN c;
    c.fd = connect_to(port);
    if (c.fd < 0) return c;
    MSG m;
    c.send_all(frame(1, 1, {6, 0, 0, 0, 56, 0}));
    c.send_all(frame(2, 2, login_body()));
    if (!c.wait(&m) || !c.wait(&m) || m.type != 0x8001) {
      close(c.fd);
      c.fd = -1;
    }
    return c;
  }
};

void raise_fd_limit() {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The reference (echo_server.h) in a child process.
struct ECHO {
  pid_t pid = -1;
  int port = 0;

  explicit ECHO(bool broadcast) {
    port = free_port();
    pid = fork();
    if (pid == 0) {
      std::signal(SIGPIPE, SIG_IGN);
      run(broadcast);
      _exit(0);
    }
    for (int i = 0; i < 500; ++i) {
      const int s = connect_to(port);
      if (s >= 0) {
        close(s);
        break;
      }
      usleep(10000);
    }
  }
  ~ECHO() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  void run(bool broadcast) const {
    raise_fd_limit();
    run_echo_server(port, broadcast);
  }
};

// Connections to the echo server (no login).
std::vector<CONN> echo_conns(const ECHO& echo, size_t n) {
  std::vector<CONN> conns;
  for (size_t i = 0; i < n; ++i) {
    CONN c;
    c.fd = connect_to(echo.port);
    conns.push_back(c);
  }
  return conns;
}

std::vector<CONN> logins(const SERVER& server, size_t n) {
  std::vector<CONN> conns;
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(server.login());
    if (conns.back().fd < 0) break;
  }
  return conns;
}

void close_all(std::vector<CONN>& conns) {
  for (CONN& c : conns)
    if (c.fd >= 0) close(c.fd);
  conns.clear();
}

// Answers of the wanted type per second, every connection sending `depth`
// requests a round and reading their answers before the next round. Change
// notifications met on the way are acknowledged.
double rounds_per_s(std::vector<CONN>& conns, const Bytes& request, int depth, uint16_t answer_type, double seconds) {
  std::vector<pollfd> fds;
  for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
  Bytes burst;
  for (int k = 0; k < depth; ++k) burst.insert(burst.end(), request.begin(), request.end());
  int64_t answers = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (CONN& c : conns) c.send_all(burst);
    std::vector<int> left(conns.size(), depth);
    size_t open = conns.size();
    while (open > 0) {
      if (poll(fds.data(), fds.size(), 30000) <= 0) return -1;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (!conns[i].fill()) return -1;
        MSG m;
        while (conns[i].next(&m)) {
          if (m.type == 785) {
            conns[i].send_all(frame(0x8001, m.seq, {}));
          } else if (m.type == answer_type && left[i] > 0) {
            ++answers;
            if (--left[i] == 0) --open;
          }
        }
      }
    }
  }
  return static_cast<double>(answers) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The id of a CONNECTION row (a runtime-table row) that exists.
uint32_t some_connection_row(CONN& c) {
  MSG m;
  for (uint32_t id = 1; id < 1000; ++id) {
    c.send_all(frame(768, 7, getitem_body(11, id)));
    while (c.wait(&m) && m.type == 785) c.send_all(frame(0x8001, m.seq, {}));
    if (m.type == 0x8001) return id;
  }
  return 0;
}

void report(benchmark::State& state, const char* what, double server, double echo) {
  state.counters[std::string(what) + "_server"] = server;
  state.counters[std::string(what) + "_echo"] = echo;
  state.counters["ratio"] = echo > 0 ? server / echo : 0;
}

void BM_Lockstep(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool user_row = state.range(0) == 1;
  for (auto _ : state) {
    double server_rate = 0, echo_rate = 0;
    {
      SERVER server;
      std::vector<CONN> conns = logins(server, 64);
      const uint32_t row = user_row ? 1 : some_connection_row(conns[0]);
      if (conns.size() < 64 || conns.back().fd < 0 || row == 0) {
        state.SkipWithError("login failed");
        return;
      }
      const Bytes request = frame(768, 100, getitem_body(user_row ? 2 : 11, row));
      rounds_per_s(conns, request, 1, 0x8001, 0.5);  // warm-up
      server_rate = rounds_per_s(conns, request, 1, 0x8001, 3.0);
      close_all(conns);
      ECHO echo(false);
      std::vector<CONN> e = echo_conns(echo, 64);
      rounds_per_s(e, request, 1, 768, 0.5);
      echo_rate = rounds_per_s(e, request, 1, 768, 3.0);
      close_all(e);
    }
    report(state, "answers_per_s", server_rate, echo_rate);
  }
}
BENCHMARK(BM_Lockstep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Pipelined(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    double server_rate = 0, echo_rate = 0;
    {
      SERVER server;
      std::vector<CONN> conns = logins(server, 1);
      const uint32_t row = conns.empty() || conns[0].fd < 0 ? 0 : some_connection_row(conns[0]);
      if (row == 0) {
        state.SkipWithError("login failed");
        return;
      }
      const Bytes request = frame(768, 100, getitem_body(11, row));
      rounds_per_s(conns, request, 64, 0x8001, 0.5);
      server_rate = rounds_per_s(conns, request, 64, 0x8001, 3.0);
      close_all(conns);
      ECHO echo(false);
      std::vector<CONN> e = echo_conns(echo, 1);
      rounds_per_s(e, request, 64, 768, 0.5);
      echo_rate = rounds_per_s(e, request, 64, 768, 3.0);
      close_all(e);
    }
    report(state, "answers_per_s", server_rate, echo_rate);
  }
}
BENCHMARK(BM_Pipelined)->Iterations(1)->Unit(benchmark::kSecond);

// Waits until every connection has a message for which `seen` is true
// (785s are acknowledged on the way); connection `done` needs none. False on
// a close or a 30 s silence.
template <typename F>
bool all_received(std::vector<CONN>& conns, std::vector<pollfd>& fds, F&& seen, bool acknowledge = true,
                  size_t done = SIZE_MAX) {
  std::vector<bool> got(conns.size(), false);
  size_t left = conns.size();
  if (done < conns.size()) {
    got[done] = true;
    --left;
  }
  auto take = [&](size_t i) {
    MSG m;
    while (conns[i].next(&m)) {
      if (m.type == 785 && acknowledge) conns[i].send_all(frame(0x8001, m.seq, {}));
      if (!got[i] && seen(i, m)) {
        got[i] = true;
        --left;
      }
    }
  };
  // Messages read already (behind the writer's answer) make the socket no
  // more readable: they are taken first.
  for (size_t i = 0; i < conns.size(); ++i) take(i);
  while (left > 0) {
    if (poll(fds.data(), fds.size(), 30000) <= 0) {
      return false;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (!conns[i].fill()) return false;
      take(i);
    }
  }
  return true;
}

// Reads and acknowledges what the logins caused until the server is quiet.
void settle(std::vector<CONN>& conns, std::vector<pollfd>& fds) {
  while (poll(fds.data(), fds.size(), 300) > 0) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!(fds[i].revents & POLLIN) || !conns[i].fill()) continue;
      MSG m;
      while (conns[i].next(&m))
        if (m.type == 785) conns[i].send_all(frame(0x8001, m.seq, {}));
    }
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_NotifyFanOut(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  const size_t clients = static_cast<size_t>(state.range(0));
  constexpr int RUNS = 30;
  for (auto _ : state) {
    std::vector<double> server_ms, after_answer_ms, echo_ms;
    {
      SERVER server;
      std::vector<CONN> conns = logins(server, clients);
      if (conns.size() < clients || conns.back().fd < 0) {
        state.SkipWithError("login failed");
        return;
      }
      std::vector<pollfd> fds;
      for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
      CONN& writer = conns[0];
      MSG m;
      settle(conns, fds);
      writer.send_all(frame(770, 3, company_body(0, "bench")));
      uint32_t company_id = 0;
      std::vector<MSG> early;  // the writer's 785s before its answer: the insert's may be among them
      while (writer.wait(&m)) {
        if (m.type == 785) {
          writer.send_all(frame(0x8001, m.seq, {}));
          early.push_back(m);
        }
        if (m.type == 0x8302) {
          company_id = get32(m.body.data() + 4);
          break;
        }
      }
      Clock::time_point answered;  // the writer has its answer
      auto announces = [&](uint32_t wanted_state) {
        return [=, &answered](size_t i, const MSG& msg) {
          if (i == 0 && msg.type == 0x8001) answered = Clock::now();
          if (msg.type != 785) return false;
          const uint32_t count = get32(msg.body.data() + 8);
          for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* item = msg.body.data() + 12 + 13 * k;
            if (item[4] == 4 && get32(item + 5) == company_id && get32(item + 9) == wanted_state) return true;
          }
          return false;
        };
      };
      const auto inserted = announces(2);
      const bool writer_has_it =
          std::any_of(early.begin(), early.end(), [&](const MSG& msg) { return inserted(0, msg); });
      // A miss costs the 30 s time-out; it is counted, not hidden.
      const bool insert_missed = !all_received(conns, fds, inserted, true, writer_has_it ? 0 : SIZE_MAX);
      state.counters["insert_missed"] = insert_missed ? 1 : 0;
      for (int run = 0; run < RUNS; ++run) {
        const auto start = Clock::now();
        writer.send_all(
            frame(771, static_cast<uint16_t>(10 + run), company_body(company_id, "bench " + std::to_string(run))));
        if (!all_received(conns, fds, announces(1))) {
          state.SkipWithError("a client missed the notification");
          return;
        }
        const auto end = Clock::now();
        server_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        after_answer_ms.push_back(std::chrono::duration<double, std::milli>(end - answered).count());
      }
      close_all(conns);
    }
    {
      ECHO echo(true);
      std::vector<CONN> conns = echo_conns(echo, clients);
      std::vector<pollfd> fds;
      for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
      usleep(200000);  // every connection accepted
      // The frame of a 785 with one item, as the server sends it.
      Bytes item;
      put32(item, 12);
      put32(item, 12);
      put32(item, 1);
      put32(item, 13);
      item.push_back(4);
      put32(item, 1);
      put32(item, 1);
      const Bytes notify = frame(785, 1, item);
      for (int run = 0; run < RUNS; ++run) {
        const auto start = Clock::now();
        conns[0].send_all(notify);
        if (!all_received(
                conns, fds, [](size_t, const MSG& msg) { return msg.type == 785; }, false)) {
          state.SkipWithError("echo broadcast lost");
          return;
        }
        echo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      close_all(conns);
    }
    state.counters["p50_ms_server"] = median(server_ms);
    state.counters["p50_ms_echo"] = median(echo_ms);
    state.counters["p50_ms_after_answer"] = median(after_answer_ms);
    state.counters["ratio"] = median(echo_ms) > 0 ? median(server_ms) / median(echo_ms) : 0;
  }
}
BENCHMARK(BM_NotifyFanOut)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

// One logged-in client's lock-step latencies (ms) for `seconds`.
std::vector<double> lockstep_latencies(CONN& c, double seconds) {
  std::vector<double> out;
  const Bytes request = frame(768, 100, getitem_body(2, 1));
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  MSG m;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    c.send_all(request);
    for (;;) {
      if (!c.wait(&m)) return out;
      if (m.type == 785) {
        c.send_all(frame(0x8001, m.seq, {}));
        continue;
      }
      if (m.type == 0x8001) break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

void latency_counters(benchmark::State& state, const char* prefix, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  state.counters[std::string(prefix) + "p50_ms"] = v[v.size() / 2];
  state.counters[std::string(prefix) + "p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  state.counters[std::string(prefix) + "max_ms"] = v.back();
}

void BM_Churn(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  const bool speaking = state.range(0) == 1;
  for (auto _ : state) {
    SERVER server;
    std::vector<CONN> idle = logins(server, 1500);
    std::vector<CONN> probe = logins(server, 1);
    if (idle.size() < 1500 || idle.back().fd < 0 || probe[0].fd < 0) {
      state.SkipWithError("login failed");
      return;
    }
    // The idle clients acknowledge what they are sent, as real ones do, and
    // count the CONNECTION items while the churn is measured.
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<int64_t> connection_items{0};
    std::thread reader([&] {
      std::vector<pollfd> fds;
      for (const CONN& c : idle) fds.push_back({c.fd, POLLIN, 0});
      while (!stop) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < idle.size(); ++i) {
          if (!(fds[i].revents & POLLIN) || !idle[i].fill()) continue;
          MSG m;
          while (idle[i].next(&m)) {
            if (m.type != 785) continue;
            idle[i].send_all(frame(0x8001, m.seq, {}));
            if (!counting || m.body.size() < 12) continue;
            const uint32_t count = get32(m.body.data() + 8);
            for (uint32_t k = 0; k < count && 12 + 13 * (k + 1) <= m.body.size(); ++k)
              if (m.body[12 + 13 * k + 4] == 11) ++connection_items;
          }
        }
      }
    });
    latency_counters(state, "quiet_", lockstep_latencies(probe[0], 3.0));
    std::atomic<int64_t> churned{0};
    std::thread churn([&] {
      const Bytes version = frame(1, 1, {6, 0, 0, 0, 56, 0});
      const Bytes half(version.begin(), version.begin() + static_cast<std::ptrdiff_t>(version.size() / 2));
      const Bytes refused = [] {
        Bytes body = login_body();
        body[12 + 16] = 'x';  // "xq": not Admin's password
        return frame(2, 2, body);
      }();
      const linger reset = {1, 0};
      auto next = Clock::now();
      for (uint32_t n = 0; !stop; ++n) {
        next += std::chrono::milliseconds(1);  // 1000 a second
        char from[32] = "127.0.0.2";
        if (speaking) std::snprintf(from, sizeof from, "127.0.%u.%u", 1 + (n / 250) % 250, 1 + n % 250);
        CONN c;
        c.fd = connect_to(server.port, from);
        if (c.fd >= 0) {
          MSG m;
          if (!speaking) {
            ::send(c.fd, half.data(), half.size(), MSG_NOSIGNAL);
          } else {
            c.send_all(version);
            if (c.wait(&m, 5000) && n % 2 == 1) {
              c.send_all(refused);
              c.wait(&m, 5000);
            }
          }
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          close(c.fd);
          ++churned;
        }
        std::this_thread::sleep_until(next);
      }
    });
    usleep(500000);
    const auto start = Clock::now();
    const int64_t before = churned;
    counting = true;
    latency_counters(state, "churn_", lockstep_latencies(probe[0], 5.0));
    counting = false;
    state.counters["churn_conns_per_s"] =
        static_cast<double>(churned - before) / std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["churn_connection_items"] = static_cast<double>(connection_items.load());
    stop = true;
    churn.join();
    reader.join();
    close_all(idle);
    close_all(probe);
  }
}
BENCHMARK(BM_Churn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Burst(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  for (auto _ : state) {
    SERVER server;
    {  // settle: one login and out
      std::vector<CONN> one = logins(server, 1);
      close_all(one);
    }
    usleep(1500000);
    const long before = rss_kib(server.pid);
    std::vector<CONN> conns = logins(server, 2000);
    if (conns.size() < 2000 || conns.back().fd < 0) {
      state.SkipWithError("login failed");
      return;
    }
    long peak = rss_kib(server.pid);
    // A storm of changes: 200 single inserts, every client acknowledging.
    std::vector<pollfd> fds;
    for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
    CONN& writer = conns[0];
    MSG m;
    for (int i = 0; i < 200; ++i) {
      writer.send_all(frame(770, static_cast<uint16_t>(1000 + i), company_body(0, "burst " + std::to_string(i))));
      for (;;) {
        if (!writer.wait(&m)) break;
        if (m.type == 785) writer.send_all(frame(0x8001, m.seq, {}));
        if (m.type == 0x8302) break;
      }
      if (poll(fds.data(), fds.size(), 0) > 0)
        for (size_t k = 1; k < conns.size(); ++k)
          if ((fds[k].revents & POLLIN) && conns[k].fill())
            while (conns[k].next(&m))
              if (m.type == 785) conns[k].send_all(frame(0x8001, m.seq, {}));
    }
    peak = std::max(peak, rss_kib(server.pid));
    // Peers that stop reading: each asks for Admin's USER row 16000 times
    // (about 21 MB of answers) and reads nothing.
    std::vector<CONN> stuck = logins(server, 8);
    const Bytes request = frame(768, 5, getitem_body(2, 1));
    Bytes many;
    for (int k = 0; k < 500; ++k) many.insert(many.end(), request.begin(), request.end());
    for (CONN& c : stuck) {
      const int small = 4096;
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      fcntl(c.fd, F_SETFL, O_NONBLOCK);
      for (int k = 0; k < 32; ++k) ::send(c.fd, many.data(), many.size(), MSG_NOSIGNAL);
    }
    for (int k = 0; k < 40; ++k) {
      usleep(100000);
      peak = std::max(peak, rss_kib(server.pid));
    }
    close_all(stuck);
    close_all(conns);
    usleep(3000000);  // the server notices and reaps them
    const long after = rss_kib(server.pid);
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_after_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["after_over_before"] = before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0;
  }
}
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
