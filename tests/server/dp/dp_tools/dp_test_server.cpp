// The TCP server of the Data protocol on its own, for the wire tests and the
// load benchmark: the network thread driven as the server's main loop drives
// it, accounts and parameters in the in-memory database stand-in.
//
//   dp_test_server --log-dir DIR --port-file FILE [--port N]
//                  [--user id:name:password:flags]... [--lift id:sn:password]...
//                  [--param name=value]... [--max-clients N] [--keepalive MS]
//                  [--rx-timeout MS] [--login-deadline MS] [--output-cap BYTES]
//                  [--buffer-size BYTES]
//
// Without --port a free port is chosen. Once the server listens its port is
// written to FILE. SIGTERM or SIGINT stop it; the exit code is 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../dp_mem_db.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/timer.h"
#include "server/dp/dp_db.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

namespace {

// Atomic, not a volatile flag: the signal may land on the network thread, and
// the main loop must see that thread's write as a synchronised one.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) { g_stop.store(true); }

void keepalive_timer(void*, const TIME_VALUE*) { tcp_clients_flush_all(); }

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

// Splits "a:b:c" into at most n fields (the last keeps any further ':').
std::vector<std::string> fields(const std::string& text, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    out.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_dir, port_file;
  int port = 0;
  bool port_param = false;
  TCP_CLIENT_LIMITS limits;
  dp_db_mem_reset();  // accounts and parameters come from the command line, not a database
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--log-dir")
      log_dir = value;
    else if (opt == "--port-file")
      port_file = value;
    else if (opt == "--port")
      port = std::atoi(value.c_str());
    else if (opt == "--user") {
      auto f = fields(value, 4);
      if (f.size() == 4)
        dp_db_mem_add_user(std::atoi(f[0].c_str()), f[1], f[2], std::strtoul(f[3].c_str(), nullptr, 10));
    } else if (opt == "--lift") {
      auto f = fields(value, 3);
      if (f.size() == 3) dp_db_mem_add_lift(std::atoi(f[0].c_str()), f[1], f[2]);
    } else if (opt == "--param") {
      const size_t eq = value.find('=');
      if (eq != std::string::npos) dp_db_mem_set_param(value.substr(0, eq), std::atoi(value.c_str() + eq + 1));
      port_param = port_param || value.compare(0, eq, "listen_port") == 0;
    } else if (opt == "--max-clients")
      limits.max_clients = std::atoi(value.c_str());
    else if (opt == "--keepalive")
      limits.keepalive_ms = static_cast<uint32_t>(std::atol(value.c_str()));
    else if (opt == "--rx-timeout")
      limits.rx_timeout_ms = static_cast<uint32_t>(std::atol(value.c_str()));
    else if (opt == "--login-deadline")
      limits.login_deadline_ms = static_cast<uint32_t>(std::atol(value.c_str()));
    else if (opt == "--output-cap")
      limits.output_cap = std::strtoull(value.c_str(), nullptr, 10);
    else if (opt == "--buffer-size")
      limits.buffer_size = static_cast<uint32_t>(std::atol(value.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (log_dir.empty() || port_file.empty()) {
    std::fprintf(stderr, "usage: dp_test_server --log-dir DIR --port-file FILE [options]\n");
    return 2;
  }

  // As the service host does: room for every connection, no SIGPIPE.
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  LOG_CONFIG config = {10, 10000000, {}};
  std::snprintf(config.log_dir, sizeof config.log_dir, "%s", log_dir.c_str());
  log_init(&config);
  log_console_init();
  if (port || !port_param) dp_db_mem_set_param("listen_port", port ? port : free_port());
  tcp_clients_set_limits(limits);
  timer_init();
  timer_add(nullptr, keepalive_timer, nullptr, 10000, 1);

  bool announced = false;
  while (!g_stop.load()) {
    if (tcp_server_get_state() == TCP_SERVER_STOPPED && tcp_server_start() != 0)
      log_both(LOG_ERR, LOG_CAT_TCP, "Velmor Quorvex Server start failed!");
    libwrap_sleep(20);
    if (!announced && tcp_server_port() != 0) {
      std::ofstream(port_file + ".tmp") << tcp_server_port() << "\n";
      std::rename((port_file + ".tmp").c_str(), port_file.c_str());
      announced = true;
    }
  }
  tcp_server_stop();
  timer_clear_all();
  log_close();
  return 0;
}
