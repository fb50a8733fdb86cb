// Test harness of the phone tests: a temporary QUORVEX_ROOT bound to 127.0.0.1, free ports, child
// processes (sipp, the peer phone) with bounded waits, RFC 2833 pcap files, an RTP sink that decodes the
// digits it receives, and a recorder of the phone's callbacks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../test_ports.h"
#include "common/phone/phone.h"

namespace phone_test {

// A fresh QUORVEX_ROOT whose settings bind the SIP transport to 127.0.0.1.
std::string make_root();
using ::free_port;
// A file of tests/common/phone/ (path relative to it) with @KEY@ replaced, written into dir under its own
// name; returns its path.
std::string fill_template(const std::string& source, const std::string& dir,
                          const std::vector<std::pair<std::string, std::string>>& keys);
// The scenario template from the source tree with @KEY@ replaced, written into dir; returns its path.
std::string scenario(const std::string& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& keys);

// A child process with its output in a file.
class PROCESS {
 public:
  bool start(const std::vector<std::string>& argv, const std::string& out_file);
  // Exit code, or -1 when it did not end within the time (it is killed then).
  int wait(double seconds);
  // Asks the child and its process group to end (SIGTERM); then as wait().
  int stop(double seconds);
  // "" once the child listens on the loopback port (TCP) or has bound it (UDP); else why not (see test_ports.h).
  std::string await_port(int type, int port) const { return ::await_port(pid_, type, port); }
  // Writes a line to the child's standard input (when started with a pipe).
  bool write_line(const std::string& line);
  std::string output() const;
  ~PROCESS();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  std::string out_file_;
};

// sipp with the common options (-m 1, -nostdin, global time-out) on 127.0.0.1:port.
std::vector<std::string> sipp_args(const std::string& scenario_file, int port, int media_port, bool tcp,
                                   const std::string& remote = "");

// Writes a pcap of RFC 2833 events (payload type 101, one SSRC) for the digits, each digit tone_packets
// packets of 20 ms plus three end packets, then gap_packets of silence time.
void write_dtmf_pcap(const std::string& path, const std::string& digits, int tone_packets = 6, int gap_packets = 3);

// Decodes the RFC 4733 digits that arrive on a UDP port of 127.0.0.1.
class RTP_SINK {
 public:
  RTP_SINK();
  ~RTP_SINK();
  int port() const { return port_; }
  // Reads packets for up to `seconds`, until `count` digits arrived; returns the digits.
  std::string collect(size_t count, double seconds);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records the phone's callbacks as text lines ("incoming L C N", "confirmed L C N", "dtmf L C D",
// "ended L C AE", "notacc L C AE", "reg L CODE OK", "msg C BODY").
class EVENTS {
 public:
  void add(const std::string& e);
  // Waits until pred(lines) holds; false after the time-out.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred, double seconds);
  bool wait_for(const std::string& prefix, double seconds);
  std::vector<std::string> lines();
  std::string find(const std::string& prefix);
  void clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

extern EVENTS g_events;
// What the recording callbacks do with an incoming call: 0 answer, 1 reject, 2 leave ringing.
extern int g_incoming_action;
// A config whose callbacks record into g_events.
PHONE_CONFIG recording_config(int port, int transport);

}  // namespace phone_test
