// The call server under load, measured from outside: the real QuorvexServer (built next to this program)
// on a scratch data directory, sipp as the lifts on 127.0.0.1. One run prints:
//   1. the highest rate of short calls (DB_REJECT: answered 603 and recorded as a checking call) from 3000
//      lifts at which
//      every call is answered within 2 s and every answered call is in config.db 2 s after the last one;
//      reference: single-row transactions per second of raw SQLite (synchronous FULL) on the same disk,
//      which bounded a writer that commits every record alone;
//   2. the share of calls answered within 2 s at twice that rate (503 counts as answered);
//   3. the SIP thread's share of a core while 512 P100 calls wait for their lifts' messages; reference:
//      512 DB_ACCEPT calls (no dialogue step) in the same run.
//   bench_cp_load [--quick]   (--quick: shorter steps, for a smoke run)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../tests/test_ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// The short calls come from kLifts lifts, each with its own number, as after a regional power cut.
constexpr int kLifts = 3000;
// Builds the number of lift i by padding i to five digits after a fixed prefix, e.g. 42 gives
// "0604000042"; with i below kLifts the ten characters and terminator fit in the 16-byte buffer.
std::string lift_number(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "06040%05d", i);
  return text;
}
// set_up stores this number with the DB_P100 processor and the next one with DB_ACCEPT; the
// held-call measurements call from them.
const char kP100[] = "0605555555";
const char kAccept[] = "0606666666";
// The data directory below the server's root, where log() and the config.db queries look.
const char kData[] = "var/lib/Velmor Orbantix/Velmor Tervane/Server";

// Set by --quick; it shortens the held-call window, the rate steps and the raw SQLite sample.
bool g_quick = false;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Polls pred every 50 ms until it holds (true) or the deadline passes (false); pred is checked
// once more before the deadline test, so a pred that is already true returns at once.
bool wait_until(const std::function<bool()>& pred, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > end) return false;
    sleep_s(0.05);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts occurrences of what; the next search starts one character after each match, so
// overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Forks and returns the child's pid to the parent; the child enters cwd, appends its stdout and
// stderr to out, and execs args[0] through the PATH, leaving with 127 if either step fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(cwd.c_str()) != 0) _exit(127);
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Blocks without a limit; a normal exit gives its status, a signal gives 128 plus its number
// (SIGKILL gives 137), and a failed wait gives -1.
int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the server ----

struct Server {
  std::string binary;
  std::string root;
  std::string data;
  int tcp_port = 0;
  int sip_port = 0;
  pid_t pid = -1;

  // The server appends to this log across restarts, so callers compare counts rather than look for
  // a line.
  std::string log() const { return read_file(data + "/logs/log000.log"); }

  bool start() {
    // The started lines already in the log are counted first, so a restart waits for a new one and
    // is not satisfied by the previous run's line.
    const size_t starts = count_of(log(), "call server manager was started.");
    // Set in this process before the fork so the child inherits it.
    setenv("QUORVEX_ROOT", root.c_str(), 1);
    pid = spawn({binary, std::to_string(tcp_port)}, root, root + "/server.out");
    return wait_until([&] { return count_of(log(), "call server manager was started.") > starts; }, 60);
  }

