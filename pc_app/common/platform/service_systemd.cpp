// The service manager over systemd: the unit file, systemctl commands and the state mapping.
#include "common/platform/service_systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform/paths.h"
#include "common/platform/service_layer.h"
#include "common/platform/service_ops_linux.h"

// Declared here so posix_spawn can hand systemctl this process's own environment.
extern char** environ;

namespace {

// What the last failed systemctl command of this thread said (SERVICE_SYSTEMD_ERR_COMMAND).
thread_local std::string t_command_error;

// ctx is the SERVICE_SYSTEMD that service_systemd_make_ops put into ops.ctx; each operation casts
// it back here.
SERVICE_SYSTEMD* backend_of(void* ctx) { return static_cast<SERVICE_SYSTEMD*>(ctx); }

// Records the code as the service layer's last error and returns 0, the failure value of every
// operation, so callers can write "return fail_with(...)".
int fail_with(uint32_t code) {
  service_layer_set_last_error(code);
  return 0;
}

// The text goes into the thread-local before the code is set, so op_error_message on this thread
// can show it; the next command failure on the thread overwrites it.
int fail_with_text(const std::string& text) {
  t_command_error = text;
  return fail_with(SERVICE_SYSTEMD_ERR_COMMAND);
}

// The first line of what systemctl said, or its exit status when it said nothing.
int command_failed(const SYSTEMCTL_RESULT& r) {
  std::string text;
  size_t begin = 0;
  // Blank lines are skipped and only trailing blanks trimmed: an err of "\n  \nUnit x not
  // found.\nmore" gives "Unit x not found.".
  while (begin < r.err.size() && text.empty()) {
    size_t end = r.err.find('\n', begin);
    if (end == std::string::npos) end = r.err.size();
    text = r.err.substr(begin, end - begin);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    begin = end + 1;
  }
  // When systemctl was killed with nothing on standard error, status is still -1, giving
  // "systemctl ended with status -1".
  if (text.empty()) text = "systemctl ended with status " + std::to_string(r.status);
  return fail_with_text(text);
}

// True only on exit status 0; otherwise the error is already recorded, so chains joined with &&
// stop at the first failure with its text in place.
bool run_ok(SERVICE_SYSTEMD* b, const std::vector<std::string>& args) {
  const SYSTEMCTL_RESULT r = b->systemctl(args);
  if (r.status == 0) return true;
  command_failed(r);
  return false;
}

// The value of "key=value" in systemctl show's output ("" when absent).
std::string show_value(const std::string& out, const std::string& key) {
  const std::string prefix = key + "=";
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    // The "=" in the prefix keeps "Job" from matching a "JobId=" line, and only a match at a
    // line's start counts; the first matching line wins.
    if (out.compare(pos, prefix.size(), prefix) == 0) return out.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return std::string();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // Any stat failure, not only a missing file, counts as absent, and a directory counts as
  // present.
  return ::stat(path.c_str(), &st) == 0;
}

// systemd refuses these in an executable's name.
bool safe_program_path(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (unsigned char c : path)
    if (c < 32 || c == 127 || c == '"' || c == '\'' || c == '\\') return false;
  // The added '/' lets the searches catch a last component too: "/opt/x/.." becomes "/opt/x/../",
  // which holds "/../".
  const std::string padded = path + "/";
  return padded.find("//") == std::string::npos && padded.find("/./") == std::string::npos &&
         padded.find("/../") == std::string::npos;
}

// '%' starts a specifier in unit files.
std::string escape_specifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // Doubling turns "50%" into "50%%", which systemd reads back as a literal "50%".
    if (c == '%') out += '%';
  }
  return out;
}

