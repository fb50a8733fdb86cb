// Service host: the data-directory search, the service switches, the service/console
// decision, service_main's status sequence and the bounded start and stop waits.
// Every operating-system action goes through the SERVICE_OPS table.
#include "common/service_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/platform/service_ops_linux.h"

const char SERVICE_DESCRIPTION_TEXT[] =
    "Velmor\xC2\xAE Quorvex - Server is an intelligent device that allows you to communicate and "
    "monitor your assets.";

namespace {

// The descriptor handed to service_run; the control handlers reach it through this.
SERVICE_DESCRIPTOR* g_service = nullptr;
// The operations table; nullptr means the platform's. Read from the console handler.
std::atomic<const SERVICE_OPS*> g_ops{nullptr};
// Set by service_run when it found no data directory and works in its start directory; a
// service, searching the same way, would find none either.
bool g_in_start_dir = false;
// Serialises status reports (main thread and control thread) and guards current_state.
std::mutex g_status_mutex;
// service_last_error_text's buffer.
char g_error_text[2048];

void copy_text(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void print_error(const SERVICE_OPS* ops, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_error(const SERVICE_OPS* ops, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ops->write_stderr(ops->ctx, text);
}

// Copies the last error's text into the caller's buffer and reports failure.
int fail(char* error, size_t size) {
  if (error) copy_text(error, size, service_last_error_text());
  return 0;
}

void run_function_thread(void* argument) {
  auto* descriptor = static_cast<SERVICE_DESCRIPTOR*>(argument);
  descriptor->run_function(descriptor);
}

// The common application-data folder, "/", the data path; 0 when there is no such folder or the
// path does not fit (a cut one would name another directory).
int default_main_dir(const SERVICE_OPS* ops, const char* data_path, char* buf, size_t size) {
  char app_data[512];
  buf[0] = '\0';
  if (!ops->common_app_data(ops->ctx, app_data, sizeof app_data)) return 0;
  int n = std::snprintf(buf, size, "%s/%s", app_data, data_path);
  if (n >= 0 && static_cast<size_t>(n) < size) return 1;
  buf[0] = '\0';
  return 0;
}

// Steps 3 to 5 of service_run: registry value, default folder, else the current directory.
// Returns 0 when it ended in the current directory.
int enter_main_dir(SERVICE_DESCRIPTOR* d, const SERVICE_OPS* ops) {
  service_read_main_dir(d->registry_key, d->main_dir, sizeof d->main_dir);
  if (d->main_dir[0] != '\0') {
    ops->make_dir(ops->ctx, d->main_dir);
    if (ops->change_dir(ops->ctx, d->main_dir)) return 1;
  }
  service_default_main_dir(d);
  if (d->main_dir[0] != '\0') {
    ops->make_dir(ops->ctx, d->main_dir);
    if (ops->change_dir(ops->ctx, d->main_dir)) {
      service_write_main_dir(d->registry_key, d->main_dir);
      return 1;
    }
  }
  if (!ops->get_cwd(ops->ctx, d->main_dir, sizeof d->main_dir)) d->main_dir[0] = '\0';
  return 0;
}

// The folders an installer makes for the service: the default data directory's missing parents,
// so that the service's first start creates and enters the data directory instead of working in
// the directory the service manager starts it from ("/" under systemd). Needed only when this run
// found no data directory ("" in buf otherwise). The data directory itself stays the server's to
// make, and a "MainDir" elsewhere keeps the server's rule: its parents are never made.
int default_parents(const SERVICE_DESCRIPTOR* d, char* buf, size_t buf_size, char* error, size_t size) {
  buf[0] = '\0';
  if (!g_in_start_dir) return 1;
  const SERVICE_OPS* ops = service_ops();
  ops->set_last_error(ops->ctx, 0);
  if (!default_main_dir(ops, d->data_path, buf, buf_size)) {
    const char* why = service_last_error_text();
    std::snprintf(error, size, "cannot name the default data directory%s%s", why[0] ? ": " : "", why);
    return 0;
  }
  *std::strrchr(buf, '/') = '\0';  // its parent (default_main_dir put a '/' in)
  return 1;
}

// The folders are made only once the registration went ahead: a refused or failed install leaves
// the file system as it was, so a registered service keeps the data directory it works in. They
// are made before the switch returns, and neither service manager starts a service it registers.
int switch_install(SERVICE_DESCRIPTOR* d, char* error, size_t size) {
  char parents[512];
  if (!default_parents(d, parents, sizeof parents, error, size)) return 0;
  const SERVICE_OPS* ops = service_ops();
  // The registered path is the running program's own file, wherever it was started from;
  // the start directory is only the fallback when that cannot be read.
  char path[1024];
  if (!ops->exe_path(ops->ctx, path, sizeof path)) {
    int n = std::snprintf(path, sizeof path, "%s/%s", d->start_dir, d->exe_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) path[0] = '\0';
  }
  if (!service_install(d->service_name, path, error, size)) return 0;
  if (parents[0] == '\0' || ops->make_dirs(ops->ctx, parents)) return 1;
  // No service stays registered that would find no data directory and work in "/".
  std::snprintf(error, size, "cannot create %s: %s", parents, service_last_error_text());
  if (!ops->uninstall(ops->ctx, d->service_name)) {
    const size_t used = std::strlen(error);
    std::snprintf(error + used, size - used, "; it stays registered: %s", service_last_error_text());
  }
  return 0;
}
int switch_uninstall(SERVICE_DESCRIPTOR* d, char* error, size_t size) {
  return service_uninstall(d->service_name, error, size);
}
int switch_start(SERVICE_DESCRIPTOR* d, char* error, size_t size) {
  return service_start(d->service_name, error, size);
}
int switch_stop(SERVICE_DESCRIPTOR* d, char* error, size_t size) { return service_stop(d->service_name, error, size); }

struct SERVICE_SWITCH {
  const char* text;
  int (*act)(SERVICE_DESCRIPTOR* d, char* error, size_t size);
  const char* failure_format;  // service name, error text
};

const SERVICE_SWITCH SERVICE_SWITCHES[] = {
    {"-iService", switch_install, "Cannot install service %s (%s).\n"},
    {"-uService", switch_uninstall, "Cannot uninstall service %s (%s).\n"},
    {"-runService", switch_start, "Cannot start service %s (%s).\n"},
    {"-stopService", switch_stop, "Cannot stop service %s (%s).\n"},
};

// Acts on the first argument that is a service switch. Returns 1 when one acted.
int run_switches(SERVICE_DESCRIPTOR* d, const SERVICE_OPS* ops) {
  for (int i = 1; i < d->argc; ++i) {
    const char* arg = d->argv[i];
    if (arg == nullptr) continue;
    for (const SERVICE_SWITCH& sw : SERVICE_SWITCHES) {
      if (std::strcmp(arg, sw.text) != 0) continue;
      char error[2048] = "";
      if (!sw.act(d, error, sizeof error)) print_error(ops, sw.failure_format, d->service_name, error);
      return 1;
    }
  }
  return 0;
}

// Waits in SERVICE_POLL_MS steps until the service reaches the wanted state.
int wait_for_state(const SERVICE_OPS* ops, const char* name, uint32_t wanted, uint32_t limit_ms, char* error,
                   size_t size) {
  const uint64_t begin = ops->now_ms(ops->ctx);
  for (;;) {
    ops->sleep_ms(ops->ctx, SERVICE_POLL_MS);
    uint32_t state = 0;
    // A failed query counts as the wanted state.
    if (!ops->query(ops->ctx, name, &state) || state == wanted) return 1;
    if (wanted == SERVICE_STATE_RUNNING && state == SERVICE_STATE_STOPPED) {
      ops->set_last_error(ops->ctx, SERVICE_ERR_START_ABORTED);
      return fail(error, size);
    }
    if (ops->now_ms(ops->ctx) - begin >= limit_ms) {
      ops->set_last_error(ops->ctx, SERVICE_ERR_TIMEOUT);
      return fail(error, size);
    }
  }
}

}  // namespace

const SERVICE_OPS* service_ops() {
  const SERVICE_OPS* ops = g_ops.load();
  return ops ? ops : service_platform_ops();
}

const SERVICE_OPS* service_set_ops(const SERVICE_OPS* ops) {
  const SERVICE_OPS* previous = g_ops.exchange(ops);
  return previous ? previous : service_platform_ops();
}

void service_run(SERVICE_DESCRIPTOR* descriptor) {
  const SERVICE_OPS* ops = service_ops();
  g_service = descriptor;
  descriptor->current_state = SERVICE_STATE_START_PENDING;
  ops->set_console_handler(ops->ctx, console_ctrl_handler);

  if (!ops->get_cwd(ops->ctx, descriptor->start_dir, sizeof descriptor->start_dir)) descriptor->start_dir[0] = '\0';
  g_in_start_dir = !enter_main_dir(descriptor, ops);

  if (run_switches(descriptor, ops)) return;

  if (!ops->raise_priority(ops->ctx))
    print_error(ops, "Increase process priority error: %d", static_cast<int>(ops->last_error(ops->ctx)));

  if (!ops->start_sockets(ops->ctx)) {
    print_error(ops, "Cannot start windows socket library\n");
    return;
  }

  uint32_t state = 0;
  if (ops->query(ops->ctx, descriptor->service_name, &state) && state == SERVICE_STATE_START_PENDING) {
    if (!ops->run_dispatcher(ops->ctx, descriptor->service_name, service_main))
      print_error(ops, "Cannot start dispatcher");
    return;
  }
  descriptor->run_function(descriptor);
}

void service_main(int, char**) {
  const SERVICE_OPS* ops = service_ops();
  SERVICE_DESCRIPTOR* d = g_service;
  void* handle = ops->register_ctrl_handler(ops->ctx, d->service_name, service_ctrl_handler);
  if (handle == nullptr) {
    print_error(ops, "Cannot register CtrlHandler\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    d->status_handle = handle;
  }
  // Here and below: the service runs whether or not the service manager could be told of each step.
  (void)service_report_status(SERVICE_STATE_START_PENDING, 0, 0, 1, 3000);

  void* thread = nullptr;
  const bool started = ops->thread_create(ops->ctx, run_function_thread, d, &thread) != 0;
  if (started) {
    (void)service_report_status(SERVICE_STATE_START_PENDING, 0, 0, 0, 500);
    ops->sleep_ms(ops->ctx, 500);
    (void)service_report_status(SERVICE_STATE_RUNNING, 0, 0, 0, 0);
    ops->thread_join(ops->ctx, thread);
  } else {
    print_error(ops, "Cannot create main thread\n");
  }
  (void)service_report_status(SERVICE_STATE_STOPPED, 0, started ? 0 : 1, 0, 0);
}

void service_ctrl_handler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    (void)service_report_status(SERVICE_STATE_STOP_PENDING, 0, 0, 1, 4000);
    g_service->stop_flag.store(1);
    return;
  }
  uint32_t state;
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    state = g_service->current_state;
  }
  (void)service_report_status(state, 0, 0, 0, 0);
}

