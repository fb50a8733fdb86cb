// The service manager where systemd runs the machine: the service is a systemd unit.
//
// Used instead of the service layer (service_layer.h) when /run/systemd/system exists and
// QUORVEX_ROOT is unset or "/" (a relocated root is a test or a container: the service layer
// serves there). Both back ends fill the same SERVICE_OPS table; only the service-manager
// operations differ.
//
//   install    writes <unit dir>/<unit name> (see service_systemd_unit_text), then
//              "systemctl daemon-reload" and "systemctl enable <unit>"; a failed enable takes
//              the file away again
//   uninstall  "systemctl disable <unit>", removes the file, "systemctl daemon-reload"
//              (a running service keeps running)
//   start      "systemctl start --no-block <unit>" when the unit is stopped
//   stop       "systemctl stop --no-block <unit>" when it is not stopped
//   query      "systemctl show" of LoadState, ActiveState and Job, mapped by service_systemd_state
// The service host's bounded waits poll the state, so a start or stop never waits on systemctl.
//
// The server tells systemd that it is ready (READY=1, through service_report_ready, sent by
// either table) and that it is stopping (STOPPING=1, when it reports stop pending); the unit is
// Type=notify, so a plain "systemctl start" returns once the server is up. The unit sets QUORVEX_SERVICE to the service
// name, which the dispatcher checks as it does for the service layer.
//
// Error codes are the service layer's (errno values and SERVICE_LAYER_ERR_*), and
// SERVICE_SYSTEMD_ERR_COMMAND for a systemctl command that failed: its text is what systemctl
// printed on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/service_host.h"

constexpr char SERVICE_SYSTEMD_UNIT_DIR[] = "/etc/systemd/system";
// Exists while systemd is the running init system.
constexpr char SERVICE_SYSTEMD_RUN_DIR[] = "/run/systemd/system";
constexpr char SERVICE_SYSTEMD_SYSTEMCTL[] = "/bin/systemctl";
// Seconds between a crash and the restart (the same least gap as the service layer's).
constexpr int SERVICE_SYSTEMD_RESTART_SEC = 1;
constexpr uint32_t SERVICE_SYSTEMD_ERR_COMMAND = 0x20000001;

// What a systemctl command did.
struct SYSTEMCTL_RESULT {
  int status = -1;  // exit status; -1 when systemctl could not be run or was killed
  std::string out;  // standard output
  std::string err;  // standard error, or why it could not be run
};

// Runs systemctl with these arguments (without the program name).
using SYSTEMCTL_RUNNER = std::function<SYSTEMCTL_RESULT(const std::vector<std::string>& args)>;

// The real runner: SERVICE_SYSTEMD_SYSTEMCTL, never asking for a password, no shell.
SYSTEMCTL_RESULT service_systemd_run_systemctl(const std::vector<std::string>& args);

// One systemd back end: where units are written and how systemctl is run.
struct SERVICE_SYSTEMD {
  std::string unit_dir = SERVICE_SYSTEMD_UNIT_DIR;
  SYSTEMCTL_RUNNER systemctl = service_systemd_run_systemctl;
};

// Whether the service is a systemd unit here: run_dir exists and the root is not relocated.
bool service_systemd_in_use(const char* run_dir = SERVICE_SYSTEMD_RUN_DIR);

// The unit of a service name: lower case, blanks as '-', ".service" appended
// ("Velmor Quorvex Server" -> "velmor-quorvex-server.service"); "" for a name with other
// characters than letters, digits, blanks, '-', '_' and '.'.
std::string service_systemd_unit_name(const char* service_name);

// The unit file of the service: started after the network is online, wanted by
// multi-user.target (so enabled means started at boot), Type=notify, restarted whenever it
// ends (Restart=always, SERVICE_SYSTEMD_RESTART_SEC, no start limit). "" when the program is no
// absolute, normalized path or holds a quote, a backslash or a control character, which
// systemd refuses in an executable's name.
std::string service_systemd_unit_text(const char* service_name, const char* program, const char* description);

// The service state of a unit's ActiveState, with a job still waiting to run (an inactive
// unit with a queued start is starting); 0 for a state that has no service state.
uint32_t service_systemd_state(const std::string& active_state, bool job_pending);

// The operations table of a back end: the Linux table (service_ops_linux.h) with the
// service-manager operations done through systemd. The back end must outlive the table's use.
SERVICE_OPS service_systemd_make_ops(SERVICE_SYSTEMD* backend);

// The table of the real back end.
const SERVICE_OPS* service_systemd_ops();