  // SIGTERM, then waits for the exit with no time limit; 0 when no server runs, else the exit code
  // as wait_exit gives it.
  int stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    const int code = wait_exit(pid);
    pid = -1;
    return code;
  }

  // A connection of its own for each call; the 30 s busy timeout lets it wait for locks the
  // running server holds instead of failing at once.
  bool sql(const std::string& text) const {
    sqlite3* db = nullptr;
    if (sqlite3_open((data + "/config.db").c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 30000);
    char* err = nullptr;
    const bool ok = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "sql: %s\n", err != nullptr ? err : "?");
    sqlite3_free(err);
    sqlite3_close(db);
    return ok;
  }

  // Row count of table over a read-only connection, or -1 when the database cannot be opened or
  // the query fails; callers comparing with a positive count therefore treat -1 as not yet.
  long long rows(const char* table) const {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2((data + "/config.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 30000);
      sqlite3_stmt* st = nullptr;
      const std::string q = std::string("SELECT COUNT(*) FROM ") + table;
      if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // CPU seconds of the server's SIP thread ("qx_sip").
  double sip_cpu() const {
    // Each thread of the process has an entry under /proc/<pid>/task; the one named qx_sip is
    // picked by its comm file.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    double cpu = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = dir + "/" + e->d_name;
      std::string comm;
      std::ifstream(base + "/comm") >> comm;
      if (comm != "qx_sip") continue;
      const std::string line = read_file(base + "/stat");
      // The command name in stat is in parentheses and may itself contain ')', so parsing starts
      // after the last one and skips ") ".
      const size_t rp = line.rfind(')');
      char state;
      unsigned long long f[13];
      // After the state come ppid, pgrp, session, tty, tpgid, flags and four fault counts, so
      // f[10] and f[11] are utime and stime in clock ticks, divided by _SC_CLK_TCK to give
      // seconds.
      if (rp != std::string::npos &&
          sscanf(line.c_str() + rp + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                 &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12]) == 14)
        cpu = static_cast<double>(f[10] + f[11]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(d);
    return cpu;
  }
};

// Order: the first start lets the server create config.db, a clean stop (exit 0) releases it, the
// SQL below edits it with the server down, and the second start loads the edits.
bool set_up(Server* s) {
  char tmpl[] = "/tmp/qx_bench_cp_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  s->root = tmpl;
  s->data = s->root + "/" + kData;
  const std::string mk =
      "mkdir -p '" + s->root + "/var/lib/Velmor Orbantix/Velmor Tervane' '" + s->root + "/etc/quorvex'";
  if (std::system(mk.c_str()) != 0) return false;
  const std::string settings = s->root + "/etc/quorvex/settings.conf";
  std::ofstream(settings) << "sip_bind_address = 127.0.0.1\n";
  chmod(settings.c_str(), 0600);
  s->tcp_port = free_port();
  s->sip_port = free_port();
  if (!s->start() || s->stop() != 0) return false;
  // No WHERE clause: every LINES_CFG row gets the SIP port and a CLIP length of 9.
  std::string q = "UPDATE LINES_CFG SET local_port=" + std::to_string(s->sip_port) + ", clip_length=9;";
  std::vector<std::pair<std::string, std::string>> numbers = {{kP100, "DB_P100"}, {kAccept, "DB_ACCEPT"}};
  // The 3000 lift numbers get DB_REJECT, so their calls are refused with 603 and recorded.
  for (int i = 0; i < kLifts; ++i) numbers.emplace_back(lift_number(i), "DB_REJECT");
  q += "BEGIN;";
  for (const auto& [number, processor] : numbers)
    q += "INSERT INTO LIFT_TEL_NUM (tel_num, checking_call_periodicity, lift_checking_call_resp_type,"
         " last_checking_call, lift_alarm_call_resp_type, last_alarm_call, last_checking_call_result_string,"
         " last_checking_call_result, timestamp, state, checking_call_direction) VALUES ('" +
         number + "', 72, '" + processor + "', 0, 0, 0, '', 0, 0, 0, 0);";
  q += "COMMIT;";
  if (!s->sql(q) || !s->start()) return false;
  // Every lift's first call stores its LIFT row; one call from each, before anything is measured.
  std::string numbers_file = "SEQUENTIAL\n";
  for (int i = 0; i < kLifts; ++i) numbers_file += lift_number(i) + ";\n";
  std::ofstream(s->root + "/lifts.csv") << numbers_file;
  return true;
}

bool warm_up(const Server& s);
// Runs the warm-up on a started server; main calls it after the held-call measurements and before
// the short calls.
bool prepared(Server* s) { return warm_up(*s); }

// ---- sipp ----

// Both scenarios open with the same INVITE, which the server may answer with 100 and 180.
const char kInvite[] = R"(
  <send retrans="500">
    <![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:@CLIP@@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:@CLIP@@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=lift 1 1 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:101 telephone-event/8000

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
)";

// A refusal (603 or 503) jumps straight to the ACK; otherwise the scenario waits for a 486 with a
// 2000 ms timeout.
const std::string kShort = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="short call">)") +
                           kInvite + R"(  <recv response="603" optional="true" next="ack"/>
  <recv response="503" optional="true" next="ack"/>
  <recv response="486" timeout="2000"/>
  <label id="ack"/>
  <!-- The ACK of a refusal belongs to the INVITE's transaction: its branch, six messages back. -->
  <send>
    <![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-6]
      From: <sip:@CLIP@@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
</scenario>
)";

