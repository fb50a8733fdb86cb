// Socket watch lists on epoll: each list is an epoll instance (level-
// triggered, so data a reader leaves behind is reported again next wait)
// plus the socket array in list order. A wait costs only the ready sockets;
// an index from socket to its list position lets the ready sockets be put
// back in list order through a bitmap of positions, without a sort.
// Process-wide, network thread only.
#include "common/select.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "common/log.h"

namespace {

// Room in the socket index: a power of two, at least twice the capacity, so
// linear probing stays short.
constexpr int INDEX_SLOTS = 4096;
static_assert(INDEX_SLOTS >= 2 * SELECT_CAPACITY && (INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0);
constexpr int BITMAP_WORDS = SELECT_CAPACITY / 64;

// Socket -> list position, open addressing with linear probing (deletion
// shifts back the entries behind it, so there are no tombstones).
struct INDEX_SLOT {
  int sock = -1;  // -1: free
  int pos = -1;   // position in the list; meaningful only while refs == 1
  int refs = 0;   // times the socket is in the list
};

struct WATCH_LIST {
  int epfd = -1;
  uint32_t events = 0;           // EPOLLIN or EPOLLOUT
  std::unique_ptr<int[]> socks;  // capacity entries, the first count in use, the rest -1
  int count = 0;
  std::unique_ptr<INDEX_SLOT[]> index;  // INDEX_SLOTS entries
  std::unique_ptr<epoll_event[]> got;   // what one epoll_wait hands back
  std::unique_ptr<int[]> ready;         // sockets the last wait on this list reported, in list order
  int ready_count = 0;
};

WATCH_LIST g_lists[2];
int g_capacity = 0;
int g_ready_list = 0;    // list of the last wait: its ready array is the ready list
int g_ready_cursor = 0;  // for select_next_ready

bool valid_list(int list) { return list == SELECT_READ || list == SELECT_WRITE; }

int home_slot(int sock) { return sock & (INDEX_SLOTS - 1); }

INDEX_SLOT* find_slot(WATCH_LIST& w, int sock) {
  for (int i = home_slot(sock);; i = (i + 1) & (INDEX_SLOTS - 1)) {
    INDEX_SLOT& s = w.index[i];
    if (s.sock == sock) return &s;
    if (s.sock < 0) return nullptr;
  }
}

// The slot of sock, claimed when the socket is new. The index never fills:
// it has twice as many slots as the list has positions.
INDEX_SLOT& claim_slot(WATCH_LIST& w, int sock) {
  int i = home_slot(sock);
  while (w.index[i].sock >= 0 && w.index[i].sock != sock) i = (i + 1) & (INDEX_SLOTS - 1);
  w.index[i].sock = sock;
  return w.index[i];
}

void release_slot(WATCH_LIST& w, INDEX_SLOT* slot) {
  int hole = static_cast<int>(slot - w.index.get());
  w.index[hole] = INDEX_SLOT{};
  // Move back every entry of the run behind the hole whose home does not lie
  // between the hole and the entry itself (cyclically).
  for (int i = (hole + 1) & (INDEX_SLOTS - 1); w.index[i].sock >= 0; i = (i + 1) & (INDEX_SLOTS - 1)) {
    const int home = home_slot(w.index[i].sock);
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    w.index[hole] = w.index[i];
    w.index[i] = INDEX_SLOT{};
    hole = i;
  }
}

// The first list position of sock, or -1.
int scan_position(const WATCH_LIST& w, int sock) {
  for (int i = 0; i < w.count; ++i)
    if (w.socks[i] == sock) return i;
  return -1;
}

void close_list(WATCH_LIST& w) {
  if (w.epfd >= 0) ::close(w.epfd);
  w = WATCH_LIST{};
}

}  // namespace

int select_init() {
  select_free();
  for (int l = 0; l < 2; ++l) {
    WATCH_LIST& w = g_lists[l];
    w.socks.reset(new (std::nothrow) int[SELECT_CAPACITY]);
    w.index.reset(new (std::nothrow) INDEX_SLOT[INDEX_SLOTS]);
    w.got.reset(new (std::nothrow) epoll_event[SELECT_CAPACITY]);
    w.ready.reset(new (std::nothrow) int[SELECT_CAPACITY]);
    w.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (!w.socks || !w.index || !w.got || !w.ready || w.epfd < 0) {
      select_free();
      return -1;
    }
    w.events = l == SELECT_READ ? EPOLLIN : EPOLLOUT;
    for (int i = 0; i < SELECT_CAPACITY; ++i) {
      w.socks[i] = -1;
      w.ready[i] = -1;
    }
  }
  g_capacity = SELECT_CAPACITY;
  g_ready_list = SELECT_READ;
  g_ready_cursor = 0;
  return g_capacity;
}

int select_free() {
  for (auto& w : g_lists) close_list(w);
  g_capacity = 0;
  g_ready_cursor = 0;
  return 0;
}

int select_add_fd(int sock, int list) {
  if (sock < 0 || !valid_list(list) || !g_lists[list].socks) return -1;
  WATCH_LIST& w = g_lists[list];
  if (w.count >= g_capacity) {
    log_both(LOG_ERR, LOG_CAT_WATCH,
             list == SELECT_READ ? "Too many read fds in select_add_fd!" : "Too many write fds in select_add_fd!");
    return -1;
  }
  // Registered even when the index knows the socket: a descriptor closed
  // while listed left the epoll set, and its number may be a new socket now.
  epoll_event ev{};
  ev.events = w.events;
  ev.data.fd = sock;
  INDEX_SLOT* known = find_slot(w, sock);
  if (::epoll_ctl(w.epfd, EPOLL_CTL_ADD, sock, &ev) != 0 && !(errno == EEXIST && known)) return -1;
  INDEX_SLOT& slot = known ? *known : claim_slot(w, sock);
  slot.pos = w.count;
  ++slot.refs;
  w.socks[w.count++] = sock;
  return 0;
}

void select_del_fd(int sock, int list) {
  if (sock < 0 || !valid_list(list) || !g_lists[list].socks) return;
  WATCH_LIST& w = g_lists[list];
  INDEX_SLOT* slot = find_slot(w, sock);
  const int idx = !slot ? -1 : slot->refs == 1 ? slot->pos : scan_position(w, sock);
  if (idx < 0) {
    log_both(LOG_ERR, LOG_CAT_WATCH, "Bad idx (%d) in select_del_fd!", idx);
    return;
  }
  const int last = w.count - 1;
  if (idx != last) {
    const int moved = w.socks[last];
    w.socks[idx] = moved;
    INDEX_SLOT* m = find_slot(w, moved);
    if (m->refs == 1) m->pos = idx;
  }
  w.socks[last] = -1;
  --w.count;
  if (--slot->refs == 0) {
    // The descriptor may be closed already (then it has left the set by itself).
    (void)::epoll_ctl(w.epfd, EPOLL_CTL_DEL, sock, nullptr);
    release_slot(w, slot);
  } else if (slot->refs == 1) {
    slot->pos = scan_position(w, sock);
  }
}

int select_wait(int timeout_ms, int list) {
  g_ready_cursor = 0;
  if (!valid_list(list) || !g_lists[list].socks) {
    errno = EINVAL;
    return -1;
  }
  WATCH_LIST& w = g_lists[list];
  g_ready_list = list;
  w.ready_count = 0;
  if (w.count == 0) return 0;  // nothing to watch: nothing can become ready
  const int n = ::epoll_wait(w.epfd, w.got.get(), g_capacity, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 1) return n;
  // Errors and hang-ups are always reported and count as ready, so the
  // caller's recv or send meets them.
  uint64_t marked[BITMAP_WORDS] = {};
  for (int e = 0; e < n; ++e) {
    const int sock = w.got[e].data.fd;
    const INDEX_SLOT* slot = find_slot(w, sock);
    if (!slot) continue;
    if (slot->refs == 1) {
      marked[slot->pos / 64] |= uint64_t{1} << (slot->pos % 64);
      continue;
    }
    for (int i = 0; i < w.count; ++i)  // listed more than once: every position is ready
      if (w.socks[i] == sock) marked[i / 64] |= uint64_t{1} << (i % 64);
  }
  for (int word = 0; word < BITMAP_WORDS; ++word) {
    for (uint64_t bits = marked[word]; bits; bits &= bits - 1)
      w.ready[w.ready_count++] = w.socks[word * 64 + std::countr_zero(bits)];
  }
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
