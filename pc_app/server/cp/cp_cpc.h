// The CPC dialogue processors DB_CPC_KONE, DB_CPC_ANTENNA and DB_CPC_ANTENNA_EXT, and the CPC message codec.
//
// After answering a checking call the server opens the dialogue with a framed message; the lift's intercom
// answers with framed messages that carry its identification or an error report, the server acknowledges
// and the intercom closes the dialogue:
//
//   server "022" -> lift "02" -> server "03" -> lift "0421"/"0426" + identification, or an error report
//   ("0484" rescue action, "0431"/"0417" stuck button, "0490" battery, "0491" audio) -> server "0601"
//   -> lift "01": done.
//
// A message on the wire is 'C', its digits ('0'..'9', 'A' = 10), one check digit and 'D'; a key equal to
// the one before it goes out as 'B'. The three processors differ in how the check digit is formed (the
// variant flag) and in where the identification and the error state sit in a message (the mode).
//
// Thread: the SIP thread. Each call's poll step runs on a grid of 50 ms ticks, woken by a timer of that
// thread only at the tick where a time-out has expired (cp_wake.h).
#pragma once

#include <cstddef>

#include "server/cp/qx_srv_call_processor_manager.h"

// Message sizes: 'C' + 2..37 digits + check digit + 'D'.
inline constexpr int CPC_MSG_MIN = 5;
inline constexpr int CPC_MSG_MAX = 40;
inline constexpr int CPC_DIGITS_MAX = 37;
// Received characters buffered before a message is "too long".
inline constexpr int CPC_RX_MAX = 41;
// Characters of the identification kept.
inline constexpr int CPC_IDENT_MAX = 32;

// Dialogue states.
inline constexpr int CPC_STATE_ANSWERED = 0;
inline constexpr int CPC_STATE_WAIT_02 = 1;     // "022" sent
inline constexpr int CPC_STATE_WAIT_IDENT = 2;  // "03" sent
inline constexpr int CPC_STATE_WAIT_01 = 3;     // "0601" sent
inline constexpr int CPC_STATE_DONE = 4;
inline constexpr int CPC_STATE_FAILED = 5;

// Timing (ms).
inline constexpr unsigned CPC_POLL_MS = 50;
inline constexpr unsigned CPC_PAUSE_MS = 1000;            // end of a received message
inline constexpr unsigned CPC_ANSWER_TIMEOUT_MS = 10000;  // from the last key sent
inline constexpr unsigned CPC_KEY_SPACING_MS = 400;
inline constexpr unsigned CPC_OPENING_DELAY_MS = 2000;
inline constexpr unsigned CPC_REPLY_DELAY_MS = 100;
inline constexpr int CPC_MAX_RESENDS = 3;

// ---- codec ----

// 'a'..'z' to upper case; other characters unchanged.
char dtmf_msg_upper(char c);
// '0'..'9', 'A'/'a', and '*' '#' when accept_star_hash.
int dtmf_msg_is_digit(char c, int accept_star_hash);
// A digit (without '*' '#') or 'B'/'b'.
int dtmf_msg_is_valid_char(char c);
// '0'..'9' 0..9, 'A'/'a' 10, '*' 14, '#' 15, anything else 0.
int dtmf_msg_digit_value(char c);
// Length of text, at most max.
size_t dtmf_msg_strnlen(const char* text, size_t max);
// The frame of at most the first 37 digits of digits (NUL-terminated) into out (CPC_MSG_MAX + 1 bytes).
void dtmf_msg_cpc_encode(char* out, const char* digits, int variant);
// 1 when msg (its first len characters) is a valid frame, its digits ('B' resolved, upper case) copied to
// out (CPC_DIGITS_MAX + 1 bytes); 0 otherwise (out then holds an empty text).
[[nodiscard]] int dtmf_msg_cpc_decode(char* out, const char* msg, size_t len, int variant, int accept_star_hash);

// ---- error reports ----

// An error report parsed from the decoded digits of a "04xx" message: identification (at most
// CPC_IDENT_MAX characters), error state (0 began, 1 ended), shaft and unit (-1 when absent).
struct CPC_ERROR_REPORT {
  char ident[CPC_IDENT_MAX + 1];
  int error_state;
  int shaft;
  int unit;
};
// Parses digits (upper case) as a report of this ERROR_CALL type in this mode (0, 1, 2).
void cp_cpc_parse_report(const char* digits, int mode, int type, CPC_ERROR_REPORT* report);
// The identification of a "0421"/"0426" message in this mode ("" when the message is too short).
void cp_cpc_parse_ident(const char* digits, int mode, char* ident /* CPC_IDENT_MAX + 1 */);

// ---- processors ----

const CALL_PROCESSOR* cp_cpc_kone_processor();
const CALL_PROCESSOR* cp_cpc_antenna_processor();
const CALL_PROCESSOR* cp_cpc_antenna_ext_processor();