// The call is answered, acknowledged, held for @HOLD@ milliseconds and then ended with a BYE that
// must get a 200.
const std::string kHold = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="held call">)") +
                          kInvite + R"(  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:@CLIP@@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="@HOLD@"/>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:@CLIP@@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

// Searching resumes after the inserted value, so a value that contains the key, or new text it
// forms, is not replaced again.
std::string replace_all(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

struct SippRun {
  int exit_code = -1;
  // Filled from the header and the last non-empty line of the counts file.
  std::map<std::string, long long> counts;  // "<line>_<msg>_Recv" etc. of -trace_counts
};

SippRun run_sipp(const Server& s, const std::string& name, const std::string& text, int rate, int calls, int limit) {
  const std::string dir = s.root + "/" + name;
  // Each run gets a fresh directory, so the counts file found below is this run's only one.
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  std::ofstream(dir + "/s.xml") << text;
  // -l caps the calls open at once; -timeout ends sipp after 120 s; the process's exit is awaited
  // without a limit of its own.
  const pid_t pid = spawn({"sipp",
                           "-sf",
                           "s.xml",
                           "-inf",
                           s.root + "/lifts.csv",
                           "-i",
                           "127.0.0.1",
                           "-p",
                           std::to_string(free_port()),
                           "-mp",
                           std::to_string(free_port()),
                           "-r",
                           std::to_string(rate),
                           "-m",
                           std::to_string(calls),
                           "-l",
                           std::to_string(limit),
                           "-nostdin",
                           "-t",
                           "u1",
                           "-max_recv_loops",
                           "10000",
                           "-timeout",
                           "120s",
                           "-trace_counts",
                           "127.0.0.1:" + std::to_string(s.sip_port)},
                          dir, dir + "/sipp.out");
  SippRun r;
  r.exit_code = wait_exit(pid);
  std::string counts_file;
  // The counts file's name is made by sipp, so it is found by its suffix; with none found, the
  // stream below reads nothing and counts stays empty.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, "_counts.csv") != nullptr) counts_file = dir + "/" + e->d_name;
    closedir(d);
  }
  std::ifstream in(counts_file);
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::stringstream hs(header), ls(last);
  std::string h, v;
  while (std::getline(hs, h, ';') && std::getline(ls, v, ';')) r.counts[h] = std::atoll(v.c_str());
  return r;
}

// Sums every counter whose name contains "_<response>_Recv", whatever scenario line it belongs to;
// e.g. "603" adds up all 603 receptions.
long long count_recv(const SippRun& r, const std::string& response) {
  long long n = 0;
  for (const auto& [k, v] : r.counts)
    if (k.find("_" + response + "_Recv") != std::string::npos) n += v;
  return n;
}

// Calls from every lift until each has its LIFT row (a call refused as overload leaves none).
bool warm_up(const Server& s) {
  // Up to three rounds of kLifts calls at 100/s, at most 400 at once; each round waits up to 30 s
  // for the LIFT rows and returns true as soon as there are kLifts.
  for (int round = 0; round < 3; ++round) {
    (void)run_sipp(s, "warm_up", replace_all(kShort, "@CLIP@", "[field0]"), 100, kLifts, 400);
    if (wait_until([&] { return s.rows("LIFT") >= kLifts; }, 30)) return true;
  }
  return false;
}

