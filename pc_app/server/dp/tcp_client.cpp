// TCP client connections: the client list, accept, receive, send, closing.
#include "server/dp/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/select.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_thread.h"
#include "server/dp/dp_transaction.h"

namespace {

// The link's reports (tcp_client_link_events).
void link_output_queued(TCP_CLIENT* c);
void link_frame(TCP_CLIENT* c, const DP_RX& message);
void link_sweep(TCP_CLIENT* c);
void link_output_exceeded(TCP_CLIENT* c);
void link_connection_lost(TCP_CLIENT* c);

// The client list and its indexes; network thread only.
struct CLIENT_LIST {
  TCP_CLIENT* head = nullptr;
  int count = 0;
  std::vector<TCP_CLIENT*> by_socket;                // socket -> listed client
  std::unordered_map<int32_t, TCP_CLIENT*> by_conn;  // conn_id -> listed client
  TCP_CLIENT_LIMITS limits;
  const TCP_CLIENT_EVENTS* events = nullptr;  // the layers above
  bool any_closing = false;                   // a client was marked closing since the last reap
  int reserve_fd = -1;                        // given up when descriptors run out, to shed a connection
  uint32_t last_accept_error_log = 0;
  std::vector<TCP_CLIENT*> due;  // output queued since their last flush
  bool trim_due = false;         // clients were freed since the last trim
  uint32_t last_trim = 0;
};

CLIENT_LIST& clients() {
  static CLIENT_LIST list;
  return list;
}

void index_socket(int sock, TCP_CLIENT* c) {
  if (sock < 0) return;
  CLIENT_LIST& l = clients();
  if (static_cast<size_t>(sock) >= l.by_socket.size()) {
    if (!c) return;
    l.by_socket.resize(static_cast<size_t>(sock) + 64, nullptr);
  }
  l.by_socket[static_cast<size_t>(sock)] = c;
}

// Its session takes frames and transactions (asked of the layers above).
bool client_open(const TCP_CLIENT* c) {
  const TCP_CLIENT_EVENTS* events = clients().events;
  return c && events && events->open(c) != 0;
}

bool would_block(int err) { return err == LIBWRAP_SOCK_EWOULDBLOCK || err == LIBWRAP_SOCK_EINTR; }

// Out of descriptors: the pending connection cannot be taken, so it is
// accepted on the reserve descriptor and closed, or the listening socket
// would stay readable and spin the loop.
void shed_connection(int listen_sock) {
  CLIENT_LIST& l = clients();
  if (l.reserve_fd < 0) return;
  close(l.reserve_fd);
  const int s = accept(listen_sock, nullptr, nullptr);
  if (s >= 0) close(s);
  l.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A socket is watched for writing only while it has output waiting; idle
// connections cost the write wait nothing.
void watch_writable(TCP_CLIENT* c, bool on) {
  if (c->socket < 0 || on == (c->watch_write != 0)) return;
  if (on) {
    if (select_add_fd(c->socket, SELECT_WRITE) == 0) c->watch_write = 1;
  } else {
    select_del_fd(c->socket, SELECT_WRITE);
    c->watch_write = 0;
  }
}

// Writes the connection's CONNECTION row (which every logged-in client is
// told of). A connection that fails it is closed.
bool write_row(TCP_CLIENT* c) {
  if (c->conn_id) return true;
  c->conn_id = dp_db_connection_add(c->peer_text, 0, ntohs(c->peer.sin_port));
  if (!c->conn_id) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Accepting connection from %s:%d FAILED", c->peer_text, ntohs(c->peer.sin_port));
    tcp_client_mark_closing(c);
    return false;
  }
  if (c->listed) clients().by_conn[c->conn_id] = c;
  return true;
}

// Releases a buffer that a burst made large.
void release_output(TCP_CLIENT* c) {
  if (c->output.capacity() > DP_LINK_KEEP_BUFFER) std::vector<uint8_t>().swap(c->output);
  c->output.clear();
  c->output_sent = 0;
}

// Sends a frame while no output waits; what the socket does not take becomes
// the output. A failure is handled as tcp_client_send does.
void send_frame(TCP_CLIENT* c, const uint8_t* frame, uint32_t length) {
  const ssize_t n = c->socket < 0 ? 0 : send(c->socket, frame, length, MSG_NOSIGNAL);
  if (n < 0) {
    const int err = libwrap_sock_last_error();
    if (!would_block(err)) {
      log_both(LOG_ERR, LOG_CAT_TCP, "Sending data for client %d FAILED with error %d", c->conn_id, err);
      tcp_client_mark_closing(c);
      return;
    }
  }
  const uint32_t sent = n > 0 ? static_cast<uint32_t>(n) : 0;
  if (sent < length) (void)tcp_client_append_output(c, frame + sent, static_cast<int>(length - sent));
}

}  // namespace

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

