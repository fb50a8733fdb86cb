// Linux service layer: registration files, the double-fork launch, the supervisor that
// holds the service lock and restarts a failed worker, status files and the stop control.
//
// The supervisor is a forked copy of whichever program asked for the start, so after the
// fork it uses only system calls and buffers prepared before the fork.
#include "common/platform/service_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/platform/paths.h"
#include "common/service_host.h"

extern char** environ;

namespace {

thread_local uint32_t t_last_error = 0;

int fail_with(uint32_t code) {
  t_last_error = code;
  return 0;
}

bool valid_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c < 32 || c == 127) return false;
  }
  return true;
}

std::string services_dir() { return paths_config_dir() + "/services"; }
std::string run_dir() { return paths_under_root("run/quorvex"); }

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- small formatting helpers that are safe after fork ----------------------------

// Appends text to buf at *len (keeps room for the NUL).
void append_text(char* buf, size_t size, size_t* len, const char* text) {
  while (*text && *len + 1 < size) buf[(*len)++] = *text++;
  buf[*len] = '\0';
}

void append_uint(char* buf, size_t size, size_t* len, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  append_text(buf, size, len, text);
}

void format_status(char* buf, size_t size, const SERVICE_STATUS& s) {
  size_t len = 0;
  buf[0] = '\0';
  const struct {
    const char* key;
    uint32_t value;
  } fields[] = {{"state=", s.current_state},     {"controls_accepted=", s.controls_accepted},
                {"exit_code=", s.exit_code},     {"specific_exit_code=", s.specific_exit_code},
                {"check_point=", s.check_point}, {"wait_hint=", s.wait_hint}};
  for (const auto& f : fields) {
    append_text(buf, size, &len, f.key);
    append_uint(buf, size, &len, f.value);
    append_text(buf, size, &len, "\n");
  }
}

SERVICE_STATUS simple_status(uint32_t state, uint32_t exit_code) {
  SERVICE_STATUS s{};
  s.service_type = SERVICE_TYPE_OWN_PROCESS;
  s.current_state = state;
  s.controls_accepted = state == SERVICE_STATE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP_SHUTDOWN;
  s.exit_code = exit_code;
  return s;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes a file through a temporary file and a rename (only system calls: usable after fork).
// noreplace: fail with EEXIST instead of replacing an existing file.
// durable_dir, the file's folder, makes a file that must outlive a power cut (a registration): it gets
// exactly the mode whatever the umask, is synced before the rename, and the folder after it. Without it
// (status files, rewritten often on a tmpfs) the file is written as the umask lets it and not synced.
bool write_file_atomic(const char* path, const char* tmp, const char* data, mode_t mode, bool noreplace,
                       const char* durable_dir = nullptr) {
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, std::strlen(data));
  if (ok && durable_dir) ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) {
    ok = noreplace ? ::renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0 : ::rename(tmp, path) == 0;
  }
  if (!ok) {
    int saved = errno;
    ::unlink(tmp);
    errno = saved;
    return false;
  }
  if (durable_dir) paths_sync_dir(durable_dir);  // the file is in place: a failed sync does not undo that
  return true;
}

std::string tmp_name(const std::string& path) { return path + "." + std::to_string(::getpid()) + ".tmp"; }

// Parses "key=value" or "key = value" lines: the value of key, or "" when absent.
std::string conf_value(const std::string& text, const char* key) {
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t b = s.find_first_not_of(" \t\r");
      size_t e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    if (trim(line.substr(0, eq)) == key) result = trim(line.substr(eq + 1));
  }
  return result;
}

bool read_file(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > 65536) break;  // no registration or status file is this long
  }
  ::close(fd);
  return true;
}

// 1 when some process holds the lock, 0 when it is free or the file is missing.
int lock_is_held(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The state number in a status text (after "state="); 0 when there is none.
uint32_t parse_state(const char* text) {
  const char* p = std::strstr(text, "state=");
  while (p != nullptr && p != text && p[-1] != '\n') p = std::strstr(p + 1, "state=");
  if (p == nullptr) return 0;
  p += 6;
  uint32_t value = 0;
  if (*p < '0' || *p > '9') return 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  return value;
}

// ---- supervisor -------------------------------------------------------------------

// Everything the supervisor needs, prepared before the fork.
struct SUPERVISOR_PLAN {
  std::string binary;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string status_path;
  std::string status_tmp;
  std::string work_dir;
  char start_pending_text[256];
  char stopped_text[256];
};

void write_pids(int lock_fd, pid_t supervisor, pid_t worker) {
  char text[64];
  size_t len = 0;
  text[0] = '\0';
  append_uint(text, sizeof text, &len, static_cast<uint64_t>(supervisor));
  append_text(text, sizeof text, &len, "\n");
  if (worker > 0) {
    append_uint(text, sizeof text, &len, static_cast<uint64_t>(worker));
    append_text(text, sizeof text, &len, "\n");
  }
  if (::ftruncate(lock_fd, 0) != 0) return;
  if (::pwrite(lock_fd, text, len, 0) < 0) return;
}

uint32_t read_status_state_raw(const char* path) {
  char buf[512];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return parse_state(buf);
}

int64_t monotonic_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for a stop signal for at most ms; true when one came.
bool wait_stop_signal(const sigset_t* set, int64_t ms) {
  const int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    int sig = ::sigtimedwait(set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) return true;
  }
}

