// The systemd back end of the service host: the unit file (golden, and checked by
// systemd-analyze where it works), the systemctl commands of every switch through a fake
// systemctl, the mapping of systemd's states, the readiness and stopping messages on a real
// notify socket, and when the back end is chosen. Nothing here touches /etc, /run or systemd.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/service_layer.h"
#include "common/platform/service_systemd.h"
#include "common/service_host.h"
#include "foundation_tmpdir.h"
#include "test_service_fake_systemctl.h"

namespace {

// The unit name is this service name lowercased with spaces turned into hyphens and ".service"
// appended, as the UnitNames test checks; the fake systemctl's expected commands and the unit file
// path are built from this form.
const char NAME[] = "Velmor Quorvex Server";
const char UNIT[] = "velmor-quorvex-server.service";

// Reads the whole file in binary mode so the comparison sees its bytes exactly; the switch test
// only reads files it expects to exist.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty string is the refusal signal of the name mapping, so each rejected name, including
// nullptr, must give "" rather than a partly cleaned name.
TEST(ServiceSystemd, UnitNames) {
  EXPECT_EQ(service_systemd_unit_name(NAME), UNIT);
  // Underscores, digits and dots pass through unchanged; only letter case is folded.
  EXPECT_EQ(service_systemd_unit_name("Probe_2.x"), "probe_2.x.service");
  // Refused names: empty, a path separator, a newline, non-ASCII bytes, a percent sign and a
  // backslash.
  for (const char* bad : {"", "a/b", "a\nb", "Velmor\xC2\xAE", "a%b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(service_systemd_unit_name(bad), "");
  }
  EXPECT_EQ(service_systemd_unit_name(nullptr), "");
}

// The program path holds a space, a percent sign and a dollar sign; in the golden text the path is
// wrapped in double quotes and "%" is written "%%", while "$bin" stays as it is.
TEST(ServiceSystemd, UnitTextForAProgramPath) {
  const std::string golden =
      "# Velmor\xC2\xAE Quorvex - Server is an intelligent device that allows you to communicate and monitor your "
      "assets.\n"
      "[Unit]\n"
      "Description=Velmor Quorvex Server\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/opt/Velmor Quorvex/100%%/$bin/QuorvexServer\"\n"
      "Environment=\"QUORVEX_SERVICE=Velmor Quorvex Server\"\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "TimeoutStartSec=infinity\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  // The description line becomes the leading "#" comment, and the service name is both the
  // Description and the QUORVEX_SERVICE value.
  EXPECT_EQ(service_systemd_unit_text(NAME, "/opt/Velmor Quorvex/100%/$bin/QuorvexServer", SERVICE_DESCRIPTION_TEXT),
            golden);

  // What systemd would refuse as an executable's name is refused here already.
  for (const char* bad : {"QuorvexServer", "./QuorvexServer", "/opt/q\"s/QuorvexServer", "/opt/q's/QuorvexServer",
                          "/opt/q\\s/QuorvexServer", "/opt/q\n/QuorvexServer", "/opt//QuorvexServer",
                          "/opt/./QuorvexServer", "/opt/../QuorvexServer", "/opt/bin/", "/"}) {
    // Refused paths: relative ones, quote, backslash or newline characters, empty, "." or ".."
    // components, a trailing slash, and the bare root.
    SCOPED_TRACE(bad);
    EXPECT_EQ(service_systemd_unit_text(NAME, bad, SERVICE_DESCRIPTION_TEXT), "");
  }
  // A name the unit naming refuses also refuses the whole unit text.
  EXPECT_EQ(service_systemd_unit_text("a/b", "/opt/QuorvexServer", SERVICE_DESCRIPTION_TEXT), "");
  // A description spanning two lines would break out of its comment line, so it is refused.
  EXPECT_EQ(service_systemd_unit_text(NAME, "/opt/QuorvexServer", "two\nlines"), "");
}

// systemd-analyze verify of a unit file: exit status and everything it printed.
std::pair<int, std::string> analyze(const std::string& unit_file) {
  // Standard error is merged into the pipe so every warning counts as output, not just the status.
  const std::string command = "systemd-analyze verify '" + unit_file + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  // -1 marks that the tool could not be started at all, which the control check below then turns
  // into a skip.
  if (p == nullptr) return {-1, "cannot run systemd-analyze"};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A run killed by a signal reports -1 rather than a misleading exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ServiceSystemd, UnitTextPassesSystemdAnalyzeVerify) {
  FoundationTempDir dir;
  // A trivial unit first: where even that one is not verified cleanly, the tool does not work here.
  const std::string plain = dir.file("quorvex-plain-check.service");
  std::ofstream(plain) << "[Service]\nExecStart=/bin/true\n";
  const auto control = analyze(plain);
  if (control.first != 0 || !control.second.empty())
    GTEST_SKIP() << "systemd-analyze verify does not work in this environment (status " << control.first
                 << "): " << control.second;

  // A program whose path needs the quoting and the specifier escape.
  const std::string program_dir = dir.file("Velmor Quorvex %H");
  std::filesystem::create_directories(program_dir);
  const std::string program = program_dir + "/QuorvexServer";
  // A real executable at that path, copied from /bin/true, gives verify an actual program to find
  // under ExecStart.
  std::filesystem::copy_file("/bin/true", program);
  const std::string text = service_systemd_unit_text(NAME, program.c_str(), SERVICE_DESCRIPTION_TEXT);
  ASSERT_NE(text, "");
  const std::string unit_file = dir.file(UNIT);
  std::ofstream(unit_file) << text;
  const auto result = analyze(unit_file);
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, "");

  // The check does catch a fault: without the escape systemd puts the host name in the path.
  std::string unescaped = text;
  // Turns the escaped "%%H" back into "%H", three characters replaced by two.
  unescaped.replace(unescaped.find("%%H"), 3, "%H");
  std::ofstream(unit_file, std::ios::trunc) << unescaped;
  EXPECT_NE(analyze(unit_file).second, "");
}

// The job flag means systemd has a job queued for the unit: it moves inactive or failed units to
// start pending but leaves an active unit running. States with no mapping give 0.
TEST(ServiceSystemd, StateMapping) {
  struct Case {
    const char* active_state;
    bool job;
    uint32_t state;
  } cases[] = {
      {"active", false, SERVICE_STATE_RUNNING},
      {"active", true, SERVICE_STATE_RUNNING},  // a queued stop has not begun
      {"reloading", false, SERVICE_STATE_RUNNING},
      {"refreshing", false, SERVICE_STATE_RUNNING},
      {"activating", false, SERVICE_STATE_START_PENDING},  // before READY=1, and waiting to restart
      {"deactivating", false, SERVICE_STATE_STOP_PENDING},
      {"inactive", false, SERVICE_STATE_STOPPED},
      {"inactive", true, SERVICE_STATE_START_PENDING},  // a queued start (waiting for the network)
      {"failed", false, SERVICE_STATE_STOPPED},
      {"failed", true, SERVICE_STATE_START_PENDING},
      {"maintenance", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active_state) + (c.job ? " with a job" : ""));
    EXPECT_EQ(service_systemd_state(c.active_state, c.job), c.state);
  }
}

