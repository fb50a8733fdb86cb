// The P100 dialogue processor DB_P100 and the P100 message check.
//
// After answering a checking call the server invites the lift's intercom with 'D'; the intercom sends one
// checked message, a checking message with its eight-character identification or a failure report; the
// server acknowledges with 'A' and the intercom ends the call. A message that fails its check is answered
// with 'C' and the intercom repeats it.
//
// A message: kind ('0'..'5'), n (one key of value 0..15), n payload keys, then two keys h and l with
// h * 16 + l equal to the sum of the values of the kind, n and the payload. Checking message: "38" and the
// identification; failure report: '2', n, identification (8), code (3) and optionally 'A', shaft, unit.
//
// Thread: the SIP thread. Each call's poll step runs on a grid of 10 ms ticks, woken by a timer of that
// thread only at the tick where a time-out has expired (cp_wake.h).
#pragma once

#include <cstddef>

#include "server/cp/qx_srv_call_processor_manager.h"

// Received keys buffered; one more makes the message "too long".
inline constexpr int P100_RX_MAX = 19;
inline constexpr int P100_IDENT_LEN = 8;

// Dialogue states.
inline constexpr int P100_STATE_ANSWERED = 0;
inline constexpr int P100_STATE_WAIT_MSG = 1;  // 'D' sent
inline constexpr int P100_STATE_DONE = 4;      // checking message or failure report received
inline constexpr int P100_STATE_FAILED = 5;

// Timing (ms).
inline constexpr unsigned P100_POLL_MS = 10;
inline constexpr unsigned P100_PAUSE_MS = 500;
inline constexpr unsigned P100_ANSWER_TIMEOUT_MS = 10000;
inline constexpr unsigned P100_KEY_SPACING_MS = 100;
inline constexpr unsigned P100_INVITE_DELAY_MS = 2000;
inline constexpr unsigned P100_REPLY_DELAY_MS = 50;
inline constexpr int P100_MAX_RESENDS = 3;

// Value of a key: '0'..'9' 0..9, 'A'..'D' (either case) 10..13, '*' 14, '#' 15, any other c: c - 55.
int dtmf_msg_p100_char_value(char c);
// 1 when the first len keys of msg form a valid message, else 0.
int dtmf_msg_p100_check(const char* msg, size_t len);

// What a valid message says.
inline constexpr int P100_MSG_CHECKING = 1;
inline constexpr int P100_MSG_FAILURE = 2;
inline constexpr int P100_MSG_OTHER = 0;
struct P100_MESSAGE {
  int kind;                        // P100_MSG_*
  char ident[P100_IDENT_LEN + 1];  // identification (payload keys only)
  int error_type;                  // failure report: ERROR_CALL type
  int error_state;                 // failure report: 0 the error began, 1 it ended
  int shaft;                       // -1 when the report carries none
  int unit;                        // -1 when the report carries none
};
// Reads a message that passed dtmf_msg_p100_check. Only keys of the payload are read: an absent code key
// counts as an unknown code, an absent or non-digit shaft or unit as none.
void cp_p100_parse(const char* msg, size_t len, P100_MESSAGE* out);

const CALL_PROCESSOR* cp_p100_processor();
