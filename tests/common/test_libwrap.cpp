// Wrapper layer: listings, directories, events, critical sections, threads,
// the millisecond clock, time-zone bias, GUID text, socket helpers, drives.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/libwrap.h"
#include "common/platform/settings.h"
#include "foundation_tmpdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// list_dir reads entries until an invalid one appears and records each name with its directory
// flag in a set, so the listing order does not matter. It also checks that the wide-name variant
// of is_dir agrees with the plain one.
std::set<std::pair<std::string, int>> list_dir(const std::string& path) {
  std::set<std::pair<std::string, int>> out;
  LIBWRAP_DIR* dir = libwrap_dir_open(path.c_str());
  EXPECT_NE(dir, nullptr);
  // A failed open returns an empty set rather than reading from a null handle.
  if (!dir) return out;
  for (;;) {
    LIBWRAP_DIR_ENTRY e = libwrap_dir_read(dir);
    if (!libwrap_dir_entry_valid(&e)) break;
    char name[300];
    libwrap_dir_entry_name(&e, name, sizeof name);
    out.emplace(name, libwrap_dir_entry_is_dir(dir, &e));
    EXPECT_EQ(libwrap_wdir_entry_is_dir(&e), libwrap_dir_entry_is_dir(dir, &e));
  }
  // Reading past the end keeps giving the end.
  LIBWRAP_DIR_ENTRY e = libwrap_dir_read(dir);
  EXPECT_EQ(libwrap_dir_entry_valid(&e), 0);
  EXPECT_EQ(libwrap_dir_close(dir), 0);
  return out;
}

}  // namespace

TEST(LibwrapDir, ListingsIncludeSelfAndParentAndMarkDirectories) {
  FoundationTempDir tmp;
  // A fresh temporary directory lists only "." and "..", and both are marked as directories.
  std::set<std::pair<std::string, int>> empty{{".", 1}, {"..", 1}};
  EXPECT_EQ(list_dir(tmp.path()), empty);

  std::ofstream(tmp.file("a.txt")) << "x";
  ASSERT_EQ(libwrap_mkdir(tmp.file("sub").c_str(), 0), 0);
  ASSERT_EQ(libwrap_wmkdir(tmp.file("k\xc3\xa4se").c_str(), 0), 0);  // UTF-8 name
  std::set<std::pair<std::string, int>> full{{".", 1}, {"..", 1}, {"a.txt", 0}, {"sub", 1}, {"k\xc3\xa4se", 1}};
  EXPECT_EQ(list_dir(tmp.path()), full);
}

TEST(LibwrapDir, NonDirectoriesGiveNoListing) {
  FoundationTempDir tmp;
  std::ofstream(tmp.file("f")) << "x";
  // Opening a regular file, a missing path or a null path returns nullptr. Closing null returns 1,
  // and reading from null gives an invalid entry.
  EXPECT_EQ(libwrap_dir_open(tmp.file("f").c_str()), nullptr);
  EXPECT_EQ(libwrap_wdir_open(tmp.file("missing").c_str()), nullptr);
  EXPECT_EQ(libwrap_dir_open(nullptr), nullptr);
  EXPECT_EQ(libwrap_dir_close(nullptr), 1);
  LIBWRAP_DIR_ENTRY e = libwrap_dir_read(nullptr);
  EXPECT_EQ(libwrap_dir_entry_valid(&e), 0);
}

TEST(LibwrapDir, EntryNameCopiesLikeStrncpy) {
  // The entry is zero-initialised and its name set directly, so the copy is tested without a real
  // directory.
  LIBWRAP_DIR_ENTRY e{};
  std::strcpy(e.name, "abcdef");
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // With size 4, four characters are copied and no terminator is written, so buf[4] keeps its 'Z'.
  libwrap_dir_entry_name(&e, buf, 4);
  EXPECT_EQ(std::string(buf, 5), "abcdZ");  // 4 characters, not terminated
  // With size 8, the six characters are followed by NUL bytes that fill the rest of the buffer.
  libwrap_dir_entry_name(&e, buf, 8);
  EXPECT_EQ(std::string(buf, 8), std::string("abcdef\0\0", 8));  // NUL-padded
}