TEST(ServiceSystemd, UsedWhereSystemdRunsAndTheRootIsNotRelocated) {
  FoundationTempDir run;
  const std::string systemd_dir = run.file("system");
  // The old value is copied at once because the pointer from getenv may not stay valid after
  // setenv or unsetenv; it is restored after the loop so later tests see the environment
  // unchanged.
  const char* old = std::getenv("QUORVEX_ROOT");
  const std::string saved = old ? old : "";
  struct Case {
    const char* root;  // nullptr: unset
    bool dir_exists;
    bool used;
  } cases[] = {
      {nullptr, true, true},   {"", true, true},        {"/", true, true},
      {"/tmp/x", true, false}, {nullptr, false, false}, {"/tmp/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + (c.dir_exists ? " with" : " without"));
    if (c.root)
      ::setenv("QUORVEX_ROOT", c.root, 1);
    else
      ::unsetenv("QUORVEX_ROOT");
    // Each case starts from a clean directory so the previous case's directory cannot leak into
    // it.
    std::filesystem::remove_all(systemd_dir);
    if (c.dir_exists) std::filesystem::create_directory(systemd_dir);
    EXPECT_EQ(service_systemd_in_use(systemd_dir.c_str()), c.used);
  }
  if (old)
    ::setenv("QUORVEX_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("QUORVEX_ROOT");
}

// ---- the switches through a fake systemctl ------------------------------------------------------

const std::string SHOW = fake_systemctl_show(UNIT);

// The systemd table with a fake systemctl, a temporary unit directory, a virtual clock and
// standard error, and the rest of the host's outside world kept still.
struct SystemdHost {
  FoundationTempDir units;
  FakeSystemctl systemctl;
  // The back end's unit directory and systemctl runner must be set before the ops are made from
  // it.
  SERVICE_SYSTEMD backend;
  SERVICE_OPS ops;
  std::string err;

  // The ops are capture-less lambdas, so they can reach the clock and the error text only through
  // these statics; that also means only one SystemdHost may live at a time.
  static uint64_t s_now;
  static std::string* s_err;

  SystemdHost() {
    backend.unit_dir = units.path();
    backend.systemctl = systemctl.runner();
    // The table from the back end is taken first, and then only the entries that would reach the
    // real system are overridden.
    ops = service_systemd_make_ops(&backend);
    ops.set_console_handler = [](void*, SERVICE_CONSOLE_HANDLER) { return 1; };
    ops.get_cwd = [](void*, char* buf, size_t size) {
      std::snprintf(buf, size, "/start");
      return 1;
    };
    // The data directory named by "MainDir" is there, so an install has no folders to make.
    ops.make_dir = [](void*, const char*) { return 0; };
    ops.make_dirs = [](void*, const char*) { return 0; };
    ops.change_dir = [](void*, const char*) { return 1; };
    ops.read_main_dir = [](void*, const char*, char* buf, size_t size) { std::snprintf(buf, size, "/nowhere"); };
    ops.common_app_data = [](void*, char*, size_t) { return 0; };
    ops.exe_path = [](void*, char* buf, size_t size) {
      std::snprintf(buf, size, "/opt/quorvex/QuorvexServer");
      return 1;
    };
    // Sleeping only advances the virtual clock, so the bounded waits finish at once and their
    // number of polls is exact.
    ops.sleep_ms = [](void*, uint32_t ms) { s_now += ms; };
    ops.now_ms = [](void*) { return s_now; };
    ops.write_stderr = [](void*, const char* text) { *s_err += text; };
    // The statics are reset on every construction so each case starts at time 0 and writes into
    // its own error text.
    s_now = 0;
    s_err = &err;
    // From here on the service host calls these ops; the destructor clears them so no later test
    // calls into a destroyed host.
    service_set_ops(&ops);
  }
  ~SystemdHost() { service_set_ops(nullptr); }

  std::string unit_file() const { return units.path() + "/" + UNIT; }

  // Runs the program's service switch as QuorvexServer would.
  void run_switch(const char* sw) {
    SERVICE_DESCRIPTOR d{};
    // A switch only manages the service, so the run function being called fails the test.
    d.run_function = [](SERVICE_DESCRIPTOR*) {
      ADD_FAILURE() << "a switch never runs the program";
      return 0;
    };
    std::snprintf(d.exe_name, sizeof d.exe_name, "QuorvexServer");
    std::snprintf(d.service_name, sizeof d.service_name, "%s", NAME);
    char arg0[] = "QuorvexServer";
    // argv needs writable char pointers, so the switch is copied into a string that lives until
    // service_run returns.
    std::string arg1 = sw;
    char* argv[] = {arg0, arg1.data(), nullptr};
    d.argc = 2;
    d.argv = argv;
    service_run(&d);
  }
};
uint64_t SystemdHost::s_now = 0;
std::string* SystemdHost::s_err = nullptr;

TEST(ServiceSystemd, SwitchesDriveSystemctl) {
  // This text stands for systemctl's standard error of the failing command; the host must quote it
  // in its own message.
  const std::string fail_enable = "Failed to enable unit: Access denied";
  struct Case {
    const char* what;
    const char* sw;
    bool installed;                  // the unit file exists before
    std::vector<std::string> shows;  // systemctl show answers in turn
    const char* failing;             // a command that fails with fail_enable (nullptr: none)
    std::vector<std::string> commands;
    std::string err;  // standard error of the run
    bool installed_after;
  } cases[] = {
      {"install", "-iService", false, {}, nullptr, {"daemon-reload", std::string("enable ") + UNIT}, "", true},
      {"install twice",
       "-iService",
       true,
       {},
       nullptr,
       {},
       "Cannot install service Velmor Quorvex Server (The specified service already exists.).\n",
       true},
      {"install refused by systemctl",
       "-iService",
       false,
       {},
       "enable",
       {"daemon-reload", std::string("enable ") + UNIT, "daemon-reload"},
       "Cannot install service Velmor Quorvex Server (" + fail_enable + ").\n",
       false},
      {"uninstall", "-uService", true, {}, nullptr, {std::string("disable ") + UNIT, "daemon-reload"}, "", false},
      {"uninstall what is not installed",
       "-uService",
       false,
       {},
       nullptr,
       {},
       "Cannot uninstall service Velmor Quorvex Server (The specified service does not exist as an installed "
       "service.).\n",
       false},
      {"start waits until the server is ready",
       "-runService",
       true,
       {"inactive", "inactive job", "activating", "active"},
       nullptr,
       {SHOW, std::string("start --no-block ") + UNIT, SHOW, SHOW, SHOW},
       "",
       true},
      {"start of a running service",
       "-runService",
       true,
       {"active"},
       nullptr,
       {SHOW},
       "Cannot start service Velmor Quorvex Server (An instance of the service is already running.).\n",
       true},
      {"start of a removed unit",
       "-runService",
       false,
       {"not-found inactive"},
       nullptr,
       {SHOW},
       "Cannot start service Velmor Quorvex Server (The specified service does not exist as an installed "
       "service.).\n",
       false},
      {"start that ends again",
       "-runService",
       true,
       {"inactive", "activating", "failed"},
       nullptr,
       {SHOW, std::string("start --no-block ") + UNIT, SHOW, SHOW},
       "Cannot start service Velmor Quorvex Server (The process terminated unexpectedly.).\n",
       true},
      {"stop waits until it stopped",
       "-stopService",
       true,
       {"active", "deactivating", "inactive"},
       nullptr,
       {SHOW, std::string("stop --no-block ") + UNIT, SHOW, SHOW},
       "",
       true},
      {"stop of a stopped service",
       "-stopService",
       true,
       {"failed"},
       nullptr,
       {SHOW},
       "Cannot stop service Velmor Quorvex Server (The service has not been started.).\n",
       true},
      {"stop of a removed unit that still runs",
       "-stopService",
       false,
       {"not-found active", "not-found inactive"},
       nullptr,
       {SHOW, std::string("stop --no-block ") + UNIT, SHOW},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemdHost host;
    // A stub unit whose text differs from the generated one, so any rewrite of an existing file
    // would show in the comparison at the end.
    if (c.installed) std::ofstream(host.unit_file()) << "[Service]\n";
    const std::string before = c.installed ? read_text(host.unit_file()) : "";
    if (!c.shows.empty()) host.systemctl.shows = c.shows;
    // The key is the command's verb, here "enable"; the fake answers it with status 1 and the
    // message on standard error.
    if (c.failing) host.systemctl.failing[c.failing] = {1, "", fail_enable + "\n"};
    host.run_switch(c.sw);
    EXPECT_EQ(host.systemctl.commands, c.commands);
    EXPECT_EQ(host.err, c.err);
    EXPECT_EQ(std::filesystem::exists(host.unit_file()), c.installed_after);
    // Only a fresh successful install writes a file: its text must be the unit for the program
    // path that exe_path reports, with mode 0644.
    if (std::string(c.sw) == "-iService" && c.installed_after && !c.installed) {
      EXPECT_EQ(read_text(host.unit_file()),
                service_systemd_unit_text(NAME, "/opt/quorvex/QuorvexServer", SERVICE_DESCRIPTION_TEXT));
      EXPECT_EQ(std::filesystem::status(host.unit_file()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644));
    } else if (c.installed && c.installed_after) {
      EXPECT_EQ(read_text(host.unit_file()), before);  // a failed or other switch leaves it alone
    }
  }
}

TEST(ServiceSystemd, WaitsAreBoundedAndSystemctlFailuresCarryItsText) {
  {
    // A start that never gets ready gives up after the start wait.
    SystemdHost host;
    host.systemctl.shows = {"inactive", "activating"};
    char error[256] = "";
    EXPECT_EQ(service_start(NAME, error, sizeof error), 0);
    EXPECT_STREQ(error, "The service did not respond to the start or control request in a timely fashion.");
    // One show and one start, then one show for each poll interval of the start wait before the
    // host gives up.
    EXPECT_EQ(host.systemctl.commands.size(), 2 + SERVICE_START_WAIT_MS / SERVICE_POLL_MS);
  }
  {
    // A stop that never ends gives up after the stop wait.
    SystemdHost host;
    host.systemctl.shows = {"active", "deactivating"};
    char error[256] = "";
    EXPECT_EQ(service_stop(NAME, error, sizeof error), 0);
    EXPECT_STREQ(error, "The service did not respond to the start or control request in a timely fashion.");
    EXPECT_EQ(host.systemctl.commands.size(), 2 + SERVICE_STOP_WAIT_MS / SERVICE_POLL_MS);
  }
  {
    // systemctl's first line, made one line; its exit status when it said nothing.
    SystemdHost host;
    // The leading empty line is skipped, and only the first nonempty line of standard error
    // becomes the error text.
    host.systemctl.failing["show"] = {1, "", "\nFailed to connect to bus: No such file or directory\nmore\n"};
    uint32_t state = 0;
    char error[256] = "";
    EXPECT_EQ(service_query(NAME, &state, error, sizeof error), 0);
    EXPECT_STREQ(error, "Failed to connect to bus: No such file or directory");
    host.systemctl.failing.clear();
    // With status 4 and no output at all, the message falls back to the exit status.
    host.systemctl.failing["start"] = {4, "", ""};
    EXPECT_EQ(service_start(NAME, error, sizeof error), 0);
    EXPECT_STREQ(error, "systemctl ended with status 4");
    // Status -1 stands for systemctl not being run at all; its text is passed on as given.
    host.systemctl.failing["start"] = {-1, "", "cannot run systemctl: No such file or directory"};
    EXPECT_EQ(service_start(NAME, error, sizeof error), 0);
    EXPECT_STREQ(error, "cannot run systemctl: No such file or directory");
    // A state that has no service state is no state.
    host.systemctl.failing.clear();
    // "maintenance" has no mapping in StateMapping, so the query fails and names the unit and the
    // raw state.
    host.systemctl.shows = {"maintenance"};
    EXPECT_EQ(service_query(NAME, &state, error, sizeof error), 0);
    EXPECT_STREQ(error, "unit velmor-quorvex-server.service is in the unknown state 'maintenance'");
  }
}

TEST(ServiceSystemd, RealRunnerReportsStatusAndBothOutputs) {
  // Skipped where the systemctl binary is absent or not executable.
  if (::access(SERVICE_SYSTEMD_SYSTEMCTL, X_OK) != 0) GTEST_SKIP() << SERVICE_SYSTEMD_SYSTEMCTL << " is not installed";
  // Neither command asks systemd anything.
  SYSTEMCTL_RESULT r = service_systemd_run_systemctl({"--version"});
  // "--version" must succeed and print to standard output, starting with "systemd ".
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("systemd ", 0), 0u) << r.out;
  // An unknown option must give a nonzero status, with its name in standard error kept apart from
  // standard output.
  r = service_systemd_run_systemctl({"--no-such-option"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no-such-option"), std::string::npos) << r.err;
}

// ---- the notify socket ----------------------------------------------------------------------------

// A datagram socket standing for systemd's notify socket, named in NOTIFY_SOCKET while it lives.
struct NotifySocket {
  FoundationTempDir dir;
  int fd = -1;
  NotifySocket() {
    // A datagram socket, because each notify message arrives as one separate datagram.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir.file("notify");
    // snprintf cuts a path longer than sun_path, so the temporary directory's path must be short
    // enough to fit.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
  }
  // Every message received so far, one per line.
  std::string received() {
    std::string all;
    char buf[256];
    // MSG_DONTWAIT makes the loop end as soon as the queue is empty instead of blocking.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) all += std::string(buf, n) + "\n";
    return all;
  }
};

// The ready report and the four status changes together must yield exactly READY=1 and then
// STOPPING=1 on the socket, nothing for the other states and nothing twice.
TEST(ServiceSystemd, ReadyAndStoppingReachTheNotifySocket) {
  NotifySocket notify;
  SystemdHost host;
  EXPECT_EQ(service_report_ready(), 1);
  for (uint32_t state :
       {SERVICE_STATE_START_PENDING, SERVICE_STATE_RUNNING, SERVICE_STATE_STOP_PENDING, SERVICE_STATE_STOPPED}) {
    SERVICE_STATUS status{};
    status.current_state = state;
    // set_status is called straight from the ops table with no handle, so this tests the back
    // end's own reporting rather than the host's status path.
    EXPECT_EQ(host.ops.set_status(host.ops.ctx, nullptr, &status), 1);
  }
  EXPECT_EQ(notify.received(), "READY=1\nSTOPPING=1\n");
}

}  // namespace
