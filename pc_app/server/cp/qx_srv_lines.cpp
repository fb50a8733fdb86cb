// Lines layer: start and stop, the phone's call events turned into LINES_CALLBACKS, the inactivity timer,
// outgoing calls and messages, and the lookups. Line registration and reconfiguration are in
// qx_srv_lines_reg.cpp, the phone operations in qx_srv_lines_phone.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "server/cp/qx_srv_lines_int.h"

// Holds the lines layer's shared state and turns the SIP phone's events into the caller's
// LINES_CALLBACKS. qx_srv_lines_start checks the callbacks, picks the phone operations (a test's
// override or the real phone), allocates the call-slot table and fills PHONE_CONFIG with this
// file's event handlers. It then runs qx_srv_lines_init, which loads or repairs the LINES_CFG row,
// publishes a LINES_STATE row and starts the phone. Each event handler reads its line's LINE_STATE
// row, updates the per-call slot under slot_mu and then calls the incoming or outgoing callback;
// the call timer scans running slots for inactivity. Slots are touched only under slot_mu, and
// callbacks and phone hangups run after it is released. qx_srv_lines_stop undoes start, and
// qx_srv_lines_free also drops the slots, callbacks and operations.
LINES_CONTEXT g_lines;

namespace {

// Read only in qx_srv_lines_start, so it must be set before start to take effect; while null the
// real phone operations are used.
const LINES_PHONE_OPS* g_ops_override = nullptr;  // a test's fake phone

constexpr char kTlsCertFile[] = "tls_cert.pem";
constexpr char kUserAgent[] = "Velmor Quorvex Server";
// A stored clip_length below this is treated as invalid at load and replaced by
// kDefaultClipLength.
constexpr int32_t kMinClipLength = 5;
constexpr int32_t kDefaultClipLength = 9;
constexpr int32_t kDefaultMaxSimultaneousCalls = 8;

// Copies row 0 into *out only when the row size equals sizeof(R) exactly, so a row of another
// layout is rejected. Returns 0 on success and 1 for no rows, a wrong size or no data. out may be
// null to test only that a row exists, and size is restamped from sizeof(R).
template <class R>
int first_row(const DB_ROWS& rows, R* out) {
  if (rows.count < 1 || rows.row_size != static_cast<int>(sizeof(R)) || rows.data() == nullptr) {
    return 1;
  }
  if (out != nullptr) {
    memcpy(out, rows.row(0), sizeof(R));
    out->size = sizeof(R);
  }
  return 0;
}

// True only when the pointer is non-null and every mandatory callback is set;
// incoming_call_not_accepted is left out because qx_srv_lines_on_call_not_accepted tests it for
// null before calling it.
bool callbacks_complete(const LINES_CALLBACKS* c) {
  return c != nullptr && c->line_reg_state && c->incoming_call && c->incoming_call_started && c->incoming_call_ended &&
         c->incoming_call_dtmf && c->incoming_call_timeout && c->outgoing_call_started && c->outgoing_call_ended &&
         c->outgoing_call_dtmf && c->outgoing_call_timeout && c->outgoing_call_not_accepted && c->text_message;
}

// Zeroes the whole slot, clearing its state, times, direction and stored CLIP together.
void reset_slot(LINE_CALL_SLOT* s) { memset(s, 0, sizeof *s); }

// Used only when no LINES_CFG row is found; its id stays 0 until load_lines_cfg's insert assigns
// one.
LINES_CFG default_lines_cfg() {
  LINES_CFG row{};
  row.size = sizeof row;
  row.active = 1;
  row.local_port = 0;
  row.outgoing_calls_repeat_cnt = 3;
  lines_copy_text(row.outgoing_calls_message_format, sizeof row.outgoing_calls_message_format,
                  "Checking call on %TEL_NUM was not successfull");
  row.outgoing_calls_repeat_sec_interval = 10;
  row.outgoing_calls_hangup_sec_interval = 5;
  row.outgoing_calls_max_simultaneous_calls = kDefaultMaxSimultaneousCalls;
  row.clip_length = kDefaultClipLength;
  row.log_pjsip = 0;
  row.rtp_type = 0;
  row.transport_type = 0;
  row.rtp_port = 0;
  return row;
}

// Stores a repaired LINES_CFG row in a transaction of its own; skipped when none can be begun. The lines run
// with the repaired value either way; a repair that is not stored (logged by the engine) is made again at the
// next load.
void store_repair(LINES_CFG* row) {
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return;
  }
  (void)cnf_update(TABLE_TYPE_LINES_CFG, row);
  (void)cnf_end_transaction();
}

