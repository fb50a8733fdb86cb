// Socket watch lists of the network thread.
//
// One list of sockets watched for reading and one for writing, each with
// room for SELECT_CAPACITY sockets in insertion order, and a ready list that
// each wait fills with the sockets found ready, in list order. Built on
// epoll (level-triggered), so any descriptor value works (also those above
// 1023) and a wait costs the ready sockets, not the watched ones. A socket
// with an error or hang-up counts as ready on either list, so the caller's
// recv or send meets the error. A socket must leave the lists before it is
// closed: a closed descriptor leaves the system's set by itself and is never
// reported again.
//
// Threads: process-wide state without a lock; only the network thread uses
// it, between select_init and select_free. Nothing allocates after init.
#pragma once

constexpr int SELECT_CAPACITY = 2048;
constexpr int SELECT_READ = 0;
constexpr int SELECT_WRITE = 1;

// Allocates and empties the lists. Returns the capacity, -1 when memory is short.
[[nodiscard]] int select_init();

// Frees the lists. Returns 0.
int select_free();

// Appends a socket to list 0 (read) or 1 (write). 0 ok; -1 for a negative
// socket, an unknown list, a full list (logged), or a descriptor the system
// cannot watch (errno set: not open, not pollable).
[[nodiscard]] int select_add_fd(int sock, int list);

// Removes a socket; the list's last socket moves into its place. A socket
// that is not in the list is logged as an error and changes nothing.
// Negative sockets are ignored.
void select_del_fd(int sock, int list);

// Waits up to timeout_ms (-1 = no limit) until a socket of the list is ready.
// Returns the number of ready sockets, 0 on time-out (and at once for an
// empty list), -1 on error (errno set; libwrap_sock_last_error maps it).
// Resets the ready cursor.
[[nodiscard]] int select_wait(int timeout_ms, int list);

// The next ready socket of the last wait, -1 when exhausted.
int select_next_ready();

// The ready socket at index; -1 past the end. An index outside
// 0..capacity-1 is logged as an error.
int select_get_fd(int index);

// 1 when the last wait on that list reported the socket ready, else 0.
int select_is_set(int sock, int list);
