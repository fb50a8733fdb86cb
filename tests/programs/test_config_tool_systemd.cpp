// The configuration tool's service commands where the service is a systemd unit: the tool's
// code runs in this process over the systemd back end with a fake systemctl (a virtual clock
// for the waits), its texts and the systemctl commands it causes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/platform/service_systemd.h"
#include "common/service_host.h"
#include "program_runner.h"
#include "programs/server_config/cfgtool.h"
#include "test_service_fake_systemctl.h"

using qxtest::TempRoot;

namespace {

const std::string UNIT = "velmor-quorvex-server.service";
const std::string SHOW = fake_systemctl_show(UNIT);
// With --no-block systemctl returns without waiting for the job, so the tool learns the outcome
// only from the SHOW queries that follow, which is what each case's shows list answers.
const std::string START = "start --no-block " + UNIT;
const std::string STOP = "stop --no-block " + UNIT;

// Virtual clock in milliseconds, kept global because the table's entries are captureless lambdas
// that must convert to plain function pointers; it is only ever advanced, never reset.
uint64_t g_now = 0;

// The systemd table over a fake systemctl; everything else is the real Linux table.
struct SystemdTool {
  // Declared first, so it is built before the back end that takes its runner and destroyed after
  // it.
  FakeSystemctl systemctl;
  SERVICE_SYSTEMD backend;
  SERVICE_OPS ops;
  SystemdTool() {
    backend.unit_dir = "/nonexistent";  // no command here writes units
    backend.systemctl = systemctl.runner();
    ops = service_systemd_make_ops(&backend);
    // Only the sleep and clock entries are replaced after the table is built, so every wait in the
    // back end advances g_now instead of blocking.
    ops.sleep_ms = [](void*, uint32_t ms) { g_now += ms; };
    ops.now_ms = [](void*) { return g_now; };
    // The table is installed process-wide; the destructor hands back nullptr so no later case or
    // test goes on using this object's table.
    service_set_ops(&ops);
  }
  ~SystemdTool() { service_set_ops(nullptr); }
};

// Status is 1 for active and 0 for inactive or failed. It is -1 while the unit is changing state,
// while a job is pending ("inactive job") or when the unit is not found. Only the missing unit
// fills the message. Each case needs exactly one SHOW.
TEST(ConfigToolSystemd, StatusOfTheUnit) {
  struct Case {
    const char* show;
    int status;
    const char* message;
  } cases[] = {
      {"active", 1, ""},
      {"inactive", 0, ""},
      {"failed", 0, ""},
      {"activating", -1, ""},
      {"deactivating", -1, ""},
      {"inactive job", -1, ""},
      {"not-found inactive", -1, "The specified service does not exist as an installed service."},
  };
  // A fresh tool per case, so the recorded commands and the queued answers start empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    SystemdTool tool;
    tool.systemctl.shows = {c.show};
    char message[CFGTOOL_MESSAGE_SIZE] = "";
    EXPECT_EQ(cfgtool_service_status(CFGTOOL_SERVICE_NAME, message, sizeof message), c.status);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(tool.systemctl.commands, std::vector<std::string>{SHOW});
  }
}

// Each SHOW takes the next entry of shows. When running, the tool reads active and stops, then
// polls through deactivating to inactive. It reads inactive once more before START, then polls
// through activating to active: six answers for six SHOWs.
TEST(ConfigToolSystemd, RestartStopsAndStartsTheUnit) {
  struct Case {
    const char* what;
    std::vector<std::string> shows;
    std::vector<std::string> commands;
    int result;
    std::string out;
  } cases[] = {
      {"running",
       {"active", "deactivating", "inactive", "inactive", "activating", "active"},
       {SHOW, STOP, SHOW, SHOW, SHOW, START, SHOW, SHOW},
       1,
       "Velmor Quorvex Server stopped\nVelmor Quorvex Server started\n"},
      {"stopped",
       {"inactive"},
       {SHOW},
       0,
       "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service has not been started.'\n"},
      {"does not come up again",
       {"active", "inactive", "inactive", "activating", "failed"},
       {SHOW, STOP, SHOW, SHOW, START, SHOW, SHOW},
       0,
       "Velmor Quorvex Server stopped\n"
       "ERROR:\n\tRestart Failed, cannot start service with message: 'The process terminated unexpectedly.'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemdTool tool;
    tool.systemctl.shows = c.shows;
    char message[CFGTOOL_MESSAGE_SIZE] = "";
    // The progress lines and the error texts go to standard output, not into message, so that
    // output is captured and compared.
    testing::internal::CaptureStdout();
    const int result = cfgtool_restart_service(CFGTOOL_SERVICE_NAME, message, sizeof message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(tool.systemctl.commands, c.commands);
  }
}

TEST(ConfigToolSystemd, ServiceCommandsAndTheImportCheckInOneRun) {
  TempRoot root;
  const std::string dir = root.server_data_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/act_version.ver") << "2.8.7.33.34";
  const std::filesystem::path start_dir = std::filesystem::current_path();
  SystemdTool tool;
  // import: running; stop: running, stopping, stopped; start: stopped, starting, running; -l: running
  tool.systemctl.shows = {"active", "active", "deactivating", "inactive", "inactive", "activating", "active"};
  std::vector<std::string> args = {"QuorvexServerConfig", "--noheader", "-cImportDatabase", "in.xml", "-cStopServer",
                                   "-cStartServer",       "-l"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  const int code = cfgtool_main(static_cast<int>(argv.size()), argv.data());
  const std::string out = testing::internal::GetCapturedStdout();
  // The working directory is put back before asserting, whatever the run did to it, so later tests
  // start from the same place.
  std::filesystem::current_path(start_dir);
  EXPECT_EQ(code, 0);
  // Only the text before the parameter listing is compared. The first answer, active, makes the
  // import refuse, yet the run still exits with 0.
  EXPECT_EQ(out.substr(0, out.find("Listing parameters:")),
            "Velmor Quorvex Server is still running, stop it first.\n"
            "ERROR importing the database 'in.xml'\n"
            "Velmor Quorvex Server stopped\n"
            "Velmor Quorvex Server started\n"
            "Velmor Quorvex Server status:\n\tRunning\n");
  EXPECT_EQ(tool.systemctl.commands,
            (std::vector<std::string>{SHOW, SHOW, STOP, SHOW, SHOW, SHOW, START, SHOW, SHOW, SHOW}));
  // The refused import leaves no config-import.db behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/config-import.db"));
}

}  // namespace
