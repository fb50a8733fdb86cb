// Loopback ports for the peers the tests start (the server, sipp, registrars, SIP phones), and the wait until
// a peer has taken its port.
//
// Ports come from below the kernel's ephemeral range: a port the kernel hands out for bind(0) is free only
// until some outgoing connection of another test takes it as its source port, which on a busy machine
// happened between the choice and the peer's bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace test_ports {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A TCP connection to 127.0.0.1:port (with that receive buffer when not 0), or -1.
inline int connect_loopback(int port, int receive_buffer = 0) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

inline bool bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the ephemeral range (32768 when it cannot be read).
inline int ephemeral_low() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Whether an IPv4 socket of this network namespace listens on the port (TCP) or is bound to it (UDP), as
// /proc/net/tcp and /proc/net/udp list them.
inline bool in_use(int type, int port) {
  FILE* f = std::fopen(type == SOCK_STREAM ? "/proc/net/tcp" : "/proc/net/udp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local, &state) == 2)
      found = int(local) == port && (type != SOCK_STREAM || state == 0x0A);  // 0A: listening
  }
  std::fclose(f);
  return found;
}

}  // namespace test_ports

// A port p of 127.0.0.1, free now for UDP and TCP, with TCP p+1 (a TLS listener beside it) and UDP p+2
// (RTCP, sipp's media) free as well, and not within three of a port this process was given before; -1
// when none is found.
inline int free_port() {
  static std::mutex lock;
  static std::vector<int> given;
  static std::mt19937 random{std::random_device{}()};
  const std::lock_guard<std::mutex> hold(lock);
  const int high = test_ports::ephemeral_low() - 4;
  const int low = high > 20000 ? 10000 : 1024;
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int i = 0; i < 200; ++i) {
    const int p = pick(random);
    bool near = false;
    for (int g : given) near = near || (p >= g - 3 && p <= g + 3);
    if (near) continue;
    if (test_ports::bindable(SOCK_DGRAM, p) && test_ports::bindable(SOCK_STREAM, p) &&
        test_ports::bindable(SOCK_STREAM, p + 1) && test_ports::bindable(SOCK_DGRAM, p + 2)) {
      given.push_back(p);
      return p;
    }
  }
  return -1;
}

// Waits until the child process pid listens on the port (TCP) or has bound it (UDP): "" then, otherwise why
// not (the child ended first, or `seconds` passed). The port is looked up in /proc/net rather than probed: a
// connection or a datagram would reach the child's scenario as a peer it does not expect, and binding the port
// to see EADDRINUSE could take it from the child at the moment it binds.
inline std::string await_port(pid_t pid, int type, int port, int seconds = 5) {
  const std::string what = std::string(type == SOCK_STREAM ? "TCP" : "UDP") + " port " + std::to_string(port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!test_ports::in_use(type, port)) {
    siginfo_t info{};
    // WNOWAIT leaves the child's exit to its runner, which still reads the code
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r != 0 && errno == ECHILD))
      return "process " + std::to_string(pid) + " ended before it took " + what;
    if (std::chrono::steady_clock::now() > end)
      return "process " + std::to_string(pid) + " did not take " + what + " within " + std::to_string(seconds) + " s";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}
