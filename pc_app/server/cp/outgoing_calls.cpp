// Outgoing checking calls: the request queue, the 500 ms pass on the SIP thread, the call slots, retries,
// the failure MESSAGE and the records.
//
// Lock order: the queue lock is a leaf. It is never held while calling the lines layer, the phone, the
// database or the logger, so a thread that holds a configuration transaction or the lines layer's slot
// lock and waits for it can never be waited on by its owner.
//
// The pass runs on the SIP thread, where the phone delivers every call event: a call's events cannot be
// handled before the pass that dialed it has filled its slot.
#include "server/cp/outgoing_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/phone/phone.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_services.h"
#include "server/cp/qx_srv_lines.h"
#include "server/cp/qx_srv_lines_int.h"

namespace {

constexpr int kInitLogNumber = 4;  // the number the start-up line has always shown
constexpr int kTransportTls = 2;   // LINES_CFG.transport_type of TLS
constexpr char kTelNumMark[] = "%TEL_NUM";

struct REQUEST {
  int tel_num_id = 0;
  std::string number;
  int attempts = 0;     // dials left after the next one
  uint32_t due_ms = 0;  // cp_services()->now_ms() from which it may be dialed
  uint64_t seq = 0;     // queueing order (oldest first)
};

struct SETTINGS {
  int repeat_cnt = 0;
  int repeat_sec = 0;
  int hangup_sec = 0;
  int max_simultaneous = 0;
  int tls = 0;
  std::string format;  // empty: none
  std::string dest;    // empty: none
  std::string server;  // of the first LINE_CFG row flagged outgoing_calls
};

// One dialed call, from the dial until it is reset (SIP thread only).
struct SLOT {
  bool answered = false;
  bool hung_up = false;  // the hang-up after the deadline went out; it is sent once
  int attempts = 0;
  int tel_num_id = -1;
  std::string number;
  uint32_t deadline_ms = 0;
};

struct CONTEXT {
  // Queue lock: queue, held_out, seq and settings.
  std::mutex mu;
  std::vector<REQUEST> queue;  // oldest first
  size_t held_out = 0;         // due requests a pass has taken out and may put back
  uint64_t seq = 0;
  SETTINGS settings;

  std::atomic<int> running{0};
  std::atomic<int> active{0};  // dialed and not yet ended; written on the SIP thread

  // SIP thread.
  std::map<int, SLOT> slots;  // key line_id * LINES_MAX_CALLS + call_id
  CP_TIMER* timer = nullptr;
  bool stop_hangups_done = false;

  // Main thread, and the pass that signals its end.
  bool pass_started = false;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool pass_done = false;
};

CONTEXT g_oc;

int default_make_call(const char* text, int* line_id, int* call_id, int tls) {
  return qx_srv_lines_make_call(text, line_id, call_id, tls);
}
int default_send_message(int line_id, const char* uri, const char* text) {
  return qx_srv_lines_send_message(line_id, uri, text);
}
const OUTGOING_CALLS_OPS kDefaultOps = {default_make_call, default_send_message};
const OUTGOING_CALLS_OPS* g_ops = &kDefaultOps;

void olog(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void olog(const char* level, const char* format, ...) {
  char buf[LOG_LINE_BUFFER];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  log_both(level, LOG_CAT_OUTGOING_CALLS, "%s", buf);
}

std::string printable(const std::string& text) { return lines_printable(text.c_str()); }

int slot_key(int line_id, int call_id) { return line_id * LINES_MAX_CALLS + call_id; }

bool ids_valid(int line_id, int call_id) {
  return line_id >= 0 && line_id < LINES_MAX_LINES && call_id >= 0 && call_id < LINES_MAX_CALLS;
}

SLOT* find_slot(int line_id, int call_id) {
  if (!ids_valid(line_id, call_id)) return nullptr;
  auto it = g_oc.slots.find(slot_key(line_id, call_id));
  return it != g_oc.slots.end() ? &it->second : nullptr;
}

void reset_slot(int line_id, int call_id) {
  if (ids_valid(line_id, call_id)) g_oc.slots.erase(slot_key(line_id, call_id));
}

void active_down() {
  // A stray end (one the count never saw) must not drive the count below zero.
  int v = g_oc.active.load();
  while (v > 0 && !g_oc.active.compare_exchange_weak(v, v - 1)) {
  }
}

bool due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }

SETTINGS settings_snapshot() {
  std::lock_guard<std::mutex> lock(g_oc.mu);
  return g_oc.settings;
}

template <size_t N>
std::string column_text(const char (&column)[N]) {
  return std::string(column, strnlen(column, N));
}

void queue_request(int tel_num_id, const char* number, int attempts, uint32_t due_ms) {
  if (g_oc.running.load() == 0) return;
  const std::string text = number != nullptr ? number : "";
  olog(LOG_INFO, "added new outgoing call request {p_clip : '%s'}, {telnum_id : %d}.", printable(text).c_str(),
       tel_num_id);
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(g_oc.mu);
    if (g_oc.queue.size() + g_oc.held_out >= static_cast<size_t>(OUTGOING_CALLS_QUEUE_MAX)) {
      full = true;
    } else {
      REQUEST r;
      r.tel_num_id = tel_num_id;
      r.number = text;
      r.attempts = std::max(attempts, 0);
      r.due_ms = due_ms;
      r.seq = g_oc.seq++;
      g_oc.queue.push_back(std::move(r));
    }
  }
  if (full) olog(LOG_ERR, "request cannot be handled, buffer is full.");
}