int console_ctrl_handler(uint32_t event) {
  switch (event) {
    case SERVICE_EVENT_CTRL_C:
    case SERVICE_EVENT_CTRL_BREAK:
    case SERVICE_EVENT_CLOSE:
    case SERVICE_EVENT_SHUTDOWN: {
      if (g_service) g_service->stop_flag.store(1);
      const SERVICE_OPS* ops = service_ops();
      ops->remove_console_handler(ops->ctx);
      return 1;
    }
    default: return 0;
  }
}

int service_report_status(uint32_t state, uint32_t exit_code, uint32_t specific_exit_code, uint32_t check_point,
                          uint32_t wait_hint) {
  const SERVICE_OPS* ops = service_ops();
  SERVICE_STATUS status;
  status.service_type = SERVICE_TYPE_OWN_PROCESS;
  status.current_state = state;
  status.controls_accepted = state == SERVICE_STATE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP_SHUTDOWN;
  status.exit_code = specific_exit_code != 0 ? SERVICE_EXIT_SPECIFIC_ERROR : exit_code;
  status.specific_exit_code = specific_exit_code;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_service->current_state = state;
  return ops->set_status(ops->ctx, g_service->status_handle, &status);
}

int service_report_ready() {
  const SERVICE_OPS* ops = service_ops();
  return ops->notify_ready(ops->ctx);
}

