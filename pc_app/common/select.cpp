// Socket watch lists on poll(): one pollfd array per list, kept in list order
// (a removal moves the last entry into the hole), so a wait hands the array
// to the system as it is and walks it once. Process-wide, network thread only.
#include "common/select.h"

#include <poll.h>

#include <cerrno>

#include <memory>
#include <new>

#include "common/log.h"

namespace {

struct WATCH_LIST {
  std::unique_ptr<pollfd[]> fds;  // capacity entries, the first count in use, the rest fd -1
  int count = 0;
  std::unique_ptr<int[]> ready;  // sockets the last wait on this list reported, in list order
  int ready_count = 0;
  short events = 0;  // POLLIN or POLLOUT
};

WATCH_LIST g_lists[2];
int g_capacity = 0;
int g_ready_list = 0;    // list of the last wait: its ready array is the ready list
int g_ready_cursor = 0;  // for select_next_ready

bool valid_list(int list) { return list == SELECT_READ || list == SELECT_WRITE; }

}  // namespace

int select_init() {
  select_free();
  for (int l = 0; l < 2; ++l) {
    WATCH_LIST& w = g_lists[l];
    w.fds.reset(new (std::nothrow) pollfd[SELECT_CAPACITY]);
    w.ready.reset(new (std::nothrow) int[SELECT_CAPACITY]);
    if (!w.fds || !w.ready) {
      select_free();
      return -1;
    }
    w.events = l == SELECT_READ ? POLLIN : POLLOUT;
    for (int i = 0; i < SELECT_CAPACITY; ++i) {
      w.fds[i] = pollfd{-1, 0, 0};
      w.ready[i] = -1;
    }
    w.count = 0;
    w.ready_count = 0;
  }
  g_capacity = SELECT_CAPACITY;
  g_ready_list = SELECT_READ;
  g_ready_cursor = 0;
  return g_capacity;
}

int select_free() {
  for (auto& w : g_lists) {
    w.fds.reset();
    w.ready.reset();
    w.count = 0;
    w.ready_count = 0;
  }
  g_capacity = 0;
  g_ready_cursor = 0;
  return 0;
}

int select_add_fd(int sock, int list) {
  if (sock < 0 || !valid_list(list) || !g_lists[list].fds) return -1;
  WATCH_LIST& w = g_lists[list];
  if (w.count >= g_capacity) {
    log_both(LOG_ERR, LOG_CAT_WATCH,
             list == SELECT_READ ? "Too many read fds in select_add_fd!" : "Too many write fds in select_add_fd!");
    return -1;
  }
  w.fds[w.count++] = pollfd{sock, w.events, 0};
  return 0;
}

void select_del_fd(int sock, int list) {
  if (sock < 0 || !valid_list(list) || !g_lists[list].fds) return;
  WATCH_LIST& w = g_lists[list];
  int idx = -1;
  for (int i = 0; i < w.count; ++i) {
    if (w.fds[i].fd == sock) {
      idx = i;
      break;
    }
  }
  if (idx < 0) {
    log_both(LOG_ERR, LOG_CAT_WATCH, "Bad idx (%d) in select_del_fd!", idx);
    return;
  }
  w.fds[idx] = w.fds[w.count - 1];
  w.fds[w.count - 1] = pollfd{-1, 0, 0};
  --w.count;
}

int select_wait(int timeout_ms, int list) {
  g_ready_cursor = 0;
  if (!valid_list(list) || !g_lists[list].fds) {
    errno = EINVAL;
    return -1;
  }
  WATCH_LIST& w = g_lists[list];
  g_ready_list = list;
  w.ready_count = 0;
  if (w.count == 0) return 0;  // nothing to watch: nothing can become ready
  int n = ::poll(w.fds.get(), static_cast<nfds_t>(w.count), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 1) return n;
  const short ready_mask = static_cast<short>(w.events | POLLERR | POLLHUP | POLLNVAL);
  for (int i = 0; i < w.count && w.ready_count < n; ++i)
    if (w.fds[i].revents & ready_mask) w.ready[w.ready_count++] = w.fds[i].fd;
  return w.ready_count;
}

int select_next_ready() {
  const WATCH_LIST& w = g_lists[g_ready_list];
  if (!w.ready || g_ready_cursor >= w.ready_count) return -1;
  return w.ready[g_ready_cursor++];
}

int select_get_fd(int index) {
  if (index < 0 || index >= SELECT_CAPACITY) {
    log_both(LOG_ERR, LOG_CAT_WATCH, "Bad ridx (%d) in select_get_fd!", index);
    return -1;
  }
  const WATCH_LIST& w = g_lists[g_ready_list];
  if (!w.ready || index >= w.ready_count) return -1;
  return w.ready[index];
}

int select_is_set(int sock, int list) {
  if (sock < 0 || !valid_list(list)) return 0;
  const WATCH_LIST& w = g_lists[list];
  if (!w.ready) return 0;
  for (int i = 0; i < w.ready_count; ++i)
    if (w.ready[i] == sock) return 1;
  return 0;
}