struct ShortResult {
  int calls = 0;
  long long answered = 0;  // any final answer within 2 s
  long long rejected = 0;  // 603: the processor answered, a record follows
  long long recorded = 0;  // new CHECKING_CALL rows 2 s after the last call
  double sip_us = 0;       // SIP thread CPU per call (identification included)
  // rejected and recorded must both equal calls; answered counts 603, 503 and 486, so all() holds
  // only when every call got a 603 and left a record.
  bool all() const { return answered == calls && rejected == calls && recorded == calls; }
};

ShortResult short_calls(const Server& s, int rate, double seconds) {
  ShortResult r;
  // E.g. 200 calls/s for 5 s gives 1000 calls, with 4 × 200 = 800 allowed open at once.
  r.calls = static_cast<int>(rate * seconds);
  const long long before = s.rows("CHECKING_CALL");
  const double cpu0 = s.sip_cpu();
  const SippRun run =
      run_sipp(s, "short_" + std::to_string(rate), replace_all(kShort, "@CLIP@", "[field0]"), rate, r.calls, 4 * rate);
  // Sampled as soon as sipp exits, before the 2 s wait, so the idle wait does not dilute the
  // per-call CPU time.
  r.sip_us = 1e6 * (s.sip_cpu() - cpu0) / r.calls;
  // Records may follow the answers; the count is taken 2 s after the last call.
  sleep_s(2.0);
  r.recorded = s.rows("CHECKING_CALL") - before;
  r.rejected = count_recv(run, "603");
  r.answered = r.rejected + count_recv(run, "503") + count_recv(run, "486");
  std::printf(
      "  %4d calls/s: %d calls, %lld answered within 2 s (%lld 603), %lld recorded, SIP thread %.0f us/call%s\n", rate,
      r.calls, r.answered, r.rejected, r.recorded, r.sip_us, r.all() ? "" : "  <- not all");
  std::fflush(stdout);
  // Without this pause the next rate would start while the last calls still hold their slots.
  sleep_s(1.0);  // the call slots of the last calls are free again
  return r;
}

