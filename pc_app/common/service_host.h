// Service host: runs a program's run function as a service or as a console program.
//
// service_run enters the data directory, acts on the four service switches (once the install
// has registered the service it makes the default data directory's missing parents when no data
// directory was found, so that the service does not fall back to the directory it is started
// from; a refused install makes nothing), and then
// either hands the process to the service dispatcher (when the service layer launched it)
// or calls the run function on the calling thread (console mode). The run function polls
// the descriptor's stop flag, which the control handlers set from other threads (the
// service control thread, or a signal handler in console mode).
//
// Every operating-system action goes through one table of operations, SERVICE_OPS. The
// default table is the platform's (platform/service_ops_linux.h): its service manager is
// systemd where systemd runs the machine, else the service layer. Tests install a fake with
// service_set_ops to drive the algorithm without processes, signals or files.
//
// Functions that take an error buffer copy at most size - 1 characters of
// service_last_error_text into it on failure and return 1 for success, 0 for failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Service states, controls and status values (the numbers the service manager uses)
// ---------------------------------------------------------------------------

constexpr uint32_t SERVICE_STATE_STOPPED = 1;
constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_STATE_RUNNING = 4;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

constexpr uint32_t SERVICE_TYPE_OWN_PROCESS = 16;
constexpr uint32_t SERVICE_ACCEPT_STOP_SHUTDOWN = 5;    // stop (1) | shutdown (4)
constexpr uint32_t SERVICE_EXIT_SPECIFIC_ERROR = 1066;  // exit code when a service-specific code is set

// Console control events (the signals that stand for them in console mode).
constexpr uint32_t SERVICE_EVENT_CTRL_C = 0;      // SIGINT
constexpr uint32_t SERVICE_EVENT_CTRL_BREAK = 1;  // SIGQUIT
constexpr uint32_t SERVICE_EVENT_CLOSE = 2;       // SIGHUP
constexpr uint32_t SERVICE_EVENT_SHUTDOWN = 6;    // SIGTERM

// Bounds of the waits in service_start and service_stop; polled every 100 ms.
constexpr uint32_t SERVICE_START_WAIT_MS = 30000;
constexpr uint32_t SERVICE_STOP_WAIT_MS = 60000;
constexpr uint32_t SERVICE_POLL_MS = 100;

// Text set as the service's description at install.
extern const char SERVICE_DESCRIPTION_TEXT[];

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct SERVICE_DESCRIPTOR;
typedef int (*SERVICE_RUN_FUNC)(SERVICE_DESCRIPTOR* descriptor);

// Filled by the program entry (zeroed first) and handed to service_run.
struct SERVICE_DESCRIPTOR {
  SERVICE_RUN_FUNC run_function;  // the program's run function
  char exe_name[256];             // file name of the program
  char service_name[256];         // service name and display name
  int32_t argc;                   // the process's arguments
  char** argv;
  char main_dir[512];              // the data directory, filled by service_run
  char start_dir[512];             // the current directory when service_run began
  void* status_handle;             // from the control-handler registration (service mode)
  uint32_t current_state;          // the state last reported (initially start pending)
  char registry_key[512];          // key holding "MainDir"
  char data_path[512];             // path below the common application-data folder
  std::atomic<int32_t> stop_flag;  // 0 while running; 1 once a stop is requested
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the stop flag is written from a signal handler");

// What service_report_status hands to the service layer.
struct SERVICE_STATUS {
  uint32_t service_type;       // SERVICE_TYPE_OWN_PROCESS
  uint32_t current_state;      // SERVICE_STATE_*
  uint32_t controls_accepted;  // 0 while start pending, else SERVICE_ACCEPT_STOP_SHUTDOWN
  uint32_t exit_code;          // SERVICE_EXIT_SPECIFIC_ERROR when specific_exit_code != 0
  uint32_t specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;  // ms
};

typedef int (*SERVICE_CONSOLE_HANDLER)(uint32_t event);  // 1 handled, 0 not
typedef void (*SERVICE_CTRL_HANDLER)(uint32_t control);
typedef void (*SERVICE_MAIN_FUNC)(int argc, char** argv);
typedef void (*SERVICE_THREAD_FUNC)(void* argument);

// The operating-system actions of the service host. Unless said otherwise an
// operation returns 1 for success and 0 for failure, leaving an error code that
// last_error reports. ctx is handed to every operation.
struct SERVICE_OPS {
  void* ctx;

  // Console control events: install the handler for all of them / remove it again.
  // remove_console_handler is called from the handler itself (a signal handler on
  // Linux) and must be async-signal-safe.
  int (*set_console_handler)(void* ctx, SERVICE_CONSOLE_HANDLER handler);
  void (*remove_console_handler)(void* ctx);

  // Directories. make_dir creates the last component only; make_dirs also every missing parent,
  // each new one readable by all (mode 0755) whatever the umask, as an installer makes its folders.
  int (*get_cwd)(void* ctx, char* buf, size_t size);
  int (*make_dir)(void* ctx, const char* path);
  int (*make_dirs)(void* ctx, const char* path);
  int (*change_dir)(void* ctx, const char* path);
  int (*common_app_data)(void* ctx, char* buf, size_t size);  // created when missing
  int (*exe_path)(void* ctx, char* buf, size_t size);         // the running program's file

