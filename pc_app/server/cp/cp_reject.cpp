// DB_REJECT: the lift reached the server, which is all a checking call has to prove. The call is recorded
// as a successful checking call at once and then refused; the processor has no per-call data.
//
// SIP thread.
#include "common/log.h"
#include "server/cp/cp_basic.h"

int cp_reject_incoming(void* /*data*/, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "reject : checking call {line_id %d, call_id %d clip %s} was rejected",
           line_id, call_id, number);
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "reject : successfull checking call");
  // The call is over either way; a record that is not stored is logged where it failed.
  (void)qx_srv_cpm_store_checking_call(number, 1, CP_RESULT_SUCCESS, nullptr, CHECKING_CALL_INCOMING);
  return CP_REJECT;
}

namespace {

const char* reject_name() { return "DB_REJECT"; }
int reserved() { return 0; }

const CALL_PROCESSOR kReject = {
    cp_reject_incoming, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, reject_name, reserved, reserved, nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_reject_processor() { return &kReject; }