// 1 with the state; 0 when systemctl failed, the unit is unknown to systemd, or its state has
// no service state.
int query_unit(SERVICE_SYSTEMD* b, const std::string& unit, uint32_t* state) {
  const SYSTEMCTL_RESULT r =
      b->systemctl({"show", "--property=LoadState", "--property=ActiveState", "--property=Job", unit});
  if (r.status != 0) return command_failed(r);
  const std::string active = show_value(r.out, "ActiveState");
  const std::string job = show_value(r.out, "Job");
  // A Job line that is empty or "0" means no job is queued.
  const uint32_t s = service_systemd_state(active, !job.empty() && job != "0");
  // A removed unit that still runs is still there to be stopped.
  if (show_value(r.out, "LoadState") == "not-found" && s == SERVICE_STATE_STOPPED)
    return fail_with(SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  // Reached for any ActiveState missing from service_systemd_state's table, including an empty
  // one.
  if (s == 0) return fail_with_text("unit " + unit + " is in the unknown state '" + active + "'");
  *state = s;
  return 1;
}

// ---- the service-manager operations ----------------------------------------------------------

int op_install(void* ctx, const char* name, const char* path, const char* description) {
  SERVICE_SYSTEMD* b = backend_of(ctx);
  const std::string unit = service_systemd_unit_name(name);
  const std::string text = service_systemd_unit_text(name, path, description);
  // Either string being empty means the name, program path or description was refused; all three
  // report EINVAL.
  if (unit.empty() || text.empty()) return fail_with(EINVAL);
  const std::string file = b->unit_dir + "/" + unit;
  // An existing unit file is refused before anything is written, so it is never overwritten.
  if (file_exists(file)) return fail_with(SERVICE_LAYER_ERR_EXISTS);
  if (!service_layer_write_file(file, text, 0644, false)) return 0;
  // The reload must come first so systemd knows the new file; enable runs only after a successful
  // reload.
  if (run_ok(b, {"daemon-reload"}) && run_ok(b, {"enable", unit})) return 1;
  // No half-installed service: the unit goes again, and the first failure is what is reported.
  const uint32_t code = service_layer_last_error();
  const std::string said = t_command_error;
  ::unlink(file.c_str());
  b->systemctl({"daemon-reload"});
  t_command_error = said;
  return fail_with(code);
}

int op_uninstall(void* ctx, const char* name) {
  SERVICE_SYSTEMD* b = backend_of(ctx);
  const std::string unit = service_systemd_unit_name(name);
  if (unit.empty()) return fail_with(EINVAL);
  const std::string file = b->unit_dir + "/" + unit;
  // Only this unit directory is checked, so a unit systemd knows from elsewhere still reports
  // DOES_NOT_EXIST.
  if (!file_exists(file)) return fail_with(SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  // When disable fails, the file stays and nothing else is done.
  if (!run_ok(b, {"disable", unit})) return 0;
  // ENOENT is tolerated: a file gone between the check and the unlink counts as removed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail_with(static_cast<uint32_t>(errno));
  // The reload makes systemd forget the removed file.
  return run_ok(b, {"daemon-reload"}) ? 1 : 0;
}

int op_start(void* ctx, const char* name) {
  SERVICE_SYSTEMD* b = backend_of(ctx);
  const std::string unit = service_systemd_unit_name(name);
  if (unit.empty()) return fail_with(EINVAL);
  uint32_t state = 0;
  if (!query_unit(b, unit, &state)) return 0;
  // Any state other than stopped, start pending included, is refused as already running.
  if (state != SERVICE_STATE_STOPPED) return fail_with(SERVICE_LAYER_ERR_ALREADY_RUNNING);
  // --no-block returns once the job is queued; a later query then shows start pending through the
  // Job mapping.
  return run_ok(b, {"start", "--no-block", unit}) ? 1 : 0;
}

int op_control(void* ctx, const char* name, uint32_t control) {
  SERVICE_SYSTEMD* b = backend_of(ctx);
  const std::string unit = service_systemd_unit_name(name);
  // Stop and shutdown are the only controls accepted, and both lead to the same systemctl stop.
  if (unit.empty() || (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN))
    return fail_with(EINVAL);
  uint32_t state = 0;
  if (!query_unit(b, unit, &state)) return 0;
  // Stop pending is not stopped, so a second stop while stopping queues another stop job.
  if (state == SERVICE_STATE_STOPPED) return fail_with(SERVICE_LAYER_ERR_NOT_ACTIVE);
  return run_ok(b, {"stop", "--no-block", unit}) ? 1 : 0;
}

int op_query(void* ctx, const char* name, uint32_t* state) {
  const std::string unit = service_systemd_unit_name(name);
  if (unit.empty()) return fail_with(EINVAL);
  return query_unit(backend_of(ctx), unit, state);
}

// Stop pending is the moment the server begins to shut down; the other states need no word:
// readiness comes from the server itself (notify_ready), and systemd sees the process end.
int op_set_status(void*, void*, const SERVICE_STATUS* status) {
  if (status == nullptr) return fail_with(EINVAL);
  // Every other state succeeds at once without contacting systemd.
  if (status->current_state != SERVICE_STATE_STOP_PENDING) return 1;
  // libsystemd's sd_notify returns a negative errno on failure, and 0 when no notify socket is
  // set; 0 counts as success here.
  const int r = sd_notify(0, "STOPPING=1");
  return r < 0 ? fail_with(static_cast<uint32_t>(-r)) : 1;
}

void op_error_message(void*, uint32_t code, char* buf, size_t size) {
  // With size 0 nothing is written; otherwise snprintf truncates to size-1 characters and always
  // terminates.
  if (size == 0) return;
  const std::string text = code == SERVICE_SYSTEMD_ERR_COMMAND ? t_command_error : service_layer_error_text(code);
  std::snprintf(buf, size, "%s", text.c_str());
}

// Reads both pipes to their end.
void read_outputs(int out_fd, int err_fd, std::string* out, std::string* err) {
  // Both pipes are drained together, so systemctl cannot block writing into one full pipe while
  // the other is being read.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    // On a poll failure other than EINTR, whatever was read so far is kept and the loop ends.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe gets fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file, or a read error, closes that side; a hang-up also lands here because the read
      // returns 0.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

SYSTEMCTL_RESULT service_systemd_run_systemctl(const std::vector<std::string>& args) {
  SYSTEMCTL_RESULT result;
  // argv[0] is the full path; --no-ask-password always comes before the caller's arguments.
  std::vector<std::string> words = {SERVICE_SYSTEMD_SYSTEMCTL, "--no-ask-password"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers stay valid while words lives, because words is not resized after this.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("cannot run systemctl: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("cannot run systemctl: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so systemctl cannot wait on the caller's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so there is no PATH search; it returns an error number rather
  // than setting errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    result.err = std::string("cannot run systemctl: ") + std::strerror(spawned);
  } else {
    read_outputs(out_pipe[0], err_pipe[0], &result.out, &result.err);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // When the child was killed by a signal, status stays -1.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

bool service_systemd_in_use(const char* run_dir) {
  struct stat st;
  // True only when paths_root() is empty and run_dir is a directory.
  return paths_root().empty() && ::stat(run_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string service_systemd_unit_name(const char* service_name) {
  if (service_name == nullptr || service_name[0] == '\0') return std::string();
  std::string unit;
  for (const char* p = service_name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // "My_Svc 2" becomes "my_svc-2.service", and two blanks become "--"; any other character, such
    // as '/', makes the whole result "".
    if (c == ' ')
      unit += '-';
    else if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      unit += static_cast<char>(std::tolower(c));
    else
      return std::string();
  }
  return unit + ".service";
}

std::string service_systemd_unit_text(const char* service_name, const char* program, const char* description) {
  // The name is validated through its unit name; a description with a line break would end the
  // comment line early and is refused.
  if (service_systemd_unit_name(service_name).empty() || program == nullptr || !safe_program_path(program) ||
      description == nullptr || std::strchr(description, '\n') != nullptr)
    return std::string();
  const std::string name = escape_specifiers(service_name);
  std::string text;
  text += "# " + std::string(description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + name + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  // Restarted however often it fails.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  // Quotes are refused by safe_program_path, so the quoting here cannot be broken.
  text += "ExecStart=\"" + escape_specifiers(program) + "\"\n";
  text += "Environment=\"" + std::string(SERVICE_LAYER_MARKER_ENV) + "=" + name + "\"\n";
  text += "Restart=always\n";
  // With SERVICE_SYSTEMD_RESTART_SEC of 1 this writes "RestartSec=1".
  text += "RestartSec=" + std::to_string(SERVICE_SYSTEMD_RESTART_SEC) + "\n";
  // Ready comes when the server's start-up is through, however long a database conversion takes.
  text += "TimeoutStartSec=infinity\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

uint32_t service_systemd_state(const std::string& active_state, bool job_pending) {
  static const struct {
    const char* active_state;
    uint32_t state;
    uint32_t state_with_job;
  } STATES[] = {
      {"active", SERVICE_STATE_RUNNING, SERVICE_STATE_RUNNING},
      {"reloading", SERVICE_STATE_RUNNING, SERVICE_STATE_RUNNING},
      {"refreshing", SERVICE_STATE_RUNNING, SERVICE_STATE_RUNNING},
      {"activating", SERVICE_STATE_START_PENDING, SERVICE_STATE_START_PENDING},
      {"deactivating", SERVICE_STATE_STOP_PENDING, SERVICE_STATE_STOP_PENDING},
      // A queued start has not begun yet (it may wait for the network).
      {"inactive", SERVICE_STATE_STOPPED, SERVICE_STATE_START_PENDING},
      {"failed", SERVICE_STATE_STOPPED, SERVICE_STATE_START_PENDING},
  };
  // Strings must match exactly and the first match wins: ("failed", true) gives START_PENDING,
  // ("failed", false) gives STOPPED.
  for (const auto& s : STATES)
    if (active_state == s.active_state) return job_pending ? s.state_with_job : s.state;
  return 0;
}

SERVICE_OPS service_systemd_make_ops(SERVICE_SYSTEMD* backend) {
  // The Linux table is copied, so every operation not overwritten below stays the service layer's.
  SERVICE_OPS ops = *service_linux_ops();
  ops.ctx = backend;
  ops.install = op_install;
  ops.uninstall = op_uninstall;
  ops.start = op_start;
  ops.control = op_control;
  ops.query = op_query;
  ops.set_status = op_set_status;
  ops.error_message = op_error_message;
  return ops;
}

const SERVICE_OPS* service_systemd_ops() {
  // Both statics are built once on the first call; the language guarantees this even for
  // concurrent first calls. The back end is declared first so it exists when the table takes its
  // address, and both live until exit.
  static SERVICE_SYSTEMD backend;
  static const SERVICE_OPS ops = service_systemd_make_ops(&backend);
  return &ops;
}