TEST(LibwrapDir, MakeAndRemoveDirectories) {
  FoundationTempDir tmp;
  std::string d = tmp.file("d");
  // libwrap_wpath_not_dir returns 1 for a missing path and for a regular file, and 0 for a
  // directory.
  EXPECT_EQ(libwrap_wpath_not_dir(d.c_str()), 1);
  EXPECT_EQ(libwrap_mkdir(d.c_str(), 0777), 0);
  // libwrap_mkdir reports every failure as 1.
  EXPECT_EQ(libwrap_mkdir(d.c_str(), 0777), 1);             // exists
  EXPECT_EQ(libwrap_mkdir(tmp.file("x/y").c_str(), 0), 1);  // parent missing
  EXPECT_EQ(libwrap_wpath_not_dir(d.c_str()), 0);
  std::ofstream(d + "/f") << "x";
  EXPECT_EQ(libwrap_wpath_not_dir((d + "/f").c_str()), 1);
  // rmdir returns 1 while the directory still holds a file, and again once the directory is gone.
  EXPECT_EQ(libwrap_rmdir(d.c_str()), 1);  // not empty
  ::unlink((d + "/f").c_str());
  EXPECT_EQ(libwrap_rmdir(d.c_str()), 0);
  EXPECT_EQ(libwrap_rmdir(d.c_str()), 1);
}

TEST(LibwrapEvent, WaitTimesOutAndSignalIsAutoReset) {
  LIBWRAP_EVENT ev;
  ASSERT_EQ(libwrap_evt_create(&ev), 0);
  auto t0 = Clock::now();
  // The wait returns LIBWRAP_EVT_TIMEOUT, and the elapsed time is checked against a floor of 195
  // ms.
  EXPECT_EQ(libwrap_evt_wait(&ev, 200), LIBWRAP_EVT_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(195));

  // A signal without a waiter stays; one wait takes it; two signals are one.
  EXPECT_EQ(libwrap_evt_set(&ev), 0);
  EXPECT_EQ(libwrap_evt_set(&ev), 0);
  // One wait consumes the two earlier signals, and the next wait times out, so the event resets
  // itself and does not count signals.
  EXPECT_EQ(libwrap_evt_wait(&ev, 1000), LIBWRAP_EVT_SIGNALLED);
  EXPECT_EQ(libwrap_evt_wait(&ev, 20), LIBWRAP_EVT_TIMEOUT);

  EXPECT_EQ(libwrap_evt_close(&ev), 0);
  // A second close returns 1. After close, set returns 1 and wait returns LIBWRAP_EVT_FAILED.
  EXPECT_EQ(libwrap_evt_close(&ev), 1);
  EXPECT_EQ(libwrap_evt_set(&ev), 1);
  EXPECT_EQ(libwrap_evt_wait(&ev, 10), LIBWRAP_EVT_FAILED);
  EXPECT_EQ(libwrap_evt_create(nullptr), 1);
  EXPECT_EQ(libwrap_evt_wait(nullptr, 10), LIBWRAP_EVT_FAILED);
}

// Two threads pass the turn back and forth through two events; an unlimited
// wait (0) is woken by the other thread's signal each time.
TEST(LibwrapEvent, PingPongBetweenThreads) {
  LIBWRAP_EVENT ping, pong;
  ASSERT_EQ(libwrap_evt_create(&ping), 0);
  ASSERT_EQ(libwrap_evt_create(&pong), 0);
  const int rounds = 2000;
  int turns = 0;  // handed over through the events only
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      // A timeout of 0 means wait without limit.
      ASSERT_EQ(libwrap_evt_wait(&ping, 0), LIBWRAP_EVT_SIGNALLED);
      ++turns;
      ASSERT_EQ(libwrap_evt_set(&pong), 0);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(libwrap_evt_set(&ping), 0);
    // The main thread waits up to 10 s for each pong. turns must be exactly i+1, so the other
    // thread ran once per ping.
    ASSERT_EQ(libwrap_evt_wait(&pong, 10000), LIBWRAP_EVT_SIGNALLED);
    ASSERT_EQ(turns, i + 1);
  }
  other.join();
  ASSERT_EQ(libwrap_evt_close(&ping), 0);
  ASSERT_EQ(libwrap_evt_close(&pong), 0);
}

