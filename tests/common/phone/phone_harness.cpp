// Test harness of the phone tests (see phone_harness.h).
#include "phone_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/phone/phone_dtmf.h"
#include "common/platform/settings.h"

namespace phone_test {

// All recording callbacks write here, because they capture nothing and can reach only globals.
EVENTS g_events;
// Zero by default, so incoming calls are answered unless a test changes this.
int g_incoming_action = 0;

// Creates a unique directory under /tmp and points QUORVEX_ROOT at it for the rest of the process;
// the old value is not restored. Returns "" when mkdtemp fails.
std::string make_root() {
  char tmpl[] = "/tmp/qx_phone_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return "";
  // Set before settings_set, since the settings file is written under the new root.
  setenv("QUORVEX_ROOT", dir, 1);
  if (settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1") != 0) {
    std::fprintf(stderr, "cannot write the settings file under %s\n", dir);
    std::abort();  // the phone would bind to the host's address instead of the loopback
  }
  return dir;
}

// Reads the template relative to QX_SOURCE_DIR/tests/common/phone. A file that cannot be opened
// gives empty text and no error.
std::string fill_template(const std::string& source, const std::string& dir,
                          const std::vector<std::pair<std::string, std::string>>& keys) {
  std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/common/phone/" + source);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (const auto& [k, v] : keys) {
    const std::string key = "@" + k + "@";
    // Keys are applied in order, and every occurrence of @k@ is replaced. A later key therefore
    // also sees text inserted by an earlier one.
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), v);
  }
  // The name after the last '/'. With no slash, rfind gives npos, and npos + 1 is 0, so the whole
  // name is kept; for example, "sipp/x.xml" gives "x.xml".
  const std::string path = dir + "/" + source.substr(source.rfind('/') + 1);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned.
  std::ofstream(path) << text;
  return path;
}

std::string scenario(const std::string& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& keys) {
  return fill_template("sipp/" + name, dir, keys);
}

bool PROCESS::start(const std::vector<std::string>& argv, const std::string& out_file) {
  out_file_ = out_file;
  // On a restart, the old write end is closed so that the earlier child sees end of input.
  if (in_fd_ >= 0) close(in_fd_);  // started again
  in_fd_ = -1;
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of exec'd programs. The dup2 onto fd 0 below yields a
  // descriptor without that flag, so only the read end survives as standard input.
  if (pipe2(pipefd, O_CLOEXEC)) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setpgid(0, 0);  // a group of its own, so that a peer's worker processes end with it
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126 marks a failed chdir and 127 a failed exec; wait() returns either of them as
    // the exit code.
    const std::string dir = out_file.substr(0, out_file.rfind('/'));
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);  // sipp writes its traces into the cwd
    // Standard input comes from the pipe, and both stdout and stderr go to out_file.
    dup2(pipefd[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Parent and child both set the group. Otherwise a kill(-pid_) issued before the child runs
  // setpgid would find no such group.
  setpgid(pid_, pid_);  // also here: a stop may come before the child ran
  close(pipefd[0]);
  in_fd_ = pipefd[1];
  return true;
}

// Appends the newline. Returns false when there is no pipe or the write is short.
bool PROCESS::write_line(const std::string& line) {
  const std::string l = line + "\n";
  return in_fd_ >= 0 && write(in_fd_, l.data(), l.size()) == ssize_t(l.size());
}

// Polls every 20 ms with WNOHANG. On time-out it kills the whole group with SIGKILL and reaps the
// child. pid_ is reset either way, so a later wait or the destructor does nothing.
int PROCESS::wait(double seconds) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    usleep(20000);
  }
  pid_ = -1;
  // A child ended by a signal also yields -1, the same as a time-out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGTERM goes to the group first. wait() then escalates to SIGKILL once the seconds run out.
int PROCESS::stop(double seconds) {
  if (pid_ > 0) kill(-pid_, SIGTERM);
  return wait(seconds);
}