int tcp_client_add(TCP_CLIENT* c) {
  CLIENT_LIST& l = clients();
  c->connect_time = static_cast<int32_t>(libwrap_ms_tick() / 1000);
  if (l.count >= l.limits.max_clients) {
    log_both(LOG_WARN, LOG_CAT_TCP, "Maximal number of TCP connections exceeded -> new connection (%d) rejected",
             l.count + 1);
    return -1;
  }
  c->prev = nullptr;
  c->next = l.head;
  if (l.head) l.head->prev = c;
  l.head = c;
  ++l.count;
  c->listed = 1;
  index_socket(c->socket, c);
  if (c->conn_id) l.by_conn[c->conn_id] = c;
  return 0;
}

void tcp_client_unlink(TCP_CLIENT* c) {
  if (!c || !c->listed) return;
  CLIENT_LIST& l = clients();
  if (c->prev)
    c->prev->next = c->next;
  else
    l.head = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
  c->listed = 0;
  --l.count;
  if (c->socket >= 0 && static_cast<size_t>(c->socket) < l.by_socket.size() &&
      l.by_socket[static_cast<size_t>(c->socket)] == c)
    index_socket(c->socket, nullptr);
  auto it = l.by_conn.find(c->conn_id);
  if (it != l.by_conn.end() && it->second == c) l.by_conn.erase(it);
}

TCP_CLIENT* tcp_client_find_by_socket(int sock) {
  CLIENT_LIST& l = clients();
  if (sock < 0 || static_cast<size_t>(sock) >= l.by_socket.size()) return nullptr;
  return l.by_socket[static_cast<size_t>(sock)];
}

TCP_CLIENT* tcp_client_find_by_conn_id(int32_t conn_id) {
  CLIENT_LIST& l = clients();
  auto it = l.by_conn.find(conn_id);
  return it == l.by_conn.end() ? nullptr : it->second;
}

TCP_CLIENT* tcp_client_first() { return clients().head; }

TCP_CLIENT* tcp_client_next(TCP_CLIENT* c) {
  if (!c) return clients().head;
  return c->listed ? c->next : nullptr;
}

int tcp_client_count() { return clients().count; }

void tcp_clients_set_limits(const TCP_CLIENT_LIMITS& limits) { clients().limits = limits; }

TCP_CLIENT_LIMITS tcp_clients_limits() { return clients().limits; }

// ---------------------------------------------------------------------------
// Socket events
// ---------------------------------------------------------------------------

int tcp_server_accept(int listen_sock) {
  DP_THREAD_CHECK();
  CLIENT_LIST& l = clients();
  if (l.reserve_fd < 0) l.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < TCP_ACCEPTS_PER_TURN; ++i) {
    sockaddr_in peer = {};
    socklen_t peer_length = sizeof peer;
    const int s = accept4(listen_sock, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return 0;
      const uint32_t now = libwrap_ms_tick();
      if (now - l.last_accept_error_log > 10000 || l.last_accept_error_log == 0) {
        l.last_accept_error_log = now | 1;
        log_both(LOG_ERR, LOG_CAT_TCP, "Accepting a connection FAILED with error %d", err);
      }
      if (err == EMFILE || err == ENFILE) shed_connection(listen_sock);
      return -1;
    }

    char address[32];
    libwrap_inet_ntoa(AF_INET, &peer.sin_addr, address, sizeof address);
    const int port = ntohs(peer.sin_port);
    log_both(LOG_INFO, LOG_CAT_TCP, "Accepting connection from %s:%d, fd: %d", address, port, s);

    auto* c = new (std::nothrow) TCP_CLIENT();
    bool added_read = false;
    if (c) {
      c->socket = s;
      c->peer = peer;
      std::memcpy(c->peer_text, address, sizeof c->peer_text);
      c->accepted_at = libwrap_ms_tick();
      if (l.events) c->session = l.events->session_new(c);
    }
    if (c && c->session && tcp_client_add(c) == 0) {
      const int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small answers go out at once
      // A blocking socket would stall the network thread: such a connection is refused like a full list.
      added_read = libwrap_sock_nonblock(s) == 0 && select_add_fd(s, SELECT_READ) == 0;
      if (added_read) {
        c->link = dp_link_new(l.limits.buffer_size, l.limits.keepalive_ms, l.limits.rx_timeout_ms, c,
                              tcp_client_link_events());
        if (c->link) c->manager = dp_manager_new(c->link, c, "SERVER", tcp_client_manager_events());
      }
      if (c->manager) {
        dp_link_set_queue_cap(c->link, l.limits.output_cap);
        continue;
      }
    }

    log_both(LOG_ERR, LOG_CAT_TCP, "Accepting connection from %s:%d FAILED", address, port);
    if (added_read) select_del_fd(s, SELECT_READ);
    if (c) {
      tcp_client_unlink(c);
      dp_link_free(c->link);
      if (c->session) l.events->session_free(c->session);
      delete c;
    }
    close(s);
    return -1;
  }
  return 0;
}