TEST(LibwrapEvent, CloseWakesAnUnlimitedWaiter) {
  LIBWRAP_EVENT ev;
  ASSERT_EQ(libwrap_evt_create(&ev), 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = libwrap_evt_wait(&ev, 0); });
  // The sleep gives the waiter time to block before the event is closed. A wait that starts after
  // the close also returns LIBWRAP_EVT_FAILED, as the earlier test shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(libwrap_evt_close(&ev), 0);
  waiter.join();
  EXPECT_EQ(result.load(), LIBWRAP_EVT_FAILED);
}

TEST(LibwrapCs, RecursiveOnOwnerExcludesOthers) {
  LIBWRAP_CS cs;
  ASSERT_EQ(libwrap_cs_init(&cs), 0);
  long counter = 0;
  const int threads = 4, loops = 20000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < loops; ++i) {
        libwrap_cs_enter(&cs);
        // Locking again while already holding the section counts as re-entry; it takes two leaves
        // to release it.
        libwrap_cs_lock(&cs);  // re-entry by the owner
        ++counter;
        libwrap_cs_leave(&cs);
        ++counter;  // still held once
        libwrap_cs_leave(&cs);
      }
    });
  for (auto& th : pool) th.join();
  // Both increments happen while the section is held, so the total must be 2 × 4 × 20000 = 160000;
  // any lost update makes it lower.
  EXPECT_EQ(counter, 2L * threads * loops);
  EXPECT_EQ(libwrap_cs_delete(&cs), 0);
}

namespace {
struct ThreadArg {
  // ran is atomic because the created thread writes it while the main thread reads it.
  std::atomic<int> ran{0};
  LIBWRAP_EVENT done;
};
void thread_body(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  a->ran.fetch_add(1);
  // An ASSERT inside a void function returns only from thread_body, not from the test.
  ASSERT_EQ(libwrap_evt_set(&a->done), 0);
}
}  // namespace

TEST(LibwrapThread, CreateJoinAndDetached) {
  ThreadArg arg;
  ASSERT_EQ(libwrap_evt_create(&arg.done), 0);
  LIBWRAP_THREAD h = nullptr;
  ASSERT_EQ(libwrap_thread_create(thread_body, &arg, &h), 0);
  ASSERT_NE(h, nullptr);
  // join returns 0 once the thread has ended, so ran is already 1 and the event is already set.
  EXPECT_EQ(libwrap_thread_join(h), 0);
  EXPECT_EQ(arg.ran.load(), 1);
  EXPECT_EQ(libwrap_evt_wait(&arg.done, 1000), LIBWRAP_EVT_SIGNALLED);

  // Without a handle the thread runs detached.
  ASSERT_EQ(libwrap_thread_create(thread_body, &arg, nullptr), 0);
  EXPECT_EQ(libwrap_evt_wait(&arg.done, 10000), LIBWRAP_EVT_SIGNALLED);
  EXPECT_EQ(arg.ran.load(), 2);
  EXPECT_EQ(libwrap_thread_join(nullptr), 1);
  // Joining a null handle, or creating a thread with a null function, returns 1.
  EXPECT_EQ(libwrap_thread_create(nullptr, nullptr, &h), 1);
  // Let the detached thread leave the event alone before it goes away.
  while (arg.ran.load() != 2) std::this_thread::yield();
  // ran is incremented before evt_set, so this pause gives the detached thread time to finish
  // using arg before arg leaves scope.
  libwrap_sleep(10);
}

