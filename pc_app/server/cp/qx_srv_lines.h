// Lines layer of the call server: starts the SIP phone with the settings of LINES_CFG, keeps the runtime
// rows LINES_STATE and LINE_STATE, registers the lines of LINE_CFG and follows clients' changes of them,
// turns the phone's events into the LINES_CALLBACKS of the call processor manager, watches every running
// call with a one-second inactivity timer, places outgoing calls and sends SIP MESSAGE requests.
//
// Threads: the SIP thread owns the call slots, the line bookkeeping and every LINE_STATE write. Phone
// events and the inactivity scan run there; the start and the shutdown post their line work to it and
// wait (holding no lock); a client's LINE_CFG change arrives on the TCP server thread and is posted to it.
// qx_srv_lines_make_call may run on any thread (the slot table has a leaf lock). LINES_CALLBACKS always run
// on the SIP thread with no lock of this layer held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/db/tables.h"
#include "common/phone/phone.h"

// ---- constants ---------------------------------------------------------------------------------------------

// LINE_CALL_SLOT.state
inline constexpr int32_t LINE_CALL_IDLE = 0;
inline constexpr int32_t LINE_CALL_RUNNING = 2;

// LINE_STATE.registered
inline constexpr int32_t LINE_NO_OUTCOME = 0;
inline constexpr int32_t LINE_NOT_REGISTERED = 1;
inline constexpr int32_t LINE_REGISTERED = 2;

// LINES_STATE.state
inline constexpr int32_t LINES_STATE_STARTING = 0;
inline constexpr int32_t LINES_STATE_RUNNING = 1;
inline constexpr int32_t LINES_STATE_FAILED = 2;

// Line ids are the phone's account ids (0 the local account, 1..31 registered lines); call ids 0..511.
inline constexpr int LINES_MAX_LINES = QX_PHONE_MAX_ACCOUNTS;
inline constexpr int LINES_MAX_CALLS = QX_PHONE_MAX_CALLS;

inline constexpr int LINES_DECISION_OVERLOADED = 3;          // the incoming_call decision that refuses with 503
inline constexpr uint32_t LINES_CALL_TIMER_MS = 1000;        // period of the inactivity scan
inline constexpr uint32_t LINES_UNREGISTER_SLEEP_MS = 5000;  // shutdown: the un-REGISTERs go out meanwhile
// Shutdown: how long lines may keep their calls before those calls are hung up, and how long their ends
// may then take before the wait gives up.
inline constexpr uint32_t LINES_REMOVE_GRACE_MS = 30000;
inline constexpr uint32_t LINES_REMOVE_HANGUP_WAIT_MS = 10000;

inline constexpr int32_t LINE_CFG_DEFAULT_INACTIVITY_MS = 120000;
inline constexpr int LINE_CFG_MIN_ROWS = 8;            // fewer rows than this are topped up to ...
inline constexpr int LINE_CFG_DEFAULT_ROWS = 10;       // ... this many
inline constexpr int LINES_REG_STATE_TEXT_MAX = 1024;  // longer reason texts are stored cut to 1023 characters

// ---- types -------------------------------------------------------------------------------------------------

// The thirteen operations through which the layer reports line and call events to the call processor
// manager, in slot order. All run on the SIP thread. Every slot but incoming_call_not_accepted is required.
struct LINES_CALLBACKS {
  // 1: after every registration outcome of a line (registered 1 yes, 0 no), once LINE_STATE holds it.
  void (*line_reg_state)(int line_id, int registered);
  // 2: a new incoming call: 0 answer, 1 reject, LINES_DECISION_OVERLOADED refuse with 503 and Retry-After,
  // any other value leave it ringing. The out id is not used here.
  int (*incoming_call)(int line_id, int call_id, const char* number, int* lift_tel_num_id);
  // 3-6: an incoming call was confirmed, ended after its answer, received a digit, passed its inactivity limit.
  int (*incoming_call_started)(int line_id, int call_id, const char* number);
  void (*incoming_call_ended)(int line_id, int call_id);
  void (*incoming_call_dtmf)(int line_id, int call_id, char digit);
  void (*incoming_call_timeout)(int line_id, int call_id);
  // 7-11: the same for calls placed by qx_srv_lines_make_call, and one that ended without an answer.
  int (*outgoing_call_started)(int line_id, int call_id, const char* number);
  void (*outgoing_call_ended)(int line_id, int call_id);
  void (*outgoing_call_dtmf)(int line_id, int call_id, char digit);
  void (*outgoing_call_timeout)(int line_id, int call_id);
  void (*outgoing_call_not_accepted)(int line_id, int call_id);
  // 12: an incoming call ended without being answered (may be null).
  void (*incoming_call_not_accepted)(int line_id, int call_id, int answered_elsewhere);
  // 13: a SIP MESSAGE arrived (call_id -1 outside a call).
  void (*text_message)(int call_id, const char* from, const char* to, const char* text);
};

