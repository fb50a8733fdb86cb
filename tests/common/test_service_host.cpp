// The service host's algorithm driven through a fake operations table: data-directory
// search, switch table, service/console decision, service_main's status sequence, the
// control handlers and the bounded start and stop waits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/service_host.h"

namespace {

// Error codes the fake reports when an operation fails; the host only passes them to
// error_message, so the tests see them only as the texts in the messages map.
constexpr uint32_t ERR_EXISTS = 1073, ERR_NO_SERVICE = 1060, ERR_RUNNING = 1056, ERR_NOT_ACTIVE = 1062;

// Equal to the descriptor's registry_key, so the host's "MainDir" reads and writes land on this
// entry of FakeOs::main_dir.
const char KEY[] = "SOFTWARE\\Vendor\\Product\\Server";
// What the default folder comes to in these tests: the application-data folder "/data" that
// common_app_data gives, joined with the descriptor's data_path.
const char DEFAULT_DIR[] = "/data/Vendor/Product/Server";

// An in-memory file system, registry, service manager and process; each SERVICE_OPS entry is a
// captureless lambda that gets the fake back through ops.ctx.
struct FakeOs {
  // Directories and the registry value.
  std::set<std::string> dirs{"/", "/start", "/data"};
  // The host takes this as the start directory; every run in these tests expects start_dir to be
  // "/start".
  std::string cwd = "/start";
  bool app_data_ok = true;
  bool make_dirs_ok = true;
  std::vector<std::string> made;  // make_dirs calls
  std::string exe = "/opt/bin/Probe";
  bool exe_ok = true;
  std::map<std::string, std::string> main_dir;  // registry key -> "MainDir"
  int registry_writes = 0;

  // Service manager.
  bool op_ok = true;  // install, uninstall, start, control
  uint32_t op_error = 0;
  bool uninstall_ok = true;                                   // uninstall alone
  // Each query returns the next entry; once the script is used up, the last entry keeps coming
  // back, so a one-entry script gives a fixed state.
  std::vector<uint32_t> query_script{SERVICE_STATE_STOPPED};  // the last state repeats
  size_t query_pos = 0;
  bool query_ok = true;
  bool dispatcher_ok = true;
  bool register_ok = true;
  bool thread_ok = true;
  // Kept so a test can call the control handler after service_run has returned.
  SERVICE_CTRL_HANDLER ctrl = nullptr;
  std::vector<SERVICE_STATUS> statuses;

  // Process.
  bool priority_ok = true;
  bool sockets_ok = true;
  bool admin = true;
  SERVICE_CONSOLE_HANDLER console = nullptr;
  int console_removed = 0;

  // A fake clock moved only by sleep_ms, so a bounded wait ends after a set number of sleeps
  // without any real waiting.
  uint64_t now = 0;
  std::vector<uint32_t> sleeps;
  // The last error, set by failing operations and by set_last_error, and read by last_error.
  uint32_t error = 0;
  std::map<uint32_t, std::string> messages{
      {ERR_EXISTS, "The specified service already exists."},
      {ERR_NO_SERVICE, "The specified service does not exist as an installed service."},
      {ERR_RUNNING, "An instance of the service is already running."},
      {ERR_NOT_ACTIVE, "The service has not been started."},
      {SERVICE_ERR_TIMEOUT, "The service did not respond in time."},
      {SERVICE_ERR_START_ABORTED, "The process terminated unexpectedly."},
      {13, "Permission denied"},
  };
  std::string err;                 // standard error
  // Only some operations record here (make_dir, change_dir, query, set_status and start_sockets do
  // not); the switch tests compare the whole list, so recording in another operation changes their
  // expected lists.
  std::vector<std::string> calls;  // service-manager and process calls, in order

  SERVICE_OPS ops{};

