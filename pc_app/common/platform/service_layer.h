// Linux service layer: the stand-in for a service manager.
//
// Files (below QUORVEX_ROOT, see paths.h):
//   etc/quorvex/services/<name>.conf   registration, "key = value" lines, written atomically
//   run/quorvex/<name>.lock            flock'ed for the service's whole life; holds the pids
//                                      of the supervisor and of the current worker
//   run/quorvex/<name>.status          the last reported status ("key=value" lines with the
//                                      service state numbers), replaced atomically
//
// A start forks twice into a small supervisor that holds the lock, then fork/execs the
// registered binary with no arguments and SERVICE_LAYER_MARKER_ENV=<name> in its
// environment (the worker). The supervisor forwards a stop (SIGTERM or SIGINT) to the
// worker, restarts a worker that ended without reporting "stopped" (after at least
// SERVICE_LAYER_RESTART_DELAY_MS) and writes the final "stopped" status. Whether the
// service runs is decided by the lock alone: stale status files after a crash are harmless.
//
// Functions return 1 for success and 0 for failure, leaving a code for
// service_layer_last_error (per thread): errno values, or the SERVICE_LAYER_ERR_* codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SERVICE_STATUS;

// Environment variable that tells the launched worker which service it is.
constexpr char SERVICE_LAYER_MARKER_ENV[] = "QUORVEX_SERVICE";
// Least time between two worker starts after a failure (a crash loop must not spin).
constexpr uint32_t SERVICE_LAYER_RESTART_DELAY_MS = 1000;

// Error codes above the errno range (numbers of the same conditions in the service manager).
constexpr uint32_t SERVICE_LAYER_ERR_TIMEOUT = 1053;
constexpr uint32_t SERVICE_LAYER_ERR_ALREADY_RUNNING = 1056;
constexpr uint32_t SERVICE_LAYER_ERR_DOES_NOT_EXIST = 1060;
constexpr uint32_t SERVICE_LAYER_ERR_NOT_ACTIVE = 1062;
constexpr uint32_t SERVICE_LAYER_ERR_NO_DISPATCHER = 1063;
constexpr uint32_t SERVICE_LAYER_ERR_START_ABORTED = 1067;
constexpr uint32_t SERVICE_LAYER_ERR_EXISTS = 1073;

uint32_t service_layer_last_error();
void service_layer_set_last_error(uint32_t code);
// The message of a code: the fixed texts above, strerror for errno values.
std::string service_layer_error_text(uint32_t code);

// File locations (names with '/', control characters, "." or ".." are refused: "").
std::string service_layer_conf_path(const char* name);
std::string service_layer_lock_path(const char* name);
std::string service_layer_status_path(const char* name);

// Registration. Install fails with ..._EXISTS when registered; uninstall with
// ..._DOES_NOT_EXIST when not (a running instance keeps running).
[[nodiscard]] int service_layer_install(const char* name, const char* binary_path, const char* description);
[[nodiscard]] int service_layer_uninstall(const char* name);
// The registered binary ("" when not registered or unreadable).
std::string service_layer_binary_path(const char* name);

// Launches the supervisor and returns at once (the status is start pending then);
// ..._ALREADY_RUNNING when the lock is held.
[[nodiscard]] int service_layer_start(const char* name);
// Sends a stop (SIGTERM) to the supervisor; ..._NOT_ACTIVE when not running.
[[nodiscard]] int service_layer_stop(const char* name);
// Stopped when the lock is free, else the state in the status file (start pending when
// unreadable). ..._DOES_NOT_EXIST when not registered.
[[nodiscard]] int service_layer_query(const char* name, uint32_t* state);

// Worker side. dispatch runs service_main when SERVICE_LAYER_MARKER_ENV names this service
// (the marker is removed first), else fails with ..._NO_DISPATCHER.
[[nodiscard]] int service_layer_dispatch(const char* name, void (*service_main)(int argc, char** argv));
// Maps SIGTERM and SIGINT to handler(stop) on a control thread; returns the status handle
// (nullptr on failure).
void* service_layer_register_ctrl(const char* name, void (*handler)(uint32_t control));
// Writes the status file atomically.
[[nodiscard]] int service_layer_set_status(void* handle, const SERVICE_STATUS* status);
// Reads the state from a status file; 0 when it holds none.
[[nodiscard]] int service_layer_read_status_state(const std::string& path, uint32_t* state);

// Writes a file through a temporary file beside it and a rename, so that it is never seen
// half-written; with replace false an existing file fails with ..._EXISTS and stays. The file gets
// exactly the mode whatever the umask, and is synced before the rename, its folder after it.
[[nodiscard]] int service_layer_write_file(const std::string& path, const std::string& text, unsigned mode,
                                           bool replace);
