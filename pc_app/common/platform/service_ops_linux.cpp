// The Linux operations tables of the service host.
#include "common/platform/service_ops_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/libwrap.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/service_layer.h"
#include "common/platform/service_systemd.h"
#include "common/service_host.h"

namespace {

// Each of these signals is mapped to a console event, and all of them are blocked while the
// handler runs, so one event's handler call is never interrupted by another's.
constexpr int CONSOLE_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr char MAIN_DIR_VALUE[] = "MainDir";
// Niceness that stands for the high priority class.
constexpr int HIGH_PRIORITY_NICE = -10;

// Read inside the signal handler, so it is an atomic rather than a plain pointer; nullptr means
// signals arrive but nothing is called.
std::atomic<SERVICE_CONSOLE_HANDLER> g_console_handler{nullptr};

// Must run directly after the failing call, before anything else can overwrite errno.
int errno_fail() {
  service_layer_set_last_error(static_cast<uint32_t>(errno));
  return 0;
}

// The text needs size bytes for itself plus its NUL: a 10-character text fits a buffer of 11,
// while a buffer of 10 fails with ENAMETOOLONG and is left untouched.
int copy_out(const std::string& text, char* buf, size_t size) {
  if (text.size() + 1 > size) {
    service_layer_set_last_error(ENAMETOOLONG);
    return 0;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 1;
}

// SIGINT becomes CTRL_C, SIGQUIT CTRL_BREAK, SIGHUP CLOSE, and SIGTERM falls to the SHUTDOWN
// default; errno is restored so the interrupted code sees its own value.
extern "C" void on_console_signal(int sig) {
  const int saved = errno;
  uint32_t event = SERVICE_EVENT_SHUTDOWN;
  switch (sig) {
    case SIGINT: event = SERVICE_EVENT_CTRL_C; break;
    case SIGQUIT: event = SERVICE_EVENT_CTRL_BREAK; break;
    case SIGHUP: event = SERVICE_EVENT_CLOSE; break;
    default: break;
  }
  SERVICE_CONSOLE_HANDLER handler = g_console_handler.load();
  if (handler) handler(event);
  errno = saved;
}

// The handler is stored before sigaction installs the trampoline, so a signal arriving in between
// already finds it; on a failed sigaction the signals installed before it stay installed.
int op_set_console_handler(void*, SERVICE_CONSOLE_HANDLER handler) {
  g_console_handler.store(handler);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_console_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : CONSOLE_SIGNALS) sigaddset(&sa.sa_mask, sig);
  for (int sig : CONSOLE_SIGNALS) {
    if (::sigaction(sig, &sa, nullptr) != 0) return errno_fail();
  }
  return 1;
}

// Async-signal-safe: only sigaction.
void op_remove_console_handler(void*) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : CONSOLE_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

int op_get_cwd(void*, char* buf, size_t size) { return ::getcwd(buf, size) ? 1 : errno_fail(); }
int op_make_dir(void*, const char* path) { return ::mkdir(path, 0755) == 0 ? 1 : errno_fail(); }
int op_make_dirs(void*, const char* path) { return paths_install_dirs(path, 0755) == 0 ? 1 : errno_fail(); }
int op_change_dir(void*, const char* path) { return ::chdir(path) == 0 ? 1 : errno_fail(); }

// The directory is created first, so a returned path always names an existing folder.
int op_common_app_data(void*, char* buf, size_t size) {
  const std::string dir = paths_app_data_dir();
  if (paths_make_dirs(dir) != 0) return errno_fail();
  return copy_out(dir, buf, size);
}

// A zero size fails without setting a last error; otherwise readlink writes no NUL and may
// truncate silently, so a result that fills all size - 1 bytes counts as too long (size 10 and 9
// bytes read fails).
int op_exe_path(void*, char* buf, size_t size) {
  if (size == 0) return 0;
  ssize_t n = ::readlink("/proc/self/exe", buf, size - 1);
  if (n < 0) return errno_fail();
  if (static_cast<size_t>(n) >= size - 1) {
    service_layer_set_last_error(ENAMETOOLONG);
    return 0;
  }
  buf[n] = '\0';
  return 1;
}

// On failure registry_read leaves buf as an empty text whenever size > 0, which the host takes as
// an unset value.
void op_read_main_dir(void*, const char* key, char* buf, size_t size) {
  (void)registry_read(key, MAIN_DIR_VALUE, buf, size);  // a value that cannot be read reads as empty
}
// The seam's write has no result, as the host's algorithm has no use for one: a failed write keeps the old value.
void op_write_main_dir(void*, const char* key, const char* text) { (void)registry_write(key, MAIN_DIR_VALUE, text); }

int op_install(void*, const char* name, const char* path, const char* description) {
  return service_layer_install(name, path, description);
}
int op_uninstall(void*, const char* name) { return service_layer_uninstall(name); }
int op_start(void*, const char* name) { return service_layer_start(name); }
// Both stop and shutdown end up as the same SIGTERM to the supervisor; every other control fails
// with EINVAL.
int op_control(void*, const char* name, uint32_t control) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) {
    service_layer_set_last_error(EINVAL);
    return 0;
  }
  return service_layer_stop(name);
}
int op_query(void*, const char* name, uint32_t* state) { return service_layer_query(name, state); }
int op_run_dispatcher(void*, const char* name, SERVICE_MAIN_FUNC service_main) {
  return service_layer_dispatch(name, service_main);
}
void* op_register_ctrl_handler(void*, const char* name, SERVICE_CTRL_HANDLER handler) {
  return service_layer_register_ctrl(name, handler);
}
int op_set_status(void*, void* handle, const SERVICE_STATUS* status) {
  return service_layer_set_status(handle, status);
}