  // Gets the fake back from the ctx pointer each operation receives.
  static FakeOs* F(void* ctx) { return static_cast<FakeOs*>(ctx); }
  // Takes off the last component: "/data/Vendor" gives "/data", and "/data" gives "/" because its
  // only slash is at 0; the paths are expected to be absolute.
  static std::string parent(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == 0 ? "/" : p.substr(0, slash);
  }
  // What a data-directory search meets: "MainDir" under KEY (nullptr: none), the directories
  // that exist besides /, /start and /data, whether there is an application-data folder.
  void set_data_dirs(const char* registry, const std::vector<std::string>& more_dirs, bool app_data) {
    for (const auto& d : more_dirs) dirs.insert(d);
    // With registry nullptr, KEY stays absent, which is how the no-registry-value cases are set
    // up.
    if (registry) main_dir[KEY] = registry;
    app_data_ok = app_data;
  }
  // Shared by install, uninstall, start and control: the call is recorded before it can fail, so a
  // failing switch still shows in calls, and a failure sets the error to op_error.
  int op(const std::string& call) {
    calls.push_back(call);
    if (!op_ok) error = op_error;
    return op_ok;
  }

  FakeOs() {
    ops.ctx = this;
    // Stored so the console test can check that the host registered console_ctrl_handler.
    ops.set_console_handler = [](void* c, SERVICE_CONSOLE_HANDLER h) {
      F(c)->console = h;
      return 1;
    };
    ops.remove_console_handler = [](void* c) { F(c)->console_removed++; };
    ops.get_cwd = [](void* c, char* buf, size_t size) {
      snprintf(buf, size, "%s", F(c)->cwd.c_str());
      return 1;
    };
    // Makes one level only: it fails if the path already exists or its parent is missing, e.g.
    // "/custom/new" succeeds when "/custom" exists, and "/gone/dir" fails because "/gone" is
    // missing.
    ops.make_dir = [](void* c, const char* p) {
      FakeOs* f = F(c);
      if (f->dirs.count(p) || !f->dirs.count(parent(p))) return 0;
      f->dirs.insert(p);
      return 1;
    };
    // Records each request; on failure sets error 13, which the messages map turns into
    // "Permission denied"; otherwise it adds the path and every ancestor below "/".
    ops.make_dirs = [](void* c, const char* p) {
      FakeOs* f = F(c);
      f->made.push_back(p);
      if (!f->make_dirs_ok) {
        f->error = 13;
        return 0;
      }
      for (std::string d = p; d != "/"; d = parent(d)) f->dirs.insert(d);
      return 1;
    };
    // Succeeds only for a known directory, so cwd ends as the directory the host settled on.
    ops.change_dir = [](void* c, const char* p) {
      if (!F(c)->dirs.count(p)) return 0;
      F(c)->cwd = p;
      return 1;
    };
    // Writes "/data" even when it fails, so only the return value and error 13 tell the host there
    // is no application-data folder.
    ops.common_app_data = [](void* c, char* buf, size_t size) {
      snprintf(buf, size, "/data");
      if (!F(c)->app_data_ok) F(c)->error = 13;
      return F(c)->app_data_ok ? 1 : 0;
    };
    // Fills the buffer even on failure; the host must go by the return value, which
    // InstallRegistersTheProgramFile checks.
    ops.exe_path = [](void* c, char* buf, size_t size) {
      snprintf(buf, size, "%s", F(c)->exe.c_str());
      return F(c)->exe_ok ? 1 : 0;
    };
    ops.read_main_dir = [](void* c, const char* key, char* buf, size_t size) {
      auto it = F(c)->main_dir.find(key);
      snprintf(buf, size, "%s", it == F(c)->main_dir.end() ? "" : it->second.c_str());
    };
    // Each write is counted, apart from the stored value.
    ops.write_main_dir = [](void* c, const char* key, const char* text) {
      F(c)->main_dir[key] = text;
      F(c)->registry_writes++;
    };
    ops.install = [](void* c, const char* name, const char* path, const char* description) {
      return F(c)->op(std::string("install ") + name + "|" + path + "|" + description);
    };
    // Goes through op first, then uninstall_ok alone can fail it with error 13, so a test can let
    // the install succeed and make only the undoing uninstall fail.
    ops.uninstall = [](void* c, const char* name) {
      FakeOs* f = F(c);
      const int ok = f->op(std::string("uninstall ") + name);
      if (ok && !f->uninstall_ok) f->error = 13;
      return ok && f->uninstall_ok ? 1 : 0;
    };
    ops.start = [](void* c, const char* name) { return F(c)->op(std::string("start ") + name); };
    ops.control = [](void* c, const char* name, uint32_t control) {
      return F(c)->op(std::string("control ") + name + " " + std::to_string(control));
    };
    // A failed query neither sets the error nor moves the script on; a successful one takes the
    // next state.
    ops.query = [](void* c, const char*, uint32_t* state) {
      FakeOs* f = F(c);
      if (!f->query_ok) return 0;
      *state = f->query_script[std::min(f->query_pos, f->query_script.size() - 1)];
      f->query_pos++;
      return 1;
    };
    // Calls service_main at once on this thread with argc 1, so the whole service life, status
    // reports included, has ended by the time service_run returns.
    ops.run_dispatcher = [](void* c, const char* name, SERVICE_MAIN_FUNC service_main) {
      F(c)->calls.push_back(std::string("dispatcher ") + name);
      if (!F(c)->dispatcher_ok) return 0;
      char arg0[] = "svc";
      char* argv[] = {arg0, nullptr};
      service_main(1, argv);
      return 1;
    };
    // The ctx pointer serves as the status handle; set_status checks that the host passes that
    // same handle back.
    ops.register_ctrl_handler = [](void* c, const char*, SERVICE_CTRL_HANDLER h) -> void* {
      if (!F(c)->register_ok) return nullptr;
      F(c)->ctrl = h;
      return c;
    };
    ops.set_status = [](void* c, void* handle, const SERVICE_STATUS* s) {
      EXPECT_EQ(handle, c);
      F(c)->statuses.push_back(*s);
      return 1;
    };
    ops.notify_ready = [](void* c) {
      F(c)->calls.push_back("ready");
      return 1;
    };
    // "priority" is recorded even on failure; the host reports the failure's error as a number, as
    // PriorityAndSocketFailures expects "error: 13".
    ops.raise_priority = [](void* c) {
      F(c)->calls.push_back("priority");
      if (!F(c)->priority_ok) F(c)->error = 13;
      return F(c)->priority_ok ? 1 : 0;
    };
    ops.start_sockets = [](void* c) { return F(c)->sockets_ok ? 1 : 0; };
    ops.is_admin = [](void* c) { return F(c)->admin ? 1 : 0; };
    // The run function runs on the calling thread: the order of reports stays fixed.
    ops.thread_create = [](void* c, SERVICE_THREAD_FUNC func, void* arg, void** handle) {
      // A failure returns before "thread" is recorded and before the run function is called.
      if (!F(c)->thread_ok) return 0;
      F(c)->calls.push_back("thread");
      func(arg);
      *handle = c;
      return 1;
    };
    // The handle must be the one thread_create gave out; "join" is recorded so tests can check it
    // comes last.
    ops.thread_join = [](void* c, void* handle) {
      EXPECT_EQ(handle, c);
      F(c)->calls.push_back("join");
    };
    // Every sleep is recorded and moves the clock, so the wait tests can count polls and check
    // each one's length.
    ops.sleep_ms = [](void* c, uint32_t ms) {
      F(c)->sleeps.push_back(ms);
      F(c)->now += ms;
    };
    ops.now_ms = [](void* c) { return F(c)->now; };
    ops.last_error = [](void* c) { return F(c)->error; };
    ops.set_last_error = [](void* c, uint32_t code) { F(c)->error = code; };
    // operator[] gives an empty text for a code with no entry, e.g. code 0 in
    // ErrorTextIsCutToTheBufferAndMadeOneLine.
    ops.error_message = [](void* c, uint32_t code, char* buf, size_t size) {
      snprintf(buf, size, "%s", F(c)->messages[code].c_str());
    };
    ops.write_stderr = [](void* c, const char* text) { F(c)->err += text; };
  }
};

// count_run is the descriptor's run function: it counts calls and records stop_flag as it was when
// the program started.
int g_runs = 0;
// -1 means the run function has not been called since the last reset.
int g_stop_seen = -1;
int count_run(SERVICE_DESCRIPTOR* d) {
  ++g_runs;
  g_stop_seen = d->stop_flag.load();
  return 0;
}

// A descriptor with its own argument storage.
struct Descriptor {
  // d.argv points into this object's own args and argv vectors, so a Descriptor is used where it
  // was built and not copied.
  SERVICE_DESCRIPTOR d{};
  std::vector<std::string> args;
  std::vector<char*> argv;
  explicit Descriptor(std::vector<std::string> extra = {}) {
    // The program name comes first; the extra texts follow as the command-line arguments the host
    // scans for switches.
    args.push_back("Probe");
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer after argc entries.
    argv.push_back(nullptr);
    d.run_function = count_run;
    strcpy(d.exe_name, "Probe");
    strcpy(d.service_name, "Probe Service");
    strcpy(d.registry_key, "SOFTWARE\\Vendor\\Product\\Server");
    strcpy(d.data_path, "Vendor/Product/Server");
    d.argc = static_cast<int32_t>(args.size());
    d.argv = argv.data();
  }
};

// SetUp installs the fixture's fake; table tests install a fresh FakeOs per case with
// service_set_ops, and TearDown clears the table so no test leaves one behind.
class ServiceHost : public ::testing::Test {
 protected:
  FakeOs os;
  void SetUp() override {
    service_set_ops(&os.ops);
    g_runs = 0;
    g_stop_seen = -1;
  }
  void TearDown() override { service_set_ops(nullptr); }
};

// Search order as the cases show: the registry directory if it exists or can be made in one step,
// else the default folder (written back to the registry), else the start directory.
TEST_F(ServiceHost, DataDirectorySearch) {
  struct Case {
    const char* what;
    const char* registry;           // "MainDir" before the run (nullptr: none)
    std::vector<std::string> dirs;  // directories that exist besides /, /start, /data
    bool app_data_ok;
    const char* expect_dir;       // current and main directory afterwards
    const char* expect_registry;  // "MainDir" afterwards (nullptr: none)
  } cases[] = {
      {"registry directory exists", "/custom/dir", {"/custom", "/custom/dir"}, true, "/custom/dir", "/custom/dir"},
      {"registry directory is created", "/custom/new", {"/custom"}, true, "/custom/new", "/custom/new"},
      {"registry parent missing: default folder, written back",
       "/gone/dir",
       {"/data/Vendor", "/data/Vendor/Product"},
       true,
       DEFAULT_DIR,
       DEFAULT_DIR},
      {"no registry value: default folder, written back",
       nullptr,
       {"/data/Vendor", "/data/Vendor/Product"},
       true,
       DEFAULT_DIR,
       DEFAULT_DIR},
      {"default parents missing: start directory, nothing written", nullptr, {}, true, "/start", nullptr},
      {"both fail: start directory, registry kept", "/gone/dir", {}, true, "/start", "/gone/dir"},
      {"no application-data folder: start directory",
       nullptr,
       {"/data/Vendor", "/data/Vendor/Product"},
       false,
       "/start",
       nullptr},
  };
  // A fresh fake per case keeps directories and registry values from carrying over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.set_data_dirs(c.registry, c.dirs, c.app_data_ok);
    g_runs = 0;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(g_runs, 1);
    // start_dir is the working directory at entry, whatever directory the search picks.
    EXPECT_STREQ(d.d.start_dir, "/start");
    EXPECT_EQ(fresh.cwd, c.expect_dir);
    EXPECT_STREQ(d.d.main_dir, c.expect_dir);
    // In the "default parents missing" case make_dir cannot make "/data/Vendor/Product/Server", so
    // nothing is written; in "both fail" the old registry value stays.
    if (c.expect_registry) {
      EXPECT_EQ(fresh.main_dir[KEY], c.expect_registry);
    } else {
      EXPECT_EQ(fresh.main_dir.count(KEY), 0u);
    }
  }
}

