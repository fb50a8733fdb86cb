// DB_15: answers the checking call, sends '1' ten seconds after the confirmation and '5' ten seconds
// after that; the call counts as successful once both digits have gone out.
//
//   incoming -> 0 answered --started--> 1 '1' pending --sent--> 2 '5' pending --sent--> 3 success
//   any state --error--> 4 (a digit still pending may move it on)
//
// SIP thread.
#include "common/log.h"
#include "server/cp/cp_basic.h"

namespace {

CP_BASIC_DATA* basic(void* data) { return static_cast<CP_BASIC_DATA*>(data); }

}  // namespace

int cp_15_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "15 : checking call {line_id %d, call_id %d clip %s} was 15ed", line_id,
           call_id, number);
  CP_BASIC_DATA* d = basic(data);
  d->number = number;
  d->state = CP_15_ANSWERED;
  cp_set_result(d->result, CP_RESULT_NOT_FINISHED);
  return CP_ANSWER;
}

void cp_15_digit5_sent(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  basic(data)->state = CP_15_DIGIT5_SENT;
}

void cp_15_digit1_sent(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  basic(data)->state = CP_15_DIGIT1_SENT;
  // A digit that cannot be sent leaves the state short of DIGIT5_SENT: the call is recorded as failed at its end.
  (void)qx_srv_cpm_send_dtmf_delayed(call_id, CP_DIGIT_DELAY_MS, '5', cp_15_digit5_sent);
}

int cp_15_started(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "15 : checking call {line_id %d, call_id %d clip %s} started", line_id,
           call_id, number);
  basic(data)->state = CP_15_CONFIRMED;
  return qx_srv_cpm_send_dtmf_delayed(call_id, CP_DIGIT_DELAY_MS, '1', cp_15_digit1_sent);
}

void cp_15_ended(void* data, int line_id, int call_id) {
  CP_BASIC_DATA* d = basic(data);
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "15 : checking call {line_id : %d, call_id : %d, clip : %s} ended", line_id,
           call_id, d->number.c_str());
  if (d->state == CP_15_DIGIT5_SENT) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "15 : successfull checking call");
    // The call is over either way; a record that is not stored is logged where it failed.
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 1, CP_RESULT_SUCCESS, nullptr, CHECKING_CALL_INCOMING);
  } else {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER,
             "15 : checking call {line_id : %d, call_id : %d, clip : %s, error_str : %s} ended unexpectedly", line_id,
             call_id, d->number.c_str(), d->result);
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 0, d->result, nullptr, CHECKING_CALL_INCOMING);
  }
}

void cp_15_error(void* data, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "15 : error {%d} on line {line_id %d} occured", error_type, line_id);
  CP_BASIC_DATA* d = basic(data);
  d->state = CP_15_ERROR;
  qx_srv_cpm_error_result_string(d->result, error_type);
}

void cp_15_dtmf(void* /*data*/, int line_id, int /*call_id*/, char digit) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "15 : error, unexpected dtmf {%c} on line {line_id %d} was received", digit,
           line_id);
}

namespace {

const char* name_15() { return "DB_15"; }
int reserved() { return 0; }

const CALL_PROCESSOR k15 = {
    cp_15_incoming, cp_15_started, cp_15_ended, cp_15_error, cp_15_dtmf, cp_create_data,
    cp_free_data,   name_15,       reserved,    reserved,    nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_15_processor() { return &k15; }