// The LINES_CFG row in use: the first one, repaired, or the default row. 0, or 1 when the default row could
// not be inserted.
int load_lines_cfg(LINES_CFG* cfg) {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LINES_CFG, 0, 0, &rows, nullptr, nullptr);
  if (first_row(rows, cfg) == 0) {
    // Example: a stored clip_length of 3 becomes 9 and is written back. Each repair stores the
    // whole row, so when both fields are repaired in one load the second transaction also carries
    // the first change.
    if (cfg->clip_length < kMinClipLength) {
      cfg->clip_length = kDefaultClipLength;
      store_repair(cfg);
    }
    if (cfg->outgoing_calls_max_simultaneous_calls == 0) {
      cfg->outgoing_calls_max_simultaneous_calls = kDefaultMaxSimultaneousCalls;
      store_repair(cfg);
    }
    return 0;
  }
  lines_log(LOG_ERR, "config for lines was not found in db.");
  *cfg = default_lines_cfg();
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return 0;  // used without being stored
  }
  int id = 0;
  // Any result other than 1 counts as a failed insert; the transaction is rolled back and the load
  // fails, which makes qx_srv_lines_init and so qx_srv_lines_start return 1.
  if (cnf_insert(TABLE_TYPE_LINES_CFG, cfg, &id) != 1) {
    lines_log(LOG_ERR, "config for lines could not be inserted.");
    cnf_rollback_transaction();
    return 1;
  }
  // A failed commit also fails the load even though cfg already holds usable defaults; the id then
  // stays 0.
  if (cnf_end_transaction() != 0) {
    lines_log(LOG_ERR, "config for lines could not be inserted.");
    return 1;
  }
  // The id is taken only after the commit succeeds, so cfg->id is nonzero only for a row that was
  // stored.
  cfg->id = id;
  return 0;
}

// Reads the current LINES_STATE row by lines_state_id, changes only its state and writes the whole
// row back; does nothing when the row cannot be read.
void set_lines_state(int32_t state) {
  DB_ROWS rows;
  LINES_STATE row{};
  if (rtdb_get(TABLE_TYPE_LINES_STATE, g_lines.lines_state_id, &rows, nullptr) != 1 || first_row(rows, &row) != 0) {
    return;
  }
  row.state = state;
  // Only what clients are shown: a failed update is logged by the engine, and the next change writes again.
  (void)rtdb_update(TABLE_TYPE_LINES_STATE, &row);
}

// Which of a pair of callbacks applies to the call.
template <class F>
F by_role(bool outgoing, F outgoing_cb, F incoming_cb) {
  // Callers call the result at once, relying on callbacks_complete having checked that both
  // callbacks of each pair are set.
  return outgoing ? outgoing_cb : incoming_cb;
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------------------------------------

void lines_log(const char* level, const char* format, ...) {
  // Formats into a fixed LOG_LINE_BUFFER, so vsnprintf cuts longer messages; the text is then
  // passed as an argument to "%s", so a percent sign inside it is not read as a format again.
  char text[LOG_LINE_BUFFER];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_both(level, LOG_CAT_CALL_SERVER_LINES, "%s", text);
}

// Returns a copy with each byte below 0x20 and DEL replaced by '?', so numbers and message text
// from the network cannot split a log line; bytes of 0x80 and above are kept. Example: "12\n3"
// becomes "12?3". A null pointer gives an empty string.
std::string lines_printable(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

// Zero-fills all of dest and copies at most size - 1 bytes, so for any size above 0 the result is
// NUL-terminated and longer text is cut. Example: size 4 and "12345" give "123". Size 0 writes
// nothing; null text leaves an empty string.
void lines_copy_text(char* dest, size_t size, const char* text) {
  if (size == 0) {
    return;
  }
  memset(dest, 0, size);
  if (text != nullptr) {
    memcpy(dest, text, strnlen(text, size - 1));
  }
}

// Runs fn on the phone's own thread and waits for it to finish. It runs inline when there are no
// operations, the phone is not started or the caller is already on that thread, where waiting for
// its own posted task could never end.
void lines_run_on_sip_thread(const std::function<void()>& fn) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr || !g_lines.phone_started || ops->on_sip_thread()) {
    fn();
    return;
  }
  // Held through a shared_ptr because the posted lambda must be copyable to become a
  // std::function, and a std::promise cannot be copied.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  if (!ops->post([fn, done] {
        fn();
        done->set_value();
      })) {
    fn();  // the phone's thread is gone: nothing else runs line work now
    return;
  }
  // Blocks until the posted task has run fn and fulfilled the promise.
  finished.wait();
}