// Started again as a child by FirstCallInProcessIsZero: before anything else
// in that fresh process reads the clock, check that its first reading is 0.
namespace {
// The initializer runs during static initialisation, before main and gtest start. When
// QX_TICK_CHILD is set, the process exits with 0 if the first tick was 0 and 1 otherwise; in any
// other case it has no effect.
const bool g_tick_child_checked = [] {
  if (std::getenv("QX_TICK_CHILD")) ::_exit(libwrap_ms_tick() == 0 ? 0 : 1);
  return true;
}();
}  // namespace

TEST(LibwrapTick, FirstCallInProcessIsZero) {
  char exe[4096];
  // readlink gives the running test binary's path and does not add a terminator, so one is written
  // at n.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child re-runs the same binary with the variable set. --gtest_list_tests ensures no test
  // runs if the static check does not exit, and 127 marks a failed execl.
  if (pid == 0) {
    ::setenv("QX_TICK_CHILD", "1", 1);
    ::execl(exe, exe, "--gtest_list_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means the child's first clock reading was 0.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LibwrapTick, GrowsWithTimeAndWrapsAt32Bits) {
  uint32_t a = libwrap_ms_tick();
  libwrap_sleep(200);
  uint32_t b = libwrap_ms_tick();
  // After a 200 ms sleep at least 190 ms must have elapsed; the 5000 ms bound only catches gross
  // errors.
  EXPECT_GE(b - a, 190u);
  EXPECT_LT(b - a, 5000u);  // bounds failures only

  // The shift is added to the real tick, so the next reading is near 0xFFFFFFFF-10 and the 30 ms
  // sleep crosses the wrap. The subtraction is done in unsigned 32-bit arithmetic.
  libwrap_ms_tick_test_shift(0xFFFFFFFFu - 10 - libwrap_ms_tick());  // just before the wrap
  uint32_t before = libwrap_ms_tick();
  libwrap_sleep(30);
  uint32_t after = libwrap_ms_tick();
  libwrap_ms_tick_test_shift(0);
  EXPECT_GT(before, 0xFFF00000u);
  EXPECT_LT(after, 0x00100000u);  // wrapped
  // The modular difference across the wrap must still be at least 25 ms.
  EXPECT_GE(uint32_t(after - before), 25u);
}

TEST(LibwrapTime, TimeZoneBiasFollowsZoneAndDaylightSaving) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // at builds noon UTC on the given date with timegm, which does not depend on TZ.
  auto at = [](int y, int mon, int d) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    return ::timegm(&tm);
  };
  struct Case {
    const char* tz;
    time_t when;
    // The bias is in minutes, UTC minus local time. Zones east of UTC are negative: CEST (UTC+2)
    // gives -120, and EST (UTC-5) gives 300.
    int32_t bias;
  } cases[] = {
      {"UTC0", at(2024, 1, 15), 0},
      {"<+01>-1", at(2024, 7, 15), -60},  // one hour east, no daylight saving
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 1, 15), -60},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 7, 15), -120},
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 1, 15), 300},
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 7, 15), 240},
      {"<+0530>-5:30", at(2024, 1, 15), -330},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // TZ is set and tzset called before each lookup, so every case reads its own zone.
    EXPECT_EQ(libwrap_tz_bias_at(c.when), c.bias) << c.tz;
  }
  ::setenv("TZ", "<+01>-1", 1);
  ::tzset();
  // libwrap_tz_bias uses the current time; a zone without daylight saving gives -60 on any date.
  EXPECT_EQ(libwrap_tz_bias(), -60);
  // The caller's TZ is restored, or removed if it was unset, so later tests see the original zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LibwrapGuid, UpperCaseVersion4TextAndUnique) {
  // The pattern requires uppercase hex in 8-4-4-4-12 groups, a third group starting with 4 and a
  // fourth starting with 8, 9, A or B, which are the version and variant of a random UUID.
  std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string g = libwrap_guid_string();
    ASSERT_EQ(g.size(), 36u);
    ASSERT_TRUE(std::regex_match(g, shape)) << g;
    // All 5000 strings must differ.
    ASSERT_TRUE(seen.insert(g).second) << g;
  }
}

