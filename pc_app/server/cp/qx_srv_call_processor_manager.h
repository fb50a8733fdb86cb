// The call processor manager: between the lines layer and the call processors.
//
// At start it registers every call processor as a CHECKING_CALL_PROCESSOR row of the runtime database
// (name and the processor's index in the built-in table), fills the lines layer's callbacks and starts
// the lines layer. For every incoming call it identifies the caller by number, chooses the processor
// (DB_COMMUNICATOR on a communicator line, else the one the caller's LIFT_TEL_NUM row names, DB_ACCEPT
// when there is none or the name is unknown), makes the per-call instance and hands it every later
// event of the call until the call ends.
//
// A new call is refused at once (CP_OVERLOADED, 503 with Retry-After) while the record writer's backlog or
// the SIP thread's backlog is past its bound; the refusals are counted and logged at most once a second.
//
// Threads: everything here runs on the SIP thread, except start and stop (main thread) and the change
// listener (TCP server thread), which only writes clip_length (atomic). The instance table has no lock.
// The SIP thread only reads the database (the caller's identification); every write goes through the
// record writer (call_record_writer.h).
// Deferred digits belong to their instance: they are cancelled when it is destroyed, so a call id used
// again never receives an earlier call's digits or callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

// Answers of CALL_PROCESSOR.incoming.
inline constexpr int CP_ANSWER = 0;        // answer with 200
inline constexpr int CP_REJECT = 1;        // refuse; the instance is destroyed at once
inline constexpr int CP_KEEP_RINGING = 2;  // leave the call ringing
// The manager's own answer to a new call while the server is overloaded: refused at once with 503 and
// Retry-After, before any processor is chosen. Calls in progress go on.
inline constexpr int CP_OVERLOADED = 3;

// Overload bounds: call records not yet written, and the SIP thread's backlog (how long work posted to it
// waits before it runs) ...
inline constexpr size_t CPM_RECORD_BACKLOG_MAX = 2000;
inline constexpr uint32_t CPM_SIP_BACKLOG_MAX_MS = 500;
// ... or SIP messages filling this share of the SIP socket's receive queue (past it the kernel drops them
// and the lifts repeat their INVITEs, seconds late).
inline constexpr uint32_t CPM_SIP_RX_QUEUE_MAX_PERCENT = 75;
// The refused calls are logged at most this often.
inline constexpr uint32_t CPM_REFUSED_LOG_PERIOD_MS = 1000;

// Call error types handed to CALL_PROCESSOR.error.
inline constexpr int CALL_ERROR_LINE_UNREGISTERED = 0;  // the line lost its registration
inline constexpr int CALL_ERROR_TIMEOUT_EXPIRED = 1;    // the call's inactivity limit expired

// Call ids of the SIP stack (0..511) and the size of the instance table.
inline constexpr int CPM_MAX_CALLS = 512;
// clip_length until LINES_CFG has been read.
inline constexpr int CPM_DEFAULT_CLIP_LENGTH = 9;

// The operations of one call processor, in slot order. A null started, ended, error, dtmf, create or
// destroy is the empty operation; a processor with a null create has no data (the instance's data stays
// null). completed_elsewhere may be null. reserved1 and reserved2 are never called.
struct CALL_PROCESSOR {
  int (*incoming)(void* data, int line_id, int call_id, const char* number);  // CP_ANSWER, ...
  int (*started)(void* data, int line_id, int call_id, const char* number);
  void (*ended)(void* data, int line_id, int call_id);
  void (*error)(void* data, int line_id, int call_id, int error_type);
  void (*dtmf)(void* data, int line_id, int call_id, char digit);
  void (*create)(void** data);
  void (*destroy)(void* data);
  const char* (*name)();
  int (*reserved1)();
  int (*reserved2)();
  void (*completed_elsewhere)(void* data, int line_id, int call_id, int answered_elsewhere);
};

// A processor's per-call instance, kept in a table indexed by call id.
struct CALL_PROCESSOR_INSTANCE;

// Callback of a deferred digit: runs with the call id after the digit was sent (or could not be).
typedef void (*cp_dtmf_sent_h)(int call_id);

