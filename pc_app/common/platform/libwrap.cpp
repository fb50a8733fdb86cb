// Linux implementation of the wrapper layer.
#include "common/platform/libwrap.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "common/platform/settings.h"

// ---------------------------------------------------------------------------
// Directory listing
// ---------------------------------------------------------------------------

struct LIBWRAP_DIR {
  // Kept so the listing can be opened lazily by the first read; open only checks that the path is
  // a directory.
  std::string path;
  DIR* handle = nullptr;  // opened by the first read
  // Set by the first read so opendir is tried once; if it failed, handle stays nullptr and every
  // later read returns the end entry without retrying.
  bool started = false;
};

LIBWRAP_DIR* libwrap_dir_open(const char* path) {
  if (!path) return nullptr;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as a directory.
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  // nothrow new makes a failed allocation return nullptr like any other failure, rather than
  // throwing out of this C-style interface.
  auto* dir = new (std::nothrow) LIBWRAP_DIR;
  if (!dir) return nullptr;
  dir->path = path;
  return dir;
}

LIBWRAP_DIR* libwrap_wdir_open(const char* path) { return libwrap_dir_open(path); }

LIBWRAP_DIR_ENTRY libwrap_dir_read(LIBWRAP_DIR* dir) {
  LIBWRAP_DIR_ENTRY entry;
  // Zeroing every byte, padding included, is what makes the end, failure and nullptr results the
  // all-zero entry that libwrap_dir_entry_valid looks for.
  std::memset(&entry, 0, sizeof entry);
  if (!dir) return entry;
  if (!dir->started) {
    dir->started = true;
    dir->handle = ::opendir(dir->path.c_str());
  }
  if (!dir->handle) return entry;
  struct dirent* de = ::readdir(dir->handle);
  if (!de) return entry;
  // Capped at 255 bytes, so the last byte of name stays zero: a 300-character name is cut to its
  // first 255 characters.
  size_t len = ::strnlen(de->d_name, sizeof entry.name - 1);
  std::memcpy(entry.name, de->d_name, len);  // entry is zeroed: stays terminated
  bool is_dir = de->d_type == DT_DIR;
  // Some file systems report DT_UNKNOWN; then fstatat relative to the listing's own descriptor
  // decides, and flag 0 makes it follow symbolic links.
  if (de->d_type == DT_UNKNOWN) {
    struct stat st;
    is_dir = ::fstatat(::dirfd(dir->handle), de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
  entry.attributes = is_dir ? LIBWRAP_ATTR_DIRECTORY : 0;
  return entry;
}

LIBWRAP_WDIR_ENTRY libwrap_wdir_read(LIBWRAP_DIR* dir) { return libwrap_dir_read(dir); }

// Any non-zero byte makes the entry valid; a real entry always carries a name of at least one
// byte, so it is never taken for the end.
int libwrap_dir_entry_valid(const LIBWRAP_DIR_ENTRY* entry) {
  if (!entry) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(entry);
  for (size_t i = 0; i < sizeof *entry; ++i)
    if (p[i]) return 1;
  return 0;
}

int libwrap_wdir_entry_valid(const LIBWRAP_WDIR_ENTRY* entry) { return libwrap_dir_entry_valid(entry); }

char* libwrap_dir_entry_name(const LIBWRAP_DIR_ENTRY* entry, char* buffer, size_t n) {
  // With no buffer or a zero length nothing is written and the pointer is handed back as given.
  if (!buffer || n == 0) return buffer;
  if (!entry) {
    std::memset(buffer, 0, n);
    return buffer;
  }
  // The name array is always NUL-terminated, so strncpy never reads past it.
  return std::strncpy(buffer, entry->name, n);
}

char* libwrap_wdir_entry_name(const LIBWRAP_WDIR_ENTRY* entry, char* buffer, size_t n) {
  return libwrap_dir_entry_name(entry, buffer, n);
}

int libwrap_dir_entry_is_dir(LIBWRAP_DIR* /*dir*/, const LIBWRAP_DIR_ENTRY* entry) {
  // A nullptr entry counts as not a directory.
  return entry && (entry->attributes & LIBWRAP_ATTR_DIRECTORY) ? 1 : 0;
}

int libwrap_wdir_entry_is_dir(const LIBWRAP_WDIR_ENTRY* entry) { return libwrap_dir_entry_is_dir(nullptr, entry); }

int libwrap_dir_close(LIBWRAP_DIR* dir) {
  if (!dir) return 1;
  // handle is nullptr when the listing was never read or opendir failed; only an opened handle is
  // closed before the wrapper is freed.
  if (dir->handle) ::closedir(dir->handle);
  delete dir;
  return 0;
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

int libwrap_mkdir(const char* path, int /*mode*/) { return path && ::mkdir(path, 0755) == 0 ? 0 : 1; }

int libwrap_wmkdir(const char* path, int mode) { return libwrap_mkdir(path, mode); }

int libwrap_rmdir(const char* path) { return path && ::rmdir(path) == 0 ? 0 : 1; }

// Returns 0 only when stat succeeds and reports a directory; stat follows links.
int libwrap_wpath_not_dir(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

int libwrap_evt_create(LIBWRAP_EVENT* event) {
  // Create resets both flags under the lock, so calling it again on an open event drops any
  // pending signal.
  if (!event) return 1;
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = false;
  event->open = true;
  return 0;
}

int libwrap_evt_set(LIBWRAP_EVENT* event) {
  if (!event) return 1;
  // Signalled under the lock, so a waiter that returns (and may then free
  // the event) finds this call finished with it.
  std::lock_guard<std::mutex> lock(event->mutex);
  // Setting an event before create or after close fails with 1.
  if (!event->open) return 1;
  event->signalled = true;
  event->cond.notify_one();  // auto-reset: one waiter takes the signal
  return 0;
}

int libwrap_evt_wait(LIBWRAP_EVENT* event, uint32_t ms) {
  if (!event) return LIBWRAP_EVT_FAILED;
  std::unique_lock<std::mutex> lock(event->mutex);
  if (!event->open) return LIBWRAP_EVT_FAILED;
  // ms 0 waits without limit; the predicate absorbs spurious wake-ups and also ends the wait when
  // close clears open.
  if (ms == 0) {
    event->cond.wait(lock, [event] { return event->signalled || !event->open; });
  } else if (!event->cond.wait_for(lock, std::chrono::milliseconds(ms),
                                   [event] { return event->signalled || !event->open; })) {
    return LIBWRAP_EVT_TIMEOUT;
  }
  if (!event->signalled) return LIBWRAP_EVT_FAILED;  // closed while waiting
  // Clearing the flag consumes the signal, so one set releases exactly one wait.
  event->signalled = false;
  return LIBWRAP_EVT_SIGNALLED;
}

// Close clears any pending signal and wakes every waiter; each then sees open false and signalled
// false and returns LIBWRAP_EVT_FAILED.
int libwrap_evt_close(LIBWRAP_EVENT* event) {
  if (!event) return 1;
  std::lock_guard<std::mutex> lock(event->mutex);
  if (!event->open) return 1;
  event->open = false;
  event->signalled = false;
  event->cond.notify_all();
  return 0;
}

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

int libwrap_cs_init(LIBWRAP_CS* /*cs*/) { return 0; }

int libwrap_cs_enter(LIBWRAP_CS* cs) {
  // The mutex is recursive, so the owning thread may enter again; each enter needs its own leave.
  // A nullptr cs is ignored and still reports 0.
  if (cs) cs->mutex.lock();
  return 0;
}

int libwrap_cs_lock(LIBWRAP_CS* cs) { return libwrap_cs_enter(cs); }

int libwrap_cs_leave(LIBWRAP_CS* cs) {
  if (cs) cs->mutex.unlock();
  return 0;
}

int libwrap_cs_delete(LIBWRAP_CS* /*cs*/) { return 0; }

// ---------------------------------------------------------------------------
// Threads and time
// ---------------------------------------------------------------------------

struct LIBWRAP_THREAD_S {
  std::thread thread;
};

int libwrap_thread_create(THREAD_FUNC func, void* argument, LIBWRAP_THREAD* handle) {
  if (!func) return 1;
  auto* t = new (std::nothrow) LIBWRAP_THREAD_S;
  if (!t) return 1;
  try {
    // func and argument are captured by value; std::thread throws std::system_error when the
    // system refuses a thread, which the catch turns into 1.
    t->thread = std::thread([func, argument] { func(argument); });
  } catch (...) {
    delete t;
    return 1;
  }
  if (handle) {
    *handle = t;
  } else {
    // Detach must come before delete: destroying a std::thread that is still joinable calls
    // std::terminate.
    t->thread.detach();
    delete t;
  }
  return 0;
}

int libwrap_thread_join(LIBWRAP_THREAD handle) {
  if (!handle) return 1;
  // join is only called on a joinable thread, since join on any other throws.
  if (handle->thread.joinable()) handle->thread.join();
  delete handle;
  return 0;
}

void libwrap_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
std::once_flag g_tick_once;
// Base instant on the monotonic clock; every tick is measured from it.
int64_t g_tick_base_ms = 0;  // written once under g_tick_once
// Added with unsigned wrap-around to every result, frozen or not.
std::atomic<uint32_t> g_tick_shift{0};
// Release store pairs with the acquire load in libwrap_ms_tick, so a reader that sees true also
// sees the frozen value stored before it.
std::atomic<bool> g_tick_frozen{false};
std::atomic<uint32_t> g_tick_frozen_value{0};

int64_t monotonic_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345 ms; sub-millisecond parts are dropped.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

uint32_t libwrap_ms_tick() {
  // call_once fixes the base on the very first call from any thread, so that call returns 0 plus
  // the shift.
  std::call_once(g_tick_once, [] { g_tick_base_ms = monotonic_ms(); });
  if (g_tick_frozen.load(std::memory_order_acquire))
    return g_tick_frozen_value.load(std::memory_order_relaxed) + g_tick_shift.load(std::memory_order_relaxed);
  // Keeping only the low 32 bits wraps the count: an elapsed time of 2^32 + 5 ms gives 5.
  uint64_t elapsed = static_cast<uint64_t>(monotonic_ms() - g_tick_base_ms);
  // Unsigned addition wraps: a shift of 0xFFFFFFF0 and 32 ms elapsed give 16.
  return static_cast<uint32_t>(elapsed) + g_tick_shift.load(std::memory_order_relaxed);
}

void libwrap_ms_tick_test_shift(uint32_t shift) { g_tick_shift.store(shift, std::memory_order_relaxed); }

void libwrap_ms_tick_test_freeze(uint32_t value) {
  // The value is stored before the flag is released, so a reader never pairs the new flag with an
  // old value.
  g_tick_frozen_value.store(value, std::memory_order_relaxed);
  g_tick_frozen.store(true, std::memory_order_release);
}

void libwrap_ms_tick_test_release() { g_tick_frozen.store(false, std::memory_order_release); }

int32_t libwrap_tz_bias_at(time_t when) {
  struct tm tm;
  if (!::localtime_r(&when, &tm)) return 0;
  // tm_gmtoff is seconds east of UTC; negating and dividing by 60 turns +3600 into -60 and -18000
  // into 300.
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

int32_t libwrap_tz_bias() { return libwrap_tz_bias_at(::time(nullptr)); }

std::string libwrap_guid_string() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 16 are in; EINTR
  // retries, any other error gives "".
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Printed in byte order, so the version nibble starts the third group.
  uint32_t d1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  unsigned d2 = unsigned(b[4]) << 8 | b[5];
  unsigned d3 = unsigned(b[6]) << 8 | b[7];
  char text[40];
  // 36 characters and the NUL fit in the 40-byte buffer.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, b[8], b[9], b[10],
                b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

char* libwrap_inet_ntoa(int /*family*/, const void* addr, char* buffer, size_t length) {
  if (!buffer || length == 0) return buffer;
  buffer[0] = '\0';
  if (!addr) return buffer;
  char text[INET_ADDRSTRLEN];
  // The address is always read as IPv4; if conversion fails the buffer stays "".
  if (!::inet_ntop(AF_INET, addr, text, sizeof text)) return buffer;
  size_t n = std::strlen(text);
  if (n < length) std::memcpy(buffer, text, n + 1);
  return buffer;
}

int libwrap_sock_nonblock(int sock) {
  // Reading the flags first keeps the socket's other status flags when O_NONBLOCK is added.
  int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  return ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int libwrap_sock_last_error() {
  // errno is read once at entry, before any later call could change it.
  int e = errno;
  if (e == EINTR) return LIBWRAP_SOCK_EINTR;
  // EINPROGRESS, as from a non-blocking connect, is grouped with would-block.
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return LIBWRAP_SOCK_EWOULDBLOCK;
  if (e == EINVAL) return LIBWRAP_SOCK_EINVAL;
  return e;
}

// ---------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------

std::vector<LIBWRAP_DRIVE> libwrap_drives_list_roots(const std::vector<std::string>& roots) {
  std::vector<LIBWRAP_DRIVE> drives;
  drives.reserve(roots.size());
  for (const auto& r : roots) {
    // Value-initialised, so a root that cannot be examined keeps zero sizes, read_only 0 and valid
    // 0.
    LIBWRAP_DRIVE d{};
    d.root = r;
    // An empty root becomes "/", and "/data" becomes "/data/".
    if (d.root.empty() || d.root.back() != '/') d.root += '/';
    struct stat st;
    struct statvfs vfs;
    if (::stat(d.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::statvfs(d.root.c_str(), &vfs) == 0) {
      // Widening before multiplying avoids overflow: 1,000,000 blocks of 4096 bytes give
      // 4,096,000,000.
      d.total_bytes = uint64_t(vfs.f_blocks) * vfs.f_frsize;
      // f_bfree counts blocks reserved for the superuser too, which is why the header speaks of
      // all free bytes.
      d.free_bytes = uint64_t(vfs.f_bfree) * vfs.f_frsize;
      // access checks with the real user and group IDs, so a writable mount whose root this
      // process may not write still counts as read-only.
      d.read_only = ((vfs.f_flag & ST_RDONLY) || ::access(d.root.c_str(), W_OK) != 0) ? 1 : 0;
      d.valid = 1;
    }
    // Every root yields one entry, in the order given, valid or not.
    drives.push_back(std::move(d));
  }
  return drives;
}

std::vector<LIBWRAP_DRIVE> libwrap_drives_list() {
  char cwd[4096];
  // When getcwd fails, for instance on a path longer than 4096 bytes, "." stands in as the data
  // directory.
  std::string data_dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  return libwrap_drives_list_roots(settings_storage_roots(data_dir));
}
