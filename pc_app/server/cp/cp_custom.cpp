// DB_CUSTOM; see cp_custom.h.
//
//   incoming -> 0 answered --started--> 1 sending --last key sent--> 2 success
//   any state --error--> 3 (keys still pending go on and may reach 2)
//
// The sequence holds a device access code: it comes from the settings file, not from the program, and
// is never logged by this processor.
#include "server/cp/cp_custom.h"

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/phone/phone.h"
#include "common/platform/settings.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_basic.h"

namespace {

struct CP_CUSTOM_DATA : CP_DATA {
  std::string number;
  int state = CP_CUSTOM_ANSWERED;
  char result[CP_RESULT_TEXT_SIZE] = {};
  char sequence[CP_CUSTOM_SEQUENCE_MAX + 1] = {};
  int pos = 0;
  int length = 0;  // without trailing ' ' and ','
};

CP_CUSTOM_DATA* custom(void* data) { return static_cast<CP_CUSTOM_DATA*>(data); }

// Extra wait of a key right after another key, and per ',' before a key (ms).
constexpr int kKeyGapMs = 60;
constexpr int kPauseMs = 1000;

void cp_custom_sent_all(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  custom(data)->state = CP_CUSTOM_SENT_ALL;
}

void cp_custom_send_next(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  CP_CUSTOM_DATA* d = custom(data);
  if (d->pos >= d->length) return;
  int delay = qx_phone_dtmf_base_delay();
  bool paused = false;
  while (d->sequence[d->pos] == ',' && d->pos < d->length) {
    ++d->pos;
    delay += kPauseMs;
    paused = true;
  }
  if (!paused) delay += kKeyGapMs;
  const bool last = d->pos + 1 >= d->length;
  const char key = d->sequence[d->pos];
  ++d->pos;
  (void)qx_srv_cpm_send_dtmf_delayed(call_id, delay, key, last ? cp_custom_sent_all : cp_custom_send_next);
}

void cp_custom_create(void** data) {
  auto* d = new CP_CUSTOM_DATA;
  const std::string seq = settings_get(SETTINGS_CUSTOM_DTMF_SEQUENCE);
  std::strncpy(d->sequence, seq.c_str(), CP_CUSTOM_SEQUENCE_MAX);
  d->sequence[CP_CUSTOM_SEQUENCE_MAX] = '\0';
  d->pos = 0;
  d->length = static_cast<int>(std::strlen(d->sequence));
  while (d->length > 0 && (d->sequence[d->length - 1] == ' ' || d->sequence[d->length - 1] == ',')) --d->length;
  *data = d;
}

int cp_custom_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "custom : checking call {line_id %d, call_id %d clip %s} was accepted",
           line_id, call_id, number);
  CP_CUSTOM_DATA* d = custom(data);
  d->number = number;
  d->state = CP_CUSTOM_ANSWERED;
  cp_set_result(d->result, CP_RESULT_NOT_FINISHED);
  return CP_ANSWER;
}

int cp_custom_started(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "custom : checking call {line_id %d, call_id %d clip %s} started", line_id,
           call_id, number);
  CP_CUSTOM_DATA* d = custom(data);
  d->state = CP_CUSTOM_SENDING;
  if (d->length == 0) {
    // Nothing to play: the call stays unfinished and is recorded so when it ends.
    log_both(LOG_WARN, LOG_CAT_CALL_SERVER, "custom : no dtmf sequence to send on call {call_id %d}", call_id);
    return 0;
  }
  cp_custom_send_next(call_id);
  return 0;
}

void cp_custom_ended(void* data, int line_id, int call_id) {
  CP_CUSTOM_DATA* d = custom(data);
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CUSTOM : checking call {line_id : %d, call_id : %d, clip : %s} ended",
           line_id, call_id, d->number.c_str());
  if (d->state == CP_CUSTOM_SENT_ALL) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CUSTOM : successfull checking call");
    // The call is over either way; a record that is not stored is logged where it failed.
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 1, CP_RESULT_SUCCESS, nullptr, CHECKING_CALL_INCOMING);
  } else {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER,
             "CUSTOM : checking call {line_id : %d, call_id : %d, clip : %s, error_str : %s} ended unexpectedly",
             line_id, call_id, d->number.c_str(), d->result);
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 0, d->result, nullptr, CHECKING_CALL_INCOMING);
  }
}

void cp_custom_error(void* data, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "CUSTOM : error {%d} on line {line_id %d} occured", error_type, line_id);
  CP_CUSTOM_DATA* d = custom(data);
  d->state = CP_CUSTOM_ERROR;
  qx_srv_cpm_error_result_string(d->result, error_type);
}

void cp_custom_dtmf(void* /*data*/, int line_id, int /*call_id*/, char digit) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "CUSTOM : error, unexpected dtmf {%c} on line {line_id %d} was received",
           digit, line_id);
}

const char* cp_custom_name() { return "DB_CUSTOM"; }
int reserved() { return 0; }

const CALL_PROCESSOR kCustom = {
    cp_custom_incoming, cp_custom_started, cp_custom_ended, cp_custom_error, cp_custom_dtmf, cp_custom_create,
    cp_free_data,       cp_custom_name,    reserved,        reserved,        nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_custom_processor() { return &kCustom; }
