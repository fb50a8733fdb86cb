// The call processor manager: registry of the processors, the lines layer's callbacks, the per-call
// instances and the support the processors use (deferred digits, hang-up, clip_length).
//
// DESIGN
// The instance table (512 entries, one per call id) is touched only on the SIP thread, where every
// callback of the lines layer and every timer runs; start and stop touch it on the main thread only while
// the SIP thread does not run. A deferred digit is a timer owned by the call's instance: destroying the
// instance cancels it, so a digit or its callback never reaches a later call that reuses the call id. The
// processors are constant tables; the registry row of each holds its index in kRegistry, which means
// nothing outside the process. clip_length is the one value written by another thread (the TCP server
// thread's change listener) and is atomic.
#include "server/cp/qx_srv_call_processor_manager.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/timing.h"
#include "server/cp/call_record_writer.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_basic.h"
#include "server/cp/cp_cpc.h"
#include "server/cp/cp_custom.h"
#include "server/cp/cp_p100.h"
#include "server/cp/cp_services.h"
#include "server/cp/lift_ident.h"
#include "server/cp/outgoing_calls.h"
#include "server/cp/qx_srv_lines.h"

namespace {

// A digit waiting for its delay; owned by the instance of its call.
struct PENDING_DIGIT {
  CALL_PROCESSOR_INSTANCE* instance;
  CP_TIMER* timer;
  int call_id;
  char digit;
  cp_dtmf_sent_h done;
};

}  // namespace

struct CALL_PROCESSOR_INSTANCE {
  const CALL_PROCESSOR* processor = nullptr;
  void* data = nullptr;  // the processor's per-call data, or null
  int line_id = -1;
  bool started = false;  // the call was confirmed (started was called)
  std::vector<std::unique_ptr<PENDING_DIGIT>> pending;
};