int service_install(const char* name, const char* path, char* error, size_t size) {
  const SERVICE_OPS* ops = service_ops();
  if (!ops->install(ops->ctx, name, path, SERVICE_DESCRIPTION_TEXT)) return fail(error, size);
  return 1;
}

int service_uninstall(const char* name, char* error, size_t size) {
  const SERVICE_OPS* ops = service_ops();
  if (!ops->uninstall(ops->ctx, name)) return fail(error, size);
  return 1;
}

int service_start(const char* name, char* error, size_t size) {
  const SERVICE_OPS* ops = service_ops();
  if (!ops->start(ops->ctx, name)) return fail(error, size);
  return wait_for_state(ops, name, SERVICE_STATE_RUNNING, SERVICE_START_WAIT_MS, error, size);
}

int service_stop(const char* name, char* error, size_t size) {
  const SERVICE_OPS* ops = service_ops();
  if (!ops->control(ops->ctx, name, SERVICE_CONTROL_STOP)) return fail(error, size);
  return wait_for_state(ops, name, SERVICE_STATE_STOPPED, SERVICE_STOP_WAIT_MS, error, size);
}

int service_query(const char* name, uint32_t* state, char* error, size_t size) {
  const SERVICE_OPS* ops = service_ops();
  if (!ops->query(ops->ctx, name, state)) return fail(error, size);
  return 1;
}

const char* service_last_error_text() {
  const SERVICE_OPS* ops = service_ops();
  const uint32_t code = ops->last_error(ops->ctx);
  g_error_text[0] = '\0';
  if (code == 0) return g_error_text;
  ops->error_message(ops->ctx, code, g_error_text, sizeof g_error_text);
  g_error_text[sizeof g_error_text - 1] = '\0';
  for (char* p = g_error_text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c > 127) *p = ' ';
  }
  return g_error_text;
}

int service_not_admin() {
  const SERVICE_OPS* ops = service_ops();
  return ops->is_admin(ops->ctx) ? 0 : 1;
}

void service_read_main_dir(const char* key, char* buf, size_t size) {
  if (size == 0) return;
  buf[0] = '\0';
  const SERVICE_OPS* ops = service_ops();
  ops->read_main_dir(ops->ctx, key, buf, size < 512 ? size : 512);
}

void service_write_main_dir(const char* key, const char* text) {
  const SERVICE_OPS* ops = service_ops();
  ops->write_main_dir(ops->ctx, key, text);
}

void service_default_main_dir(SERVICE_DESCRIPTOR* descriptor) {
  (void)default_main_dir(service_ops(), descriptor->data_path, descriptor->main_dir, sizeof descriptor->main_dir);
}
