// Real service cycles under a temporary root: install, start, status, stop, uninstall of
// QuorvexServer; restart of a worker that crashed; the lock deciding over stale files; a
// console start while the service is starting; the first start after an install on a root
// that lacks the data directory's folders, with either service manager.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "common/platform/service_layer.h"
#include "common/platform/service_systemd.h"
#include "common/service_host.h"
#include "program_runner.h"
#include "server/server.h"
#include "test_service_fake_systemctl.h"

using qxtest::Child;
using qxtest::read_file;
using qxtest::run;
using qxtest::TempRoot;
using qxtest::UmaskGuard;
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

// ---- -iService on a root without the data directory's folders -------------------------------------

// The folders an installer makes for the default data directory: its parents below var/lib.
std::vector<std::string> data_dir_parents(const TempRoot& root) {
  return {root.path() + "/var/lib/Velmor Orbantix", root.path() + "/var/lib/Velmor Orbantix/Velmor Tervane"};
}

void expect_data_dir_parents(const TempRoot& root) {
  for (const std::string& dir : data_dir_parents(root)) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  }
}

// The service manager reads the registration as any user would: exactly 0644 whatever the installer's umask.
void expect_registration_file(const std::string& path) {
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
}

// Waits until the server has written its version file, in the data directory or (the fault) in the
// root that stands for "/", the directory a service is started from.
bool wait_for_version_file(const TempRoot& root) {
  return wait_until([&] {
    return std::filesystem::exists(root.server_data_dir() + "/act_version.ver") ||
           std::filesystem::exists(root.path() + "/act_version.ver");
  });
}

// The first start worked in the default data directory, and left nothing in the root (no
// config.db, -wal, -shm, logs, storage or lock).
void expect_files_in_the_data_directory(const TempRoot& root) {
  const std::string dir = root.server_data_dir();
  EXPECT_TRUE(std::filesystem::exists(dir + "/config.db"));
  EXPECT_NE(read_file(dir + "/logs/log000.log").find("Application data directory: '" + dir + "'"), std::string::npos);
  EXPECT_EQ(read_file(root.path() + "/etc/quorvex/registry/SOFTWARE/Velmor Orbantix/Velmor Tervane/Server/MainDir"),
            dir);
  std::set<std::string> in_root;
  for (const auto& entry : std::filesystem::directory_iterator(root.path()))
    in_root.insert(entry.path().filename().string());
  in_root.erase("run");  // the service layer's runtime files
  EXPECT_EQ(in_root, (std::set<std::string>{"etc", "var"}));
}

// QuorvexServer -iService run in this process through the operations table; what it wrote to standard error.
std::string install_in_process(const SERVICE_OPS& ops) {
  service_set_ops(&ops);
  testing::internal::CaptureStderr();
  char arg0[] = "QuorvexServer";
  char arg1[] = "-iService";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EQ(server_program_main(2, argv), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  service_set_ops(nullptr);
  return err;
}

TEST(ServiceCycle, SystemdInstallMakesTheDataFoldersThatTheFirstStartUses) {
  TempRoot root(false);
  FakeSystemctl systemctl;
  SERVICE_SYSTEMD backend;
  backend.unit_dir = root.path() + "/etc/systemd/system";
  std::filesystem::create_directories(backend.unit_dir);
  backend.systemctl = systemctl.runner();
  SERVICE_OPS ops = service_systemd_make_ops(&backend);
  ops.set_console_handler = [](void*, SERVICE_CONSOLE_HANDLER) { return 1; };  // the test keeps its signals
  {
    UmaskGuard umask(077);
    EXPECT_EQ(install_in_process(ops), "");
  }
  EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"daemon-reload", "enable velmor-quorvex-server.service"}));
  expect_registration_file(backend.unit_dir + "/velmor-quorvex-server.service");
  expect_data_dir_parents(root);

  // The server as the unit starts it: from "/" (the root here), without arguments, the service named in its
  // environment.
  Child server({QX_SERVER_BIN}, {{SERVICE_LAYER_MARKER_ENV, SERVER}}, root.path());
  ASSERT_TRUE(wait_for_version_file(root));
  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(server.code(), 0);
  expect_files_in_the_data_directory(root);

  // Installed already: the refused install makes no folders.
  std::filesystem::remove_all(data_dir_parents(root)[0]);
  EXPECT_EQ(install_in_process(ops),
            "Cannot install service Velmor Quorvex Server (The specified service already exists.).\n");
  EXPECT_FALSE(std::filesystem::exists(data_dir_parents(root)[0]));
}