// Each switch makes one service-manager call, writes "Cannot <verb> service <name> (<message>).\n"
// to standard error on failure, and never runs the program.
TEST_F(ServiceHost, SwitchTable) {
  // The install call carries the name, the program file and the description, separated by "|".
  const std::string install_call = std::string("install Probe Service|/opt/bin/Probe|") + SERVICE_DESCRIPTION_TEXT;
  struct Case {
    std::vector<std::string> args;
    bool op_ok;
    uint32_t error;
    std::vector<std::string> calls;  // service-manager calls (the start and stop waits query only)
    std::string err;
  } cases[] = {
      {{"-iService"}, true, 0, {install_call}, ""},
      {{"-iService"},
       false,
       ERR_EXISTS,
       {install_call},
       "Cannot install service Probe Service (The specified service already exists.).\n"},
      {{"-uService"}, true, 0, {"uninstall Probe Service"}, ""},
      {{"-uService"},
       false,
       ERR_NO_SERVICE,
       {"uninstall Probe Service"},
       "Cannot uninstall service Probe Service (The specified service does not exist as an installed service.).\n"},
      {{"-runService"}, true, 0, {"start Probe Service"}, ""},
      {{"-runService"},
       false,
       ERR_RUNNING,
       {"start Probe Service"},
       "Cannot start service Probe Service (An instance of the service is already running.).\n"},
      {{"-stopService"}, true, 0, {"control Probe Service 1"}, ""},
      {{"-stopService"},
       false,
       ERR_NOT_ACTIVE,
       {"control Probe Service 1"},
       "Cannot stop service Probe Service (The service has not been started.).\n"},
      // The first argument that is a switch acts; others are passed over.
      {{"7010", "-uService"}, true, 0, {"uninstall Probe Service"}, ""},
      {{"-stopService", "-iService"}, true, 0, {"control Probe Service 1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.op_ok ? "ok" : "fails"));
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.op_ok = c.op_ok;
    fresh.op_error = c.error;
    // "-runService" is followed by a start wait that needs RUNNING to end at once; the other
    // switches get STOPPED, so any stop wait ends at once too; queries are not recorded.
    fresh.query_script = {c.calls[0].rfind("start", 0) == 0 ? SERVICE_STATE_RUNNING : SERVICE_STATE_STOPPED};
    g_runs = 0;
    Descriptor d(c.args);
    service_run(&d.d);
    EXPECT_EQ(fresh.calls, c.calls);  // no priority change, no dispatcher
    EXPECT_EQ(fresh.err, c.err);
    // Switch handling returns before the run function is called.
    EXPECT_EQ(g_runs, 0);
  }
}

// After a successful install with no data directory found, the default folder's parent
// "/data/Vendor/Product" is made; if that fails the registration is undone with uninstall, and a
// failed undo adds "it stays registered" to the message.
TEST_F(ServiceHost, InstallMakesTheDefaultFoldersWhenNoDataDirectoryIsFound) {
  const std::string install_call = std::string("install Probe Service|/opt/bin/Probe|") + SERVICE_DESCRIPTION_TEXT;
  const std::string uninstall_call = "uninstall Probe Service";
  // The parent of DEFAULT_DIR; make_dirs makes every missing level of it.
  const std::string made_dirs = "/data/Vendor/Product";
  struct Case {
    const char* what;
    const char* registry = nullptr;   // "MainDir" before the run (nullptr: none)
    std::vector<std::string> dirs{};  // directories that exist besides /, /start, /data
    bool app_data_ok = true;
    uint32_t install_error = 0;  // 0: the install goes ahead
    bool make_dirs_ok = true;
    bool uninstall_ok = true;
    std::vector<std::string> made{};  // make_dirs calls
    std::vector<std::string> calls{};
    std::string err{};
  } cases[] = {
      {.what = "default parents missing: made", .made = {made_dirs}, .calls = {install_call}},
      {.what = "registry directory in use: nothing made",
       .registry = "/custom/dir",
       .dirs = {"/custom"},
       .calls = {install_call}},
      {.what = "default directory found: nothing made",
       .dirs = {"/data/Vendor", "/data/Vendor/Product"},
       .calls = {install_call}},
      {.what = "registry parent missing as well: only the default's parents",
       .registry = "/gone/dir",
       .made = {made_dirs},
       .calls = {install_call}},
      // A repeated install of a registered service (working in its start directory) changes nothing.
      {.what = "already registered: nothing made",
       .install_error = ERR_EXISTS,
       .calls = {install_call},
       .err = "Cannot install service Probe Service (The specified service already exists.).\n"},
      {.what = "install fails: nothing made",
       .install_error = 13,
       .calls = {install_call},
       .err = "Cannot install service Probe Service (Permission denied).\n"},
      {.what = "folders cannot be made: registration taken back",
       .make_dirs_ok = false,
       .made = {made_dirs},
       .calls = {install_call, uninstall_call},
       .err = "Cannot install service Probe Service (cannot create /data/Vendor/Product: Permission denied).\n"},
      {.what = "folders cannot be made, nor the registration taken back",
       .make_dirs_ok = false,
       .uninstall_ok = false,
       .made = {made_dirs},
       .calls = {install_call, uninstall_call},
       .err = "Cannot install service Probe Service (cannot create /data/Vendor/Product: Permission denied; it "
              "stays registered: Permission denied).\n"},
      {.what = "no application-data folder: not installed",
       .app_data_ok = false,
       .err = "Cannot install service Probe Service (cannot name the default data directory: Permission denied).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.set_data_dirs(c.registry, c.dirs, c.app_data_ok);
    fresh.make_dirs_ok = c.make_dirs_ok;
    fresh.uninstall_ok = c.uninstall_ok;
    // With op_ok false uninstall would fail too, but a failed install ends before any uninstall.
    if (c.install_error) {
      fresh.op_ok = false;
      fresh.op_error = c.install_error;
    }
    Descriptor d({"-iService"});
    service_run(&d.d);
    EXPECT_EQ(fresh.made, c.made);
    EXPECT_EQ(fresh.err, c.err);
    EXPECT_EQ(fresh.calls, c.calls);
  }
}

// Switches match exactly and case-sensitively, so none of these texts is a switch; with the query
// giving STOPPED the program runs in console mode after only the priority call.
TEST_F(ServiceHost, TextsThatAreNoSwitchRunTheProgram) {
  Descriptor d({"-iservice", "iService", "-iService2", "7010"});
  service_run(&d.d);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(os.calls, (std::vector<std::string>{"priority"}));
}

TEST_F(ServiceHost, InstallRegistersTheProgramFile) {
  // The running program's file is registered; the start directory is the fallback.
  Descriptor d({"-iService"});
  // With no program file, the registered path becomes the start directory "/start" joined with
  // exe_name "Probe".
  os.exe_ok = false;
  service_run(&d.d);
  ASSERT_EQ(os.calls.size(), 1u);
  // Cut at the last "|" so the description text is left out of the comparison.
  EXPECT_EQ(os.calls[0].substr(0, os.calls[0].find_last_of('|')), "install Probe Service|/start/Probe");
}

// Only START_PENDING leads to the dispatcher; a failed query, RUNNING or STOPPED all run the
// program directly, and a dispatcher failure ends the run with "Cannot start dispatcher" and no
// newline.
TEST_F(ServiceHost, ServiceOrConsoleMode) {
  struct Case {
    const char* what;
    bool query_ok;
    uint32_t state;
    bool dispatcher_ok;
    int runs;
    bool dispatcher_called;
    std::string err;
  } cases[] = {
      {"not installed: console", false, 0, true, 1, false, ""},
      {"running elsewhere: console", true, SERVICE_STATE_RUNNING, true, 1, false, ""},
      {"stopped: console", true, SERVICE_STATE_STOPPED, true, 1, false, ""},
      {"start pending: service", true, SERVICE_STATE_START_PENDING, true, 1, true, ""},
      {"start pending, not launched by the manager", true, SERVICE_STATE_START_PENDING, false, 0, true,
       "Cannot start dispatcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.query_ok = c.query_ok;
    fresh.query_script = {c.state};
    fresh.dispatcher_ok = c.dispatcher_ok;
    g_runs = 0;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(g_runs, c.runs);
    // calls[0] is "priority", so a dispatcher call must be the second entry.
    EXPECT_EQ(fresh.calls.size() > 1 && fresh.calls[1] == "dispatcher Probe Service", c.dispatcher_called);
    EXPECT_EQ(fresh.err, c.err);
  }
}

// A failed priority raise is reported with its numeric error and the run goes on; a socket start
// failure ends the run before the program is called.
TEST_F(ServiceHost, PriorityAndSocketFailures) {
  {
    os.priority_ok = false;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(os.err, "Increase process priority error: 13");
    EXPECT_EQ(g_runs, 1);  // goes on
  }
  {
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.sockets_ok = false;
    g_runs = 0;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(fresh.err, "Cannot start windows socket library\n");
    EXPECT_EQ(g_runs, 0);
  }
}

// The status fields other than service_type, in a form the tests can compare whole with ==.
struct Reported {
  uint32_t state, accepted, exit_code, specific, check_point, wait_hint;
  bool operator==(const Reported&) const = default;
};
// Every reported status must be of the own-process type; the remaining fields are collected in
// order.
std::vector<Reported> reported(const FakeOs& os) {
  std::vector<Reported> out;
  for (const SERVICE_STATUS& s : os.statuses) {
    EXPECT_EQ(s.service_type, SERVICE_TYPE_OWN_PROCESS);
    out.push_back(
        {s.current_state, s.controls_accepted, s.exit_code, s.specific_exit_code, s.check_point, s.wait_hint});
  }
  return out;
}

// Going by the wait tests' scripts, 2 is start pending, 4 running and 1 stopped: first a
// start-pending report with check point 1 and a 3000 ms hint, then a 500 ms hint matched by one
// 500 ms sleep, then running and stopped; the join comes after the run function.
TEST_F(ServiceHost, ServiceMainReportsTheStartSequence) {
  os.query_script = {SERVICE_STATE_START_PENDING};
  Descriptor d;
  service_run(&d.d);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(reported(os), (std::vector<Reported>{
                              {2, 0, 0, 0, 1, 3000}, {2, 0, 0, 0, 0, 500}, {4, 5, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0}}));
  EXPECT_EQ(os.sleeps, (std::vector<uint32_t>{500}));
  EXPECT_EQ(os.calls.back(), "join");
  EXPECT_EQ(d.d.current_state, SERVICE_STATE_STOPPED);
}

TEST_F(ServiceHost, ServiceMainFailures) {
  {
    // register_ok false: no status is ever reported and the program never runs.
    os.query_script = {SERVICE_STATE_START_PENDING};
    os.register_ok = false;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(os.err, "Cannot register CtrlHandler\n");
    EXPECT_TRUE(os.statuses.empty());
    EXPECT_EQ(g_runs, 0);
  }
  {
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.query_script = {SERVICE_STATE_START_PENDING};
    fresh.thread_ok = false;
    g_runs = 0;
    Descriptor d;
    service_run(&d.d);
    EXPECT_EQ(fresh.err, "Cannot create main thread\n");
    EXPECT_EQ(g_runs, 0);
    // Stopped with the service-specific code 1, so the exit code is the service-specific one.
    EXPECT_EQ(reported(fresh), (std::vector<Reported>{{2, 0, 0, 0, 1, 3000}, {1, 5, 1066, 1, 0, 0}}));
  }
}

// The handler works on the descriptor after service_run has returned: stop and shutdown both set
// stop_flag and report stop pending (3) with check point 1 and a 4000 ms hint; any other control
// reports the current state again with check point and hint 0.
TEST_F(ServiceHost, ControlHandler) {
  os.query_script = {SERVICE_STATE_START_PENDING};
  Descriptor d;
  service_run(&d.d);
  ASSERT_NE(os.ctrl, nullptr);
  // Clears the start sequence so only reports made by the handler are compared.
  os.statuses.clear();

  os.ctrl(4);  // any other control: the current state again
  EXPECT_EQ(d.d.stop_flag.load(), 0);
  os.ctrl(SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(d.d.stop_flag.load(), 1);
  // Reset so the STOP control has to set the flag by itself.
  d.d.stop_flag.store(0);
  os.ctrl(SERVICE_CONTROL_STOP);
  EXPECT_EQ(d.d.stop_flag.load(), 1);
  os.ctrl(4);
  EXPECT_EQ(reported(os), (std::vector<Reported>{
                              {1, 5, 0, 0, 0, 0}, {3, 5, 0, 0, 1, 4000}, {3, 5, 0, 0, 1, 4000}, {3, 5, 0, 0, 0, 0}}));
}

// Console mode registers console_ctrl_handler before the run function starts, which sees stop_flag
// 0; each stop event returns 1, sets the flag and removes the handler once more.
TEST_F(ServiceHost, ConsoleHandlerSetsTheFlagAndRemovesItself) {
  Descriptor d;
  service_run(&d.d);
  ASSERT_EQ(os.console, console_ctrl_handler);
  EXPECT_EQ(g_stop_seen, 0);
  // Event 5 is not among the four stop events, so the handler returns 0 and changes nothing.
  EXPECT_EQ(console_ctrl_handler(5), 0);  // not a stop event
  EXPECT_EQ(d.d.stop_flag.load(), 0);
  EXPECT_EQ(os.console_removed, 0);
  int removed = 0;
  for (uint32_t event : {SERVICE_EVENT_CTRL_C, SERVICE_EVENT_CTRL_BREAK, SERVICE_EVENT_CLOSE, SERVICE_EVENT_SHUTDOWN}) {
    SCOPED_TRACE(event);
    // Reset so each event has to set the flag by itself.
    d.d.stop_flag.store(0);
    EXPECT_EQ(console_ctrl_handler(event), 1);
    EXPECT_EQ(d.d.stop_flag.load(), 1);
    EXPECT_EQ(os.console_removed, ++removed);
  }
}

// Each poll sleeps SERVICE_POLL_MS and then queries: {2, 2, 4} gives three sleeps before running;
// a wait that never ends takes WAIT_MS / 100 sleeps and fails with the timeout text; a failed
// query ends the wait as success.
TEST_F(ServiceHost, StartAndStopWaitsAreBounded) {
  struct Case {
    const char* what;
    bool stop;
    std::vector<uint32_t> script;
    bool query_ok;
    int result;
    size_t sleeps;
    const char* error;
  } cases[] = {
      {"start reaches running", false, {2, 2, 4}, true, 1, 3, ""},
      {"start: stopped again", false, {2, 1}, true, 0, 2, "The process terminated unexpectedly."},
      {"start: never running",
       false,
       {2},
       true,
       0,
       SERVICE_START_WAIT_MS / 100,
       "The service did not respond in time."},
      {"start: a failed query counts as running", false, {2}, false, 1, 1, ""},
      {"stop reaches stopped", true, {3, 3, 1}, true, 1, 3, ""},
      {"stop: never stopped", true, {3}, true, 0, SERVICE_STOP_WAIT_MS / 100, "The service did not respond in time."},
      {"stop: a failed query counts as stopped", true, {3}, false, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs fresh;
    service_set_ops(&fresh.ops);
    fresh.query_script = c.script;
    fresh.query_ok = c.query_ok;
    // Only checked when the call fails, so a successful wait may leave it untouched.
    char error[256] = "untouched";
    int result = c.stop ? service_stop("Probe Service", error, sizeof error)
                        : service_start("Probe Service", error, sizeof error);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fresh.sleeps.size(), c.sleeps);
    for (uint32_t ms : fresh.sleeps) EXPECT_EQ(ms, SERVICE_POLL_MS);
    if (c.result == 0) {
      EXPECT_STREQ(error, c.error);
    }
  }
}

// A 10-byte buffer holds 9 characters and the terminator, so the message is cut to "An instan"; a
// failed start sleeps not at all.
TEST_F(ServiceHost, ErrorTextIsCutToTheBufferAndMadeOneLine) {
  os.op_ok = false;
  os.op_error = ERR_RUNNING;
  char error[10];
  EXPECT_EQ(service_start("Probe Service", error, sizeof error), 0);
  EXPECT_STREQ(error, "An instan");
  EXPECT_TRUE(os.sleeps.empty());

  // CR, LF and the byte 0xAE each become a space, while 0x7F is kept, as the expected text shows.
  os.messages[42] = "Line one\r\nline \xAE two\x7F";
  os.error = 42;
  EXPECT_STREQ(service_last_error_text(), "Line one  line   two\x7F");
  // Error 0 has no entry in messages, so the text is empty.
  os.error = 0;
  EXPECT_STREQ(service_last_error_text(), "");
}

TEST_F(ServiceHost, ReadinessGoesToTheManager) {
  EXPECT_EQ(service_report_ready(), 1);
  EXPECT_EQ(os.calls, (std::vector<std::string>{"ready"}));
}

// The result is inverted: 0 when is_admin says yes, 1 when it says no.
TEST_F(ServiceHost, AdministratorCheck) {
  EXPECT_EQ(service_not_admin(), 0);
  os.admin = false;
  EXPECT_EQ(service_not_admin(), 1);
}

}  // namespace