pid_t spawn_worker(const SUPERVISOR_PLAN& plan) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::signal(SIGHUP, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
    ::_exit(127);
  }
  return pid;
}

[[noreturn]] void supervisor_run(int inherited_lock_fd, const SUPERVISOR_PLAN& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  ::signal(SIGHUP, SIG_IGN);
  // Stop requests and child ends are taken synchronously, so none can slip between checks.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);

  ::umask(027);
  if (::chdir(plan.work_dir.c_str()) != 0 && ::chdir("/") != 0) ::_exit(1);

  // The lock moves to descriptor 3 (inherited by the worker); stdio goes to the null device;
  // nothing else of the launching program stays open.
  int lock_fd = ::fcntl(inherited_lock_fd, F_DUPFD, 10);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (lock_fd < 0 || null_fd < 0) ::_exit(1);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::dup2(lock_fd, 3);
  ::close_range(4, ~0U, 0);
  lock_fd = 3;

  const pid_t self = ::getpid();
  bool stop_requested = false;
  while (!stop_requested) {
    pid_t worker = spawn_worker(plan);
    if (worker < 0) {
      stop_requested = wait_stop_signal(&stop_set, SERVICE_LAYER_RESTART_DELAY_MS);
      continue;
    }
    write_pids(lock_fd, self, worker);
    for (;;) {
      int sig = ::sigwaitinfo(&waited, nullptr);
      if ((sig == SIGTERM || sig == SIGINT) && !stop_requested) {
        stop_requested = true;
        ::kill(worker, SIGTERM);
      }
      int wstatus;
      pid_t r = ::waitpid(worker, &wstatus, WNOHANG);
      if (r == worker || (r < 0 && errno == ECHILD)) break;
    }
    if (stop_requested) break;
    // A worker that reported "stopped" ended as it should: no restart.
    if (read_status_state_raw(plan.status_path.c_str()) == SERVICE_STATE_STOPPED) ::_exit(0);
    write_file_atomic(plan.status_path.c_str(), plan.status_tmp.c_str(), plan.start_pending_text, 0644, false);
    stop_requested = wait_stop_signal(&stop_set, SERVICE_LAYER_RESTART_DELAY_MS);
  }
  if (read_status_state_raw(plan.status_path.c_str()) != SERVICE_STATE_STOPPED)
    write_file_atomic(plan.status_path.c_str(), plan.status_tmp.c_str(), plan.stopped_text, 0644, false);
  ::_exit(0);
}

// ---- control thread of a running worker -----------------------------------------

struct CTRL_HANDLE {
  std::string status_path;
  int pipe_read;
  void (*handler)(uint32_t control);
};

// Lives until the process ends (the control thread uses it).
CTRL_HANDLE* g_ctrl_handle = nullptr;
int g_ctrl_pipe_write = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  if (::write(g_ctrl_pipe_write, &byte, 1) < 0) {
    // A full pipe already holds a pending stop.
  }
  errno = saved;
}

void control_thread(CTRL_HANDLE* handle) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(handle->pipe_read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    handle->handler(SERVICE_CONTROL_STOP);
  }
}

}  // namespace

uint32_t service_layer_last_error() { return t_last_error; }
void service_layer_set_last_error(uint32_t code) { t_last_error = code; }

std::string service_layer_error_text(uint32_t code) {
  switch (code) {
    case SERVICE_LAYER_ERR_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case SERVICE_LAYER_ERR_ALREADY_RUNNING: return "An instance of the service is already running.";
    case SERVICE_LAYER_ERR_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case SERVICE_LAYER_ERR_NOT_ACTIVE: return "The service has not been started.";
    case SERVICE_LAYER_ERR_NO_DISPATCHER: return "The service process could not connect to the service controller.";
    case SERVICE_LAYER_ERR_START_ABORTED: return "The process terminated unexpectedly.";
    case SERVICE_LAYER_ERR_EXISTS: return "The specified service already exists.";
    default: break;
  }
  if (code < 1000) {
    char buf[256];
    const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
    return text;
  }
  return "Unknown error " + std::to_string(code) + ".";
}

