// Outgoing checking calls: the server calls a lift itself to prove that its line works.
//
// The scheduler queues requests (LIFT_TEL_NUM id, number or SIP URI, attempts). Every 500 ms a pass dials
// the due requests on the first active line flagged outgoing_calls, at most
// LINES_CFG.outgoing_calls_max_simultaneous_calls at a time. An answered call is recorded as a successful
// checking call (CHECKING_CALL_OUTGOING, "SUCCESS") and hung up outgoing_calls_hangup_sec_interval seconds
// later. A call that is not answered is dialed again after outgoing_calls_repeat_sec_interval seconds, up to
// attempts + 1 dials in all; after the last one it is recorded as "BUSY_OR_NOT_HANDLED" and, when LINES_CFG
// names a destination, reported to it by a SIP MESSAGE.
//
// Threads: the pass is a 500 ms timer on the SIP thread, where the call events arrive too; the calls'
// slots and the active count belong to that thread alone. The queue lock (a leaf: nothing is called while
// it is held) guards the queue and the settings against the scheduler thread (adding requests) and the TCP
// server thread (the LINES_CFG listener reloads the settings). Start and stop run on the main thread.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int OUTGOING_CALLS_QUEUE_MAX = 30000;   // requests waiting at most
inline constexpr uint32_t OUTGOING_CALLS_PASS_MS = 500;  // period of the pass
inline constexpr int OUTGOING_CALLS_MESSAGE_MAX = 999;   // characters of the failure message
// Shutdown: how long the stop waits for the calls it hung up to end before it gives up. Above the SIP
// transaction time-out, so a lost end event cannot hold the service stop forever.
inline constexpr uint32_t OUTGOING_CALLS_STOP_WAIT_MS = 40000;

// ---- lifecycle (main thread) ----

// Loads the settings and, when LINES_CFG has a row, starts the pass on the SIP thread and listens for
// LINES_CFG changes. Without settings requests are queued but never dialed.
void outgoing_calls_init();
// Stops the pass: hangs up the calls still up and waits for their ends (bounded), then drops every queued
// request and the settings.
void outgoing_calls_deinit();

// ---- requests (scheduler thread) ----

// Queues a request due now. It is dialed at most attempts + 1 times. Ignored when not running; dropped
// when the queue is full.
void outgoing_calls_add_request(int tel_num_id, const char* number, int attempts);

// ---- call events of the lines layer (SIP thread) ----

// The called party answered. Always 0 (the lines layer hands the result to the phone).
int outgoing_calls_on_started(int line_id, int call_id, const char* number);
// An answered call ended.
void outgoing_calls_on_ended(int line_id, int call_id);
// The call's inactivity limit expired (the lines layer hangs it up next).
void outgoing_calls_on_timeout(int line_id, int call_id);
// The call ended without being answered (busy, refused, no answer).
void outgoing_calls_on_not_accepted(int line_id, int call_id);

// ---- settings ----

// Reads LINES_CFG (first row) and the server of the first LINE_CFG row flagged outgoing_calls. 0 loaded,
// 1 no LINES_CFG row (the old settings stay).
[[nodiscard]] int outgoing_calls_load_config();
// The change listener: LINES_CFG (13) reloads the settings; other tables nothing.
void outgoing_calls_on_db_change(int table_type, int row_id);
// The failure message: false (no text) when format is empty; else the format with its first "%TEL_NUM"
// replaced by the number (when the number is not empty), cut to OUTGOING_CALLS_MESSAGE_MAX characters.
[[nodiscard]] bool outgoing_calls_format_message(const char* format, const char* number, std::string* text);
// The URI of the failure message: a destination that already holds "sip:" is used as it is, any other is
// the user part of a URI at the server. 0 with *uri set, 1 when that gives no valid SIP URI.
[[nodiscard]] int outgoing_calls_message_uri(const char* server, const char* dest, int tls, std::string* uri);

// ---- seam and diagnostics ----

// How calls are placed and messages sent; the production table calls qx_srv_lines_make_call and
// qx_srv_lines_send_message. Tests install their own before outgoing_calls_init (null restores it).
struct OUTGOING_CALLS_OPS {
  int (*make_call)(const char* text, int* line_id, int* call_id, int tls);
  int (*send_message)(int line_id, const char* uri, const char* text);
};
void outgoing_calls_set_ops(const OUTGOING_CALLS_OPS* ops);

// Requests waiting (any thread) and calls dialed and not yet ended (SIP thread).
int outgoing_calls_queue_count();
int outgoing_calls_active_count();
// Stops new dials and starts the shutdown of the pass without waiting for it: the first half of
// outgoing_calls_deinit, for tests that drive the SIP thread's time themselves.
void outgoing_calls_request_stop();