int tcp_client_on_readable(int sock) {
  DP_THREAD_CHECK();
  TCP_CLIENT* c = tcp_client_find_by_socket(sock);
  if (!c) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Handling socket %d failed: Unknown client", sock);
    select_del_fd(sock, SELECT_READ);
    select_del_fd(sock, SELECT_WRITE);
    close(sock);
    return -1;
  }
  if (c->closing) return 0;  // its receive side is shut already
  tcp_client_receive(c);
  if (c->flush_due && !c->closing) tcp_client_flush(c);  // the answers go out now
  return 0;
}

int tcp_client_on_writable(int sock) {
  DP_THREAD_CHECK();
  TCP_CLIENT* c = sock >= 0 ? tcp_client_find_by_socket(sock) : nullptr;
  if (!c) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Handling socket %d failed: Unknown client", sock);
    select_del_fd(sock, SELECT_WRITE);
    select_del_fd(sock, SELECT_READ);
    if (sock >= 0) close(sock);
    return -1;
  }
  tcp_client_flush(c);
  return 0;
}

int tcp_client_receive(TCP_CLIENT* c) {
  if (!c || c->socket < 0 || c->closing) return 0;
  uint8_t buffer[TCP_READ_CHUNK];
  size_t total = 0;
  while (total < TCP_READ_BUDGET) {
    const ssize_t n = recv(c->socket, buffer, sizeof buffer, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      dp_link_receive(c->link, buffer, static_cast<uint32_t>(n));
      if (c->closing || static_cast<size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n == 0) {
      log_both(LOG_INFO, LOG_CAT_TCP, "Connection terminated by the remote host, client %d", c->conn_id);
      tcp_client_mark_closing(c);
      break;
    }
    const int err = libwrap_sock_last_error();
    if (!would_block(err)) {
      log_both(LOG_ERR, LOG_CAT_TCP, "Receiving data for client %d FAILED with error %d", c->conn_id, err);
      tcp_client_mark_closing(c);
    }
    break;
  }
  return static_cast<int>(total);
}

void tcp_client_flush(TCP_CLIENT* c) {
  if (!c || !c->link) return;
  c->flush_due = 0;
  const CLIENT_LIST& l = clients();
  if (!c->closing && l.events) l.events->check(c);
  while (tcp_client_send_length(c) < TCP_WRITE_BUDGET) {
    uint32_t length = 0;
    const uint8_t* frame = dp_link_next_frame(c->link, &length);
    if (!frame) break;
    if (tcp_client_send_length(c) == 0 && dp_link_queued_count(c->link) == 0) {
      // A lone frame (an answer, a notification) goes to the socket from the
      // link's buffer; only what the socket does not take is kept.
      send_frame(c, frame, length);
      break;
    }
    if (tcp_client_append_output(c, frame, static_cast<int>(length)) != 0) break;
  }
  if (tcp_client_send_length(c) > 0) tcp_client_send(c);
  const bool idle = tcp_client_send_length(c) == 0 && dp_link_queued_count(c->link) == 0;
  if (c->close_when_sent && !c->closing && idle) tcp_client_mark_closing(c);
  watch_writable(c, !idle);
}

void tcp_clients_check_idle() {
  const uint32_t now = libwrap_ms_tick();
  for (TCP_CLIENT* c = tcp_client_first(); c; c = tcp_client_next(c)) {
    // Whatever the state of its output: a peer that reads nothing is announced on time too.
    if (!c->conn_id && !c->closing && now - c->accepted_at >= TCP_ROW_DELAY_MS) write_row(c);
    if (!c->watch_write) tcp_client_flush(c);
  }
  // The heap keeps what departed clients used (their queues are many small
  // blocks); hand it back to the system, at most once a second.
  CLIENT_LIST& l = clients();
  if (l.trim_due && now - l.last_trim >= TCP_TRIM_INTERVAL_MS) {
    l.trim_due = false;
    l.last_trim = now;
    malloc_trim(0);
  }
}

namespace {

// The link queued output: it is sent after the current read or at the end of
// the turn (tcp_clients_flush_due); what the socket cannot take then is
// watched for writing until it has gone.
void link_output_queued(TCP_CLIENT* c) {
  // A closing client is not flushed at the end of the turn (what it has goes
  // out in the thread's final write pass, if at all): listing it would only
  // leave it behind in the due list when the reap frees it.
  if (!c || c->socket < 0 || c->closing) return;
  if (!c->flush_due) {
    c->flush_due = 1;
    clients().due.push_back(c);
  }
}

}  // namespace

void tcp_clients_flush_due() {
  CLIENT_LIST& l = clients();
  std::vector<TCP_CLIENT*> due;
  due.swap(l.due);
  for (TCP_CLIENT* c : due)
    if (c->flush_due && !c->closing) tcp_client_flush(c);
  due.clear();
  if (l.due.empty()) l.due.swap(due);  // keeps the capacity
}

void tcp_clients_flush_all() {
  DP_THREAD_CHECK();
  for (TCP_CLIENT* c = tcp_client_first(); c; c = tcp_client_next(c)) tcp_client_flush(c);
}

int tcp_client_append_output(TCP_CLIENT* c, const uint8_t* bytes, int length) {
  if (!c || !bytes || length <= 0) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Cannot add data: input error");
    return -1;
  }
  try {
    if (c->output_sent > 0 && c->output_sent * 2 >= c->output.size()) {
      c->output.erase(c->output.begin(), c->output.begin() + static_cast<std::ptrdiff_t>(c->output_sent));
      c->output_sent = 0;
    }
    c->output.insert(c->output.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Cannot allocate memory for client %d sending data - reallocation failed",
             c->conn_id);
    return -1;
  }
  return 0;
}