// Reads the whole file as it is now; a running child may still be appending to it.
std::string PROCESS::output() const {
  std::ifstream in(out_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Kills the group and reaps the child, so no process or zombie outlives the test.
PROCESS::~PROCESS() {
  if (in_fd_ >= 0) close(in_fd_);
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// tcp selects sipp's t1 transport, otherwise u1. A non-empty remote is appended as the last
// argument.
std::vector<std::string> sipp_args(const std::string& scenario_file, int port, int media_port, bool tcp,
                                   const std::string& remote) {
  std::vector<std::string> a = {"sipp",
                                "-sf",
                                scenario_file,
                                "-i",
                                "127.0.0.1",
                                "-p",
                                std::to_string(port),
                                "-mp",
                                std::to_string(media_port),
                                "-m",
                                "1",
                                "-nostdin",
                                "-timeout",
                                "20s",
                                "-timeout_error",
                                "-t",
                                tcp ? "t1" : "u1",
                                "-trace_err",
                                "-trace_msg"};
  if (!remote.empty()) a.push_back(remote);
  return a;
}

// ---- pcap writer ----

static void put16(std::string& s, uint16_t v) { s.push_back(char(v >> 8)), s.push_back(char(v)); }
// Big-endian, built from two put16 calls.
static void put32(std::string& s, uint32_t v) { put16(s, uint16_t(v >> 16)), put16(s, uint16_t(v)); }
// Little-endian, used only for the pcap file and record headers. The magic written first tells
// readers this byte order.
static void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// Writes one global header, then one record per packet. Each record holds an Ethernet frame
// carrying IPv4, then UDP, then the RTP event.
void write_dtmf_pcap(const std::string& path, const std::string& digits, int tone_packets, int gap_packets) {
  std::string f;
  put32le(f, 0xa1b2c3d4);
  f += std::string("\x02\x00\x04\x00", 4);
  // The last field selects Ethernet link framing, which matches the frames built below.
  put32le(f, 0), put32le(f, 0), put32le(f, 65535), put32le(f, 1);
  uint16_t seq = 1000;
  uint32_t ts = 16000, t_us = 0;
  const uint32_t ssrc = 0x51a2b3c4;
  for (char d : digits) {
    const int code = qx_phone_dtmf::digit_to_code(d);
    // Each digit is sent as tone_packets packets plus three end packets; with 6, that is 9
    // packets, of which the last 3 carry the end bit.
    const int total = tone_packets + 3;
    for (int i = 0; i < total; ++i) {
      const bool end = i >= tone_packets;
      std::string rtp;
      rtp.push_back(char(0x80));
      // The marker bit is set only on the first packet of each event.
      rtp.push_back(char((i == 0 ? 0x80 : 0) | 101));
      put16(rtp, seq++);
      // All packets of one digit share one timestamp, the start of the event.
      put32(rtp, ts);
      put32(rtp, ssrc);
      rtp.push_back(char(code));
      rtp.push_back(char((end ? 0x80 : 0) | 10));
      // The duration grows by 160 per packet while the tone lasts and then stays fixed. With 6
      // tone packets it runs 160, 320, …, 960, followed by three end packets of 960.
      put16(rtp, uint16_t(160 * (end ? tone_packets : i + 1)));
      std::string udp;
      // The UDP checksum is left at zero, and the length covers the 8-byte header plus the RTP
      // packet.
      put16(udp, 4000), put16(udp, 5000), put16(udp, uint16_t(8 + rtp.size())), put16(udp, 0);
      udp += rtp;
      std::string ip;
      ip.push_back(0x45), ip.push_back(0);
      put16(ip, uint16_t(20 + udp.size()));
      put16(ip, 0), put16(ip, 0x4000);
      ip.push_back(64), ip.push_back(17);
      put16(ip, 0);
      put32(ip, 0x7f000001), put32(ip, 0x7f000001);
      uint32_t sum = 0;
      // Sums the ten 16-bit words of the header while the checksum field is still zero. It then
      // folds the carries back in, and the complement is stored at bytes 10 and 11.
      for (size_t k = 0; k < 20; k += 2) sum += (uint8_t(ip[k]) << 8) | uint8_t(ip[k + 1]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      ip[10] = char(~sum >> 8), ip[11] = char(~sum);
      // Twelve zero bytes stand in for both MAC addresses, followed by the IPv4 EtherType.
      std::string eth(12, '\0');
      eth += std::string("\x08\x00", 2);
      const std::string frame = eth + ip + udp;
      // Each record header holds seconds, microseconds, the captured length and the original
      // length; both lengths are equal because frames are never cut.
      put32le(f, t_us / 1000000), put32le(f, t_us % 1000000);
      put32le(f, uint32_t(frame.size())), put32le(f, uint32_t(frame.size()));
      f += frame;
      t_us += 20000;
    }
    // The next digit starts after every packet sent plus the gap; with 6 tone packets and a gap of
    // 3, that is 160 × (9 + 3) = 1920.
    ts += 160 * uint32_t(total + gap_packets);
    // The capture clock also skips the gap, at 20 ms per silent packet.
    t_us += 20000 * uint32_t(gap_packets);
  }
  std::ofstream(path, std::ios::binary) << f;
}

// ---- RTP sink ----

RTP_SINK::RTP_SINK() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tries up to 50 candidate ports, since a port reported free may be taken before bind. port_
  // stays 0 when every attempt fails.
  for (int i = 0; i < 50 && port_ == 0; ++i) {
    const int p = free_port();
    a.sin_port = htons(uint16_t(p));
    if (p > 0 && bind(fd_, (sockaddr*)&a, sizeof a) == 0) port_ = p;
  }
}

RTP_SINK::~RTP_SINK() {
  if (fd_ >= 0) close(fd_);
}

std::string RTP_SINK::collect(size_t count, double seconds) {
  std::string digits;
  qx_phone_dtmf::RECEIVER rx;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Ends once count digits are decoded or the deadline passes.
  while (digits.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // A 50 ms poll lets the deadline be checked even when no packets arrive.
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    qx_phone_dtmf::RTP_HEADER h;
    // Drops receive errors, data that is not RTP and every payload type other than 96.
    if (n <= 0 || !qx_phone_dtmf::rtp_parse(buf, size_t(n), h) || h.pt != 96) continue;
    qx_phone_dtmf::TELEPHONE_EVENT ev;
    if (!qx_phone_dtmf::event_parse(buf + h.payload_off, h.payload_len, ev)) continue;
    // The receiver returns a non-zero digit only when it reports one; a zero result adds nothing.
    if (const char d = rx.feed(h.ssrc, h.seq, h.ts, ev)) digits.push_back(d);
  }
  return digits;
}

// ---- events ----

void EVENTS::add(const std::string& e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(e);
  }
  // Notifies after the lock is released, so woken waiters do not block on it at once.
  cv_.notify_all();
}

// pred is evaluated under the lock, once at the start and again on each notification. The result
// is pred's last value, so false means a time-out.
bool EVENTS::wait(const std::function<bool(const std::vector<std::string>&)>& pred, double seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return pred(lines_); });
}

