// The CRC request of a large file against the real QuorvexServer: what it
// costs the other connections and a stop, next to references measured in the
// same run.
//  - Stall: while one connection asks the CRC of a 2 GiB file (sparse, so it
//    takes no disk), another reads one USER row every 10 ms. Its worst answer
//    time is set against its worst answer time with no CRC running; the CRC's
//    own time against a plain read and CRC-32 of the same file here.
//  - Stop: SIGTERM to the server while the CRC of an 8 GiB file runs, against
//    a SIGTERM to an idle server.
//  - Share: one connection has 1000 CRCs of a 32 MiB file in progress, sent in
//    one write, when another asks one CRC of the same file. Its answer time is
//    set against its answer time on an otherwise idle server (best of three);
//    all 1000 answers of the busy connection are checked too.
// The server (bench_server.h; set QX_SERVER_BIN when the binary is not next
// to the bench folder of the build) runs in a temporary root below TMPDIR (or
// /tmp), which must hold sparse files.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/server/dp/dp_test_wire.h"
#include "../tests/test_ports.h"
#include "bench_server.h"
#include "common/crc32.h"

namespace {

using Bytes = dpw::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint16_t MSG_OK = 0x8001, MSG_VERSION = 1, MSG_LOGIN = 2, MSG_NOTIFY = 785;
constexpr uint16_t MSG_GETITEM = 768, MSG_INSERT = 770, MSG_INSERT_ANSWER = 0x8302;
constexpr uint16_t MSG_FILECRC = 265, MSG_FILECRC_ANSWER = 0x8103;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using dpw::get32;
using dpw::u32;

Bytes frame(uint16_t type, uint16_t seq, const Bytes& body) { return dpw::frame(dpw::message(type, seq, body)); }

struct Message {
  uint16_t type = 0, seq = 0;
  Bytes body;
};

// One logged-in connection, read frame by frame.
class Peer {
 public:
  explicit Peer(int port) : fd_(test_ports::connect_loopback(port)) {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(uint16_t type, const Bytes& body) { send_bytes(next_frame(type, body)); }
  // The frame of the next request, for a caller that sends many in one write.
  Bytes next_frame(uint16_t type, const Bytes& body) { return frame(type, ++seq_, body); }
  void send_bytes(const Bytes& f) {
    for (size_t sent = 0; sent < f.size();) {
      const ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // The next message that is not a change notification (acknowledged), within
  // timeout_ms; type 0 when none came.
  Message next(int timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
      Message m;
      while (take(&m)) {
        if (m.type != MSG_NOTIFY) return m;
        send_ok(m.seq);
      }
      const int left = timeout_ms - static_cast<int>(ms_since(t0));
      pollfd p = {fd_, POLLIN, 0};
      if (left < 0 || poll(&p, 1, left) <= 0) return {};
      uint8_t chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }
  Message ask(uint16_t type, const Bytes& body, int timeout_ms = 10000) {
    send(type, body);
    return next(timeout_ms);
  }
  bool log_in() {
    return ask(MSG_VERSION, dpw::version_body()).type == MSG_OK &&
           ask(MSG_LOGIN, dpw::login_body(1, 0, "Admin", "7q")).type == MSG_OK;
  }

 private:
  void send_ok(uint16_t seq) {
    const Bytes f = frame(MSG_OK, seq, {});
    (void)::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // Cuts one message out of the input (keep-alives are dropped).
  bool take(Message* m) {
    for (;;) {
      if (in_.size() < 6) return false;
      const uint32_t l = get32(in_.data() + 2);
      if (in_.size() < 8 + static_cast<size_t>(l)) return false;
      const Bytes f(in_.begin(), in_.begin() + 8 + l);
      in_.erase(in_.begin(), in_.begin() + 8 + l);
      if (l < 12) continue;  // keep-alive
      m->type = static_cast<uint16_t>(f[8] | f[9] << 8);
      m->seq = static_cast<uint16_t>(f[10] | f[11] << 8);
      m->body.assign(f.begin() + 14, f.end() - 6);
      return true;
    }
  }

  int fd_;
  uint16_t seq_ = 0;
  Bytes in_;
};

// A storage "files" below the default root; its directory, or "" when refused.
std::string add_storage(const BENCH_SERVER& server, Peer& admin) {
  const std::string root = server.data() + "/storage/";
  Bytes row(738, 0);
  row[0] = 738 & 0xFF;
  row[1] = 738 >> 8;
  std::memcpy(row.data() + 8, "files", 5);
  std::memcpy(row.data() + 112, root.data(), std::min<size_t>(root.size(), 99));
  std::memcpy(row.data() + 212, "files", 5);
  std::memset(row.data() + 722, 0xFF, 8);  // no size limit
  Bytes body;
  u32(body, 9);
  u32(body, 0);
  body.push_back(21);  // FS_STORAGE
  body.insert(body.end(), row.begin(), row.end());
  if (admin.ask(MSG_INSERT, body).type != MSG_INSERT_ANSWER) return "";
  std::filesystem::create_directories(root + "files");
  return root + "files";
}

// Holes, with some random data at the start, the middle and the end.
bool sparse_file(const std::string& path, uint64_t size) {
  std::ofstream f(path, std::ios::binary);
  f.close();
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) return false;
  std::mt19937 random(7);
  std::string island(70001, '\0');
  for (char& c : island) c = static_cast<char>(random());
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (uint64_t at : {uint64_t{0}, size / 2, size - island.size()}) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(island.data(), static_cast<std::streamsize>(island.size()));
  }
  return static_cast<bool>(out);
}

// A sparse file of size bytes in a new storage; its path, or "" when the
// storage was refused or the file not made.
std::string storage_file(const BENCH_SERVER& server, Peer& admin, const char* name, uint64_t size) {
  const std::string dir = add_storage(server, admin);
  if (dir.empty() || !sparse_file(dir + "/" + name, size)) return "";
  return dir + "/" + name;
}

bool right_crc(const Message& m, uint32_t expected) {
  return m.type == MSG_FILECRC_ANSWER && m.body.size() >= 8 && get32(m.body.data() + 4) == expected;
}

Bytes path_body(const std::string& path) {
  const uint32_t length = static_cast<uint32_t>(5 + path.size());  // u32 length, the path, its NUL
  Bytes b(length, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(b.data() + 4, path.data(), path.size());
  return b;
}

Bytes user_row_request() {
  Bytes b;
  u32(b, 9);
  b.push_back(2);  // USER
  u32(b, 1);
  return b;
}

// The worst answer time of one USER read every 10 ms for as long as done()
// is false; -1 when a read went unanswered.
template <typename DONE>
double worst_read_ms(Peer& reader, DONE done, int* reads) {
  double worst = 0;
  *reads = 0;
  while (!done()) {
    const auto t0 = Clock::now();
    if (reader.ask(MSG_GETITEM, user_row_request(), 60000).type != MSG_OK) return -1;
    worst = std::max(worst, ms_since(t0));
    ++*reads;
    usleep(10000);
  }
  return worst;
}

// Plain read and CRC-32 of the file here, in the pieces the server reads.
double raw_crc_s(const std::string& path, uint32_t* crc) {
  const auto t0 = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(64 * 1024);
  *crc = 0;
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
    *crc = crc32_compute(buffer.data(), static_cast<uint32_t>(n), *crc);
  close(fd);
  return ms_since(t0) / 1000.0;
}

void BM_FileCrc_Stall2GiB(benchmark::State& state) {
  for (auto _ : state) {
    BENCH_SERVER server("qx-bench-crc");
    if (!server.start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    Peer admin(server.port()), reader(server.port()), asker(server.port());
    std::string path;
    if (!admin.log_in() || !reader.log_in() || !asker.log_in() ||
        (path = storage_file(server, admin, "huge.bin", uint64_t{2} << 30)).empty()) {
      state.SkipWithError("set-up failed");
      return;
    }
    // The first read fills the page cache (holes included); both CRCs below read from it.
    uint32_t raw = 0;
    (void)raw_crc_s(path, &raw);
    const double raw_s = raw_crc_s(path, &raw);
    int idle_reads = 0, crc_reads = 0;
    const auto idle_until = Clock::now() + std::chrono::seconds(1);
    const double idle_worst = worst_read_ms(
        reader, [&] { return Clock::now() >= idle_until; }, &idle_reads);

    const auto t0 = Clock::now();
    asker.send(MSG_FILECRC, path_body(path));
    Message answer;
    const double crc_worst = worst_read_ms(
        reader,
        [&] {
          answer = asker.next(0);
          return answer.type != 0;
        },
        &crc_reads);
    if (answer.type == 0) answer = asker.next(600000);
    const double crc_s = ms_since(t0) / 1000.0;
    if (!right_crc(answer, raw)) {
      state.SkipWithError("no CRC answer, or a wrong CRC");
      return;
    }
    state.counters["other_worst_ms"] = crc_worst;
    state.counters["other_idle_worst_ms"] = idle_worst;
    state.counters["stall_ratio"] = crc_worst / idle_worst;
    state.counters["other_reads"] = crc_reads;
    state.counters["crc_s"] = crc_s;
    state.counters["raw_crc_s"] = raw_s;
    state.counters["crc_vs_raw"] = crc_s / raw_s;
  }
}

void BM_FileCrc_Stop8GiB(benchmark::State& state) {
  for (auto _ : state) {
    BENCH_SERVER server("qx-bench-crc");
    if (!server.start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::string path;
    {
      Peer admin(server.port());
      if (!admin.log_in() || (path = storage_file(server, admin, "larger.bin", uint64_t{8} << 30)).empty()) {
        state.SkipWithError("set-up failed");
        return;
      }
    }
    usleep(500000);
    const double idle_ms = server.stop();
    if (!server.start()) {
      state.SkipWithError("the server did not start again");
      return;
    }
    Peer asker(server.port());
    if (!asker.log_in()) {
      state.SkipWithError("login failed");
      return;
    }
    asker.send(MSG_FILECRC, path_body(path));
    usleep(500000);  // the CRC is under way
    const double during_ms = server.stop();
    state.counters["stop_during_crc_ms"] = during_ms;
    state.counters["stop_idle_ms"] = idle_ms;
    state.counters["stop_ratio"] = during_ms / idle_ms;
  }
}

void BM_FileCrc_ShareByConnection(benchmark::State& state) {
  constexpr int kBusy = 1000;  // below the per-connection cap of live requests
  for (auto _ : state) {
    BENCH_SERVER server("qx-bench-crc");
    if (!server.start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    Peer admin(server.port()), busy(server.port()), other(server.port());
    std::string path;
    if (!admin.log_in() || !busy.log_in() || !other.log_in() ||
        (path = storage_file(server, admin, "share.bin", uint64_t{32} << 20)).empty()) {
      state.SkipWithError("set-up failed");
      return;
    }
    const Bytes request = path_body(path);
    uint32_t raw = 0;
    (void)raw_crc_s(path, &raw);  // fills the page cache
    const double raw_s = raw_crc_s(path, &raw);
    auto other_crc_s = [&] {
      const auto t0 = Clock::now();
      const Message answer = other.ask(MSG_FILECRC, request, 600000);
      return right_crc(answer, raw) ? ms_since(t0) / 1000.0 : -1;
    };
    double alone_s = 1e9;
    for (int i = 0; i < 3; ++i) alone_s = std::min(alone_s, other_crc_s());

    Bytes batch;
    for (int i = 0; i < kBusy; ++i) {
      const Bytes f = busy.next_frame(MSG_FILECRC, request);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    const auto t0 = Clock::now();
    busy.send_bytes(batch);
    // Requests are taken in order, so this answer means all CRCs are listed.
    busy.send(MSG_GETITEM, user_row_request());
    int answered = 0, wrong = 0;
    bool listed = false;
    for (Message m; !listed && (m = busy.next(60000)).type != 0;) {
      listed = m.type == MSG_OK;
      if (!listed) ++(right_crc(m, raw) ? answered : wrong);
    }
    if (!listed) {
      state.SkipWithError("the CRC requests were not taken up");
      return;
    }
    const double shared_s = other_crc_s();
    // About 31 GiB to read in all, from the page cache.
    const auto deadline = t0 + std::chrono::seconds(600);
    while (answered + wrong < kBusy) {
      const Message m = busy.next(static_cast<int>((deadline - Clock::now()) / std::chrono::milliseconds(1)));
      if (m.type == 0) break;
      ++(right_crc(m, raw) ? answered : wrong);
    }
    const double busy_s = ms_since(t0) / 1000.0;
    state.counters["other_alone_s"] = alone_s;
    state.counters["other_shared_s"] = shared_s;
    state.counters["share_ratio"] = shared_s / alone_s;
    state.counters["busy_answered"] = answered;
    state.counters["busy_s"] = busy_s;
    state.counters["raw_crc_s"] = raw_s;
    if (alone_s < 0 || shared_s < 0 || answered != kBusy) {
      state.SkipWithError("a CRC answer missing or wrong");
      return;
    }
  }
}

BENCHMARK(BM_FileCrc_Stall2GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCrc_Stop8GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCrc_ShareByConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
