// TCP client connections of the Data protocol.
//
// Every accepted connection is one TCP_CLIENT: its socket, its CONNECTION
// row, its link and transaction manager, its output not yet taken by the
// socket, and the handle of its login session. This module keeps the client
// list (at most TCP_MAX_CLIENTS) and does everything that happens to a
// connection at the socket level: accept, receive, send, closing. Every
// field of TCP_CLIENT is written here alone; the session behind the handle
// belongs to dp_session, and what the connection needs of the layers above
// it (the session, the tunnels) it asks through TCP_CLIENT_EVENTS.
//
// Lifetime: a client marked closing stays in the list until the reap at the
// end of the network thread's turn, so code later in the same turn may still
// find it; the reap closes its socket, CONNECTION row, link and manager and
// frees it.
//
// Per turn a readable client reads at most TCP_READ_BUDGET bytes and every
// complete frame in them is handled; a writable client takes frames from its
// link until TCP_WRITE_BUDGET bytes wait for the socket, then sends once.
// Output is sent right after the read that caused it, or at the end of the
// turn; only clients whose socket could not take it all are watched for
// writing; the others are
// flushed every TCP_IDLE_CHECK_MS so their time-outs and keep-alives run.
// A connection's CONNECTION row (and so the change notification every
// logged-in client gets) is written at its login or once it has lived
// TCP_ROW_DELAY_MS, whichever comes first: a peer that connects and goes away
// again before that (a port scan, a reset in the middle of a frame, a version
// request and perhaps a refused login, a loop of such) costs the other
// clients nothing.
// Output that the peer does not read is capped (TCP_OUTPUT_CAP, link queue
// plus unsent bytes); past it the connection is closed. A connection that has
// not logged in within the login deadline is closed.
//
// Thread: the list, the index and every client belong to the network thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct DP_LINK;
struct DP_LINK_EVENTS;
struct DP_MANAGER_EVENTS;
struct DP_RX;
struct DP_SESSION;
struct DP_TRANSACTION_MANAGER;
struct TCP_CLIENT;

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

constexpr int TCP_MAX_CLIENTS = 2000;
constexpr int TCP_ACCEPTS_PER_TURN = 1000;
// Link of a new connection: buffer size, keep-alive interval, receive time-out.
constexpr uint32_t TCP_LINK_BUFFER_SIZE = 10485760;
constexpr uint32_t TCP_LINK_KEEPALIVE_MS = 10000;
constexpr uint32_t TCP_LINK_RX_TIMEOUT_MS = 120000;
// A connection that has not logged in within this time is closed.
constexpr uint32_t TCP_LOGIN_DEADLINE_MS = 120000;
// A connection that has not logged in gets its CONNECTION row this late.
constexpr uint32_t TCP_ROW_DELAY_MS = 1000;
// Bytes read from one connection per turn, in reads of TCP_READ_CHUNK.
constexpr size_t TCP_READ_BUDGET = 64 * 1024;
constexpr size_t TCP_READ_CHUNK = 16 * 1024;
// Connections without output waiting are not in the write watch list; their
// liveness (keep-alive, receive time-out, sweep, login deadline) is checked
// this often instead of every turn.
constexpr uint32_t TCP_IDLE_CHECK_MS = 100;
// After clients were freed the heap is trimmed at most this often.
constexpr uint32_t TCP_TRIM_INTERVAL_MS = 1000;
// Framed bytes gathered for one send.
constexpr size_t TCP_WRITE_BUDGET = 256 * 1024;
// Output a connection may have waiting (three largest frames).
constexpr size_t TCP_OUTPUT_CAP = 3 * static_cast<size_t>(TCP_LINK_BUFFER_SIZE);

// The settings the list works with; the defaults are the limits above. Tests
// and the load benchmark lower them (tcp_clients_set_limits).
struct TCP_CLIENT_LIMITS {
  int max_clients = TCP_MAX_CLIENTS;
  uint32_t buffer_size = TCP_LINK_BUFFER_SIZE;
  uint32_t keepalive_ms = TCP_LINK_KEEPALIVE_MS;
  uint32_t rx_timeout_ms = TCP_LINK_RX_TIMEOUT_MS;
  uint32_t login_deadline_ms = TCP_LOGIN_DEADLINE_MS;  // 0: none
  size_t output_cap = TCP_OUTPUT_CAP;
};

// What the connection asks of the layers above it. The top of the stack
// installs one table for every client (tcp_clients_set_events) before the
// first accept.
struct TCP_CLIENT_EVENTS {
  // The session of a new connection (nullptr: the connection is refused as
  // when memory is short); freed again when the client is closed.
  DP_SESSION* (*session_new)(TCP_CLIENT* client);
  void (*session_free)(DP_SESSION* session);
  // 1 while the session takes frames and transactions.
  int (*open)(const TCP_CLIENT* client);
  // Runs with every flush of a client not closing (the login deadline).
  void (*check)(TCP_CLIENT* client);
  // The client is being closed: first while its row still exists (its
  // tunnels close), then once its socket is gone (the departure is logged).
  void (*releasing)(TCP_CLIENT* client);
  void (*departed)(const TCP_CLIENT* client);
  // Runs first for every received message: 1 when routing goes on, 0 when
  // the message was taken (tunnel forwarding).
  int (*forward)(TCP_CLIENT* client, const DP_RX& message, DP_TRANSACTION_MANAGER* manager);
};

// ---------------------------------------------------------------------------
// The client record (written by this module only)
// ---------------------------------------------------------------------------

