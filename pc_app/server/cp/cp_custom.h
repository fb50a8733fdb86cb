// DB_CUSTOM: answers a checking call and plays the configured DTMF sequence (setting custom_dtmf_sequence)
// to the lift's device, one key after the other, waiting 1 s more for every ',' in it; the call counts as
// successful once the last key has gone out.
//
// Thread: the SIP thread.
#pragma once

#include "server/cp/qx_srv_call_processor_manager.h"

// Keys of the sequence used.
inline constexpr int CP_CUSTOM_SEQUENCE_MAX = 50;

// Dialogue states.
inline constexpr int CP_CUSTOM_ANSWERED = 0;
inline constexpr int CP_CUSTOM_SENDING = 1;
inline constexpr int CP_CUSTOM_SENT_ALL = 2;  // success
inline constexpr int CP_CUSTOM_ERROR = 3;

const CALL_PROCESSOR* cp_custom_processor();