TEST(LibwrapSock, AddressTextNonBlockingAndErrorCodes) {
  struct in_addr addr;
  ASSERT_EQ(::inet_pton(AF_INET, "192.168.10.200", &addr), 1);
  char buf[16];
  // The dotted text fits in 16 bytes (15 characters plus NUL).
  EXPECT_STREQ(libwrap_inet_ntoa(AF_INET, &addr, buf, sizeof buf), "192.168.10.200");
  char small[8] = "junk";
  // An 8-byte buffer is too small, so the result is an empty string.
  EXPECT_STREQ(libwrap_inet_ntoa(AF_INET, &addr, small, sizeof small), "");  // does not fit

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(libwrap_sock_nonblock(fds[0]), 0);
  char c;
  // Non-blocking recv with nothing to read returns -1, and the last error maps to
  // LIBWRAP_SOCK_EWOULDBLOCK.
  EXPECT_EQ(::recv(fds[0], &c, 1, 0), -1);
  EXPECT_EQ(libwrap_sock_last_error(), LIBWRAP_SOCK_EWOULDBLOCK);
  ::close(fds[0]);
  ::close(fds[1]);
  // Setting non-blocking on a closed descriptor returns -1.
  EXPECT_EQ(libwrap_sock_nonblock(fds[0]), -1);  // closed
  // libwrap_sock_last_error reads errno. EINTR and EINVAL map to named constants, while other
  // codes such as ECONNRESET pass through unchanged.
  errno = EINTR;
  EXPECT_EQ(libwrap_sock_last_error(), LIBWRAP_SOCK_EINTR);
  errno = EINVAL;
  EXPECT_EQ(libwrap_sock_last_error(), LIBWRAP_SOCK_EINVAL);
  errno = ECONNRESET;
  EXPECT_EQ(libwrap_sock_last_error(), ECONNRESET);
}

TEST(LibwrapDrives, ConfiguredRootsWithSizes) {
  FoundationTempDir tmp;
  std::string good = tmp.file("store");
  ::mkdir(good.c_str(), 0755);
  std::ofstream(tmp.file("plain")) << "x";
  // The three roots are a directory without a trailing slash, a missing path with one, and a
  // regular file. One result comes back per root, in input order.
  auto drives = libwrap_drives_list_roots({good, tmp.file("missing") + "/", tmp.file("plain")});
  ASSERT_EQ(drives.size(), 3u);
  // A trailing slash is appended to a valid root.
  EXPECT_EQ(drives[0].root, good + "/");
  EXPECT_EQ(drives[0].valid, 1);
  EXPECT_GT(drives[0].total_bytes, 0u);
  EXPECT_LE(drives[0].free_bytes, drives[0].total_bytes);
  EXPECT_EQ(drives[0].read_only, 0);
  EXPECT_EQ(drives[1].valid, 0);
  EXPECT_EQ(drives[1].root, tmp.file("missing") + "/");
  EXPECT_EQ(drives[2].valid, 0);

  // The root user bypasses permission bits, so the read-only check runs only for other users.
  if (::geteuid() != 0) {  // root may write anywhere
    ::chmod(good.c_str(), 0555);
    auto ro = libwrap_drives_list_roots({good});
    EXPECT_EQ(ro[0].valid, 1);
    EXPECT_EQ(ro[0].read_only, 1);
    ::chmod(good.c_str(), 0755);
  }
}

TEST(LibwrapDrives, DefaultRootIsStorageBelowTheDataDirectory) {
  FoundationRootGuard root;  // no settings file
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The data directory is the working directory while drives_list runs. The old directory is
  // restored before the assertions, so a failing ASSERT cannot leave the process elsewhere.
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  ::mkdir("storage", 0755);
  auto drives = libwrap_drives_list();
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_EQ(drives.size(), 1u);
  char real[4096];
  ASSERT_NE(::realpath(root.path().c_str(), real), nullptr);
  // The expected root is built from realpath, so it is compared in canonical absolute form.
  EXPECT_EQ(drives[0].root, std::string(real) + "/storage/");
  EXPECT_EQ(drives[0].valid, 1);
}