int tcp_client_send(TCP_CLIENT* c) {
  if (!c) return -1;
  const size_t length = tcp_client_send_length(c);
  if (length == 0 || c->socket < 0) {
    release_output(c);
    return -1;
  }
  const ssize_t n = send(c->socket, c->output.data() + c->output_sent, length, MSG_NOSIGNAL);
  if (n > 0) {
    c->output_sent += static_cast<size_t>(n);
    if (c->output_sent == c->output.size()) release_output(c);
    return 0;
  }
  if (n == 0) return 0;
  const int err = libwrap_sock_last_error();
  if (would_block(err)) return 0;
  log_both(LOG_ERR, LOG_CAT_TCP, "Sending data for client %d FAILED with error %d", c->conn_id, err);
  tcp_client_mark_closing(c);
  return -1;
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

void tcp_client_mark_closing(TCP_CLIENT* c) {
  if (!c) return;
  c->closing = 1;
  clients().any_closing = true;
  if (c->socket >= 0) shutdown(c->socket, SHUT_RD);
}

void tcp_client_close_when_sent(TCP_CLIENT* c) {
  if (c) c->close_when_sent = 1;
}

void tcp_clients_stop_all(uint32_t reason) {
  log_both(LOG_INFO, LOG_CAT_TCP, "Stopping all clients, reason %u", reason);
  for (TCP_CLIENT* c = tcp_client_first(); c; c = tcp_client_next(c)) {
    c->close_reason = reason;
    tcp_client_mark_closing(c);
  }
}

void tcp_clients_reap() {
  DP_THREAD_CHECK();
  CLIENT_LIST& l = clients();
  if (!l.any_closing) return;
  l.any_closing = false;
  // A client flushed since it was listed as due (a read, the write pass at
  // the thread's end) has its flag cleared but is still listed; every client
  // freed here leaves the list whatever its flag, so no later turn, nor the
  // next network thread, finds it there.
  l.due.erase(std::remove_if(l.due.begin(), l.due.end(), [](const TCP_CLIENT* d) { return d->closing != 0; }),
              l.due.end());
  TCP_CLIENT* c = tcp_client_first();
  while (c) {
    TCP_CLIENT* next = c->next;
    if (c->closing) {
      tcp_client_close(c);
      tcp_client_unlink(c);
      delete c;
      l.trim_due = true;
    }
    c = next;
  }
}

void tcp_client_close(TCP_CLIENT* c) {
  if (!c) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Unknown client to finish");
    return;
  }
  if (!c->closing) return;
  const TCP_CLIENT_EVENTS* events = clients().events;
  if (events) events->releasing(c);
  if (c->conn_id) dp_db_connection_delete(c->conn_id);
  if (c->socket >= 0) {
    select_del_fd(c->socket, SELECT_READ);
    watch_writable(c, false);
    CLIENT_LIST& l = clients();
    if (static_cast<size_t>(c->socket) < l.by_socket.size() && l.by_socket[static_cast<size_t>(c->socket)] == c)
      index_socket(c->socket, nullptr);
    close(c->socket);
    c->socket = -1;
  }
  std::vector<uint8_t>().swap(c->output);
  c->output_sent = 0;
  if (events) events->departed(c);
  dp_link_free(c->link);
  c->link = nullptr;
  dp_manager_detach_link(c->manager);
  dp_manager_close_all(c->manager);
  dp_manager_free(c->manager);
  c->manager = nullptr;
  if (events && c->session) events->session_free(c->session);
  c->session = nullptr;
}