  // The "MainDir" value under a key (reads leave "" on failure; writes report nothing).
  void (*read_main_dir)(void* ctx, const char* key, char* buf, size_t size);
  void (*write_main_dir)(void* ctx, const char* key, const char* text);

  // The service manager.
  int (*install)(void* ctx, const char* name, const char* path, const char* description);
  int (*uninstall)(void* ctx, const char* name);
  int (*start)(void* ctx, const char* name);
  int (*control)(void* ctx, const char* name, uint32_t control);
  int (*query)(void* ctx, const char* name, uint32_t* state);
  // Hands the process to the dispatcher, which calls service_main when this process is
  // the one the manager launched for the named service; 0 when it cannot.
  int (*run_dispatcher)(void* ctx, const char* name, SERVICE_MAIN_FUNC service_main);
  // Returns the status handle, or nullptr on failure.
  void* (*register_ctrl_handler)(void* ctx, const char* name, SERVICE_CTRL_HANDLER handler);
  int (*set_status)(void* ctx, void* handle, const SERVICE_STATUS* status);
  // Tells a manager that waits for it that the program now serves (nothing where none waits).
  int (*notify_ready)(void* ctx);

  // Process set-up.
  int (*raise_priority)(void* ctx);
  int (*start_sockets)(void* ctx);
  int (*is_admin)(void* ctx);

  // Threads and time.
  int (*thread_create)(void* ctx, SERVICE_THREAD_FUNC func, void* argument, void** handle);
  void (*thread_join)(void* ctx, void* handle);
  void (*sleep_ms)(void* ctx, uint32_t ms);
  uint64_t (*now_ms)(void* ctx);  // monotonic

  // The calling thread's last error code and its text.
  uint32_t (*last_error)(void* ctx);
  void (*set_last_error)(void* ctx, uint32_t code);
  void (*error_message)(void* ctx, uint32_t code, char* buf, size_t size);

  // Standard error.
  void (*write_stderr)(void* ctx, const char* text);
};

// Error codes the host itself sets (the service layer uses the same numbers).
constexpr uint32_t SERVICE_ERR_TIMEOUT = 1053;        // did not reach the state in time
constexpr uint32_t SERVICE_ERR_START_ABORTED = 1067;  // stopped again during the start

// ---------------------------------------------------------------------------
// Operations table
// ---------------------------------------------------------------------------

// The table in use (the platform's unless a test installed another).
const SERVICE_OPS* service_ops();
// Installs a table (nullptr restores the platform's); returns the previous table.
const SERVICE_OPS* service_set_ops(const SERVICE_OPS* ops);

// ---------------------------------------------------------------------------
// The framework
// ---------------------------------------------------------------------------

// Data directory, switches, priority, sockets, then service or console mode.
// Returns when the program is done.
void service_run(SERVICE_DESCRIPTOR* descriptor);

// Service entry called by the dispatcher.
void service_main(int argc, char** argv);

// Control handler of service mode: stop and shutdown report stop pending and set the stop flag.
void service_ctrl_handler(uint32_t control);

// Console event handler: Ctrl-C, Ctrl-Break, close and shutdown set the stop flag and
// remove the handler again, so that a second event gets the default handling (the
// process ends). Returns 1 when handled. Async-signal-safe.
int console_ctrl_handler(uint32_t event);

// Stores the state as the descriptor's current state and reports it; the result of the
// layer's status call.
[[nodiscard]] int service_report_status(uint32_t state, uint32_t exit_code, uint32_t specific_exit_code,
                                        uint32_t check_point, uint32_t wait_hint);

// Called by the run function once it serves: a service manager that waits for readiness
// (systemd's Type=notify) ends the start there. 1, or 0 when the manager could not be told.
[[nodiscard]] int service_report_ready();

// ---------------------------------------------------------------------------
// Service manager functions (also used by the configuration tool)
// ---------------------------------------------------------------------------

[[nodiscard]] int service_install(const char* name, const char* path, char* error, size_t size);
[[nodiscard]] int service_uninstall(const char* name, char* error, size_t size);
// Starts the service and waits until it runs: fails when it stops again or after
// SERVICE_START_WAIT_MS. A failed query counts as running.
[[nodiscard]] int service_start(const char* name, char* error, size_t size);
// Sends the stop control and waits until it stopped: fails after SERVICE_STOP_WAIT_MS.
// A failed query counts as stopped.
[[nodiscard]] int service_stop(const char* name, char* error, size_t size);
// The service's state (SERVICE_STATE_*); on failure 0 with the error text in error.
[[nodiscard]] int service_query(const char* name, uint32_t* state, char* error, size_t size);

// The text of the thread's last error code, every byte below 32 or above 127 a blank;
// "" when the code is 0. One static buffer, overwritten by the next call.
const char* service_last_error_text();

// 0 when the process has administrator rights, else 1.
int service_not_admin();

// ---------------------------------------------------------------------------
// Data directory
// ---------------------------------------------------------------------------

// "MainDir" under the key into buf (at most 511 bytes); "" on any failure.
void service_read_main_dir(const char* key, char* buf, size_t size);
// Stores the text as "MainDir" under the key; failures are ignored.
void service_write_main_dir(const char* key, const char* text);
// main_dir := the common application-data folder, "/", the descriptor's data path.
void service_default_main_dir(SERVICE_DESCRIPTOR* descriptor);
