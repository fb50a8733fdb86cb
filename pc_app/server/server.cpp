// The server's run function: the start-up order, the 100 ms main loop and the shutdown
// order, each as a table of steps. No start-up step stops the start: each step logs its own
// failure and the server runs with that part missing.
//
// Adding a subsystem: write its step function below (void step_x(SERVER_STATE*)) and put
// it into the table at the place marked for it. Steps that only run when another step
// succeeded test SERVER_STATE (for example cpm_result for the call server).
#include "server/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/db/cnf_init.h"
#include "common/db/db_notify.h"
#include "common/db/param.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/version_file.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/platform/service_data_lock.h"
#include "common/timer.h"
#include "common/timing.h"
#include "server/cp/lift_ident.h"
#include "server/cp/outgoing_calls.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/dp/fs_storage.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"
#include "server/scheduler/email.h"
#include "server/scheduler/qx_srv_scheduler.h"
#include "server/scheduler/report.h"

// A table entry; the line number marks the measured block in the timing lines.
#define SERVER_STEP_ENTRY(name, func) \
  { name, func, false, __LINE__ }
#define SERVER_MEASURED_STEP(name, func) \
  { name, func, true, __LINE__ }

namespace {

// Limits of the SIP stack build, shown in the start log.
constexpr int SIP_MAX_CALLS = 512;
constexpr int SIP_MAX_ACCOUNTS = 32;
constexpr int SIP_MAX_PLAYERS = SIP_MAX_ACCOUNTS;
constexpr int SIP_FD_SETSIZE_SETABLE = 1;
constexpr int SIP_IOQ_MAX_HANDLERS = 5000;

// ---- start-up steps ----------------------------------------------------------------

void step_data_dir(SERVER_STATE* s) {
  // The service host has made the data directory current.
  std::vector<char> buf(4096);
  s->data_dir = ::getcwd(buf.data(), buf.size()) ? buf.data() : ".";
  s->sip_log_path = s->data_dir + "/logs/pjsip.log";
}

void step_data_lock(SERVER_STATE* s) {
  // Held for the whole run so that a database import or migration by the configuration
  // tool can see that a server uses this directory.
  s->data_lock_fd = service_data_lock_acquire(s->data_dir.c_str());
  s->data_lock_error = s->data_lock_fd < 0 ? errno : 0;
}

void step_log_open(SERVER_STATE* s) { server_log_open(s->data_dir.c_str()); }

void step_start_message(SERVER_STATE* s) {
  log_both(LOG_INFO, LOG_CAT_TCP, "Velmor Quorvex Server version %s start", SERVER_VERSION_TEXT);
  log_both(LOG_INFO, LOG_CAT_TCP, "Application data directory: '%s'", s->data_dir.c_str());
  if (s->data_lock_fd < 0) {
    // The server runs on without it, but the tool can no longer see that the database is in use.
    const int e = s->data_lock_error;
    log_both(LOG_WARN, LOG_CAT_TCP,
             "Data directory lock %s/%s not taken (%s): the configuration tool cannot see that this server uses the "
             "directory",
             s->data_dir.c_str(), SERVICE_DATA_LOCK_FILE,
             e == EWOULDBLOCK ? "another process holds it" : std::strerror(e));
  }
  log_both(LOG_INFO, LOG_CAT_TCP,
           "pjsip_config: max_calls=%d, max_acc=%d, max_players=%d, fd_setsize_setable=%d, ioq_max_handlers=%d",
           SIP_MAX_CALLS, SIP_MAX_ACCOUNTS, SIP_MAX_PLAYERS, SIP_FD_SETSIZE_SETABLE, SIP_IOQ_MAX_HANDLERS);
}

void step_previous_version(SERVER_STATE* s) {
  if (act_version_is_older(&s->ansi) == 1) log_both(LOG_ERR, LOG_CAT_TCP, "last db version info file not obtained");
  log_both(LOG_INFO, LOG_CAT_TCP, "ASCII encoding: %d", s->ansi);
}

void step_cipher_selftest(SERVER_STATE*) {
  if (db_cipher_selftest() == PWD_SELFTEST_BROKEN) log_both(LOG_ERR, LOG_CAT_TCP, "broken encryption/decryption");
}

void step_notify_init(SERVER_STATE*) { db_notify_init(); }

// A failure is logged, and the start goes on: each subsystem meets the database as it is.
void step_cnf_init(SERVER_STATE* s) { (void)cnf_init(0, s->ansi); }

// The server runs on without a runtime database (the engine has logged why): calls are still taken and
// recorded, only what clients read of the runtime state is missing.
void step_rtdb_init(SERVER_STATE*) { (void)rtdb_init(); }

void step_check_db_values(SERVER_STATE*) {
  if (server_check_db_values() == 1)
    log_both(LOG_ERR, LOG_CAT_DB, "some wrong or missing db values have been detected");
}

void step_email_init(SERVER_STATE*) { email_init(); }

// Each timer that cannot be added is logged; the server runs with the others.
void step_timers_init(SERVER_STATE*) { (void)server_timers_init(); }

// Without its thread the planned tasks wait; the server still serves calls and clients.
void step_scheduler_start(SERVER_STATE*) { (void)qx_srv_scheduler_start(); }

void step_report_init(SERVER_STATE*) { report_init(); }

void step_port_argument(SERVER_STATE* s) {
  const uint16_t port = server_port_argument(s->descriptor->argc, s->descriptor->argv);
  if (port != 0) (void)cnf_set_listen_port(port);  // a failed write is logged; the stored port stays
}

void step_version_file(SERVER_STATE*) { server_write_version_file(); }

void step_storages(SERVER_STATE*) { fs_mount_storages(); }

void step_call_server(SERVER_STATE* s) {
  s->cpm_result = qx_srv_cpm_start(s->sip_log_path.c_str(), s->data_dir.c_str());
}

// ---- loop-turn steps -----------------------------------------------------------------

void step_tcp_server_start(SERVER_STATE* s) {
  // Started at the first turn, and again whenever its thread ended by itself (port in use).
  if (tcp_server_get_state() != TCP_SERVER_STOPPED) return;
  ++s->tcp_starts;
  if (tcp_server_start() != 0) log_both(LOG_ERR, LOG_CAT_TCP, "Velmor Quorvex Server start failed!");
}

void step_loop_sleep(SERVER_STATE*) { libwrap_sleep(SERVER_LOOP_SLEEP_MS); }

void step_service_ready(SERVER_STATE* s) {
  // The server serves once the TCP server listens. When its first try ended without the port,
  // the server runs without it (it tries again every turn), and is ready all the same.
  if (s->ready_reported || (tcp_server_port() == 0 && s->tcp_starts < 2)) return;
  (void)service_report_ready();  // outside systemd there is nobody to tell
  s->ready_reported = true;
}

void step_email_drain(SERVER_STATE*) { email_queue_drain(); }

// ---- shutdown steps ------------------------------------------------------------------

void step_stop_message(SERVER_STATE*) { log_both(LOG_INFO, LOG_CAT_TCP, "Velmor Quorvex Server finished.\n\n"); }

void step_scheduler_stop(SERVER_STATE*) { qx_srv_scheduler_stop(); }

void step_tcp_server_stop(SERVER_STATE*) { tcp_server_stop(); }

void step_outgoing_calls_init(SERVER_STATE* s) {
  if (s->cpm_result == 0) outgoing_calls_init();
}

void step_email_stop(SERVER_STATE*) { email_stop(); }

void step_outgoing_calls_stop(SERVER_STATE* s) {
  // Before the call server: the pass runs on the SIP thread, which must still be there.
  if (s->cpm_result == 0) outgoing_calls_deinit();
}

void step_call_server_stop(SERVER_STATE* s) {
  if (s->cpm_result != 0) return;
  qx_srv_cpm_stop();
  s->cpm_result = 1;
}

void step_timers_teardown(SERVER_STATE*) { timer_teardown(); }

void step_notify_shutdown(SERVER_STATE*) { db_notify_shutdown(); }

void step_rtdb_close(SERVER_STATE*) { rtdb_close(); }

void step_cnf_close(SERVER_STATE*) { cnf_close(); }

void step_log_close(SERVER_STATE*) { server_log_close(); }

void step_data_unlock(SERVER_STATE* s) {
  service_data_lock_release(s->data_lock_fd);
  s->data_lock_fd = -1;
}

// ---- the tables ----------------------------------------------------------------------

const SERVER_STEP START_STEPS[] = {
    SERVER_STEP_ENTRY("data directory", step_data_dir),
    SERVER_STEP_ENTRY("data directory lock", step_data_lock),
    SERVER_STEP_ENTRY("log files", step_log_open),
    SERVER_STEP_ENTRY("start message", step_start_message),
    SERVER_STEP_ENTRY("previous data version", step_previous_version),
    SERVER_STEP_ENTRY("password cipher self-test", step_cipher_selftest),
    SERVER_STEP_ENTRY("notification layer", step_notify_init),
    SERVER_STEP_ENTRY("configuration database", step_cnf_init),
    SERVER_STEP_ENTRY("runtime database", step_rtdb_init),
    SERVER_STEP_ENTRY("configuration values", step_check_db_values),
    SERVER_MEASURED_STEP("e-mail module", step_email_init),
    SERVER_MEASURED_STEP("timers", step_timers_init),
    SERVER_MEASURED_STEP("scheduler", step_scheduler_start),
    SERVER_MEASURED_STEP("reports", step_report_init),
    SERVER_STEP_ENTRY("TCP port argument", step_port_argument),
    SERVER_STEP_ENTRY("version file", step_version_file),
    SERVER_STEP_ENTRY("file storages", step_storages),
    SERVER_STEP_ENTRY("call server", step_call_server),
    SERVER_STEP_ENTRY("outgoing checking calls", step_outgoing_calls_init),
};

const SERVER_STEP LOOP_STEPS[] = {
    SERVER_STEP_ENTRY("TCP server", step_tcp_server_start),
    SERVER_STEP_ENTRY("sleep", step_loop_sleep),
    SERVER_STEP_ENTRY("service readiness", step_service_ready),
    SERVER_STEP_ENTRY("e-mail queue", step_email_drain),
};

const SERVER_STEP STOP_STEPS[] = {
    SERVER_STEP_ENTRY("scheduler", step_scheduler_stop),
    SERVER_STEP_ENTRY("TCP server", step_tcp_server_stop),
    SERVER_STEP_ENTRY("e-mail module", step_email_stop),
    SERVER_STEP_ENTRY("outgoing checking calls", step_outgoing_calls_stop),
    SERVER_STEP_ENTRY("call server", step_call_server_stop),
    SERVER_STEP_ENTRY("stop message", step_stop_message),
    SERVER_STEP_ENTRY("timers", step_timers_teardown),
    SERVER_STEP_ENTRY("notification layer", step_notify_shutdown),
    SERVER_STEP_ENTRY("runtime database", step_rtdb_close),
    SERVER_STEP_ENTRY("configuration database", step_cnf_close),
    SERVER_STEP_ENTRY("log files", step_log_close),
    SERVER_STEP_ENTRY("data directory lock", step_data_unlock),
};

// Bounds of the measured block: the line numbers of its first and last step.
void measured_block_lines(const SERVER_STEP* steps, size_t count, int* begin, int* end) {
  *begin = *end = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!steps[i].measured) continue;
    if (*begin == 0) *begin = steps[i].line;
    *end = steps[i].line;
  }
}

}  // namespace