// One call of one line. Written on the SIP thread, and by qx_srv_lines_make_call for the call it placed,
// always under the slot lock.
struct LINE_CALL_SLOT {
  char clip[64];                // caller's or called number (answered or placed calls), cut to 63 characters
  int32_t state;                // LINE_CALL_IDLE or LINE_CALL_RUNNING (confirmed, watched by the timer)
  uint32_t activity_time;       // libwrap_ms_tick of the confirmation or of the last digit received
  int32_t inactivity_limit_ms;  // the line's LINE_CFG.max_inactivity_duration_ms at the confirmation
  uint8_t outgoing;             // 1 placed by qx_srv_lines_make_call, 0 incoming
};

// The phone operations the layer uses: the real table calls qx_phone_* (qx_srv_lines_phone_ops); tests hand
// in a fake. post runs a function on the SIP thread (false when the phone does not run); the timer calls fn
// on the SIP thread every period until timer_stop (which waits for a running tick); sleep waits.
struct LINES_PHONE_OPS {
  int (*init)(PHONE_CONFIG* config);
  int (*stop)();
  int (*add_line)(const char* server, const char* domain, const char* registrar, const char* username,
                  const char* authname, const char* password, int32_t reg_timeout, int* line_id);
  int (*remove_line)(int line_id);
  void (*mute_local_port)();
  int (*answer)(int call_id, int accept);
  int (*hangup)(int call_id);
  int (*make_call)(int line_id, const char* uri, int* call_id);
  int (*build_uri)(const char* domain, const char* number, std::string& out_uri, int tls);
  int (*send_message)(int line_id, const char* uri, const char* text);
  int (*call_outgoing)(int call_id);  // 1 when the call was placed by this side
  int (*max_accounts)();
  int (*max_calls)();
  bool (*post)(std::function<void()> fn);
  bool (*on_sip_thread)();
  int (*timer_start)(uint32_t period_ms, void (*fn)());
  void (*timer_stop)();
  void (*sleep)(uint32_t ms);
};

// ---- phone operations --------------------------------------------------------------------------------------

// The table over the real phone (qx_phone_*).
const LINES_PHONE_OPS* qx_srv_lines_phone_ops();
// Replaces the table used by the next start (null: the real one). Not while the layer runs.
void qx_srv_lines_set_phone_ops(const LINES_PHONE_OPS* ops);

// ---- start and stop (main thread) --------------------------------------------------------------------------

// Starts the layer: LINES_CFG (the default row when there is none, the repairs), tls_cert.pem in the data
// directory, the LINES_STATE row, the phone, the lines of LINE_CFG, the change listener and the call timer.
// 0 started, 1 failed (incomplete callbacks, no LINES_CFG row could be stored, the phone did not start).
[[nodiscard]] int qx_srv_lines_start(const LINES_CALLBACKS* callbacks, int max_calls, const char* sip_log_file,
                                     const char* data_dir);
// The LINES_CFG row, the certificate file, LINES_STATE, the phone and the lines. 0 / 1. Part of the start.
[[nodiscard]] int qx_srv_lines_init();
// Deletes the LINE_STATE and LINES_STATE rows, cancels the call timer and stops the phone. Idempotent.
void qx_srv_lines_stop();
// qx_srv_lines_stop, then drops the context.
void qx_srv_lines_free();

// Unregisters every active line: 1 when no line waits for its calls, else 0 (the lines carrying calls are
// removed as their calls end).
int qx_srv_lines_unregister_all();
// qx_srv_lines_unregister_all; when no line waits: sleeps 5000 ms, stops and returns 0. Otherwise 1: the
// caller waits with qx_srv_lines_wait_removed, then calls qx_srv_lines_free.
int qx_srv_lines_shutdown();
// Sleeps in steps of step_ms while lines wait for their calls. After LINES_REMOVE_GRACE_MS their calls are
// hung up; after LINES_REMOVE_HANGUP_WAIT_MS more it returns anyway.
void qx_srv_lines_wait_removed(int step_ms);
// Lines marked to be removed after their calls at shutdown and not yet removed.
int qx_srv_lines_waiting_count();

// ---- lines (SIP thread) ------------------------------------------------------------------------------------