// ---------------------------------------------------------------------------
// Session support
// ---------------------------------------------------------------------------

int tcp_client_write_row(TCP_CLIENT* c) {
  if (!c) return -1;
  if (c->conn_id) return 0;
  return !c->closing && write_row(c) ? 0 : -1;
}

void tcp_client_set_keepalive(TCP_CLIENT* c, uint32_t keepalive_ms, uint32_t rx_timeout_ms) {
  if (!c) return;
  log_both(LOG_INFO, LOG_CAT_TCP, "keep alive was set to %u", rx_timeout_ms);
  dp_link_set_timing(c->link, keepalive_ms, rx_timeout_ms);
}

int tcp_client_admit_communicator(int* code) {
  const int count = dp_db_connection_count_communicators();
  int max = 2;
  dp_db_get_max_user_tcp_con(&max);
  if (count < max) {
    if (code) *code = 0;
    return 0;
  }
  log_both(LOG_WARN, LOG_CAT_TCP, "Too many users(%d) connected to the server - configured for %d users(s) only", count,
           max);
  if (code) *code = 7;
  return -1;
}

namespace {

// The link has a good frame: it goes to the transactions.
void link_frame(TCP_CLIENT* c, const DP_RX& message) {
  if (c) dp_dispatch(c->manager, message);
}

void link_sweep(TCP_CLIENT* c) {
  if (c) dp_manager_sweep_dead(c->manager);
}

}  // namespace

const DP_LINK_EVENTS* tcp_client_link_events() {
  static const DP_LINK_EVENTS EVENTS = {
      link_frame,
      link_sweep,
      [](const TCP_CLIENT* c) { return !client_open(c); },
      link_connection_lost,
      link_output_queued,
      link_output_exceeded,
      [](const TCP_CLIENT* c) { return c ? c->conn_id : 0; },
  };
  return &EVENTS;
}

const DP_MANAGER_EVENTS* tcp_client_manager_events() {
  static const DP_MANAGER_EVENTS EVENTS = {
      [](const TCP_CLIENT* c) { return client_open(c) ? 1 : 0; },
      [](const TCP_CLIENT* c) { return c ? c->conn_id : 0; },
      [](TCP_CLIENT* c, const DP_RX& message, DP_TRANSACTION_MANAGER* m) {
        const TCP_CLIENT_EVENTS* events = clients().events;
        return events ? events->forward(c, message, m) : 1;
      },
  };
  return &EVENTS;
}

void tcp_clients_set_events(const TCP_CLIENT_EVENTS* events) { clients().events = events; }

namespace {

// The peer fell silent past the link's receive time-out: logged, client
// marked closing.
void link_connection_lost(TCP_CLIENT* c) {
  if (!c) return;
  log_both(LOG_ERR, LOG_CAT_TCP, "Connection (%d) lost", c->conn_id);
  tcp_client_mark_closing(c);
}

// The link refused output past the cap: logged, client marked closing.
void link_output_exceeded(TCP_CLIENT* c) {
  if (!c || c->closing) return;
  log_both(LOG_ERR, LOG_CAT_TCP, "Output limit exceeded for client %d", c->conn_id);
  tcp_client_mark_closing(c);
}

}  // namespace