const SERVER_STEP* server_start_steps(size_t* count) {
  *count = sizeof START_STEPS / sizeof START_STEPS[0];
  return START_STEPS;
}
const SERVER_STEP* server_loop_steps(size_t* count) {
  *count = sizeof LOOP_STEPS / sizeof LOOP_STEPS[0];
  return LOOP_STEPS;
}
const SERVER_STEP* server_stop_steps(size_t* count) {
  *count = sizeof STOP_STEPS / sizeof STOP_STEPS[0];
  return STOP_STEPS;
}

void server_run_steps(const SERVER_STEP* steps, size_t count, SERVER_STATE* state) {
  int begin_line, end_line;
  measured_block_lines(steps, count, &begin_line, &end_line);
  bool in_block = false;
  uint64_t block_start = 0;
  for (size_t i = 0; i < count; ++i) {
    const SERVER_STEP& step = steps[i];
    if (!step.measured) {
      step.run(state);
      continue;
    }
    // The millisecond tick is 32 bits, widened; differences keep the low 32 bits.
    const uint64_t before = libwrap_ms_tick();
    if (!in_block) {
      in_block = true;
      block_start = before;
    }
    step.run(state);
    const uint64_t after = libwrap_ms_tick();
    print_timing(__FILE__, begin_line, end_line, after - before);
    const bool block_ends = i + 1 == count || !steps[i + 1].measured;
    if (block_ends) {
      print_timing(__FILE__, begin_line, end_line, after - block_start);
      in_block = false;
    }
  }
}