void send_failure_message(int line_id, const SETTINGS& s, const std::string& number) {
  if (s.dest.empty()) return;
  std::string text;
  if (!outgoing_calls_format_message(s.format.c_str(), number.c_str(), &text)) return;
  std::string uri;
  if (outgoing_calls_message_uri(s.server.c_str(), s.dest.c_str(), s.tls, &uri) != 0) {
    olog(LOG_ERR, "message to uri {%s} was not sent.", printable(s.dest).c_str());
    return;
  }
  if (g_ops->send_message(line_id, uri.c_str(), text.c_str()) == 1)
    olog(LOG_ERR, "message to uri {%s} was not sent.", printable(uri).c_str());
}

// ---- the pass (SIP thread) ----

void arm();

void dial(REQUEST& r, const SETTINGS& s) {
  olog(LOG_INFO, "new outgoing call {p_clip : '%s'}, {telnum_id : %d}", printable(r.number).c_str(), r.tel_num_id);
  int line_id = -1;
  int call_id = -1;
  if (g_ops->make_call(r.number.c_str(), &line_id, &call_id, s.tls) != 0 || !ids_valid(line_id, call_id)) {
    olog(LOG_ERR, "request cannot be handled {p_clip : '%s'}, {telnum_id : %d}.", printable(r.number).c_str(),
         r.tel_num_id);
    return;
  }
  ++g_oc.active;
  SLOT& slot = g_oc.slots[slot_key(line_id, call_id)];
  slot = SLOT{};
  slot.attempts = r.attempts;
  slot.tel_num_id = r.tel_num_id;
  slot.number = std::move(r.number);
}

void dial_due(const SETTINGS& s, uint32_t now) {
  if (g_oc.active.load() >= s.max_simultaneous) return;
  // Take every due request out in one sweep; the ones the limit leaves are put back in their order.
  std::vector<REQUEST> taken;
  {
    std::lock_guard<std::mutex> lock(g_oc.mu);
    auto keep = std::stable_partition(g_oc.queue.begin(), g_oc.queue.end(),
                                      [now](const REQUEST& r) { return !due(now, r.due_ms); });
    taken.assign(std::make_move_iterator(keep), std::make_move_iterator(g_oc.queue.end()));
    g_oc.queue.erase(keep, g_oc.queue.end());
    g_oc.held_out = taken.size();
  }
  size_t i = 0;
  for (; i < taken.size() && g_oc.active.load() < s.max_simultaneous; ++i) dial(taken[i], s);
  std::lock_guard<std::mutex> lock(g_oc.mu);
  if (i < taken.size()) {
    std::vector<REQUEST> merged;
    merged.reserve(g_oc.queue.size() + taken.size() - i);
    std::merge(std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(i)),
               std::make_move_iterator(taken.end()), std::make_move_iterator(g_oc.queue.begin()),
               std::make_move_iterator(g_oc.queue.end()), std::back_inserter(merged),
               [](const REQUEST& a, const REQUEST& b) { return a.seq < b.seq; });
    g_oc.queue.swap(merged);
  }
  g_oc.held_out = 0;
}