namespace {

// The registered processors in registration order; a CHECKING_CALL_PROCESSOR row names its processor by
// the index here.
const CALL_PROCESSOR* (*const kRegistry[])() = {
    cp_reject_processor,   cp_accept_processor,       cp_15_processor,
    cp_cpc_kone_processor, cp_cpc_antenna_processor,  cp_cpc_antenna_ext_processor,
    cp_p100_processor,     cp_communicator_processor, cp_custom_processor,
};
constexpr int kRegistrySize = static_cast<int>(sizeof kRegistry / sizeof kRegistry[0]);

const CPM_LINES_OPS kRealLines = {
    qx_srv_lines_start, qx_srv_lines_shutdown,       qx_srv_lines_wait_removed,
    qx_srv_lines_free,  qx_srv_lines_sip_backlog_ms, qx_srv_lines_sip_rx_queue_percent,
};

// The manager's one context: the callbacks handed to the lines layer and clip_length.
struct CPM_CONTEXT {
  LINES_CALLBACKS callbacks{};
  const CPM_LINES_OPS* lines = &kRealLines;
  std::atomic<int> clip_length{CPM_DEFAULT_CLIP_LENGTH};
  std::atomic<bool> registered{false};  // the registry rows may be used
  // Refused calls not yet logged, and when the last log line went out (SIP thread).
  int refused_unlogged = 0;
  uint32_t refused_logged_at = 0;
  bool refused_ever_logged = false;
};

CPM_CONTEXT g_ctx;
std::array<CALL_PROCESSOR_INSTANCE*, CPM_MAX_CALLS> g_instances{};
std::atomic<int> g_instance_count{0};  // read by other threads (diagnostics)

bool valid_call(int call_id) { return call_id >= 0 && call_id < CPM_MAX_CALLS; }

// ---- empty slots: digits of outgoing calls and SIP MESSAGEs are not used ----

void outgoing_dtmf(int, int, char) {}
void text_message(int, const char*, const char*, const char*) {}

void fill_callbacks(LINES_CALLBACKS* cb) {
  cb->line_reg_state = qx_srv_cpm_on_line_reg_state;
  cb->incoming_call = qx_srv_cpm_on_incoming_call;
  cb->incoming_call_started = qx_srv_cpm_on_call_started;
  cb->incoming_call_ended = qx_srv_cpm_on_call_ended;
  cb->incoming_call_dtmf = qx_srv_cpm_on_dtmf;
  cb->incoming_call_timeout = qx_srv_cpm_on_call_timeout;
  cb->outgoing_call_started = outgoing_calls_on_started;
  cb->outgoing_call_ended = outgoing_calls_on_ended;
  cb->outgoing_call_dtmf = outgoing_dtmf;
  cb->outgoing_call_timeout = outgoing_calls_on_timeout;
  cb->outgoing_call_not_accepted = outgoing_calls_on_not_accepted;
  cb->incoming_call_not_accepted = qx_srv_cpm_on_call_not_accepted;
  cb->text_message = text_message;
}

// ---- registry ----

const CALL_PROCESSOR* processor_of_row(const CHECKING_CALL_PROCESSOR& row) {
  const int32_t index = row.p_struct_pointer;
  if (index < 0 || index >= kRegistrySize) return nullptr;
  return kRegistry[index]();
}

void free_processors() {
  // The tables are constants; the rows stay, but no longer lead anywhere.
  g_ctx.registered = false;
}

// ---- instances ----

void destroy_instance(int call_id) {
  CALL_PROCESSOR_INSTANCE* inst = g_instances[static_cast<size_t>(call_id)];
  if (inst == nullptr) return;
  g_instances[static_cast<size_t>(call_id)] = nullptr;
  --g_instance_count;
  for (auto& p : inst->pending) cp_services()->timer_cancel(p->timer);
  inst->pending.clear();
  if (inst->processor->destroy != nullptr && inst->data != nullptr) inst->processor->destroy(inst->data);
  delete inst;
}

CALL_PROCESSOR_INSTANCE* create_instance(int call_id, int line_id, const CALL_PROCESSOR* processor) {
  if (g_instances[static_cast<size_t>(call_id)] != nullptr) {
    // The end of the call that used this id before was never reported.
    log_both(LOG_WARN, LOG_CAT_CALL_SERVER_MANAGER, "left over instance of call {call_id %d} destroyed", call_id);
    destroy_instance(call_id);
  }
  auto* inst = new CALL_PROCESSOR_INSTANCE;
  inst->processor = processor;
  inst->line_id = line_id;
  if (processor->create != nullptr) processor->create(&inst->data);
  g_instances[static_cast<size_t>(call_id)] = inst;
  ++g_instance_count;
  return inst;
}

CALL_PROCESSOR_INSTANCE* instance(int call_id) {
  return valid_call(call_id) ? g_instances[static_cast<size_t>(call_id)] : nullptr;
}

// Ends and destroys every instance still alive once no call event can come any more (shutdown). A call
// that was answered, or an alarm call still ringing, is recorded as its processor records an end.
void end_all_instances() {
  for (int call_id = 0; call_id < CPM_MAX_CALLS; ++call_id) {
    CALL_PROCESSOR_INSTANCE* inst = g_instances[static_cast<size_t>(call_id)];
    if (inst == nullptr) continue;
    log_both(LOG_WARN, LOG_CAT_CALL_SERVER_MANAGER, "call {line_id %d, call_id %d} still active at stop", inst->line_id,
             call_id);
    const CALL_PROCESSOR* p = inst->processor;
    if ((inst->started || p->completed_elsewhere != nullptr) && p->ended != nullptr)
      p->ended(inst->data, inst->line_id, call_id);
    destroy_instance(call_id);
  }
}

// ---- overload ----

bool overloaded() {
  return call_record_writer_backlog() >= CPM_RECORD_BACKLOG_MAX ||
         g_ctx.lines->sip_backlog_ms() >= CPM_SIP_BACKLOG_MAX_MS ||
         g_ctx.lines->sip_rx_queue_percent() >= CPM_SIP_RX_QUEUE_MAX_PERCENT;
}

// Logs the count of refused calls not yet logged, at most once per CPM_REFUSED_LOG_PERIOD_MS: a refusal
// within the period is counted into the next line (written by a later call, refused or not).
void log_refused() {
  if (g_ctx.refused_unlogged == 0) return;
  const uint32_t now = cp_services()->now_ms();
  if (g_ctx.refused_ever_logged && now - g_ctx.refused_logged_at < CPM_REFUSED_LOG_PERIOD_MS) return;
  log_both(LOG_WARN, LOG_CAT_CALL_SERVER_MANAGER,
           "server overloaded, incoming calls refused {count : %d, records waiting : %zu, SIP backlog : %u ms, "
           "SIP queue : %u %%}",
           g_ctx.refused_unlogged, call_record_writer_backlog(), g_ctx.lines->sip_backlog_ms(),
           g_ctx.lines->sip_rx_queue_percent());
  g_ctx.refused_unlogged = 0;
  g_ctx.refused_logged_at = now;
  g_ctx.refused_ever_logged = true;
}

void digit_due(void* arg) {
  PENDING_DIGIT* raw = static_cast<PENDING_DIGIT*>(arg);
  CALL_PROCESSOR_INSTANCE* inst = raw->instance;
  std::unique_ptr<PENDING_DIGIT> p;
  for (auto it = inst->pending.begin(); it != inst->pending.end(); ++it) {
    if (it->get() == raw) {
      p = std::move(*it);
      inst->pending.erase(it);
      break;
    }
  }
  if (!p) return;
  (void)cp_services()->send_dtmf(p->call_id, p->digit);
  // The callback may end the call; nothing of the instance is touched after it.
  if (p->done != nullptr) p->done(p->call_id);
}

}  // namespace