int server_log_open(const char* data_dir) {
  LOG_CONFIG config;
  std::memset(&config, 0, sizeof config);
  config.max_files = SERVER_LOG_FILES;
  config.max_file_size = SERVER_LOG_FILE_SIZE;
  std::snprintf(config.log_dir, sizeof config.log_dir, "%s/logs", data_dir);
  log_init(&config);
  log_console_init();
  return 0;
}

int server_log_close() {
  log_close();
  return 0;
}

void server_write_version_file() {
  FILE* f = std::fopen(SERVER_VERSION_FILE, "w");
  if (f == nullptr) return;
  std::fputs(SERVER_VERSION_TEXT, f);
  std::fclose(f);
}

void server_fill_descriptor(SERVICE_DESCRIPTOR* d, int argc, char** argv) {
  d->run_function = server_main;
  std::snprintf(d->exe_name, sizeof d->exe_name, "%s", SERVER_EXE_NAME);
  std::snprintf(d->service_name, sizeof d->service_name, "%s", SERVER_SERVICE_NAME);
  std::snprintf(d->registry_key, sizeof d->registry_key, "%s", SERVER_REGISTRY_KEY);
  std::snprintf(d->data_path, sizeof d->data_path, "%s", SERVER_DATA_PATH);
  d->argc = argc;
  d->argv = argv;
  d->stop_flag.store(0);
}

