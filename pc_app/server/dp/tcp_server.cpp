// The TCP server: listening socket, start and stop, the network thread's turn.
#include "server/dp/tcp_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/select.h"
#include "common/timer.h"
#include "server/dp/dp_cnf.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_file.h"
#include "server/dp/dp_notify.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_thread.h"
#include "server/dp/dp_tunnel.h"
#include "server/dp/tcp_client.h"

namespace {

constexpr int WAIT_MS = 10;

std::atomic<int> g_state{TCP_SERVER_STOPPED};
std::atomic<int> g_stop{0};
std::atomic<int> g_stop_reason{TCP_STOP_NONE};
std::atomic<int> g_port{0};
std::thread g_thread;  // main thread only

// Waits on one watch list up to timeout_ms; false when the wait failed for
// good (logged).
bool wait_list(int list, int* ready, int timeout_ms = WAIT_MS) {
  *ready = select_wait(timeout_ms, list);
  if (*ready >= 0) return true;
  const int err = libwrap_sock_last_error();
  if (err == LIBWRAP_SOCK_EINTR || err == LIBWRAP_SOCK_EWOULDBLOCK) {
    *ready = 0;
    return true;
  }
  log_both(LOG_ERR, LOG_CAT_TCP,
           list == SELECT_READ ? "Recv watch failed with error code %d" : "Send watch failed with error code %d", err);
  return false;
}

void write_pass() {
  int ready = 0;
  if (!wait_list(SELECT_WRITE, &ready) || ready <= 0) return;
  for (int s; (s = select_next_ready()) != -1;) tcp_client_on_writable(s);
}

void tcp_server_thread() {
  dp_thread_bind(true);
  DP_THREAD_BINDING binding;  // released however the thread ends
  int listen_sock = -1;
  if (select_init() < 0) {
    g_state = TCP_SERVER_STOPPED;
    return;
  }
  if (tcp_server_listen(&listen_sock) != TCP_LISTEN_OK) {
    select_free();
    g_state = TCP_SERVER_STOPPED;
    return;
  }
  if (select_add_fd(listen_sock, SELECT_READ) != 0) {
    // Not watched, no connection would ever be taken: give up as on a failed listen.
    tcp_server_close_socket(&listen_sock);
    select_free();
    g_state = TCP_SERVER_STOPPED;
    return;
  }

  uint32_t last_idle_check = libwrap_ms_tick();
  while (!g_stop.load()) {
    int ready = 0;
    // Work in hand (a CRC in progress) is not kept waiting for sockets.
    if (!wait_list(SELECT_READ, &ready, dp_file_work_pending() ? 0 : WAIT_MS)) break;
    if (ready > 0) {
      if (select_is_set(listen_sock, SELECT_READ)) tcp_server_accept(listen_sock);
      for (int s; (s = select_next_ready()) != -1;)
        if (s != listen_sock) tcp_client_on_readable(s);
    }
    // The write list is only looked at, not waited on: a peer that does not
    // read (its socket full) would otherwise hold every other connection's
    // next request for the whole wait, every turn. The read wait bounds the
    // turn; a socket that became writable is served in the next one.
    if (!wait_list(SELECT_WRITE, &ready, 0)) break;
    if (ready > 0)
      for (int s; (s = select_next_ready()) != -1;) tcp_client_on_writable(s);
    const uint32_t now = libwrap_ms_tick();
    if (now - last_idle_check >= TCP_IDLE_CHECK_MS) {
      last_idle_check = now;
      tcp_clients_check_idle();
    }
    dp_db_notify_dispatch();
    dp_file_work();
    tcp_clients_flush_due();
    tcp_clients_reap();
    timer_tick();
  }

  tcp_clients_stop_all(static_cast<uint32_t>(g_stop_reason.load()));
  write_pass();  // what is queued goes out once more
  // The clients are closed now rather than by a later thread, so no socket
  // or CONNECTION row outlives the server.
  tcp_clients_reap();
  select_del_fd(listen_sock, SELECT_READ);
  select_free();
  tcp_server_close_socket(&listen_sock);
  g_port = 0;
  g_state = TCP_SERVER_STOPPED;
  log_both(LOG_INFO, LOG_CAT_TCP, "TCP server stopped");
}

}  // namespace

int tcp_server_get_state() { return g_state.load(); }

const TCP_CLIENT_EVENTS* tcp_server_client_events() {
  static const TCP_CLIENT_EVENTS EVENTS = {
      [](TCP_CLIENT*) { return session_new(SESSION_CONNECTED); },
      session_free,
      session_is_open,
      session_check_deadline,
      [](TCP_CLIENT* c) {
        tunnel_close_connection(c);
        dp_notify_client_gone(c);
      },
      session_departed,
      dp_tunnel_forward,
  };
  return &EVENTS;
}

int tcp_server_start() {
  if (g_state.load() == TCP_SERVER_RUNNING && g_thread.joinable()) return 0;  // already running
  g_stop = 0;
  g_stop_reason = TCP_STOP_NONE;
  // What the connections ask of the layers above them, and the request
  // handlers, before the first connection.
  tcp_clients_set_events(tcp_server_client_events());
  session_register_requests();
  dp_cnf_register_requests();
  dp_tunnel_register_requests();
  dp_file_register();
  if (g_thread.joinable()) g_thread.join();  // ended by itself
  g_state = TCP_SERVER_RUNNING;
  try {
    g_thread = std::thread(tcp_server_thread);
  } catch (const std::system_error&) {
    g_state = TCP_SERVER_STOPPED;
    return 4;
  }
  return 0;
}

void tcp_server_stop() {
  int none = TCP_STOP_NONE;
  g_stop_reason.compare_exchange_strong(none, TCP_STOP_REQUESTED);
  g_stop = 1;
  if (g_thread.joinable()) g_thread.join();
  g_state = TCP_SERVER_STOPPED;
}

int tcp_server_listen(int* out_socket) {
  log_both(LOG_INFO, LOG_CAT_TCP, "TCP server starting ...");
  int port = 0;
  if (dp_db_get_listen_port(&port) != 0 || port < 1 || port > 65535) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Unable to read TCP server port from the database (%d)", port);
    return TCP_LISTEN_NO_PORT;
  }
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Unable to initialize a socket for the TCP server");
    return TCP_LISTEN_NO_SOCKET;
  }
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    log_both(LOG_ERR, LOG_CAT_TCP, "Setsockopt SO_REUSEADDR has failed");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    log_both(LOG_ERR, LOG_CAT_TCP, "Unable to bind a socket for the TCP server");
    return TCP_LISTEN_BIND_FAILED;
  }
  if (listen(s, SOMAXCONN) != 0) {
    close(s);
    log_both(LOG_ERR, LOG_CAT_TCP, "Unable to start listening on a socket for the TCP server");
    return TCP_LISTEN_LISTEN_FAILED;
  }
  // A blocking listening socket would only make accept wait for a peer that poll has already seen.
  (void)libwrap_sock_nonblock(s);
  log_both(LOG_INFO, LOG_CAT_TCP, "TCP server started successfully at port %d", port);
  g_port = port;
  *out_socket = s;
  return TCP_LISTEN_OK;
}

void tcp_server_close_socket(int* sock) {
  if (sock && *sock >= 0) {
    close(*sock);
    *sock = -1;
  }
}

int tcp_server_port() { return g_port.load(); }