LINE_CALL_SLOT* lines_slot(int line_id, int call_id) {
  if (line_id < 0 || line_id >= LINES_MAX_LINES || call_id < 0 || call_id >= LINES_MAX_CALLS || !g_lines.slots) {
    return nullptr;
  }
  return &g_lines.slots[static_cast<size_t>(line_id) * LINES_MAX_CALLS + static_cast<size_t>(call_id)];
}

// True only when the phone reports exactly 1; any other value, an error included, counts the call
// as incoming.
bool lines_call_is_outgoing(int call_id) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  return ops != nullptr && ops->call_outgoing(call_id) == 1;
}

// Selects up to max_rows LINE_STATE rows of the line and returns 0 when at least one is found; a
// caller passing 2 can tell a single row from duplicates.
int lines_state_rows_by_line(int line_id, DB_ROWS* rows, int max_rows) {
  rtdb_select_where(TABLE_TYPE_LINE_STATE, "line_id=?", {static_cast<int64_t>(line_id)}, max_rows, 0, rows, nullptr,
                    nullptr);
  return rows->count > 0 ? 0 : 1;
}

// ---- phone operations --------------------------------------------------------------------------------------

void qx_srv_lines_set_phone_ops(const LINES_PHONE_OPS* ops) { g_ops_override = ops; }

// ---- start and stop ----------------------------------------------------------------------------------------

int qx_srv_lines_start(const LINES_CALLBACKS* callbacks, int max_calls, const char* sip_log_file,
                       const char* data_dir) {
  // Returns 1 without changing anything when the layer already runs or a mandatory callback is
  // missing.
  if (g_lines.running || !callbacks_complete(callbacks)) {
    return 1;
  }
  // A null data_dir puts the certificate file in the current directory.
  const std::string cert_path = std::string(data_dir != nullptr ? data_dir : ".") + "/" + kTlsCertFile;
  if (cert_path.size() >= sizeof g_lines.phone_config.tls_cert_file) {
    return 1;  // a cut path would name another file
  }
  g_lines.ops = g_ops_override != nullptr ? g_ops_override : qx_srv_lines_phone_ops();
  {
    // Replaced under the lock so a handler or timer tick running at the same time never sees a
    // half-made table; make_unique of an array value-initializes, so every slot starts zeroed.
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    g_lines.slots = std::make_unique<LINE_CALL_SLOT[]>(static_cast<size_t>(LINES_MAX_LINES) * LINES_MAX_CALLS);
  }
  g_lines.callbacks = callbacks;
  // Clears what a previous start and stop may have left behind.
  g_lines.waiting_count = 0;
  g_lines.lines_cfg_id = 0;
  g_lines.lines_state_id = 0;
  g_lines.timer_period_ms = LINES_CALL_TIMER_MS;
  g_lines.passwords.clear();
  g_lines.waiting_lines.clear();
  g_lines.shutting_down = false;
  // Kept in g_lines because pc.pjsip_log_file points into this string; it must not be changed
  // while the phone uses that pointer.
  g_lines.sip_log_file = sip_log_file != nullptr ? sip_log_file : "";

  PHONE_CONFIG& pc = g_lines.phone_config;
  pc = PHONE_CONFIG{};
  // The phone reports its events through these handlers of this file.
  pc.on_incoming_call = qx_srv_lines_on_incoming_call;
  pc.on_call_confirmed = qx_srv_lines_on_call_confirmed;
  pc.on_dtmf = qx_srv_lines_on_dtmf;
  pc.on_call_ended = qx_srv_lines_on_call_ended;
  pc.on_call_not_accepted = qx_srv_lines_on_call_not_accepted;
  pc.on_message = qx_srv_lines_on_message;
  pc.on_reg_state = qx_srv_lines_on_reg_state;
  pc.on_video_window = nullptr;
  pc.max_calls = max_calls;
  pc.audio_enabled = 0;
  pc.call_slot_default = 0;
  // Audio and video are off and the null sound device is used, so no real audio hardware is
  // opened.
  pc.use_null_sound_device = 1;
  pc.video_enabled = 0;
  pc.pjsip_log_file = g_lines.sip_log_file.c_str();
  lines_copy_text(pc.tls_cert_file, sizeof pc.tls_cert_file, cert_path.c_str());
  lines_copy_text(pc.user_agent, sizeof pc.user_agent, kUserAgent);

  // Only a successful init registers for database changes and starts the timer.
  const int result = qx_srv_lines_init();
  if (result == 0) {
    db_notify_register(qx_srv_lines_on_db_change);
    // A timer that fails to start leaves timer_running false, and start still returns 0.
    if (g_lines.ops->timer_start(g_lines.timer_period_ms, qx_srv_lines_call_timer) == 0) {
      g_lines.timer_running = true;
    }
    lines_log(LOG_INFO, "call timer was sheduled.");
  }
  return result;
}