std::string service_layer_conf_path(const char* name) {
  return valid_name(name) ? services_dir() + "/" + name + ".conf" : std::string();
}
std::string service_layer_lock_path(const char* name) {
  return valid_name(name) ? run_dir() + "/" + name + ".lock" : std::string();
}
std::string service_layer_status_path(const char* name) {
  return valid_name(name) ? run_dir() + "/" + name + ".status" : std::string();
}

int service_layer_install(const char* name, const char* binary_path, const char* description) {
  const std::string conf = service_layer_conf_path(name);
  if (conf.empty() || binary_path == nullptr || binary_path[0] == '\0' || std::strchr(binary_path, '\n') ||
      std::strchr(description, '\n'))
    return fail_with(EINVAL);
  if (file_exists(conf)) return fail_with(SERVICE_LAYER_ERR_EXISTS);
  if (paths_make_dirs(services_dir()) != 0) return fail_with(errno ? errno : EIO);
  std::string text;
  text += "display_name = " + std::string(name) + "\n";
  text += "description = " + std::string(description) + "\n";
  text += "binary_path = " + std::string(binary_path) + "\n";
  text += "service_type = own_process\n";
  text += "start_type = auto\n";
  text += "delayed_auto_start = 1\n";
  text += "failure_action = restart\n";
  text += "restart_delay_ms = 0\n";
  return service_layer_write_file(conf, text, 0644, false);
}

int service_layer_uninstall(const char* name) {
  const std::string conf = service_layer_conf_path(name);
  if (conf.empty()) return fail_with(EINVAL);
  if (::unlink(conf.c_str()) != 0)
    return fail_with(errno == ENOENT ? SERVICE_LAYER_ERR_DOES_NOT_EXIST : static_cast<uint32_t>(errno));
  return 1;
}

std::string service_layer_binary_path(const char* name) {
  const std::string conf = service_layer_conf_path(name);
  std::string text;
  if (conf.empty() || !read_file(conf, &text)) return std::string();
  return conf_value(text, "binary_path");
}

int service_layer_start(const char* name) {
  const std::string conf = service_layer_conf_path(name);
  if (conf.empty()) return fail_with(EINVAL);
  if (!file_exists(conf)) return fail_with(SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  SUPERVISOR_PLAN plan;
  plan.binary = service_layer_binary_path(name);
  if (plan.binary.empty()) return fail_with(ENOEXEC);
  if (paths_make_dirs(run_dir()) != 0) return fail_with(errno ? errno : EIO);

  plan.status_path = service_layer_status_path(name);
  plan.status_tmp = plan.status_path + ".supervisor.tmp";
  // The supervisor works in the root; a relative root is made absolute first, so that it
  // still names the same place from there.
  std::string root = paths_root();
  if (!root.empty() && root[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail_with(errno);
    root = std::string(cwd) + "/" + root;
  }
  plan.work_dir = root.empty() ? "/" : root;
  format_status(plan.start_pending_text, sizeof plan.start_pending_text, simple_status(SERVICE_STATE_START_PENDING, 0));
  format_status(plan.stopped_text, sizeof plan.stopped_text, simple_status(SERVICE_STATE_STOPPED, 0));
  plan.argv = {const_cast<char*>(plan.binary.c_str()), nullptr};
  const std::string marker_prefix = std::string(SERVICE_LAYER_MARKER_ENV) + "=";
  const std::string root_prefix = "QUORVEX_ROOT=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, marker_prefix.c_str(), marker_prefix.size()) == 0) continue;
    if (std::strncmp(*e, root_prefix.c_str(), root_prefix.size()) == 0) continue;
    plan.env_strings.emplace_back(*e);
  }
  if (!root.empty()) plan.env_strings.push_back(root_prefix + root);
  plan.env_strings.push_back(marker_prefix + name);
  for (std::string& s : plan.env_strings) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);

  const std::string lock_path = service_layer_lock_path(name);
  // Owner-only, as anyone who can open the file can hold the lock and so block the service.
  int lock_fd = paths_open_private(lock_path, O_RDWR);
  if (lock_fd < 0) return fail_with(errno);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    return fail_with(err == EWOULDBLOCK ? SERVICE_LAYER_ERR_ALREADY_RUNNING : static_cast<uint32_t>(err));
  }

  // Start pending from here on (the worker reads it to know that it was launched as the service).
  const std::string own_tmp = tmp_name(plan.status_path);
  if (!write_file_atomic(plan.status_path.c_str(), own_tmp.c_str(), plan.start_pending_text, 0644, false)) {
    const int err = errno;
    ::close(lock_fd);
    return fail_with(err);
  }

  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      // The supervisor's pid is in the lock file before the start returns, so a stop that
      // follows at once finds it.
      if (grandchild > 0) write_pids(lock_fd, grandchild, 0);
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    supervisor_run(lock_fd, plan);
  }
  int err = child < 0 ? errno : 0;
  if (child > 0) {
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) err = EAGAIN;
  }
  if (err != 0) {
    write_file_atomic(plan.status_path.c_str(), own_tmp.c_str(), plan.stopped_text, 0644, false);
    ::close(lock_fd);
    return fail_with(err);
  }
  ::close(lock_fd);  // the supervisor holds the lock from here on
  return 1;
}

