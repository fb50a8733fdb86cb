// The TCP server of the Data protocol: the one network thread.
//
// It listens on the port of parameter listen_port on every IPv4 address and
// runs the turn of the network thread until it is stopped:
//   1. wait up to 10 ms for readable sockets; accept, receive
//   2. look (without waiting) for writable sockets; send
//   3. change notifications to the logged-in clients, then the listeners
//   4. a share of the CRCs in progress (while there are any, step 1 does not
//      wait)
//   5. close and free the clients marked closing
//   6. run the due timers (scheduler tick, keep-alive flush)
// The main loop starts it whenever its state is stopped (at first, and again
// after its thread ended by itself, e.g. when the port could not be bound)
// and stops it at shutdown.
//
// Threads: tcp_server_start and tcp_server_stop belong to the main thread;
// the state, stop flag and stop reason are atomics shared with the network
// thread, which owns everything else (watch lists, clients, timers).
//
// Layers of the stack in pc_app/server/dp, from the bottom up; a module
// includes only headers of the layers below it, and a layer reports upward
// through a table of callbacks that the layer above fills in:
//   1. dp_thread, dp_message, dp_db           thread check, messages, databases
//   2. dp_link                                 framing     -> DP_LINK_EVENTS
//   3. dp_transaction                          transactions, dispatch
//                                                          -> DP_MANAGER_EVENTS
//   4. tcp_client                              connections -> TCP_CLIENT_EVENTS
//   5. dp_auth, dp_session                     rights; login session
//   6. dp_notify, dp_tunnel, dp_cnf,           requests and change
//      fs_storage, dp_file                     notifications
//   7. tcp_server                              the network thread; it fills
//                                              TCP_CLIENT_EVENTS from layers 5-6
#pragma once

#include <cstdint>

struct TCP_CLIENT_EVENTS;

enum TCP_SERVER_STATE : int { TCP_SERVER_RUNNING = 0, TCP_SERVER_STOPPED = 1 };
enum TCP_STOP_REASON : int { TCP_STOP_NONE = 0, TCP_STOP_REQUESTED = 2 };

// Results of tcp_server_listen.
enum TCP_LISTEN_RESULT : int {
  TCP_LISTEN_OK = 0,
  TCP_LISTEN_NO_SOCKET = 1,
  TCP_LISTEN_BIND_FAILED = 2,
  TCP_LISTEN_LISTEN_FAILED = 3,
  TCP_LISTEN_NO_PORT = 5,
};

// TCP_SERVER_RUNNING or TCP_SERVER_STOPPED.
int tcp_server_get_state();
// The connections' table of the layers above (session and tunnels);
// tcp_server_start installs it, tests that build connections without a
// server install it themselves.
const TCP_CLIENT_EVENTS* tcp_server_client_events();
// Starts the network thread (joining one that ended by itself first).
// 0 started; 4 when the thread cannot be created (state stays stopped).
int tcp_server_start();
// Asks the thread to stop, waits for it, state stopped. Harmless when it is
// not running.
void tcp_server_stop();
// Creates the listening socket. TCP_LISTEN_* result.
int tcp_server_listen(int* out_socket);
// Closes the socket (when open) and sets it to -1.
void tcp_server_close_socket(int* sock);
// The port the thread listens on now, 0 when it does not listen.
int tcp_server_port();