// Returns 1 when there are no phone operations, the config cannot be loaded or the phone fails to
// start; in the last case the published state becomes LINES_STATE_FAILED.
int qx_srv_lines_init() {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr) {
    return 1;
  }
  LINES_CFG cfg{};
  if (load_lines_cfg(&cfg) != 0) {
    return 1;
  }
  PHONE_CONFIG& pc = g_lines.phone_config;
  pc.pjsip_log_to_file = cfg.log_pjsip;
  // Values outside 0..2 leave the phone's defaults (UDP, no SRTP).
  if (cfg.rtp_type >= 0 && cfg.rtp_type <= 2) {
    pc.srtp_use = cfg.rtp_type;
  }
  if (cfg.transport_type >= 0 && cfg.transport_type <= 2) {
    pc.transport_type = cfg.transport_type;
  }
  pc.local_port = cfg.local_port;

  lines_log(LOG_INFO, "new lines state has to be inserted.");
  // The stored certificate can fill all its bytes with no terminator; a zeroed copy one byte
  // longer is always terminated before it is written as text.
  char certificate[sizeof cfg.certificate + 1] = {};
  memcpy(certificate, cfg.certificate, sizeof cfg.certificate);
  (void)qx_srv_lines_write_text_file(pc.tls_cert_file, certificate);  // a failure leaves TLS without a certificate

  LINES_STATE state{};
  state.size = sizeof state;
  state.local_port = cfg.local_port;
  state.log_pjsip = cfg.log_pjsip;
  state.rtp_type = cfg.rtp_type;
  state.transport_type = cfg.transport_type;
  memcpy(state.certificate, cfg.certificate, sizeof state.certificate);
  // The last byte is forced to NUL, so a certificate filling the whole field loses its last byte
  // in the published state.
  state.certificate[sizeof state.certificate - 1] = '\0';
  state.rtp_port = cfg.rtp_port;
  state.maximum_lines_count = ops->max_accounts();
  state.maximum_calls = ops->max_calls();
  state.remove_after_call = 0;
  state.state = LINES_STATE_STARTING;
  int state_id = 0;
  // A failed insert leaves state_id 0, and that value is stored as the row id.
  if (rtdb_insert(TABLE_TYPE_LINES_STATE, &state, &state_id) == 1) {
    lines_log(LOG_INFO, "lines state inserted.");
  }
  g_lines.lines_state_id = state_id;
  g_lines.waiting_count = 0;
  g_lines.lines_cfg_id = cfg.id;

  // The phone starts only after the state row exists, so FAILED or RUNNING can be written into it.
  if (ops->init(&pc) != 0) {
    set_lines_state(LINES_STATE_FAILED);
    return 1;
  }
  // From here on lines_run_on_sip_thread sends line work to the phone's thread instead of running
  // it inline.
  g_lines.phone_started = true;
  g_lines.running = true;
  set_lines_state(LINES_STATE_RUNNING);
  ops->mute_local_port();
  const int32_t lines_cfg_id = cfg.id;
  // Lines that cannot be set up are logged; the layer runs with the lines it has.
  (void)qx_srv_lines_init_lines(lines_cfg_id);
  return 0;
}

// Clears running first and returns early when nothing was started, so a second call does nothing
// more. The timer is stopped before the phone, so no tick runs against a stopped phone.
void qx_srv_lines_stop() {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr) {
    return;
  }
  g_lines.running = false;
  if (!g_lines.phone_started && !g_lines.timer_running && g_lines.lines_state_id == 0) {
    return;  // already stopped
  }
  DB_ROWS rows;
  // Every LINE_STATE row is removed, those of all lines.
  rtdb_select(TABLE_TYPE_LINE_STATE, 0, 0, &rows, nullptr, nullptr);
  for (int i = 0; i < rows.count; ++i) {
    LINE_STATE row;
    memcpy(&row, rows.row(i), sizeof row);
    // Stopping goes on regardless: a row left behind (logged by the engine) is gone with the runtime
    // database at shutdown.
    (void)rtdb_delete(TABLE_TYPE_LINE_STATE, row.id);
  }
  if (g_lines.lines_state_id != 0) {
    (void)rtdb_delete(TABLE_TYPE_LINES_STATE, g_lines.lines_state_id);
    g_lines.lines_state_id = 0;
  }
  if (g_lines.timer_running) {
    ops->timer_stop();
    g_lines.timer_running = false;
  }
  lines_log(LOG_INFO, "call timer was canceled.");
  if (g_lines.phone_started) {
    ops->stop();
    g_lines.phone_started = false;
  }
  lines_log(LOG_INFO, "SIP phone was stopped, lines layer was stopped.");
}

