// Configuration reads and change notifications against the real server.
//
// QuorvexServer runs in a child process under a temporary root (its own
// databases, Admin's password "7q"); set QX_SERVER_BIN when the binary is not
// next to the bench folder of the build.
//  - SingleRowReads: 64 logged-in connections in lock step, each sending one
//    768 (Admin's USER row) and waiting for its answer before the next.
//  - NotifyFanOut: 2000 logged-in connections; one of them updates a COMPANY
//    row, and the time runs from that request until every connection has
//    the 785 that announces it (median and 99th percentile over the runs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crc32.h"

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

int connect_to(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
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

std::string server_binary() {
  if (const char* env = std::getenv("QX_SERVER_BIN")) return env;
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "QuorvexServer").string();
}

// The real server under a temporary root until destroyed.
struct SERVER {
  pid_t pid = -1;
  int port = 0;
  std::string root;

  SERVER() {
    char tmpl[] = "/tmp/bench-dp-cnf-XXXXXX";
    root = mkdtemp(tmpl);
    const std::string data = root + "/var/lib/Velmor Orbantix/Velmor Tervane/Server";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root + "/etc/quorvex");
    std::ofstream(root + "/etc/quorvex/settings.conf") << "sip_bind_address = 127.0.0.1\n";
    chmod((root + "/etc/quorvex/settings.conf").c_str(), 0600);
    port = free_port();
    const std::string binary = server_binary();
    pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("QUORVEX_ROOT", root.c_str(), 1);
      if (chdir(data.c_str()) != 0) _exit(127);
      const std::string port_text = std::to_string(port);
      execl(binary.c_str(), binary.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000; ++i) {  // until it listens (60 s)
      const int s = connect_to(port);
      if (s >= 0) {
        close(s);
        break;
      }
      usleep(20000);
    }
  }
  ~SERVER() {
    kill(pid, SIGTERM);
    for (int i = 0; i < 1500; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      usleep(20000);
      if (i == 1499) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    std::filesystem::remove_all(root);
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

void BM_SingleRowReads(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  SERVER server;
  std::vector<CONN> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(server.login());
    if (conns.back().fd < 0) {
      state.SkipWithError("login failed");
      return;
    }
  }
  const Bytes request = frame(768, 100, getitem_body(2, 1));
  std::vector<pollfd> fds;
  for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
  int64_t answers = 0;
  for (auto _ : state) {
    // One round: every connection asks once and waits for its answer.
    for (CONN& c : conns) c.send_all(request);
    size_t left = conns.size();
    std::vector<bool> done(conns.size(), false);
    while (left > 0) {
      if (poll(fds.data(), fds.size(), 30000) <= 0) {
        state.SkipWithError("no answer");
        return;
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        conns[i].fill();
        MSG m;
        while (conns[i].next(&m))
          if (m.type == 0x8001 && !done[i]) {
            done[i] = true;
            --left;
            ++answers;
          }
      }
    }
  }
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
  for (CONN& c : conns) close(c.fd);
}
BENCHMARK(BM_SingleRowReads)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void BM_NotifyFanOut(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  const size_t clients = static_cast<size_t>(state.range(0));
  SERVER server;
  std::vector<CONN> conns;
  for (size_t i = 0; i < clients; ++i) {
    conns.push_back(server.login());
    if (conns.back().fd < 0) {
      state.SkipWithError("login failed");
      return;
    }
  }
  CONN& writer = conns[0];
  MSG m;
  writer.send_all(frame(770, 3, company_body(0, "bench")));
  uint32_t company_id = 0;
  while (writer.wait(&m))
    if (m.type == 0x8302) {
      company_id = get32(m.body.data() + 4);
      break;
    }
  // Let the insert's own notification pass everywhere first.
  std::vector<pollfd> fds;
  for (const CONN& c : conns) fds.push_back({c.fd, POLLIN, 0});
  auto drain = [&](uint32_t row_id, uint32_t wanted_state, bool wait_all) {
    std::vector<bool> got(conns.size(), false);
    size_t left = conns.size();
    while (left > 0) {
      if (poll(fds.data(), fds.size(), wait_all ? 30000 : 200) <= 0) return left == 0 || !wait_all;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (!conns[i].fill()) return false;
        while (conns[i].next(&m)) {
          if (m.type != 785) continue;
          conns[i].send_all(frame(0x8001, m.seq, {}));
          const uint32_t count = get32(m.body.data() + 8);
          for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* item = m.body.data() + 12 + 13 * k;
            if (item[4] == 4 && get32(item + 5) == row_id && get32(item + 9) == wanted_state && !got[i]) {
              got[i] = true;
              --left;
            }
          }
        }
      }
    }
    return true;
  };
  drain(company_id, 2, false);
  std::vector<double> latencies;
  uint16_t seq = 10;
  for (auto _ : state) {
    const auto start = Clock::now();
    ++seq;
    writer.send_all(frame(771, seq, company_body(company_id, "bench " + std::to_string(seq))));
    if (!drain(company_id, 1, true)) {
      state.SkipWithError("a client missed the notification");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1000;
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1000;
  }
  for (CONN& c : conns) close(c.fd);
}
BENCHMARK(BM_NotifyFanOut)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