int server_program_main(int argc, char** argv) {
  if (service_not_admin()) {
    std::printf("\n Administrator rights are required to run the QuorvexServer\n");
    std::fflush(stdout);
    const SERVICE_OPS* ops = service_ops();
    ops->sleep_ms(ops->ctx, SERVER_NOT_ADMIN_WAIT_MS);
    return 1;
  }
  // Static: the console handler keeps pointing at it until the process has ended.
  static SERVICE_DESCRIPTOR descriptor{};
  server_fill_descriptor(&descriptor, argc, argv);
  service_run(&descriptor);
  return 0;
}

int server_main(SERVICE_DESCRIPTOR* descriptor) {
  SERVER_STATE state;
  state.descriptor = descriptor;
  size_t count;
  const SERVER_STEP* steps = server_start_steps(&count);
  server_run_steps(steps, count, &state);
  steps = server_loop_steps(&count);
  while (descriptor->stop_flag.load() == 0) server_run_steps(steps, count, &state);
  steps = server_stop_steps(&count);
  server_run_steps(steps, count, &state);
  return 0;
}

int server_check_db_values() { return lift_check_clip_length(SERVER_MIN_CLIP_LENGTH) == 1 ? 1 : 0; }

uint16_t server_port_argument(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return 0;
  // atoi then 16 bits, as the command line always did: 70000 stores 4464.
  return static_cast<uint16_t>(std::atoi(argv[1]));
}

namespace {

void server_scheduler_timer(void*, const TIME_VALUE*) { qx_srv_scheduler_tick(); }

void server_keepalive_timer(void*, const TIME_VALUE*) { tcp_clients_flush_all(); }

}  // namespace

int server_timers_init() {
  timer_init();
  int result = 0;
  if (timer_add(nullptr, server_scheduler_timer, nullptr, SERVER_SCHEDULER_PERIOD_MS, 1) == nullptr) {
    log_both(LOG_ERR, LOG_CAT_TCP, "scheduler timer cannot be initialized");
    result = 1;
  }
  if (timer_add(nullptr, server_keepalive_timer, nullptr, SERVER_KEEPALIVE_PERIOD_MS, 1) == nullptr) {
    log_both(LOG_ERR, LOG_CAT_TCP, "Keep-alive timer cannot be initialized");
    result = 1;
  }
  return result;
}

void timer_teardown() { timer_clear_all(); }