// The slots go under the lock; callbacks and operations are cleared last, so handlers called later
// return at their null checks.
void qx_srv_lines_free() {
  qx_srv_lines_stop();
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    g_lines.slots.reset();
  }
  g_lines.phone_config = PHONE_CONFIG{};
  g_lines.sip_log_file.clear();
  g_lines.passwords.clear();
  g_lines.waiting_lines.clear();
  g_lines.waiting_count = 0;
  g_lines.callbacks = nullptr;
  g_lines.ops = nullptr;
}

// ---- phone events ------------------------------------------------------------------------------------------

void qx_srv_lines_on_incoming_call(int line_id, int call_id, const char* number) {
  // Decision 0 stores the CLIP and answers; 1 answers without storing it;
  // LINES_DECISION_OVERLOADED refuses the call; any other value leaves it ringing.
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  const LINES_PHONE_OPS* ops = g_lines.ops;
  const char* num = number != nullptr ? number : "";
  if (cb == nullptr || ops == nullptr || line_id < 0 || line_id >= LINES_MAX_LINES) {
    return;
  }
  LINE_STATE state;
  // A call on a line without a LINE_STATE row gets no callback and no answer.
  if (qx_srv_lines_get_line_state(line_id, &state) != 0) {
    return;  // the call rings until the caller gives up
  }
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    if (LINE_CALL_SLOT* s = lines_slot(line_id, call_id)) {
      // The slot is marked incoming before the callback, before any confirmation sets its state.
      s->outgoing = 0;
    }
  }
  const std::string clip = lines_printable(num);
  lines_log(LOG_INFO, "accepting of the incoming call {call_id : %d, line_id %d} from clip {clip : %s}", call_id,
            line_id, clip.c_str());
  int lift_tel_num_id = 0;
  const int decision = cb->incoming_call(line_id, call_id, num, &lift_tel_num_id);
  if (decision == 0) {
    (void)qx_srv_lines_store_clip(line_id, call_id, num);  // the call goes on without its stored CLIP
  }
  if (decision == LINES_DECISION_OVERLOADED) {
    if (ops->answer(call_id, QX_PHONE_ANSWER_OVERLOADED) != 0) {
      lines_log(LOG_ERR, "call {call_id : %d, line_id %d} from clip {clip : %s} was not refused", call_id, line_id,
                clip.c_str());
    }
    return;
  }
  if (decision != 0 && decision != 1) {
    lines_log(LOG_INFO, "call {call_id : %d, line_id %d} from clip {clip : %s} is ignored, keep ringing.", call_id,
              line_id, clip.c_str());
    return;
  }
  // Decision 0 calls answer with 1 and decision 1 with 0.
  if (ops->answer(call_id, decision == 0 ? 1 : 0) == 0) {
    lines_log(LOG_INFO, "call {call_id : %d, line_id %d} from clip {clip : %s} was accepted {%d}", call_id, line_id,
              clip.c_str(), decision);
  } else {
    lines_log(LOG_ERR, "call {call_id : %d, line_id %d} from clip {clip : %s} was not accepted {%d}", call_id, line_id,
              clip.c_str(), decision);
  }
}

// Confirmation makes the slot RUNNING, restarts its activity time, takes the inactivity limit from
// the line's LINE_CFG and counts the call in LINE_STATE.active_calls. An unknown line, config or
// slot returns before anything is counted.
void qx_srv_lines_on_call_confirmed(int line_id, int call_id, const char* number) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  const char* num = number != nullptr ? number : "";
  if (cb == nullptr || line_id < 0 || line_id >= LINES_MAX_LINES) {
    return;
  }
  LINE_STATE state;
  LINE_CFG cfg;
  if (qx_srv_lines_get_line_state(line_id, &state) != 0 || qx_srv_lines_get_line_cfg(state.line_cfg_id, &cfg) != 0) {
    return;
  }
  const bool outgoing = lines_call_is_outgoing(call_id);
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    LINE_CALL_SLOT* s = lines_slot(line_id, call_id);
    if (s == nullptr) {
      return;
    }
    s->state = LINE_CALL_RUNNING;
    s->activity_time = libwrap_ms_tick();
    // Copied at confirmation, so a later LINE_CFG change leaves running calls with their old
    // limit.
    s->inactivity_limit_ms = cfg.max_inactivity_duration_ms;
    s->outgoing = outgoing ? 1 : 0;
  }
  // The row was read before the lock and is written back whole.
  state.active_calls += 1;
  // LINE_STATE rows are what clients are shown: a failed write is logged by the engine and the next change writes
  // the row again.
  (void)qx_srv_lines_update_line_state(&state);
  const std::string clip = lines_printable(num);
  lines_log(LOG_INFO,
            outgoing ? "start of the outgoing call {call_id : %d, line_id %d} from clip {clip : %s}"
                     : "start of the incoming call {call_id : %d, line_id %d} from clip {clip : %s}",
            call_id, line_id, clip.c_str());
  by_role(outgoing, cb->outgoing_call_started, cb->incoming_call_started)(line_id, call_id, num);
}

