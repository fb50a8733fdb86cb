// The server's program entry and run function.
//
// server_main brings the subsystems up in a fixed order, keeps the process alive in a
// 100 ms main loop until the descriptor's stop flag is set, and brings them down again in
// a fixed order. The three orders are tables of steps in server.cpp (start, loop turn,
// stop); a subsystem joins the server by adding its step to the right table at the place
// its comment marks.
//
// Threads: everything here runs on one thread (the process thread in console mode, the
// service's run-function thread in service mode). The stop flag is the only word another
// thread writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/service_host.h"

constexpr char SERVER_VERSION_TEXT[] = "2.8.7.33.34";
constexpr char SERVER_EXE_NAME[] = "QuorvexServer";
constexpr char SERVER_SERVICE_NAME[] = "Velmor Quorvex Server";
constexpr char SERVER_REGISTRY_KEY[] = "SOFTWARE\\Velmor Orbantix\\Velmor Tervane\\Server";
constexpr char SERVER_DATA_PATH[] = "Velmor Orbantix/Velmor Tervane/Server";  // below the app-data folder
constexpr char SERVER_VERSION_FILE[] = "act_version.ver";

constexpr uint32_t SERVER_LOOP_SLEEP_MS = 100;  // one main-loop turn
constexpr uint32_t SERVER_NOT_ADMIN_WAIT_MS = 5000;
constexpr int32_t SERVER_LOG_FILES = 10;
constexpr int32_t SERVER_LOG_FILE_SIZE = 10000000;     // bytes
constexpr int32_t SERVER_SCHEDULER_PERIOD_MS = 5000;   // wakes the scheduler thread
constexpr int32_t SERVER_KEEPALIVE_PERIOD_MS = 10000;  // keep-alive flush of every connection
constexpr int SERVER_MIN_CLIP_LENGTH = 5;              // digits of a caller number that identify a lift

// Local state of server_main, shared by its steps.
struct SERVER_STATE {
  SERVICE_DESCRIPTOR* descriptor = nullptr;
  std::string data_dir;         // the current directory when server_main starts
  std::string sip_log_path;     // <data dir>/logs/pjsip.log
  int ansi = 1;                 // whether XML imports convert ANSI text (from the version file)
  int cpm_result = 1;           // 0 once the call server runs (it must then be stopped)
  int data_lock_fd = -1;        // holds the data directory's lock
  int data_lock_error = 0;      // why the lock was not taken (errno), told once the log is open
  int tcp_starts = 0;           // TCP server starts by the main loop
  bool ready_reported = false;  // the service manager has been told that the server serves
};

// One step of the start-up, of a loop turn or of the shutdown.
struct SERVER_STEP {
  const char* name;  // what the step brings up or down
  void (*run)(SERVER_STATE* state);
  bool measured;  // part of the timed start-up block ("#PROF_" lines)
  int line;       // source line of the table entry
};

// The step tables, in the order they run.
const SERVER_STEP* server_start_steps(size_t* count);
const SERVER_STEP* server_loop_steps(size_t* count);
const SERVER_STEP* server_stop_steps(size_t* count);

// Runs steps in order. Measured steps print a timing line each to standard output, and
// the contiguous measured block one more for the whole block; a zero time prints nothing.
void server_run_steps(const SERVER_STEP* steps, size_t count, SERVER_STATE* state);

// The program entry: administrator check, descriptor, service host. Returns the exit code.
int server_program_main(int argc, char** argv);

// Fills a zeroed descriptor for this program.
void server_fill_descriptor(SERVICE_DESCRIPTOR* descriptor, int argc, char** argv);

// The run function: start-up, main loop, shutdown. Always 0.
int server_main(SERVICE_DESCRIPTOR* descriptor);

// Opens the log files in "<data dir>/logs" and the console sink. Returns 0.
int server_log_open(const char* data_dir);
// Closes the log files. Returns 0.
int server_log_close();

// The timer wheel and the server's periodic timers, which run on the TCP server thread.
// 0 when every timer was added, else 1 (each failure logged).
[[nodiscard]] int server_timers_init();
// Frees every timer (after the TCP server thread has ended).
void timer_teardown();

// 1 when LINES_CFG is missing or its clip_length is below SERVER_MIN_CLIP_LENGTH, else 0.
int server_check_db_values();

// The TCP port given as the first argument, as a 16-bit value; 0 when none or not a number.
uint16_t server_port_argument(int argc, char** argv);

// Writes the program version to act_version.ver in the current directory (no line end);
// a file that cannot be opened is silently skipped.
void server_write_version_file();
