// DB_COMMUNICATOR: every call on a line flagged is_communicator. The server never answers, so that the
// dispatchers' communicator on the same line takes the alarm call; when the call ends (the caller gave up
// or another endpoint answered) it is recorded as an alarm call.
//
//   incoming (keep ringing) -> [completed_elsewhere(flag)] -> ended: ALARM_CALL -> destroy
//
// SIP thread.
#include "common/log.h"
#include "server/cp/cp_basic.h"

namespace {

CP_COMMUNICATOR_DATA* comm(void* data) { return static_cast<CP_COMMUNICATOR_DATA*>(data); }

}  // namespace

void cp_communicator_create(void** data) { *data = new CP_COMMUNICATOR_DATA; }

int cp_communicator_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "communicator : alarm call {line_id %d, call_id %d clip %s} is ignored.",
           line_id, call_id, number);
  comm(data)->number = number;
  return CP_KEEP_RINGING;
}

void cp_communicator_completed_elsewhere(void* data, int line_id, int /*call_id*/, int answered_elsewhere) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "communicator : call completed elswhere on line {line_id %d}, {elsewhere %d}",
           line_id, answered_elsewhere);
  if (answered_elsewhere != 0) comm(data)->answered_elsewhere = answered_elsewhere;
}

void cp_communicator_ended(void* data, int line_id, int call_id) {
  CP_COMMUNICATOR_DATA* d = comm(data);
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "communicator : alarm call {line_id : %d, call_id : %d, clip :%s} ends",
           line_id, call_id, d->number.c_str());
  // The call is over either way; a record that is not stored is logged where it failed.
  (void)qx_srv_cpm_store_alarm_call(d->number.c_str(), d->answered_elsewhere);
}

void cp_communicator_error(void* /*data*/, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "communicator : error {error_type %d} on line {line_id %d} occured",
           error_type, line_id);
}

void cp_communicator_dtmf(void* /*data*/, int line_id, int /*call_id*/, char digit) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "communicator : error, unexpected dtmf {%c} on line {line_id %d} was received",
           digit, line_id);
}

namespace {

const char* communicator_name() { return "DB_COMMUNICATOR"; }
int reserved() { return 0; }

const CALL_PROCESSOR kCommunicator = {
    cp_communicator_incoming,
    nullptr,
    cp_communicator_ended,
    cp_communicator_error,
    cp_communicator_dtmf,
    cp_communicator_create,
    cp_free_data,
    communicator_name,
    reserved,
    reserved,
    cp_communicator_completed_elsewhere,
};

}  // namespace

const CALL_PROCESSOR* cp_communicator_processor() { return &kCommunicator; }