// ---- registry ----

void qx_srv_cpm_register_processors() {
  for (int i = 0; i < kRegistrySize; ++i) {
    const CALL_PROCESSOR* p = kRegistry[i]();
    CHECKING_CALL_PROCESSOR row{};
    row.size = sizeof row;
    std::snprintf(row.name, sizeof row.name, "%s", p->name());
    row.p_struct_pointer = i;
    int id = 0;
    (void)rtdb_insert(TABLE_TYPE_CHECKING_CALL_PROCESSOR, &row, &id);  // a failed insert is logged there
  }
  g_ctx.registered = true;
}

const CALL_PROCESSOR* qx_srv_cpm_get_processor(const char* name) {
  if (!g_ctx.registered || name == nullptr) return nullptr;
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_CHECKING_CALL_PROCESSOR, "name=?", {std::string(name)}, 0, 0, &rows, nullptr, nullptr);
  if (rows.count != 1) return nullptr;
  CHECKING_CALL_PROCESSOR row;
  std::memcpy(&row, rows.row(0), sizeof row);
  return processor_of_row(row);
}

int qx_srv_cpm_instance_count() { return g_instance_count.load(); }

// ---- lifecycle ----

void qx_srv_cpm_set_lines_ops(const CPM_LINES_OPS* ops) { g_ctx.lines = ops != nullptr ? ops : &kRealLines; }

int qx_srv_cpm_start(const char* sip_log_path, const char* data_dir) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER, "attempt to start.");
  fill_callbacks(&g_ctx.callbacks);
  g_ctx.clip_length = CPM_DEFAULT_CLIP_LENGTH;
  g_ctx.refused_unlogged = 0;
  g_ctx.refused_ever_logged = false;
  qx_srv_cpm_register_processors();
  (void)call_record_writer_start();
  const int result = g_ctx.lines->start(&g_ctx.callbacks, CPM_MAX_CALLS, sip_log_path, data_dir);
  if (result != 0) {
    free_processors();
    call_record_writer_stop();
  } else {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER, "call server manager was started.");
  }
  {
    // The start-up's timing convention: two (empty) measured blocks and the block around them.
    const int outer_line = __LINE__;
    const uint64_t outer = libwrap_ms_tick();
    {
      const uint64_t t = libwrap_ms_tick();
      print_timing(__FILE__, __LINE__ - 1, __LINE__, libwrap_ms_tick() - t);
    }
    {
      const uint64_t t = libwrap_ms_tick();
      print_timing(__FILE__, __LINE__ - 1, __LINE__, libwrap_ms_tick() - t);
    }
    print_timing(__FILE__, outer_line, __LINE__, libwrap_ms_tick() - outer);
  }
  db_notify_register(qx_srv_cpm_on_db_change);
  qx_srv_cpm_on_db_change(TABLE_TYPE_LINES_CFG, 0);
  return result;
}

