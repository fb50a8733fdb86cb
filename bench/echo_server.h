// The reference server of the Data-protocol benchmarks: one thread, epoll
// over every socket, bytes handled at once. Echo mode sends them back to their
// sender; broadcast mode sends them to every connection. Runs until *stop is
// set (checked every 10 ms, the same wait as the server's turn), or for good
// without a flag.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

inline void run_echo_server(int port, bool broadcast, const std::atomic<bool>* stop = nullptr) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, SOMAXCONN);
  fcntl(ls, F_SETFL, O_NONBLOCK);
  const int ep = epoll_create1(0);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  std::vector<int> all;
  std::vector<epoll_event> ready(256);
  static uint8_t buffer[65536];
  while (!stop || !stop->load()) {
    const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 10);
    for (int k = 0; k < n; ++k) {
      const int fd = ready[k].data.fd;
      if (fd == ls) {
        for (int s; (s = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event e = {};
          e.events = EPOLLIN;
          e.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
          all.push_back(s);
        }
        continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (!broadcast) {
          send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);  // small; fits the socket buffer
        } else {
          for (int to : all) send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        all.erase(std::remove(all.begin(), all.end(), fd), all.end());
      }
    }
  }
  for (int fd : all) close(fd);
  close(ep);
  close(ls);
}