TEST(ServiceCycle, InstallMakesTheDataFoldersThatTheFirstStartUses) {
  TempRoot root(false);
  ServiceGuard guard{SERVER};
  // A file where a folder must go: the install says why it fails, registers nothing and keeps the file.
  const std::string in_the_way = data_dir_parents(root)[0];
  std::filesystem::create_directories(root.path() + "/var/lib");
  std::ofstream(in_the_way) << "kept";
  auto r = run({QX_SERVER_BIN, "-iService"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Cannot install service Velmor Quorvex Server (cannot create " + data_dir_parents(root)[1] +
                       ": Not a directory).\n");
  EXPECT_EQ(service_layer_binary_path(SERVER), "");
  EXPECT_EQ(read_file(in_the_way), "kept");
  std::filesystem::remove(in_the_way);

  {
    UmaskGuard umask(077);
    r = run({QX_SERVER_BIN, "-iService"});
  }
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  expect_registration_file(service_layer_conf_path(SERVER));
  expect_data_dir_parents(root);

  r = run({QX_SERVER_BIN, "-runService"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(wait_for_version_file(root));
  r = run({QX_SERVER_BIN, "-stopService"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state_of(SERVER), SERVICE_STATE_STOPPED);
  expect_files_in_the_data_directory(root);

  // A registered service whose folders went works in its start directory, the root; a repeated install,
  // refused, must not make folders that would move it to a new, empty database.
  std::filesystem::remove_all(data_dir_parents(root)[0]);
  const std::string root_log = root.path() + "/logs/log000.log";
  const std::string in_root = "Application data directory: '" + root.path() + "'";
  ASSERT_EQ(run({QX_SERVER_BIN, "-runService"}).err, "");
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(root_log), in_root) == 1; }));
  EXPECT_EQ(run({QX_SERVER_BIN, "-stopService"}).err, "");
  r = run({QX_SERVER_BIN, "-iService"});
  EXPECT_EQ(r.err, "Cannot install service Velmor Quorvex Server (The specified service already exists.).\n");
  EXPECT_FALSE(std::filesystem::exists(data_dir_parents(root)[0]));
  ASSERT_EQ(run({QX_SERVER_BIN, "-runService"}).err, "");
  EXPECT_TRUE(wait_until([&] { return count_of(read_file(root_log), in_root) == 2; }))
      << "the second start did not work in the root";
  EXPECT_EQ(run({QX_SERVER_BIN, "-stopService"}).err, "");
  EXPECT_FALSE(std::filesystem::exists(data_dir_parents(root)[0]));
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/config.db"));
}

// Anyone who can open a lock file can hold it and so make the service and the tool believe that a server
// runs: both lock files are for their owner only, new or left open to others by an older version.
TEST(ServiceCycle, TheLockFilesAreForTheirOwnerOnly) {
  const UmaskGuard umask(022);
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older lock files, 0644" : "new lock files");
    TempRoot root;
    ServiceGuard guard{SERVER};
    const std::vector<std::string> locks = {service_layer_lock_path(SERVER), root.server_data_dir() + "/server.lock"};
    ASSERT_EQ(run({QX_SERVER_BIN, "-iService"}).err, "");
    // Others may reach both folders, as where an administrator opened them: a file of theirs is readable.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    for (const std::string& lock : locks) {
      const std::filesystem::path folder = std::filesystem::path(lock).parent_path();
      std::filesystem::create_directories(folder);
      std::ofstream{folder / "readable"};
      if (older) std::ofstream{lock};
    }
    ASSERT_EQ(run({QX_SERVER_BIN, "-runService"}).err, "");
    ASSERT_TRUE(wait_for_version_file(root));
    for (const std::string& lock : locks) {
      SCOPED_TRACE(lock);
      EXPECT_EQ(qxtest::mode_of(lock), 0600);
      if (::geteuid() == 0) {
        EXPECT_TRUE(qxtest::nobody_can_open(std::filesystem::path(lock).parent_path() / "readable"));
        EXPECT_FALSE(qxtest::nobody_can_open(lock));
      }
    }
    EXPECT_EQ(run({QX_SERVER_BIN, "-stopService"}).err, "");
    EXPECT_EQ(state_of(SERVER), SERVICE_STATE_STOPPED);
  }
}

}  // namespace