// The SIP thread's share of a core while 512 calls of the number are held.
double held_calls_sip_share(const Server& s, const char* number, const char* name) {
  const int calls = 512;
  const double window = g_quick ? 5.0 : 15.0;
  // Each call is held through the 8 s ramp-up, the window and 2 s more, e.g. (8 + 15 + 2) s =
  // 25,000 ms, so none ends during the measurement.
  const int hold_ms = static_cast<int>((8.0 + window + 2.0) * 1000);
  const std::string text = replace_all(replace_all(kHold, "@CLIP@", number), "@HOLD@", std::to_string(hold_ms));
  // sipp runs on its own thread while this one samples the CPU; the limit of 512 lets every call
  // be up at once.
  std::thread lifts([&] { (void)run_sipp(s, name, text, 100, calls, calls); });
  sleep_s(8.0);  // 512 calls at 100/s are all up after 5.1 s
  const double c0 = s.sip_cpu();
  const auto t0 = Clock::now();
  sleep_s(window);
  // CPU seconds over wall seconds of the window: e.g. 0.3 s of CPU in 15 s gives 0.02, 2 % of a
  // core.
  const double share = (s.sip_cpu() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  lifts.join();
  sleep_s(2.0);
  return share;
}

// Single-row transactions per second of raw SQLite in the data directory, synchronous FULL.
double raw_sqlite_commits(const Server& s) {
  sqlite3* db = nullptr;
  const std::string path = s.root + "/raw.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  // journal_mode=DELETE and synchronous FULL make every commit sync the disk.
  sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE; CREATE TABLE t(x INTEGER)", nullptr, nullptr,
               nullptr);
  const int n = g_quick ? 50 : 300;
  const auto t0 = Clock::now();
  // No explicit transaction, so each INSERT commits alone; the rate is n over the elapsed seconds.
  for (int i = 0; i < n; ++i) sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int fixed_rate = 0;  // --rate N: only short calls at N/s for 20 s (for a profiler attached to the server)
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) fixed_rate = std::atoi(argv[++i]);
  }
  // SIGPIPE is ignored so a write to a closed socket or pipe returns an error instead of ending
  // this program.
  signal(SIGPIPE, SIG_IGN);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::string dir(self);
  // The server binary is taken from the directory above this program's: e.g.
  // /b/bench/bench_cp_load gives /b/QuorvexServer.
  dir = dir.substr(0, dir.rfind('/'));
  Server s;
  s.binary = dir.substr(0, dir.rfind('/')) + "/QuorvexServer";
  if (access(s.binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is not built\n", s.binary.c_str());
    return 1;
  }
  if (!set_up(&s)) {
    std::fprintf(stderr, "the server did not start (%s)\n", s.root.c_str());
    s.stop();
    return 1;
  }
  // --rate: warm up, print the pid for a profiler, run one 20 s step at that rate, and report
  // success only when the warm-up held and the server stopped with 0.
  if (fixed_rate > 0) {
    const bool ok = prepared(&s);
    std::printf("server pid %d\n", static_cast<int>(s.pid));
    std::fflush(stdout);
    if (ok) (void)short_calls(s, fixed_rate, 20.0);
    return s.stop() == 0 && ok ? 0 : 1;
  }
  // Held calls first: the transactions of thousands of short calls linger in the SIP stack for half a minute.
  const double p100 = held_calls_sip_share(s, kP100, "p100");
  const double accept = held_calls_sip_share(s, kAccept, "accept");
  // The warm-up follows the held calls, for the reason given above.
  if (!prepared(&s)) {
    std::fprintf(stderr, "the lifts' first calls were not all recorded (%s)\n", s.root.c_str());
    s.stop();
    return 1;
  }
  const double step = g_quick ? 2.0 : 5.0;
  std::printf("short calls (DB_REJECT) from %d lifts, %.0f s per rate:\n", kLifts, step);
  // Measured before the rate ladder, on the same disk as config.db.
  const double raw = raw_sqlite_commits(s);
  int best = 0;
  // The rates rise until the first one at which not every call is answered and recorded; best
  // keeps the last one that passed and stays 0 when even 100 fails.
  for (int rate : {100, 200, 300, 400, 500, 600, 800, 1000, 1200}) {
    if (!short_calls(s, rate, step).all()) break;
    best = rate;
  }
  // With no passing rate the overload step runs at 200 calls/s.
  const int twice = best > 0 ? 2 * best : 200;
  std::printf("  at twice that rate:\n");
  const ShortResult over = short_calls(s, twice, step);
  // The server is stopped before the report so its exit code can decide the program's.
  const int code = s.stop();

  std::printf(
      "\nhighest rate, every call answered and recorded within 2 s: %d calls/s"
      "  (%.2f x raw SQLite single-row commits, %.0f/s)\n",
      best, raw > 0 ? best / raw : 0.0, raw);
  std::printf("answered within 2 s at %d calls/s: %.1f %%  (%lld of %d; 503 counts as answered)\n", twice,
              over.calls > 0 ? 100.0 * static_cast<double>(over.answered) / over.calls : 0.0, over.answered,
              over.calls);
  std::printf("SIP thread with 512 P100 calls waiting: %.1f %% of a core  (%.2f x 512 DB_ACCEPT calls, %.1f %%)\n",
              100.0 * p100, accept > 0 ? p100 / accept : 0.0, 100.0 * accept);
  std::printf("server exit code %d, data in %s\n", code, s.root.c_str());
  // The root directory is left in place and printed for inspection; only the server's exit code
  // decides success here.
  return code == 0 ? 0 : 1;
}
