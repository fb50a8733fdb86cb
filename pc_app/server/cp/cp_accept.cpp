// DB_ACCEPT, the default processor: answers the checking call and sends '5' ten seconds after the
// confirmation; the call counts as successful once the digit has gone out.
//
//   incoming -> 0 answered --started--> 3 '5' pending --digit sent--> 1 success
//   any state --error--> 2 (a digit still pending may move it on to 1)
//
// Also the shared per-call data of the simple processors. SIP thread.
#include <cstring>

#include "common/log.h"
#include "server/cp/cp_basic.h"

void cp_create_data(void** data) { *data = new CP_BASIC_DATA; }

void cp_free_data(void* data) { delete static_cast<CP_DATA*>(data); }

void cp_set_result(char* result, const char* text) {
  std::strncpy(result, text != nullptr ? text : "", CP_RESULT_TEXT_SIZE - 1);
  result[CP_RESULT_TEXT_SIZE - 1] = '\0';
}

namespace {

CP_BASIC_DATA* basic(void* data) { return static_cast<CP_BASIC_DATA*>(data); }

}  // namespace

int cp_accept_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "accept : checking call {line_id %d, call_id %d clip %s} was accepted",
           line_id, call_id, number);
  CP_BASIC_DATA* d = basic(data);
  d->number = number;
  d->state = CP_ACCEPT_ANSWERED;
  cp_set_result(d->result, CP_RESULT_NOT_FINISHED);
  return CP_ANSWER;
}

void cp_accept_digit_sent(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  basic(data)->state = CP_ACCEPT_DIGIT_SENT;
}

int cp_accept_started(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "accept : checking call {line_id %d, call_id %d clip %s} started", line_id,
           call_id, number);
  basic(data)->state = CP_ACCEPT_CONFIRMED;
  return qx_srv_cpm_send_dtmf_delayed(call_id, CP_DIGIT_DELAY_MS, '5', cp_accept_digit_sent);
}

void cp_accept_ended(void* data, int line_id, int call_id) {
  CP_BASIC_DATA* d = basic(data);
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "accept : checking call {line_id : %d, call_id : %d, clip :%s} ends", line_id,
           call_id, d->number.c_str());
  if (d->state == CP_ACCEPT_DIGIT_SENT) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "accept : successfull checking call");
    // The call is over either way; a record that is not stored is logged where it failed.
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 1, CP_RESULT_SUCCESS, nullptr, CHECKING_CALL_INCOMING);
  } else {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "accept : checking call {line_id %d, clip %s} ended unexpectedly", line_id,
             d->number.c_str());
    (void)qx_srv_cpm_store_checking_call(d->number.c_str(), 0, d->result, nullptr, CHECKING_CALL_INCOMING);
  }
}

void cp_accept_error(void* data, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "accept : error {error_type %d} on line {line_id %d} occured", error_type,
           line_id);
  CP_BASIC_DATA* d = basic(data);
  d->state = CP_ACCEPT_ERROR;
  qx_srv_cpm_error_result_string(d->result, error_type);
}

void cp_accept_dtmf(void* /*data*/, int line_id, int /*call_id*/, char digit) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "accept : error, unexpected dtmf {%c} on line {line_id %d} was received",
           digit, line_id);
}

void cp_accept_destroy(void* data) { delete basic(data); }

namespace {

const char* accept_name() { return "DB_ACCEPT"; }
int reserved() { return 0; }

const CALL_PROCESSOR kAccept = {
    cp_accept_incoming, cp_accept_started, cp_accept_ended, cp_accept_error, cp_accept_dtmf, cp_create_data,
    cp_accept_destroy,  accept_name,       reserved,        reserved,        nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_accept_processor() { return &kAccept; }