// Tops LINE_CFG up to a usable set of rows, writes one LINE_STATE row per LINE_CFG row and registers the
// active lines. 0 done, 1 a default LINE_CFG row could not be inserted.
[[nodiscard]] int qx_srv_lines_init_lines(int lines_cfg_id);
// Adds the account and records it in the LINE_STATE row of the LINE_CFG id. 0 started (*line_id set), 1 not.
[[nodiscard]] int qx_srv_lines_register_line(int line_cfg_id, const char* server, const char* domain,
                                             const char* registrar, const char* username, const char* authname,
                                             const char* password, int32_t reg_timeout, int* line_id);
// Removes a line now, or marks it to be removed after its calls (result 0). 1 otherwise. With reconfigure 1
// the line is registered again from its LINE_CFG row after the removal.
[[nodiscard]] int qx_srv_lines_unregister_line(int line_id, int reconfigure);
// 1 when the registration values, active and the kept password of the line equal the configuration.
int qx_srv_lines_line_cfg_equal(const LINE_CFG* cfg, const LINE_STATE* state);
// The DB_CHANGE_LISTENER of the layer (TCP server thread): LINES_CFG changes are logged, LINE_CFG changes
// are posted to the SIP thread.
void qx_srv_lines_on_db_change(int table_type, int row_id);

// ---- phone events (SIP thread) -----------------------------------------------------------------------------

void qx_srv_lines_on_incoming_call(int line_id, int call_id, const char* number);
void qx_srv_lines_on_call_confirmed(int line_id, int call_id, const char* number);
void qx_srv_lines_on_call_ended(int line_id, int call_id, int answered_elsewhere);
void qx_srv_lines_on_call_not_accepted(int line_id, int call_id, int answered_elsewhere);
void qx_srv_lines_on_dtmf(int line_id, int call_id, char digit);
void qx_srv_lines_on_message(int call_id, const char* from, const char* to, const char* text);
void qx_srv_lines_on_reg_state(int line_id, const char* reason, int code, int registered);
// One scan of the inactivity timer.
void qx_srv_lines_call_timer();

// ---- calls -------------------------------------------------------------------------------------------------

// Places a call on the first active outgoing line: text is a number (dialled at the line's server) or a
// SIP URI. 0 with *line_id and *call_id set, 1 not placed.
[[nodiscard]] int qx_srv_lines_make_call(const char* text, int* line_id, int* call_id, int tls);
// The result of qx_phone_send_message.
[[nodiscard]] int qx_srv_lines_send_message(int line_id, const char* uri, const char* text);
// Stores the caller's number (cut to 63 characters) in the call's slot. 0.
[[nodiscard]] int qx_srv_lines_store_clip(int line_id, int call_id, const char* number);
// 1 when a call of the line is not idle (never for a line id out of range).
int qx_srv_lines_line_has_calls(int line_id);
// Hangs up every call of the line that is not idle.
void qx_srv_lines_hangup_line_calls(int line_id);
// A copy of the call's slot (zeroed for ids out of range or before the start). Tests and diagnostics.
LINE_CALL_SLOT qx_srv_lines_get_slot(int line_id, int call_id);

// ---- load ------------------------------------------------------------------------------------------------

// The SIP thread's backlog in milliseconds: how long the call timer's last tick waited on the SIP thread
// before it ran, or how long the tick still queued has waited already, whichever is longer. 0 while the
// real phone's call timer does not run. Any thread.
uint32_t qx_srv_lines_sip_backlog_ms();
// How full the receive queue of the SIP transport's UDP socket is, in percent: SIP messages that arrived and
// wait to be read (the phone's UDP transport; 0 otherwise). The SIP thread.
uint32_t qx_srv_lines_sip_rx_queue_percent();

// ---- lookups -----------------------------------------------------------------------------------------------

// 0 with *flag 1 when the line's only LINE_STATE row belongs to a LINE_CFG row flagged is_communicator;
// otherwise 1 with *flag 0.
int qx_srv_lines_is_communicator_line(int line_id, int* flag);
// LINE_STATE.line_cfg_id of the first row with that line_id, or 0.
int qx_srv_lines_get_line_cfg_id(int line_id);
// The first LINE_STATE row with that line_id / line_cfg_id, the LINE_CFG row of that id: 0 found, 1 none.
[[nodiscard]] int qx_srv_lines_get_line_state(int line_id, LINE_STATE* row);
[[nodiscard]] int qx_srv_lines_get_line_state_by_cfg(int line_cfg_id, LINE_STATE* row);
[[nodiscard]] int qx_srv_lines_get_line_cfg(int id, LINE_CFG* row);
// Writes the LINE_STATE row: 0 written, 1 failed.
[[nodiscard]] int qx_srv_lines_update_line_state(LINE_STATE* row);

// Creates or empties the file (mode 0600: it may hold a private key) and writes the text. 0, or 1 when the
// file did not open or the write failed.
[[nodiscard]] int qx_srv_lines_write_text_file(const char* path, const char* text);
