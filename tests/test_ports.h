// Loopback ports for the peers the tests start (the server, sipp, registrars, SIP phones).
//
// Ports come from below the kernel's ephemeral range: a port the kernel hands out for bind(0) is free only
// until some outgoing connection of another test takes it as its source port, which on a busy machine
// happened between the choice and the peer's bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

namespace test_ports {

inline bool bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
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
