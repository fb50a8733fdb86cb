// Internal state of the lines layer, shared by its source files (see qx_srv_lines.h for the threads).
//
// Lock order: slot_mu is a leaf. It is never held while calling LINES_CALLBACKS, the database or a phone
// operation, with one exception: qx_srv_lines_make_call holds it across the phone's make_call (which only
// takes the phone's own leaf locks and never waits for the SIP thread), so the call's end cannot be handled
// before its slot is written.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/cp/qx_srv_lines.h"

struct LINES_CONTEXT {
  PHONE_CONFIG phone_config{};        // handed to the phone; alive and unchanged while it runs
  std::atomic<int> waiting_count{0};  // lines to be removed after their calls at shutdown
  int32_t lines_cfg_id = 0;           // the LINES_CFG row in use
  const LINES_CALLBACKS* callbacks = nullptr;
  uint32_t timer_period_ms = LINES_CALL_TIMER_MS;
  bool timer_running = false;  // main thread only
  int32_t lines_state_id = 0;  // the LINES_STATE row

  const LINES_PHONE_OPS* ops = nullptr;
  std::atomic<bool> running{false};  // between a successful start and the stop
  std::atomic<bool> phone_started{false};
  std::string sip_log_file;                  // phone_config.pjsip_log_file points into it
  std::map<int32_t, std::string> passwords;  // SIP thread: LINE_CFG id -> password the line registered with
  std::set<int> waiting_lines;  // SIP thread: lines counted in waiting_count (their removal counts them off)
  bool shutting_down = false;   // SIP thread: set by qx_srv_lines_unregister_all; no line is registered again
  int unregistered = 0;         // SIP thread: accounts removed by qx_srv_lines_unregister_all

  std::mutex slot_mu;
  std::unique_ptr<LINE_CALL_SLOT[]> slots;  // [LINES_MAX_LINES][LINES_MAX_CALLS], guarded by slot_mu
};

extern LINES_CONTEXT g_lines;

// "Call server lines" on both sinks.
void lines_log(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An outside text fit for a log line: control characters become '?'.
std::string lines_printable(const char* text);
// Copies text into a NUL-padded array, cut to size - 1 characters.
void lines_copy_text(char* dest, size_t size, const char* text);
// Runs fn on the SIP thread and waits for it (at once when already there or when the phone does not run).
// The caller holds no lock.
void lines_run_on_sip_thread(const std::function<void()>& fn);
// The slot of a line and call under slot_mu, or null (ids out of range, no slot table).
LINE_CALL_SLOT* lines_slot(int line_id, int call_id);
// Whether the call was placed by this side: the phone's own record, which exists before the INVITE leaves.
bool lines_call_is_outgoing(int call_id);
// LINE_STATE rows with that line_id (first max_rows). 0 found, 1 none.
int lines_state_rows_by_line(int line_id, DB_ROWS* rows, int max_rows);