void qx_srv_lines_on_call_ended(int line_id, int call_id, int /*answered_elsewhere*/) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  if (cb == nullptr) {
    return;
  }
  // Asked of the phone rather than read from the slot, which is reset below.
  const bool outgoing = lines_call_is_outgoing(call_id);
  lines_log(LOG_INFO,
            outgoing ? "end of the outgoing call {call_id : %d, line_id %d}"
                     : "end of the incoming call {call_id : %d, line_id %d}",
            call_id, line_id);
  // The slot is let go whatever else is found, so a dead call is never scanned again.
  bool was_running = false;
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    if (LINE_CALL_SLOT* s = lines_slot(line_id, call_id)) {
      was_running = s->state == LINE_CALL_RUNNING;
      reset_slot(s);
    }
  }
  LINE_STATE state;
  // A negative line id stops here, after its slot handling.
  if (line_id < 0 || qx_srv_lines_get_line_state(line_id, &state) != 0) {
    return;
  }
  // Only a call that was counted at its confirmation is counted off.
  if (was_running && state.active_calls > 0) {
    state.active_calls -= 1;
    (void)qx_srv_lines_update_line_state(&state);
  }
  by_role(outgoing, cb->outgoing_call_ended, cb->incoming_call_ended)(line_id, call_id);

  // Read again after the callback, so a remove_after_call flag set during it is seen.
  if (qx_srv_lines_get_line_state(line_id, &state) == 0 && state.remove_after_call == 1) {
    const int removed = qx_srv_lines_unregister_line(line_id, 0);
    // waiting_count is recomputed from the set only when the line was unregistered and was in the
    // waiting set.
    if (removed == 1 && g_lines.waiting_lines.erase(line_id) > 0) {
      g_lines.waiting_count = static_cast<int>(g_lines.waiting_lines.size());
      if (g_lines.waiting_lines.empty()) {
        lines_log(LOG_INFO, "all lines were removed.");
      }
    }
  }
}

void qx_srv_lines_on_call_not_accepted(int line_id, int call_id, int answered_elsewhere) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  if (cb == nullptr) {
    return;
  }
  const bool outgoing = lines_call_is_outgoing(call_id);
  {
    // Never confirmed, so the slot is idle; what a placed call stored in it goes with the call.
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    if (LINE_CALL_SLOT* s = lines_slot(line_id, call_id); s != nullptr && s->state == LINE_CALL_IDLE) {
      reset_slot(s);
    }
  }
  if (outgoing) {
    lines_log(LOG_INFO, "outgoind call was not accepted {call_id : %d, line_id %d}", call_id, line_id);
    cb->outgoing_call_not_accepted(line_id, call_id);
  } else if (cb->incoming_call_not_accepted != nullptr) {
    cb->incoming_call_not_accepted(line_id, call_id, answered_elsewhere);
  }
}

// Any DTMF digit restarts the slot's activity time, so key presses keep a call alive against the
// inactivity timer. Line -1 is logged as an error and reported to no one.
void qx_srv_lines_on_dtmf(int line_id, int call_id, char digit) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  if (cb == nullptr) {
    return;
  }
  lines_log(LOG_INFO, "incoming dtmf {digit %c} on line {line_id : %d}, call id {call_id %d}", digit, line_id, call_id);
  if (line_id == -1) {
    lines_log(LOG_ERR, "incoming dtmf {digit %c} on line {line_id : %d}, call id {call_id %d}", digit, line_id,
              call_id);
    return;
  }
  bool outgoing = false;
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    LINE_CALL_SLOT* s = lines_slot(line_id, call_id);
    if (s == nullptr) {
      return;
    }
    s->activity_time = libwrap_ms_tick();
  }
  outgoing = lines_call_is_outgoing(call_id);
  by_role(outgoing, cb->outgoing_call_dtmf, cb->incoming_call_dtmf)(line_id, call_id, digit);
}