struct TCP_CLIENT {
  TCP_CLIENT* next = nullptr;
  TCP_CLIENT* prev = nullptr;
  uint8_t closing = 0;        // closed and freed by the reap at the end of the turn
  uint32_t close_reason = 0;  // stop reason given by tcp_clients_stop_all
  int socket = -1;
  sockaddr_in peer = {};
  int32_t conn_id = 0;  // its CONNECTION row (0 until written)
  DP_TRANSACTION_MANAGER* manager = nullptr;
  DP_LINK* link = nullptr;
  DP_SESSION* session = nullptr;  // its login session (dp_session's record; only the handle is kept here)
  int32_t connect_time = 0;       // libwrap_ms_tick / 1000 when listed
  uint32_t accepted_at = 0;       // ms tick of the accept (the row delay runs from here)

  std::vector<uint8_t> output;  // framed bytes not yet taken by the socket
  size_t output_sent = 0;       // bytes of output already sent

  uint8_t listed = 0;           // in the client list
  uint8_t close_when_sent = 0;  // mark closing once all output has gone
  uint8_t watch_write = 0;      // in the write watch list (has output waiting)
  uint8_t flush_due = 0;        // output queued since its last flush
  char peer_text[32] = {};      // dotted peer address
};

// Bytes of output waiting for the socket.
inline size_t tcp_client_send_length(const TCP_CLIENT* c) { return c->output.size() - c->output_sent; }

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

// Sets the connect time; puts the client at the head of the list (0), or
// refuses it when the list is full (-1, logged).
int tcp_client_add(TCP_CLIENT* client);
// Takes a listed client out of the list and its indexes (not freed).
void tcp_client_unlink(TCP_CLIENT* client);
// The listed client with this socket or CONNECTION row id, or nullptr.
TCP_CLIENT* tcp_client_find_by_socket(int sock);
TCP_CLIENT* tcp_client_find_by_conn_id(int32_t conn_id);
// The head, or nullptr.
TCP_CLIENT* tcp_client_first();
// The client after client when client is listed (nullptr when it is the last
// or not listed); the head for nullptr.
TCP_CLIENT* tcp_client_next(TCP_CLIENT* client);
// Listed clients.
int tcp_client_count();

// ---------------------------------------------------------------------------
// Socket events (network thread)
// ---------------------------------------------------------------------------

// Accepts up to TCP_ACCEPTS_PER_TURN pending connections. 0, or -1 when one
// could not be set up (the rest wait for the next turn).
int tcp_server_accept(int listen_sock);
// A watched socket is ready: the client receives, or flushes. A socket of no
// client is unwatched and closed (-1, logged); 0 otherwise.
int tcp_client_on_readable(int sock);
int tcp_client_on_writable(int sock);
// Reads what the budget allows and feeds the link. Returns the bytes read.
int tcp_client_receive(TCP_CLIENT* client);
// Liveness checks, frames from the link into the output, one send.
void tcp_client_flush(TCP_CLIENT* client);
// tcp_client_flush for every client (the keep-alive timer, every 10 s).
void tcp_clients_flush_all();
// tcp_client_flush for every client that had output queued since its last
// flush; the network thread calls it at the end of its turn, so what the
// turn queued late (change notifications) goes out without waiting for the
// next turn's watch.
void tcp_clients_flush_due();
// The CONNECTION row of every client that has lived TCP_ROW_DELAY_MS without
// one, then tcp_client_flush for every client without output waiting, so
// their keep-alive, receive time-out, sweep and login deadline run; the
// network thread calls it every TCP_IDLE_CHECK_MS.
void tcp_clients_check_idle();
// Appends framed bytes to the output. 0, or -1 (logged) for no bytes or no
// memory.
int tcp_client_append_output(TCP_CLIENT* client, const uint8_t* bytes, int length);
// Sends the waiting output once. 0, or -1 on a send error (client marked
// closing) or when there was nothing to send.
int tcp_client_send(TCP_CLIENT* client);

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

// Closing flag (so its session counts as closed), receive side shut down.
void tcp_client_mark_closing(TCP_CLIENT* client);
// Marks the client to be closed once all its output has gone.
void tcp_client_close_when_sent(TCP_CLIENT* client);
// Marks every client closing with the stop reason.
void tcp_clients_stop_all(uint32_t reason);
// Closes and frees every client marked closing.
void tcp_clients_reap();
// Releases what a client marked closing holds: its tunnels, CONNECTION row,
// socket, output, link, transactions and session (the departure is logged).
// The record stays for the caller to free.
void tcp_client_close(TCP_CLIENT* client);

// ---------------------------------------------------------------------------
// Session support
// ---------------------------------------------------------------------------

// Writes the client's CONNECTION row unless it has one: 0, or -1 when it
// could not be written (logged, client marked closing). The login calls it
// before it records who logged in.
int tcp_client_write_row(TCP_CLIENT* client);
// Sets the link of the client to send keep-alives every keepalive_ms and to
// give the peer up after rx_timeout_ms of silence (logged).
void tcp_client_set_keepalive(TCP_CLIENT* client, uint32_t keepalive_ms, uint32_t rx_timeout_ms);
// The communicator admission: 0 (code 0) while fewer users and communicators
// are logged in than max_user_tcp_con; else -1 with code 7 (logged).
int tcp_client_admit_communicator(int* code);

// What the links of the clients report to this module, and what their
// transaction managers ask of it.
const DP_LINK_EVENTS* tcp_client_link_events();
const DP_MANAGER_EVENTS* tcp_client_manager_events();

// The table of the layers above, for every client (not owned).
void tcp_clients_set_events(const TCP_CLIENT_EVENTS* events);

// Limits for the connections accepted from now on.
void tcp_clients_set_limits(const TCP_CLIENT_LIMITS& limits);
TCP_CLIENT_LIMITS tcp_clients_limits();