void hangup_expired(uint32_t now) {
  for (auto it = g_oc.slots.begin(); it != g_oc.slots.end();) {
    SLOT& slot = it->second;
    const int call_id = it->first % LINES_MAX_CALLS;
    if (slot.answered && !slot.hung_up && static_cast<int32_t>(now - slot.deadline_ms) > 0) {
      olog(LOG_INFO, "hangup outgoing call {p_clip : '%s'}, {telnum_id : %d}", printable(slot.number).c_str(),
           slot.tel_num_id);
      slot.hung_up = true;
      if (cp_services()->hangup(call_id) == 1) {
        olog(LOG_ERR, "hangup call error {p_clip : '%s'}, {telnum_id : %d}", printable(slot.number).c_str(),
             slot.tel_num_id);
        it = g_oc.slots.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void finish_pass() {
  std::lock_guard<std::mutex> lock(g_oc.done_mu);
  g_oc.pass_done = true;
  g_oc.done_cv.notify_all();
}

// The shutdown turn: hang up every call once, then look every 500 ms until their ends have come.
void stop_step() {
  if (!g_oc.stop_hangups_done) {
    g_oc.stop_hangups_done = true;
    const int active = g_oc.active.load();
    if (active > 0) {
      olog(LOG_INFO, "Waiting for outgoing calls to terminate (%d total)...", active);
      for (auto it = g_oc.slots.begin(); it != g_oc.slots.end();) {
        if (cp_services()->hangup(it->first % LINES_MAX_CALLS) == 1) {
          olog(LOG_ERR, "hangup call error {p_clip : '%s'}, {telnum_id : %d}", printable(it->second.number).c_str(),
               it->second.tel_num_id);
          it = g_oc.slots.erase(it);
          continue;
        }
        ++it;
      }
    }
  }
  if (g_oc.active.load() <= 0) {
    finish_pass();
    return;
  }
  arm();
}

void pass(void*) {
  g_oc.timer = nullptr;
  if (g_oc.running.load() == 0) {
    stop_step();
    return;
  }
  const SETTINGS s = settings_snapshot();
  const uint32_t now = cp_services()->now_ms();
  dial_due(s, now);
  hangup_expired(cp_services()->now_ms());
  arm();
}

void arm() {
  g_oc.timer = cp_services()->timer_start(OUTGOING_CALLS_PASS_MS, pass, nullptr);
  if (g_oc.timer == nullptr) finish_pass();  // no timer: nothing will run; let the stop go on
}

}  // namespace

// ---- settings ----

bool outgoing_calls_format_message(const char* format, const char* number, std::string* text) {
  if (format == nullptr || *format == '\0') return false;
  // A plain replacement: the stored text is never used as a printf format.
  std::string out = format;
  const size_t at = out.find(kTelNumMark);
  if (at != std::string::npos && number != nullptr && *number != '\0') out.replace(at, sizeof kTelNumMark - 1, number);
  if (out.size() > static_cast<size_t>(OUTGOING_CALLS_MESSAGE_MAX)) out.resize(OUTGOING_CALLS_MESSAGE_MAX);
  if (text != nullptr) *text = std::move(out);
  return true;
}

int outgoing_calls_message_uri(const char* server, const char* dest, int tls, std::string* uri) {
  if (dest == nullptr || *dest == '\0') return 1;
  std::string out;
  if (std::strstr(dest, "sip:") != nullptr) {
    if (qx_phone_verify_url(dest) != 1) return 1;
    out = dest;
  } else if (qx_phone_build_uri(server != nullptr ? server : "", dest, out, tls) != 0) {
    return 1;
  }
  if (uri != nullptr) *uri = std::move(out);
  return 0;
}

int outgoing_calls_load_config() {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LINES_CFG, 0, 0, &rows, nullptr, nullptr);
  if (rows.count < 1 || rows.row_size != static_cast<int>(sizeof(LINES_CFG)) || rows.data() == nullptr) {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER_LINES, "config for outgoing calls was not found in db.");
    olog(LOG_ERR, "outgoing calls did not started.");
    return 1;
  }
  LINES_CFG cfg;
  std::memcpy(&cfg, rows.row(0), sizeof cfg);
  DB_ROWS lines;
  cnf_select_where(TABLE_TYPE_LINE_CFG, "outgoing_calls=1", {}, 1, 0, &lines, nullptr, nullptr);
  std::string server;
  const bool have_server =
      lines.count >= 1 && lines.row_size == static_cast<int>(sizeof(LINE_CFG)) && lines.data() != nullptr;
  if (have_server) {
    LINE_CFG line;
    std::memcpy(&line, lines.row(0), sizeof line);
    server = column_text(line.server);
  }
  std::lock_guard<std::mutex> lock(g_oc.mu);
  SETTINGS& s = g_oc.settings;
  s.repeat_cnt = cfg.outgoing_calls_repeat_cnt;
  s.repeat_sec = cfg.outgoing_calls_repeat_sec_interval;
  s.hangup_sec = cfg.outgoing_calls_hangup_sec_interval;
  s.max_simultaneous = cfg.outgoing_calls_max_simultaneous_calls;
  s.tls = cfg.transport_type == kTransportTls ? 1 : 0;
  s.format = column_text(cfg.outgoing_calls_message_format);
  s.dest = column_text(cfg.outgoing_calls_message_dest);
  if (have_server) s.server = std::move(server);
  return 0;
}

void outgoing_calls_on_db_change(int table_type, int /*row_id*/) {
  if (table_type == TABLE_TYPE_LINES_CFG && g_oc.running.load() != 0) (void)outgoing_calls_load_config();
}

// ---- lifecycle ----

void outgoing_calls_init() {
  olog(LOG_INFO, "outgoing calls init %d.", kInitLogNumber);
  {
    std::lock_guard<std::mutex> lock(g_oc.mu);
    g_oc.queue.clear();
    g_oc.held_out = 0;
    g_oc.settings = SETTINGS{};
  }
  g_oc.active = 0;
  g_oc.running = 1;
  {
    std::lock_guard<std::mutex> lock(g_oc.done_mu);
    g_oc.pass_done = false;
  }
  if (outgoing_calls_load_config() != 0) return;
  g_oc.pass_started = true;
  lines_run_on_sip_thread([] {
    g_oc.slots.clear();
    g_oc.stop_hangups_done = false;
    arm();
  });
  db_notify_register(outgoing_calls_on_db_change);
  olog(LOG_INFO, "outgoing calls started.");
}

void outgoing_calls_request_stop() { g_oc.running = 0; }

void outgoing_calls_deinit() {
  g_oc.running = 0;
  if (g_oc.pass_started) {
    std::unique_lock<std::mutex> lock(g_oc.done_mu);
    g_oc.done_cv.wait_for(lock, std::chrono::milliseconds(OUTGOING_CALLS_STOP_WAIT_MS), [] { return g_oc.pass_done; });
  }
  // A pass still pending (the wait gave up) is cancelled where it runs.
  lines_run_on_sip_thread([] {
    cp_services()->timer_cancel(g_oc.timer);
    g_oc.timer = nullptr;
    g_oc.slots.clear();
    g_oc.stop_hangups_done = false;
  });
  g_oc.pass_started = false;
  g_oc.active = 0;
  std::lock_guard<std::mutex> lock(g_oc.mu);
  std::vector<REQUEST>().swap(g_oc.queue);
  g_oc.held_out = 0;
  g_oc.settings = SETTINGS{};
}

// ---- requests ----

void outgoing_calls_add_request(int tel_num_id, const char* number, int attempts) {
  queue_request(tel_num_id, number, attempts, cp_services()->now_ms());
}

// ---- call events ----

int outgoing_calls_on_started(int line_id, int call_id, const char* /*number*/) {
  SLOT* slot = find_slot(line_id, call_id);
  if (slot == nullptr) {
    // Not a call of ours any more (reset after a failed hang-up): nothing to record.
    olog(LOG_INFO, "outgoing checking call started {p_clip : '%s'}, {telnum_id : %d}.", "", -1);
    return 0;
  }
  olog(LOG_INFO, "outgoing checking call started {p_clip : '%s'}, {telnum_id : %d}.", printable(slot->number).c_str(),
       slot->tel_num_id);
  const SETTINGS s = settings_snapshot();
  slot->answered = true;
  slot->deadline_ms = cp_services()->now_ms() + static_cast<uint32_t>(std::max(s.hangup_sec, 0)) * 1000u;
  const std::string number = slot->number;  // the record may take a while; the slot stays ours meanwhile
  (void)qx_srv_cpm_store_checking_call(number.c_str(), 1, CP_RESULT_SUCCESS, nullptr, CHECKING_CALL_OUTGOING);
  return 0;
}

void outgoing_calls_on_ended(int line_id, int call_id) {
  const SLOT* slot = find_slot(line_id, call_id);
  olog(LOG_INFO, "successfull outgoing checking call {p_clip : '%s'}, {telnum_id : %d}.",
       slot != nullptr ? printable(slot->number).c_str() : "", slot != nullptr ? slot->tel_num_id : -1);
  reset_slot(line_id, call_id);
  active_down();
}

void outgoing_calls_on_timeout(int line_id, int call_id) {
  const SLOT* slot = find_slot(line_id, call_id);
  if (slot == nullptr || slot->number.empty()) return;
  const std::string number = slot->number;
  (void)qx_srv_cpm_store_checking_call(number.c_str(), 0, CP_RESULT_TIMEOUT_EXPIRED, nullptr, CHECKING_CALL_OUTGOING);
  reset_slot(line_id, call_id);
}

void outgoing_calls_on_not_accepted(int line_id, int call_id) {
  const SLOT* found = find_slot(line_id, call_id);
  const SLOT slot = found != nullptr ? *found : SLOT{};
  olog(LOG_ERR, "outgoing checking call was not accepted {p_clip : '%s'}, {telnum_id : %d}, %d attempts lefts.",
       printable(slot.number).c_str(), slot.tel_num_id, slot.attempts);
  active_down();
  if (found == nullptr) return;  // reset already: nothing to record or dial again
  reset_slot(line_id, call_id);
  if (g_oc.running.load() == 0) return;  // hung up by the stop: the lift never had its chance
  const SETTINGS s = settings_snapshot();
  if (slot.attempts <= 0) {
    olog(LOG_ERR, "unsuccessfull outgoing checking call {p_clip : '%s'}, {telnum_id : %d}.",
         printable(slot.number).c_str(), slot.tel_num_id);
    (void)qx_srv_cpm_store_checking_call(slot.number.c_str(), 0, CP_RESULT_BUSY, nullptr, CHECKING_CALL_OUTGOING);
    send_failure_message(line_id, s, slot.number);
    return;
  }
  queue_request(slot.tel_num_id, slot.number.c_str(), slot.attempts - 1,
                cp_services()->now_ms() + static_cast<uint32_t>(std::max(s.repeat_sec, 0)) * 1000u);
}

// ---- seam and diagnostics ----

void outgoing_calls_set_ops(const OUTGOING_CALLS_OPS* ops) { g_ops = ops != nullptr ? ops : &kDefaultOps; }

int outgoing_calls_queue_count() {
  std::lock_guard<std::mutex> lock(g_oc.mu);
  return static_cast<int>(g_oc.queue.size() + g_oc.held_out);
}

int outgoing_calls_active_count() { return g_oc.active.load(); }