// Matches any line recorded since the last clear(), including lines from earlier steps of a test.
bool EVENTS::wait_for(const std::string& prefix, double seconds) {
  return wait(
      [&](const std::vector<std::string>& l) {
        for (const auto& s : l)
          if (s.rfind(prefix, 0) == 0) return true;
        return false;
      },
      seconds);
}

// Returns a copy, so the caller can read it without holding the lock.
std::vector<std::string> EVENTS::lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

// Returns the first line with the prefix, or "" when none has one.
std::string EVENTS::find(const std::string& prefix) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& s : lines_)
    if (s.rfind(prefix, 0) == 0) return s;
  return "";
}

void EVENTS::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

// The format attribute lets the compiler check the arguments against the format string.
static std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
static std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  // Output longer than 1023 characters is cut off.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The callbacks capture nothing. They reach state only through g_events and g_incoming_action.
PHONE_CONFIG recording_config(int port, int transport) {
  PHONE_CONFIG c{};
  c.local_port = port;
  c.max_calls = 512;
  strcpy(c.user_agent, "Velmor Quorvex Server");
  c.use_null_sound_device = 1;
  c.transport_type = transport;
  c.on_incoming_call = [](int l, int id, const char* n) {
    g_events.add(fmt("incoming %d %d %s", l, id, n));
    // Action 0 answers with 1, and action 1 answers with 0; any other value leaves the call
    // ringing.
    if (g_incoming_action == 0) (void)qx_phone_answer(id, 1);
    if (g_incoming_action == 1) (void)qx_phone_answer(id, 0);
  };
  c.on_call_confirmed = [](int l, int id, const char* n) { g_events.add(fmt("confirmed %d %d %s", l, id, n)); };
  c.on_dtmf = [](int l, int id, char d) { g_events.add(fmt("dtmf %d %d %c", l, id, d)); };
  c.on_call_ended = [](int l, int id, int ae) { g_events.add(fmt("ended %d %d %d", l, id, ae)); };
  // The order is line, code, ok, and then the reason text last.
  c.on_reg_state = [](int l, const char* r, int code, int ok) { g_events.add(fmt("reg %d %d %d %s", l, code, ok, r)); };
  c.on_call_not_accepted = [](int l, int id, int ae) { g_events.add(fmt("notacc %d %d %d", l, id, ae)); };
  // The third string argument is ignored and does not appear in the recorded line.
  c.on_message = [](int id, const char* from, const char*, const char* body) {
    g_events.add(fmt("msg %d %s %s", id, from, body));
  };
  return c;
}

}  // namespace phone_test