void qx_srv_cpm_stop() {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER, "attempt to stop.");
  if (g_ctx.lines->shutdown() == 1) {
    g_ctx.lines->wait_removed(100);
    g_ctx.lines->free();
  }
  // The SIP thread has ended: no call event comes any more.
  end_all_instances();
  free_processors();
  call_record_writer_stop();  // writes what the last calls left in the queue
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER, "call server manager was stopped.");
}

// ---- callbacks of the lines layer ----

void qx_srv_cpm_on_line_reg_state(int line_id, int registered) {
  if (registered == 0) qx_srv_cpm_line_error(line_id, CALL_ERROR_LINE_UNREGISTERED);
}

int qx_srv_cpm_on_incoming_call(int line_id, int call_id, const char* number, int* tel_num_id) {
  if (tel_num_id != nullptr) *tel_num_id = 0;
  if (number == nullptr) number = "";
  if (!valid_call(call_id)) return CP_REJECT;
  if (overloaded()) {
    ++g_ctx.refused_unlogged;
    log_refused();
    return CP_OVERLOADED;
  }
  log_refused();  // after an overload: what is left of the count
  const int clip_length = qx_srv_cpm_clip_length();

  // The rows a first call leaves (a LIFT, a number row) are the call's first record: the record writer
  // stores them, in order before the call's other records. A number stored now serves by
  // LIFT_UNRECOGNIZED_PROCESSOR, the processor its row would name.
  LIFT_TEL_NUM tel_num{};
  const bool known = lift_find_tel_num_by_clip(number, &tel_num, clip_length) == 0;
  if (known) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER,
             "incoming xcall from recognized clip {line_id %d, call_id %d, p_clip %s}", line_id, call_id, number);
    int lifts = 0;
    if (lift_count_by_tel_num(&tel_num, &lifts) == 0 && lifts == 0)
      (void)qx_srv_cpm_store_identification(number, &tel_num);
  } else {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER,
             "incoming call from unrecognized clip {line_id %d, call_id %d, p_clip %s}", line_id, call_id, number);
    (void)qx_srv_cpm_store_identification(number, nullptr);
  }
  if (known && tel_num_id != nullptr) *tel_num_id = tel_num.id;

  const CALL_PROCESSOR* processor = nullptr;
  int communicator = 0;
  if (qx_srv_lines_is_communicator_line(line_id, &communicator) == 0 && communicator == 1) {
    processor = qx_srv_cpm_get_processor("DB_COMMUNICATOR");
  } else {
    processor = qx_srv_cpm_get_processor(known ? tel_num.lift_checking_call_resp_type : LIFT_UNRECOGNIZED_PROCESSOR);
  }
  if (processor == nullptr) processor = qx_srv_cpm_get_processor("DB_ACCEPT");
  if (processor == nullptr) return CP_REJECT;

  CALL_PROCESSOR_INSTANCE* inst = create_instance(call_id, line_id, processor);
  const int result = processor->incoming(inst->data, line_id, call_id, number);
  if (result == CP_REJECT) destroy_instance(call_id);
  return result;
}

int qx_srv_cpm_on_call_started(int line_id, int call_id, const char* number) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr) return 1;
  inst->started = true;
  if (inst->processor->started == nullptr) return 0;
  return inst->processor->started(inst->data, line_id, call_id, number != nullptr ? number : "");
}

