// Thin wrapper layer over the operating system.
//
// The rest of the system reaches threads, events, locks, directories, the
// millisecond clock, a few socket helpers, the storage "drives", GUID text and
// the time-zone bias only through these functions. Unless a function says
// otherwise it returns 0 for success and non-zero for failure. None of them
// logs. All functions may be called from any thread; a LIBWRAP_DIR belongs to
// one thread at a time.
//
// The "w" variants of the directory functions exist for callers written
// against wide-character paths; on this platform every path is UTF-8 bytes,
// so they take the same narrow text and behave exactly as the narrow ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Directory listing
// ---------------------------------------------------------------------------

// Attribute bit of a directory entry.
constexpr uint32_t LIBWRAP_ATTR_DIRECTORY = 0x10;

// One listing entry, handed back by value. An entry whose bytes are all zero
// marks the end of the listing.
struct LIBWRAP_DIR_ENTRY {
  uint32_t attributes;  // LIBWRAP_ATTR_DIRECTORY for a directory, else 0
  char name[256];       // file name, NUL-terminated
};
using LIBWRAP_WDIR_ENTRY = LIBWRAP_DIR_ENTRY;

// An open listing (opaque).
struct LIBWRAP_DIR;

// nullptr when the path cannot be examined or is not a directory.
LIBWRAP_DIR* libwrap_dir_open(const char* path);
LIBWRAP_DIR* libwrap_wdir_open(const char* path);

// The next entry ("." and ".." included, in the system's order); an all-zero
// entry at the end, on failure and for a nullptr listing.
LIBWRAP_DIR_ENTRY libwrap_dir_read(LIBWRAP_DIR* dir);
LIBWRAP_WDIR_ENTRY libwrap_wdir_read(LIBWRAP_DIR* dir);

// 1 when the entry is not all zero, 0 at the end of the listing.
int libwrap_dir_entry_valid(const LIBWRAP_DIR_ENTRY* entry);
int libwrap_wdir_entry_valid(const LIBWRAP_WDIR_ENTRY* entry);

// Copies the entry's name like strncpy: at most n characters, NUL-padded, not
// terminated when the name has n or more characters. Returns buffer.
char* libwrap_dir_entry_name(const LIBWRAP_DIR_ENTRY* entry, char* buffer, size_t n);
char* libwrap_wdir_entry_name(const LIBWRAP_WDIR_ENTRY* entry, char* buffer, size_t n);

// 1 for a directory entry, else 0. The narrow form takes the listing and
// ignores it.
int libwrap_dir_entry_is_dir(LIBWRAP_DIR* dir, const LIBWRAP_DIR_ENTRY* entry);
int libwrap_wdir_entry_is_dir(const LIBWRAP_WDIR_ENTRY* entry);

// Ends the listing and frees it. 1 for nullptr, else 0.
[[nodiscard]] int libwrap_dir_close(LIBWRAP_DIR* dir);

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

// Creates one directory (its parent must exist; the mode is ignored and 0755
// used). 0 created, 1 failed (also when it exists).
[[nodiscard]] int libwrap_mkdir(const char* path, int mode);
[[nodiscard]] int libwrap_wmkdir(const char* path, int mode);

// Removes an empty directory. 0 removed, 1 failed.
[[nodiscard]] int libwrap_rmdir(const char* path);

// 1 when the path does not exist or is not a directory, 0 for a directory.
int libwrap_wpath_not_dir(const char* path);

// ---------------------------------------------------------------------------
// Events: auto-reset, initially not signalled. A wait consumes the signal;
// a signal with no waiter stays until the next wait.
// ---------------------------------------------------------------------------

struct LIBWRAP_EVENT {
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;  // guarded by mutex
  bool open = false;       // guarded by mutex; set by create, cleared by close
};

constexpr int LIBWRAP_EVT_SIGNALLED = 0;
constexpr int LIBWRAP_EVT_FAILED = 1;
constexpr int LIBWRAP_EVT_TIMEOUT = 2;

[[nodiscard]] int libwrap_evt_create(LIBWRAP_EVENT* event);             // 0 ok, 1 failed
[[nodiscard]] int libwrap_evt_set(LIBWRAP_EVENT* event);                // 0 ok, 1 failed (not created)
[[nodiscard]] int libwrap_evt_wait(LIBWRAP_EVENT* event, uint32_t ms);  // ms 0 = no limit; 0 / 2 / 1
[[nodiscard]] int libwrap_evt_close(LIBWRAP_EVENT* event);              // 0 ok, 1 failed