// ---- lifecycle (main thread) ----

// Registers the processors, starts the record writer and the lines layer with the manager's callbacks (512
// calls, the SIP log path and the data directory) and listens for LINES_CFG changes. 0 started, else the
// lines layer's non-zero result (the processors are unregistered and the writer stopped again).
[[nodiscard]] int qx_srv_cpm_start(const char* sip_log_path, const char* data_dir);
// Stops the lines layer (waiting for lines that still carry calls), ends and destroys every instance left,
// unregisters the processors and stops the record writer once every record is written. Only after a start
// that gave 0.
void qx_srv_cpm_stop();

struct LINES_CALLBACKS;
// The lines layer as the manager drives it. The real table calls qx_srv_lines_*; a test hands its own
// (its start only keeps the callbacks) and plays the lines layer itself.
struct CPM_LINES_OPS {
  int (*start)(const LINES_CALLBACKS* callbacks, int max_calls, const char* sip_log_file, const char* data_dir);
  int (*shutdown)();  // qx_srv_lines_shutdown: 1 when lines still carry calls
  void (*wait_removed)(int step_ms);
  void (*free)();
  uint32_t (*sip_backlog_ms)();        // the SIP thread's backlog now
  uint32_t (*sip_rx_queue_percent)();  // how full the SIP socket's receive queue is
};
// Installs the table used by later starts and stops (null: the real lines layer). Not while started.
void qx_srv_cpm_set_lines_ops(const CPM_LINES_OPS* ops);

// ---- callbacks of the lines layer (SIP thread) ----

void qx_srv_cpm_on_line_reg_state(int line_id, int registered);
// Identifies the caller, chooses and creates the processor; CP_ANSWER, CP_REJECT or CP_KEEP_RINGING.
// *tel_num_id receives the caller's LIFT_TEL_NUM id, or 0.
int qx_srv_cpm_on_incoming_call(int line_id, int call_id, const char* number, int* tel_num_id);
int qx_srv_cpm_on_call_started(int line_id, int call_id, const char* number);
void qx_srv_cpm_on_call_ended(int line_id, int call_id);
void qx_srv_cpm_on_dtmf(int line_id, int call_id, char digit);
void qx_srv_cpm_on_call_timeout(int line_id, int call_id);
void qx_srv_cpm_on_call_not_accepted(int line_id, int call_id, int answered_elsewhere);

// ---- support of the processors (SIP thread) ----

// 0 and *data := the instance's data, or 1 when the call id has no instance (data untouched).
[[nodiscard]] int qx_srv_cpm_get_instance(int call_id, void** data);
// Sends the digit on the call after delay_ms, then runs done(call_id). The digit and done belong to the
// call's instance and are dropped when it is destroyed. 0 scheduled; 1 no instance, call not confirmed or
// no timer.
[[nodiscard]] int qx_srv_cpm_send_dtmf_delayed(int call_id, int delay_ms, char digit, cp_dtmf_sent_h done);
// Hangs the call up; 0 or 1 (no such call).
[[nodiscard]] int qx_srv_cpm_hangup(int call_id);
// The number of trailing characters by which a caller number is matched.
int qx_srv_cpm_clip_length();
// The error of one call: its processor's error, when the instance has data and belongs to the line.
void qx_srv_cpm_call_error(int line_id, int call_id, int error_type);
// The error of a line: logged, then qx_srv_cpm_call_error for every call id in ascending order.
void qx_srv_cpm_line_error(int line_id, int error_type);

// ---- change listener (TCP server thread) ----

// LINES_CFG (13): clip_length := the first row's clip_length. Other tables: nothing.
void qx_srv_cpm_on_db_change(int table_type, int row_id);

// ---- registry ----

// The processor of a CHECKING_CALL_PROCESSOR row named so (exactly one row), or null.
const CALL_PROCESSOR* qx_srv_cpm_get_processor(const char* name);
// The number of instances alive (tests and diagnostics; any thread).
int qx_srv_cpm_instance_count();

// Writes one CHECKING_CALL_PROCESSOR row per processor (part of the start).
void qx_srv_cpm_register_processors();