// Only the log copies are made printable; the callback gets the strings as received, with null
// replaced by "".
void qx_srv_lines_on_message(int call_id, const char* from, const char* to, const char* text) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  if (cb == nullptr) {
    return;
  }
  const char* f = from != nullptr ? from : "";
  const char* t = to != nullptr ? to : "";
  const char* body = text != nullptr ? text : "";
  lines_log(LOG_INFO,
            "incoming message from {from_uri : %s}, to {to_uri : %s}, on call {call_id : %d}, text {text : %s}",
            lines_printable(f).c_str(), lines_printable(t).c_str(), call_id, lines_printable(body).c_str());
  cb->text_message(call_id, f, t, body);
}

// Expired calls are collected under slot_mu, and the timeout callbacks and hangups run after it is
// released.
void qx_srv_lines_call_timer() {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (cb == nullptr || ops == nullptr) {
    return;
  }
  struct EXPIRED {
    int line_id;
    int call_id;
    bool outgoing;
  };
  std::vector<EXPIRED> expired;
  const uint32_t now = libwrap_ms_tick();
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    if (!g_lines.slots) {
      return;
    }
    for (int l = 0; l < LINES_MAX_LINES; ++l) {
      for (int c = 0; c < LINES_MAX_CALLS; ++c) {
        const LINE_CALL_SLOT& s = g_lines.slots[static_cast<size_t>(l) * LINES_MAX_CALLS + c];
        if (s.state != LINE_CALL_RUNNING) {
          continue;
        }
        // Whole seconds, as the limit has always been tested.
        const int64_t elapsed_ms = static_cast<int64_t>((now - s.activity_time) / 1000) * 1000;
        if (elapsed_ms >= s.inactivity_limit_ms) {
          expired.push_back({l, c, s.outgoing != 0});
        }
      }
    }
  }
  for (const EXPIRED& e : expired) {
    lines_log(LOG_ERR, "call timer {line_id %d, call_id %d} expired", e.line_id, e.call_id);
    by_role(e.outgoing, cb->outgoing_call_timeout, cb->incoming_call_timeout)(e.line_id, e.call_id);
    // The slot stays RUNNING until the phone reports the call's end, when
    // qx_srv_lines_on_call_ended resets it.
    ops->hangup(e.call_id);
  }
}

// ---- calls -------------------------------------------------------------------------------------------------

int qx_srv_lines_make_call(const char* text, int* line_id, int* call_id, int tls) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  const char* number = text != nullptr ? text : "";
  if (call_id != nullptr) {
    *call_id = -1;
  }
  if (ops == nullptr) {
    return 1;
  }
  DB_ROWS rows;
  LINE_CFG cfg;
  cnf_select_where(TABLE_TYPE_LINE_CFG, "outgoing_calls=1 AND active=1", {}, 1, 0, &rows, nullptr, nullptr);
  if (first_row(rows, &cfg) != 0) {
    lines_log(LOG_ERR, "no line for outgoing calls is active");
    return 1;
  }
  LINE_STATE state;
  if (qx_srv_lines_get_line_state_by_cfg(cfg.id, &state) != 0) {
    return 1;
  }
  std::string uri;
  if (strstr(number, "sip:") != nullptr) {
    uri = number;
    lines_log(LOG_INFO, "make new call {p_clip : '%s'}", lines_printable(number).c_str());
  } else {
    if (ops->build_uri(cfg.server, number, uri, tls) != 0) {
      return 1;
    }
    lines_log(LOG_INFO, "make new call {p_clip : '%s'}", lines_printable(uri.c_str()).c_str());
  }
  int new_call = -1;
  {
    // Held across the phone's make_call: the call's end cannot be handled before its slot is written.
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    if (ops->make_call(state.line_id, uri.c_str(), &new_call) != 0) {
      return 1;
    }
    // A call id outside the table writes no slot, and the call still returns 0.
    if (LINE_CALL_SLOT* s = lines_slot(state.line_id, new_call)) {
      s->outgoing = 1;
      lines_copy_text(s->clip, sizeof s->clip, number);
    }
  }
  if (call_id != nullptr) {
    *call_id = new_call;
  }
  if (line_id != nullptr) {
    *line_id = state.line_id;
  }
  return 0;
}

// Returns 1 without phone operations, otherwise the phone's own result.
int qx_srv_lines_send_message(int line_id, const char* uri, const char* text) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  return ops != nullptr ? ops->send_message(line_id, uri, text) : 1;
}

// Returns 0 whatever happens; ids out of range are ignored.
int qx_srv_lines_store_clip(int line_id, int call_id, const char* number) {
  std::lock_guard<std::mutex> lock(g_lines.slot_mu);
  if (LINE_CALL_SLOT* s = lines_slot(line_id, call_id)) {
    lines_copy_text(s->clip, sizeof s->clip, number);
  }
  return 0;
}