// ---------------------------------------------------------------------------
// Critical sections: recursive on the owning thread. A LIBWRAP_CS may also be
// used with std::lock_guard / std::unique_lock (lock/unlock members).
// ---------------------------------------------------------------------------

struct LIBWRAP_CS {
  std::recursive_mutex mutex;
  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
};

[[nodiscard]] int libwrap_cs_init(LIBWRAP_CS* cs);
int libwrap_cs_enter(LIBWRAP_CS* cs);
int libwrap_cs_lock(LIBWRAP_CS* cs);  // same effect as libwrap_cs_enter
int libwrap_cs_leave(LIBWRAP_CS* cs);
int libwrap_cs_delete(LIBWRAP_CS* cs);

// ---------------------------------------------------------------------------
// Threads and time
// ---------------------------------------------------------------------------

typedef void (*THREAD_FUNC)(void* argument);

// A joinable thread (opaque).
struct LIBWRAP_THREAD_S;
typedef LIBWRAP_THREAD_S* LIBWRAP_THREAD;

// Starts a thread running func(argument). 0 ok: the handle goes to *handle, or
// the thread is detached when handle is nullptr. 1 when the system refuses the
// thread or memory is short (*handle untouched).
[[nodiscard]] int libwrap_thread_create(THREAD_FUNC func, void* argument, LIBWRAP_THREAD* handle);

// Waits without limit for the thread to end and frees the handle.
// 0 ok, 1 for a nullptr handle.
[[nodiscard]] int libwrap_thread_join(LIBWRAP_THREAD handle);

void libwrap_sleep(uint32_t ms);

// Milliseconds since the first call in this process (0 at that call), on the
// monotonic clock, kept to 32 bits: it wraps after about 49.7 days, so
// time-outs compare unsigned differences. Clock steps do not move it.
uint32_t libwrap_ms_tick();

// Test hook: adds shift (wrapping) to every later libwrap_ms_tick result, so
// tests can run the clock across its 32-bit wrap.
void libwrap_ms_tick_test_shift(uint32_t shift);

// Test hooks: freeze libwrap_ms_tick at a value (later calls return exactly
// it, shift included) until released, so time-outs can be tested to the
// millisecond. Process-wide: tests that freeze must release.
void libwrap_ms_tick_test_freeze(uint32_t value);
void libwrap_ms_tick_test_release();

// Time-zone bias in minutes (UTC = local time + bias) now, daylight saving
// included: one hour east of UTC gives -60. 0 when the zone cannot be read.
int32_t libwrap_tz_bias();
// The same at a given instant (for tests and for dated texts).
int32_t libwrap_tz_bias_at(time_t when);

// A new random (version 4) GUID as 36 upper-case characters
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; "" when no random bytes were had.
std::string libwrap_guid_string();

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

// Socket error codes that callers treat as "try again later" or, for an empty
// watch set, "nothing to do". libwrap_sock_last_error maps errno to them.
constexpr int LIBWRAP_SOCK_EINTR = 10004;
constexpr int LIBWRAP_SOCK_EINVAL = 10022;
constexpr int LIBWRAP_SOCK_EWOULDBLOCK = 10035;

// Dotted decimal text of the IPv4 address at addr (a struct in_addr) into
// buffer, at most length bytes with the NUL ("" when it does not fit).
// The family is ignored. Returns buffer.
char* libwrap_inet_ntoa(int family, const void* addr, char* buffer, size_t length);

// Switches the socket to non-blocking mode. 0 ok, -1 failed (errno set).
[[nodiscard]] int libwrap_sock_nonblock(int sock);

// errno of the last socket call, with EINTR, EINVAL and EAGAIN/EWOULDBLOCK
// given as the LIBWRAP_SOCK_* codes above; other values are errno unchanged.
int libwrap_sock_last_error();

// ---------------------------------------------------------------------------
// Drives: the configured storage roots (see settings_storage_roots)
// ---------------------------------------------------------------------------

struct LIBWRAP_DRIVE {
  std::string root;      // directory path ending in '/'
  uint64_t total_bytes;  // size of the file system holding the root
  uint64_t free_bytes;   // all free bytes, not only those available to us
  int32_t read_only;     // 1 when the file system is mounted read-only or the root is not writable
  int32_t valid;         // 1 when the root is a directory and its sizes could be read
};

// Lists the storage roots of the settings with the current directory as the
// data directory (the service host makes the data directory current). Never
// fails as a whole: a root that cannot be examined keeps valid 0.
std::vector<LIBWRAP_DRIVE> libwrap_drives_list();

// The same for explicit roots (each should end in '/'; one is added if not).
std::vector<LIBWRAP_DRIVE> libwrap_drives_list_roots(const std::vector<std::string>& roots);
