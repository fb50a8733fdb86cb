// The Linux service layer's files under a temporary QUORVEX_ROOT: registration, the lock
// deciding whether a service runs, status files, the stop signal, the dispatcher marker,
// and the data directory's lock. Launching real services is tested with the programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/platform/service_data_lock.h"
#include "common/platform/service_layer.h"
#include "common/service_host.h"
#include "foundation_tmpdir.h"

namespace {

// The space in the name is kept as it is in the file names made from it.
const char NAME[] = "Probe Service";

// A missing file reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories so status and lock files can be placed before the service layer
// made them.
void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Holds a service's lock the way a running supervisor does.
struct HeldLock {
  // The open file stays exclusively locked until the destructor closes it, which releases the
  // lock.
  int fd;
  explicit HeldLock(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Non-blocking, so a lock already held makes the test fail instead of hanging.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd); }
};

// The registration is a conf file named after the service under the temporary root; a second
// install fails with SERVICE_LAYER_ERR_EXISTS and leaves the file byte for byte as it was.
TEST(ServiceLayer, Registration) {
  FoundationRootGuard root;
  const std::string conf = service_layer_conf_path(NAME);
  EXPECT_EQ(conf, root.path() + "/etc/quorvex/services/Probe Service.conf");

  ASSERT_EQ(service_layer_install(NAME, "/opt/probe/bin probe", SERVICE_DESCRIPTION_TEXT), 1);
  const std::string text = read_text(conf);
  EXPECT_NE(text.find("binary_path = /opt/probe/bin probe\n"), std::string::npos);
  // The description's bytes, the two-byte sequence included, are written unchanged.
  EXPECT_NE(text.find("description = Velmor\xC2\xAE Quorvex - Server is an intelligent device"), std::string::npos);
  EXPECT_NE(text.find("failure_action = restart\n"), std::string::npos);
  EXPECT_EQ(service_layer_binary_path(NAME), "/opt/probe/bin probe");

  // A second install fails and keeps the first registration.
  EXPECT_EQ(service_layer_install(NAME, "/other", "x"), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_EXISTS);
  EXPECT_EQ(read_text(conf), text);

  EXPECT_EQ(service_layer_uninstall(NAME), 1);
  EXPECT_FALSE(std::filesystem::exists(conf));
  EXPECT_EQ(service_layer_uninstall(NAME), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  // Nothing half-written is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/etc/quorvex/services"));
}

// Names that are empty, "." or "..", or that hold a slash or newline have no conf path and are
// refused with EINVAL everywhere; a binary path that is empty or holds a newline, which would add
// another key line, is refused too.
TEST(ServiceLayer, BadNamesAndPathsAreRefused) {
  FoundationRootGuard root;
  for (const char* name : {"", ".", "..", "a/b", "../x", "a\nb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(service_layer_conf_path(name), "");
    EXPECT_EQ(service_layer_install(name, "/bin/true", "x"), 0);
    EXPECT_EQ(service_layer_last_error(), static_cast<uint32_t>(EINVAL));
    uint32_t state = 0;
    EXPECT_EQ(service_layer_query(name, &state), 0);
    EXPECT_EQ(service_layer_start(name), 0);
    EXPECT_EQ(service_layer_stop(name), 0);
  }
  for (const char* path : {"", "/bin/true\nbinary_path = /tmp/evil"}) {
    EXPECT_EQ(service_layer_install(NAME, path, "x"), 0);
    EXPECT_EQ(service_layer_last_error(), static_cast<uint32_t>(EINVAL));
  }
  // Refused calls create nothing under the root.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc"));
}

// Every operation on an unregistered service fails with SERVICE_LAYER_ERR_DOES_NOT_EXIST and
// creates no run directory.
TEST(ServiceLayer, NotInstalled) {
  FoundationRootGuard root;
  uint32_t state = 0;
  EXPECT_EQ(service_layer_query(NAME, &state), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  EXPECT_EQ(service_layer_start(NAME), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  EXPECT_EQ(service_layer_stop(NAME), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/run"));
}

// Only the lock decides whether a service runs: a free lock means stopped whatever the status file
// says; a held lock with "state=3" gives stop pending, with unreadable text start pending, and
// otherwise running.
TEST(ServiceLayer, TheLockDecidesWhetherTheServiceRuns) {
  FoundationRootGuard root;
  ASSERT_EQ(service_layer_install(NAME, "/bin/true", "x"), 1);
  const std::string status = service_layer_status_path(NAME);
  const std::string lock = service_layer_lock_path(NAME);
  uint32_t state = 0;

  // Stale files of a crashed service: the lock is free, so it is stopped.
  write_text(status, "state=4\ncontrols_accepted=5\n");
  // The lock file's text is not consulted while the lock is free, so stop fails with
  // SERVICE_LAYER_ERR_NOT_ACTIVE.
  write_text(lock, "999999\n");
  ASSERT_EQ(service_layer_query(NAME, &state), 1);
  EXPECT_EQ(state, SERVICE_STATE_STOPPED);
  EXPECT_EQ(service_layer_stop(NAME), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_NOT_ACTIVE);

  HeldLock held(lock);
  ASSERT_EQ(service_layer_query(NAME, &state), 1);
  EXPECT_EQ(state, SERVICE_STATE_RUNNING);
  write_text(status, "state=3\n");
  ASSERT_EQ(service_layer_query(NAME, &state), 1);
  EXPECT_EQ(state, SERVICE_STATE_STOP_PENDING);
  write_text(status, "garbage");  // unreadable while the lock is held: still starting
  ASSERT_EQ(service_layer_query(NAME, &state), 1);
  EXPECT_EQ(state, SERVICE_STATE_START_PENDING);

  EXPECT_EQ(service_layer_start(NAME), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_ALREADY_RUNNING);
  EXPECT_EQ(read_text(status), "garbage");  // a refused start writes nothing
}

// Stop sends SIGTERM to the process ID written in the held lock file; the child waits in pause()
// until it gets a signal.
TEST(ServiceLayer, StopSignalsTheSupervisor) {
  FoundationRootGuard root;
  ASSERT_EQ(service_layer_install(NAME, "/bin/true", "x"), 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  {
    HeldLock held(service_layer_lock_path(NAME));
    // Written after the lock is taken: the ofstream truncates and rewrites the same file, so the
    // flock stays in place.
    write_text(service_layer_lock_path(NAME), std::to_string(child) + "\n");
    EXPECT_EQ(service_layer_stop(NAME), 1);
  }
  // The lock is released at the end of the block above, before the child is reaped.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Calls and argv[0] seen by record_service_main, reset by the test before use.
int g_main_calls = 0;
std::string g_main_arg;
void record_service_main(int argc, char** argv) {
  ++g_main_calls;
  g_main_arg = argc > 0 ? argv[0] : "";
}

// Dispatch runs service_main only when the marker variable names this service; it passes the name
// as argv[0] and removes the marker, so child processes do not inherit it.
TEST(ServiceLayer, DispatcherNeedsTheMarkerOfThisService) {
  g_main_calls = 0;
  ::unsetenv(SERVICE_LAYER_MARKER_ENV);
  EXPECT_EQ(service_layer_dispatch(NAME, record_service_main), 0);
  EXPECT_EQ(service_layer_last_error(), SERVICE_LAYER_ERR_NO_DISPATCHER);
  ::setenv(SERVICE_LAYER_MARKER_ENV, "Other Service", 1);
  EXPECT_EQ(service_layer_dispatch(NAME, record_service_main), 0);
  EXPECT_EQ(g_main_calls, 0);

  ::setenv(SERVICE_LAYER_MARKER_ENV, NAME, 1);
  EXPECT_EQ(service_layer_dispatch(NAME, record_service_main), 1);
  EXPECT_EQ(g_main_calls, 1);
  EXPECT_EQ(g_main_arg, NAME);
  EXPECT_EQ(std::getenv(SERVICE_LAYER_MARKER_ENV), nullptr);  // not passed on to children
}

// The layer's own codes have fixed texts; other codes use strerror.
TEST(ServiceLayer, ErrorTexts) {
  EXPECT_EQ(service_layer_error_text(SERVICE_LAYER_ERR_ALREADY_RUNNING),
            "An instance of the service is already running.");
  EXPECT_EQ(service_layer_error_text(SERVICE_LAYER_ERR_NOT_ACTIVE), "The service has not been started.");
  EXPECT_EQ(service_layer_error_text(ENOENT), std::strerror(ENOENT));
}

// A second acquire on the same directory fails even from this process, since the lock belongs to
// the first open file; a missing directory cannot be locked and counts as not held.
TEST(ServiceDataLock, HeldForTheProcessLifeAndSeenByOthers) {
  FoundationTempDir dir;
  EXPECT_EQ(service_data_lock_held(dir.path().c_str()), 0);
  int fd = service_data_lock_acquire(dir.path().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(service_data_lock_held(dir.path().c_str()), 1);
  EXPECT_EQ(service_data_lock_acquire(dir.path().c_str()), -1);  // a second server on the same directory
  service_data_lock_release(fd);
  EXPECT_EQ(service_data_lock_held(dir.path().c_str()), 0);
  EXPECT_EQ(service_data_lock_acquire((dir.path() + "/missing").c_str()), -1);
  EXPECT_EQ(service_data_lock_held((dir.path() + "/missing").c_str()), 0);
}

}  // namespace
