// The simple call processors and their per-call data.
//
//   DB_ACCEPT        answers the checking call, sends '5' 10 s after the confirmation; success once sent.
//   DB_15            answers, sends '1' after 10 s and '5' 10 s later; success once both are sent.
//   DB_REJECT        records a successful checking call at once and refuses the call.
//   DB_COMMUNICATOR  never answers (another endpoint on the line takes the alarm call) and records the
//                    alarm call when the call ends.
//
// Thread: the SIP thread (every operation is called by the manager or by a deferred-digit callback).
#pragma once

#include <string>

#include "server/cp/call_records.h"
#include "server/cp/qx_srv_call_processor_manager.h"

// Base of every processor's per-call data, so one destroy (cp_free_data) frees any of them.
struct CP_DATA {
  virtual ~CP_DATA() = default;
};

// DB_ACCEPT and DB_15: the caller number, the dialogue state and the result text.
struct CP_BASIC_DATA : CP_DATA {
  std::string number;
  int state = 0;
  char result[CP_RESULT_TEXT_SIZE] = {};
};

// DB_COMMUNICATOR: the caller number and whether another endpoint answered.
struct CP_COMMUNICATOR_DATA : CP_DATA {
  std::string number;
  int answered_elsewhere = 0;
};

// DB_ACCEPT states.
inline constexpr int CP_ACCEPT_ANSWERED = 0;
inline constexpr int CP_ACCEPT_DIGIT_SENT = 1;  // success
inline constexpr int CP_ACCEPT_ERROR = 2;
inline constexpr int CP_ACCEPT_CONFIRMED = 3;  // '5' pending

// DB_15 states.
inline constexpr int CP_15_ANSWERED = 0;
inline constexpr int CP_15_CONFIRMED = 1;    // '1' pending
inline constexpr int CP_15_DIGIT1_SENT = 2;  // '5' pending
inline constexpr int CP_15_DIGIT5_SENT = 3;  // success
inline constexpr int CP_15_ERROR = 4;

// Delay of each digit after the confirmation or the previous digit.
inline constexpr int CP_DIGIT_DELAY_MS = 10000;

// Makes a CP_BASIC_DATA; frees any processor's data.
void cp_create_data(void** data);
void cp_free_data(void* data);

// Copies text into a result buffer of CP_RESULT_TEXT_SIZE bytes, cut and NUL-terminated.
void cp_set_result(char* result, const char* text);

// The processor tables, as the manager registers them.
const CALL_PROCESSOR* cp_reject_processor();
const CALL_PROCESSOR* cp_accept_processor();
const CALL_PROCESSOR* cp_15_processor();
const CALL_PROCESSOR* cp_communicator_processor();