// Returns 1 when any slot of the line is not idle; an invalid line id gives 0 at the first slot.
int qx_srv_lines_line_has_calls(int line_id) {
  std::lock_guard<std::mutex> lock(g_lines.slot_mu);
  for (int c = 0; c < LINES_MAX_CALLS; ++c) {
    const LINE_CALL_SLOT* s = lines_slot(line_id, c);
    if (s == nullptr) {
      return 0;
    }
    if (s->state != LINE_CALL_IDLE) {
      return 1;
    }
  }
  return 0;
}

// Collects the busy call ids under the lock and hangs them up after it is released; the slot index
// within the line is the phone's call id.
void qx_srv_lines_hangup_line_calls(int line_id) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  std::vector<int> calls;
  {
    std::lock_guard<std::mutex> lock(g_lines.slot_mu);
    for (int c = 0; c < LINES_MAX_CALLS; ++c) {
      const LINE_CALL_SLOT* s = lines_slot(line_id, c);
      if (s == nullptr) {
        break;
      }
      if (s->state != LINE_CALL_IDLE) {
        calls.push_back(c);
      }
    }
  }
  for (int c : calls) {
    ops->hangup(c);
  }
}

// Returns a copy, or a zeroed slot for invalid ids, so the caller can read it without holding
// slot_mu.
LINE_CALL_SLOT qx_srv_lines_get_slot(int line_id, int call_id) {
  std::lock_guard<std::mutex> lock(g_lines.slot_mu);
  const LINE_CALL_SLOT* s = lines_slot(line_id, call_id);
  return s != nullptr ? *s : LINE_CALL_SLOT{};
}

// ---- lookups -----------------------------------------------------------------------------------------------

int qx_srv_lines_is_communicator_line(int line_id, int* flag) {
  // Asks for up to 2 rows and requires exactly one, so a line with duplicate LINE_STATE rows is
  // not taken as a communicator line; *flag is 0 on every failure.
  if (flag != nullptr) {
    *flag = 0;
  }
  DB_ROWS rows;
  LINE_STATE state;
  LINE_CFG cfg;
  if (lines_state_rows_by_line(line_id, &rows, 2) != 0 || rows.count != 1 || first_row(rows, &state) != 0 ||
      qx_srv_lines_get_line_cfg(state.line_cfg_id, &cfg) != 0 || cfg.is_communicator == 0) {
    return 1;
  }
  if (flag != nullptr) {
    *flag = 1;
  }
  return 0;
}

// Returns 0 when the line has no LINE_STATE row.
int qx_srv_lines_get_line_cfg_id(int line_id) {
  LINE_STATE state;
  return qx_srv_lines_get_line_state(line_id, &state) == 0 ? state.line_cfg_id : 0;
}

// Uses the first row of the line; 0 on success, 1 when none is found or its size does not match.
int qx_srv_lines_get_line_state(int line_id, LINE_STATE* row) {
  DB_ROWS rows;
  if (lines_state_rows_by_line(line_id, &rows, 1) != 0) {
    return 1;
  }
  return first_row(rows, row);
}

int qx_srv_lines_get_line_state_by_cfg(int line_cfg_id, LINE_STATE* row) {
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_LINE_STATE, "line_cfg_id=?", {static_cast<int64_t>(line_cfg_id)}, 1, 0, &rows, nullptr,
                    nullptr);
  return first_row(rows, row);
}

// cnf_get must report 1 before the row is read.
int qx_srv_lines_get_line_cfg(int id, LINE_CFG* row) {
  DB_ROWS rows;
  if (cnf_get(TABLE_TYPE_LINE_CFG, id, &rows, nullptr) != 1) {
    return 1;
  }
  return first_row(rows, row);
}

// Restamps size before writing; returns 0 only when rtdb_update reports 1.
int qx_srv_lines_update_line_state(LINE_STATE* row) {
  row->size = sizeof *row;
  return rtdb_update(TABLE_TYPE_LINE_STATE, row) == 1 ? 0 : 1;
}

// Truncates or creates the file with mode 0600 and writes the text through partial writes,
// retrying on EINTR. A null text leaves an empty file, and a failed close also returns 1.
int qx_srv_lines_write_text_file(const char* path, const char* text) {
  if (path == nullptr) {
    return 1;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return 1;
  }
  fchmod(fd, 0600);  // an older file may have been readable by others
  const char* p = text != nullptr ? text : "";
  size_t left = strlen(p);
  int result = 0;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = 1;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    result = 1;
  }
  return result;
}