void qx_srv_cpm_on_call_ended(int line_id, int call_id) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr) return;
  if (inst->processor->ended != nullptr) inst->processor->ended(inst->data, line_id, call_id);
  destroy_instance(call_id);
}

void qx_srv_cpm_on_dtmf(int line_id, int call_id, char digit) {
  if (line_id == -1) {
    std::printf("!!!!!!!manager error");
    std::fflush(stdout);
    return;
  }
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr || inst->data == nullptr || inst->processor->dtmf == nullptr) return;
  inst->processor->dtmf(inst->data, line_id, call_id, static_cast<char>(digit & 0xff));
}

void qx_srv_cpm_on_call_timeout(int line_id, int call_id) {
  qx_srv_cpm_call_error(line_id, call_id, CALL_ERROR_TIMEOUT_EXPIRED);
}

void qx_srv_cpm_on_call_not_accepted(int line_id, int call_id, int answered_elsewhere) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr) return;
  const CALL_PROCESSOR* p = inst->processor;
  if (p->completed_elsewhere != nullptr) {
    p->completed_elsewhere(inst->data, line_id, call_id, answered_elsewhere);
    if (p->ended != nullptr) p->ended(inst->data, line_id, call_id);
  }
  destroy_instance(call_id);
}

// ---- support of the processors ----

int qx_srv_cpm_get_instance(int call_id, void** data) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr) return 1;
  if (data != nullptr) *data = inst->data;
  return 0;
}

int qx_srv_cpm_send_dtmf_delayed(int call_id, int delay_ms, char digit, cp_dtmf_sent_h done) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr || !cp_services()->call_confirmed(call_id)) {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER,
             "delayed outgoing dtmf {digit : %c} on call {call_id : %d} cannot be sent, call is not confirmed.", digit,
             call_id);
    return 1;
  }
  auto p = std::make_unique<PENDING_DIGIT>();
  p->instance = inst;
  p->call_id = call_id;
  p->digit = digit;
  p->done = done;
  p->timer = cp_services()->timer_start(delay_ms > 0 ? static_cast<uint32_t>(delay_ms) : 0, digit_due, p.get());
  if (p->timer == nullptr) {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER,
             "delayed outgoing dtmf {digit : %c} on call {call_id : %d} - schedule timer error", digit, call_id);
    return 1;
  }
  inst->pending.push_back(std::move(p));
  return 0;
}

int qx_srv_cpm_hangup(int call_id) { return cp_services()->hangup(call_id); }

int qx_srv_cpm_clip_length() { return g_ctx.clip_length.load(std::memory_order_relaxed); }

void qx_srv_cpm_call_error(int line_id, int call_id, int error_type) {
  CALL_PROCESSOR_INSTANCE* inst = instance(call_id);
  if (inst == nullptr || inst->data == nullptr || inst->line_id != line_id) return;
  if (inst->processor->error != nullptr) inst->processor->error(inst->data, line_id, call_id, error_type);
}

void qx_srv_cpm_line_error(int line_id, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "error {type :%d} occured on line {line_id %d}", error_type, line_id);
  for (int call_id = 0; call_id < CPM_MAX_CALLS; ++call_id) qx_srv_cpm_call_error(line_id, call_id, error_type);
}

// ---- change listener ----

void qx_srv_cpm_on_db_change(int table_type, int /*row_id*/) {
  if (table_type != TABLE_TYPE_LINES_CFG) return;
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LINES_CFG, 0, 0, &rows, nullptr, nullptr);
  if (rows.count < 1) return;
  LINES_CFG cfg;
  std::memcpy(&cfg, rows.row(0), sizeof cfg);
  const int32_t clip_length = cfg.clip_length;
  if (clip_length < 1) {
    // A client's value that would make every number match every other; the one in use stays.
    log_both(LOG_WARN, LOG_CAT_CALL_SERVER_MANAGER, "clip_length {%d} ignored, {%d} stays", clip_length,
             qx_srv_cpm_clip_length());
    return;
  }
  g_ctx.clip_length.store(clip_length, std::memory_order_relaxed);
}
