// Real service cycles under a temporary root: install, start, status, stop, uninstall of
// QuorvexServer; restart of a worker that crashed; the lock deciding over stale files; a
// console start while the service is starting.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "common/platform/service_layer.h"
#include "common/service_host.h"
#include "program_runner.h"

using qxtest::read_file;
using qxtest::run;
using qxtest::TempRoot;
using qxtest::wait_until;

namespace {

const char SERVER[] = "Velmor Quorvex Server";
const char PROBE[] = "Quorvex Probe";

uint32_t state_of(const char* name) {
  uint32_t state = 0;
  EXPECT_EQ(service_layer_query(name, &state), 1) << service_layer_error_text(service_layer_last_error());
  return state;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pids in the lock file: supervisor, then worker.
std::pair<pid_t, pid_t> service_pids(const char* name) {
  long supervisor = 0, worker = 0;
  std::sscanf(read_file(service_layer_lock_path(name)).c_str(), "%ld %ld", &supervisor, &worker);
  return {static_cast<pid_t>(supervisor), static_cast<pid_t>(worker)};
}

// Kills what a failed test left running (the lock file names the processes).
struct ServiceGuard {
  const char* name;
  ~ServiceGuard() {
    uint32_t state = 0;
    if (service_layer_query(name, &state) != 1 || state == SERVICE_STATE_STOPPED) return;
    const auto pids = service_pids(name);
    if (pids.first > 0) ::kill(pids.first, SIGKILL);
    if (pids.second > 0) ::kill(pids.second, SIGKILL);
  }
};

TEST(ServiceCycle, QuorvexServerInstallStartStatusStopUninstall) {
  TempRoot root;
  ServiceGuard guard{SERVER};
  const std::string dir = root.server_data_dir();
  const std::string log = dir + "/logs/log000.log";

  auto r = run({QX_SERVER_BIN, "-iService"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service_layer_binary_path(SERVER), std::filesystem::canonical(QX_SERVER_BIN).string());
  EXPECT_EQ(state_of(SERVER), SERVICE_STATE_STOPPED);

  r = run({QX_SERVER_BIN, "-iService"});
  EXPECT_EQ(r.err, "Cannot install service Velmor Quorvex Server (The specified service already exists.).\n");
  EXPECT_EQ(r.code, 0);

  r = run({QX_SERVER_BIN, "-runService"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(SERVER), SERVICE_STATE_RUNNING);
  EXPECT_TRUE(wait_until(
      [&] { return read_file(log).find("Velmor Quorvex Server version 2.8.7.33.34 start") != std::string::npos; }));
  // The worker is the registered binary run without arguments.
  const pid_t worker = service_pids(SERVER).second;
  ASSERT_GT(worker, 0);
  std::string cmdline = read_file("/proc/" + std::to_string(worker) + "/cmdline");
  EXPECT_EQ(cmdline, service_layer_binary_path(SERVER) + std::string(1, '\0'));

  r = run({QX_SERVER_BIN, "-runService"});
  EXPECT_EQ(r.err, "Cannot start service Velmor Quorvex Server (An instance of the service is already running.).\n");
  EXPECT_EQ(state_of(SERVER), SERVICE_STATE_RUNNING);

  r = run({QX_SERVER_BIN, "-stopService"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(SERVER), SERVICE_STATE_STOPPED);
  EXPECT_NE(read_file(log).find("Velmor Quorvex Server finished."), std::string::npos);
  EXPECT_NE(read_file(service_layer_status_path(SERVER)).find("state=1\n"), std::string::npos);

  r = run({QX_SERVER_BIN, "-stopService"});
  EXPECT_EQ(r.err, "Cannot stop service Velmor Quorvex Server (The service has not been started.).\n");

  r = run({QX_SERVER_BIN, "-uService"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  r = run({QX_SERVER_BIN, "-uService"});
  EXPECT_EQ(r.err,
            "Cannot uninstall service Velmor Quorvex Server (The specified service does not exist as an installed "
            "service.).\n");
  uint32_t state = 0;
  EXPECT_EQ(service_layer_query(SERVER, &state), 0);
  // The switches never ran the server itself: one start and one stop in the log.
  EXPECT_EQ(count_of(read_file(log), "start\n"), 1);
}

TEST(ServiceCycle, AWorkerThatCrashedIsRestarted) {
  TempRoot root;
  ServiceGuard guard{PROBE};
  const std::string journal = root.probe_data_dir() + "/probe.log";
  const std::map<std::string, std::string> env = {{"QX_PROBE_MODE", "crash_once"}};
  ASSERT_EQ(run({QX_PROBE_BIN, "-iService"}, env).code, 0);
  auto r = run({QX_PROBE_BIN, "-runService"}, env);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(journal), "start ") == 2; }));
  ASSERT_TRUE(wait_until([&] { return state_of(PROBE) == SERVICE_STATE_RUNNING; }));
  const auto pids = service_pids(PROBE);
  EXPECT_NE(read_file(journal).find("start " + std::to_string(pids.second)), std::string::npos);

  r = run({QX_PROBE_BIN, "-stopService"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(PROBE), SERVICE_STATE_STOPPED);
  EXPECT_EQ(count_of(read_file(journal), "stop\n"), 1);  // the stopped worker ended normally
  EXPECT_EQ(count_of(read_file(journal), "start "), 2);  // and was not started again
}

TEST(ServiceCycle, AKilledServiceReadsAsStoppedAndStartsAgain) {
  TempRoot root;
  ServiceGuard guard{PROBE};
  ASSERT_EQ(run({QX_PROBE_BIN, "-iService"}).code, 0);
  ASSERT_EQ(run({QX_PROBE_BIN, "-runService"}).code, 0);
  const auto pids = service_pids(PROBE);
  ASSERT_GT(pids.first, 0);
  ASSERT_GT(pids.second, 0);
  ::kill(pids.first, SIGKILL);
  ::kill(pids.second, SIGKILL);
  // The status file still says running; the free lock says otherwise.
  ASSERT_TRUE(wait_until([&] { return state_of(PROBE) == SERVICE_STATE_STOPPED; }));
  EXPECT_NE(read_file(service_layer_status_path(PROBE)).find("state=4\n"), std::string::npos);
  auto r = run({QX_PROBE_BIN, "-stopService"});
  EXPECT_EQ(r.err, "Cannot stop service Quorvex Probe (The service has not been started.).\n");

  r = run({QX_PROBE_BIN, "-runService"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(PROBE), SERVICE_STATE_RUNNING);
  EXPECT_EQ(run({QX_PROBE_BIN, "-stopService"}).code, 0);
  EXPECT_EQ(state_of(PROBE), SERVICE_STATE_STOPPED);
}

TEST(ServiceCycle, AConsoleStartWhileTheServiceStartsCannotTakeTheDispatcher) {
  TempRoot root;
  ASSERT_EQ(run({QX_PROBE_BIN, "-iService"}).code, 0);
  // What a start leaves while the service is still coming up: the lock held, start pending.
  const std::string lock = service_layer_lock_path(PROBE);
  std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::ofstream(service_layer_status_path(PROBE)) << "state=2\n";

  auto r = run({QX_PROBE_BIN});
  ::close(fd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Cannot start dispatcher");
  EXPECT_FALSE(std::filesystem::exists(root.probe_data_dir() + "/probe.log"));  // the run function never ran
}

}  // namespace