// A manager that waits for readiness names its socket in NOTIFY_SOCKET (systemd's Type=notify,
// also for a server started in console mode by a unit of its own); without it nothing is sent.
int op_notify_ready(void*) {
  // sd_notify returns a negative errno on failure, 0 when NOTIFY_SOCKET is unset (counted as
  // success here), and a positive value once sent.
  const int r = sd_notify(0, "READY=1");
  if (r < 0) {
    service_layer_set_last_error(static_cast<uint32_t>(-r));
    return 0;
  }
  return 1;
}

// A negative niceness needs privilege, so an unprivileged process fails here with EPERM from
// errno.
int op_raise_priority(void*) { return ::setpriority(PRIO_PROCESS, 0, HIGH_PRIORITY_NICE) == 0 ? 1 : errno_fail(); }

int op_start_sockets(void*) {
  // A send to a closed peer must fail with EPIPE, not end the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return errno_fail();
  // Thousands of connections need more descriptors than the usual soft limit.
  struct rlimit rl;
  // Only the soft limit is raised, up to the hard limit; a failed setrlimit is ignored and the old
  // limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Descriptors 0 to 2 open, so no socket gets one of them.
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails only on a closed descriptor; descriptors below fd were filled first, so open
    // normally returns fd itself, and otherwise the null device is duplicated onto it.
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return errno_fail();
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return 1;
}

int op_is_admin(void*) { return ::geteuid() == 0 ? 1 : 0; }

// Whatever libwrap's failure cause was, it is reported as EAGAIN.
int op_thread_create(void*, SERVICE_THREAD_FUNC func, void* argument, void** handle) {
  LIBWRAP_THREAD thread = nullptr;
  if (libwrap_thread_create(func, argument, &thread) != 0) {
    service_layer_set_last_error(EAGAIN);
    return 0;
  }
  *handle = thread;
  return 1;
}
void op_thread_join(void*, void* handle) { (void)libwrap_thread_join(static_cast<LIBWRAP_THREAD>(handle)); }
void op_sleep_ms(void*, uint32_t ms) { libwrap_sleep(ms); }
// The monotonic clock does not jump when the wall clock is set, so differences of these values are
// safe to use as timeouts.
uint64_t op_now_ms(void*) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t op_last_error(void*) { return service_layer_last_error(); }
void op_set_last_error(void*, uint32_t code) { service_layer_set_last_error(code); }
// snprintf truncates a long message and still terminates it with a NUL.
void op_error_message(void*, uint32_t code, char* buf, size_t size) {
  if (size == 0) return;
  std::snprintf(buf, size, "%s", service_layer_error_text(code).c_str());
}

void op_write_stderr(void*, const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The initialisation is positional, so the entries must follow the order of SERVICE_OPS's fields
// exactly.
const SERVICE_OPS LINUX_OPS = {
    nullptr,
    op_set_console_handler,
    op_remove_console_handler,
    op_get_cwd,
    op_make_dir,
    op_make_dirs,
    op_change_dir,
    op_common_app_data,
    op_exe_path,
    op_read_main_dir,
    op_write_main_dir,
    op_install,
    op_uninstall,
    op_start,
    op_control,
    op_query,
    op_run_dispatcher,
    op_register_ctrl_handler,
    op_set_status,
    op_notify_ready,
    op_raise_priority,
    op_start_sockets,
    op_is_admin,
    op_thread_create,
    op_thread_join,
    op_sleep_ms,
    op_now_ms,
    op_last_error,
    op_set_last_error,
    op_error_message,
    op_write_stderr,
};

}  // namespace

// Returns the plain table no matter which manager is in use.
const SERVICE_OPS* service_linux_ops() { return &LINUX_OPS; }

const SERVICE_OPS* service_platform_ops() {
  // The choice is made once, on the first call, through thread-safe static initialisation; later
  // calls return the same table even if the environment changes.
  static const SERVICE_OPS* const chosen = service_systemd_in_use() ? service_systemd_ops() : &LINUX_OPS;
  return chosen;
}