int service_layer_stop(const char* name) {
  const std::string conf = service_layer_conf_path(name);
  if (conf.empty()) return fail_with(EINVAL);
  if (!file_exists(conf)) return fail_with(SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  const std::string lock_path = service_layer_lock_path(name);
  if (!lock_is_held(lock_path)) return fail_with(SERVICE_LAYER_ERR_NOT_ACTIVE);
  std::string text;
  read_file(lock_path, &text);
  long supervisor = 0, worker = 0;
  std::sscanf(text.c_str(), "%ld %ld", &supervisor, &worker);
  // The worker is signalled directly only when its supervisor is gone.
  if (supervisor > 0 && ::kill(static_cast<pid_t>(supervisor), SIGTERM) == 0) return 1;
  if (worker > 0 && ::kill(static_cast<pid_t>(worker), SIGTERM) == 0) return 1;
  return fail_with(SERVICE_LAYER_ERR_NOT_ACTIVE);
}

int service_layer_query(const char* name, uint32_t* state) {
  const std::string conf = service_layer_conf_path(name);
  if (conf.empty()) return fail_with(EINVAL);
  if (!file_exists(conf)) return fail_with(SERVICE_LAYER_ERR_DOES_NOT_EXIST);
  if (!lock_is_held(service_layer_lock_path(name))) {
    *state = SERVICE_STATE_STOPPED;
    return 1;
  }
  uint32_t s = 0;
  if (!service_layer_read_status_state(service_layer_status_path(name), &s)) s = SERVICE_STATE_START_PENDING;
  // The supervisor writes "stopped" before it lets go of the lock; until it has, a new start
  // would find the service still running, so a stop is not finished yet.
  if (s == SERVICE_STATE_STOPPED) s = SERVICE_STATE_STOP_PENDING;
  *state = s;
  return 1;
}

int service_layer_read_status_state(const std::string& path, uint32_t* state) {
  std::string text;
  if (!read_file(path, &text)) return 0;
  uint32_t s = parse_state(text.c_str());
  if (s == 0) return 0;
  *state = s;
  return 1;
}

int service_layer_write_file(const std::string& path, const std::string& text, unsigned mode, bool replace) {
  const std::string tmp = tmp_name(path);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!write_file_atomic(path.c_str(), tmp.c_str(), text.c_str(), static_cast<mode_t>(mode), !replace, dir.c_str()))
    return fail_with(errno == EEXIST ? SERVICE_LAYER_ERR_EXISTS : static_cast<uint32_t>(errno));
  return 1;
}

int service_layer_dispatch(const char* name, void (*service_main)(int argc, char** argv)) {
  const char* marker = std::getenv(SERVICE_LAYER_MARKER_ENV);
  if (marker == nullptr || name == nullptr || std::strcmp(marker, name) != 0)
    return fail_with(SERVICE_LAYER_ERR_NO_DISPATCHER);
  ::unsetenv(SERVICE_LAYER_MARKER_ENV);
  std::string service_name = name;
  char* argv[] = {service_name.data(), nullptr};
  service_main(1, argv);
  return 1;
}

void* service_layer_register_ctrl(const char* name, void (*handler)(uint32_t control)) {
  const std::string status_path = service_layer_status_path(name);
  if (status_path.empty() || handler == nullptr || g_ctrl_handle != nullptr) {
    t_last_error = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    t_last_error = static_cast<uint32_t>(errno);
    return nullptr;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  auto* handle = new CTRL_HANDLE{status_path, fds[0], handler};
  try {
    std::thread(control_thread, handle).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    delete handle;
    t_last_error = EAGAIN;
    return nullptr;
  }
  g_ctrl_handle = handle;
  g_ctrl_pipe_write = fds[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return handle;
}

int service_layer_set_status(void* handle, const SERVICE_STATUS* status) {
  auto* h = static_cast<CTRL_HANDLE*>(handle);
  if (h == nullptr || status == nullptr) return fail_with(EINVAL);
  char text[256];
  format_status(text, sizeof text, *status);
  const std::string tmp = tmp_name(h->status_path);
  if (!write_file_atomic(h->status_path.c_str(), tmp.c_str(), text, 0644, false)) return fail_with(errno);
  return 1;
}
