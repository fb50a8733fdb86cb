// The CPC dialogue processors and the CPC message codec; see cp_cpc.h.
//
//   incoming -> 0 --started--> 1 "022" sent --"02"--> 2 "03" sent --ident or error report--> 3 "0601" sent
//   --"01"--> 4 done
//   no answer within 10 s of the last key sent, an invalid frame or an unexpected message: the last
//   message again, at most three times, then 5 failed; a call error or a too long message: 5 at once.
//
// The poll step runs on the 50 ms grid, woken only when a time-out is due, on a timer of the SIP thread
// (where every other operation runs too), so the call's data needs no lock. A received message is complete 1000 ms
// after its last key, or when the call ends.
#include "server/cp/cp_cpc.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/ms_timeout.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_basic.h"
#include "server/cp/cp_dtmf_sender.h"
#include "server/cp/cp_wake.h"

// ---- codec ----

char dtmf_msg_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Keys that carry a value: '0'..'9' and 'A' in either case, plus '*' and '#' only when
// accept_star_hash is non-zero; 'B' is not one, since it only stands for a repeated key.
int dtmf_msg_is_digit(char c, int accept_star_hash) {
  if (c >= '0' && c <= '9') return 1;
  if (c == 'A' || c == 'a') return 1;
  if (accept_star_hash && (c == '*' || c == '#')) return 1;
  return 0;
}

// Every key a frame may hold between 'C' and 'D' without '*' or '#': the value keys and the repeat
// marker 'B'.
int dtmf_msg_is_valid_char(char c) { return dtmf_msg_is_digit(c, 0) || c == 'B' || c == 'b'; }

// 'A' counts 10, '*' 14 and '#' 15. Any other character, 'B' included, counts 0, so a 'B' left
// unresolved adds nothing to a checksum.
int dtmf_msg_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == 'A' || c == 'a') return 10;
  if (c == '*') return 14;
  if (c == '#') return 15;
  return 0;
}

// Stops at max even without a NUL, so a full digit buffer with no terminator is never read past.
size_t dtmf_msg_strnlen(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// Builds 'C', the digits, one check digit and 'D'. Example, variant 0, digits "022": the sum
// 0+2+2=4 plus the count 3 gives 7, so the frame is "C0227D". The loop below then makes it
// "C02B7D".
void dtmf_msg_cpc_encode(char* out, const char* digits, int variant) {
  const size_t count = dtmf_msg_strnlen(digits, CPC_DIGITS_MAX);
  uint16_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + dtmf_msg_digit_value(digits[i]));
  // Variant 0 adds the number of digits to the sum; a non-zero variant sums the values alone.
  if (!variant) sum = static_cast<uint16_t>(sum + count);
  size_t n = 0;
  out[n++] = 'C';
  for (size_t i = 0; i < count; ++i) out[n++] = digits[i];
  out[n++] = static_cast<char>('0' + sum % 10);
  out[n++] = 'D';
  out[n] = '\0';
  // A key equal to the one now before it goes out as 'B' (DTMF cannot repeat a key without a gap); from
  // the second digit up to the check digit.
  for (size_t i = 2; i + 1 < n; ++i)
    if (dtmf_msg_upper(out[i]) == dtmf_msg_upper(out[i - 1])) out[i] = 'B';
}

// Undoes dtmf_msg_cpc_encode. It returns 1 with the digits in out, or 0 with out empty. Example,
// variant 0, "C02B7D": the check digit is 7, the digits become "022", and 4 plus 3 gives 7, a
// match.
int dtmf_msg_cpc_decode(char* out, const char* msg, size_t len, int variant, int accept_star_hash) {
  out[0] = '\0';
  // Both ends are tested case-blind, but the keys between them are kept as sent until the loop
  // below makes them upper case.
  if (len < static_cast<size_t>(CPC_MSG_MIN) || len > static_cast<size_t>(CPC_MSG_MAX)) return 0;
  if (dtmf_msg_upper(msg[0]) != 'C' || dtmf_msg_upper(msg[len - 1]) != 'D') return 0;
  for (size_t i = 1; i + 1 < len; ++i) {
    const char c = msg[i];
    if (!dtmf_msg_is_digit(c, accept_star_hash) && c != 'B' && c != 'b') return 0;
  }
  const size_t check_pos = len - 2;
  char check_char = msg[check_pos];
  // A 'B' in the check position means the check digit repeated the key before it, so its value is
  // read from that key.
  if (dtmf_msg_upper(check_char) == 'B') check_char = msg[check_pos - 1];
  // A check key of 'A' counts 10 and can never equal a remainder of 10. Such a frame always fails.
  const int check = dtmf_msg_digit_value(check_char);

  // The digits are everything between 'C' and the check key. For "C02B7D", len 6 gives count 3.
  const size_t count = check_pos - 1;  // digits between 'C' and the check digit
  uint16_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = dtmf_msg_upper(msg[1 + i]);
    // A 'B' takes the already decoded key before it, so in "2B2" each 'B' becomes '2'. A 'B' in
    // the first position stays 'B' and counts 0.
    if (c == 'B' && i > 0) c = out[i - 1];
    out[i] = c;
    sum = static_cast<uint16_t>(sum + dtmf_msg_digit_value(c));
  }
  out[count] = '\0';
  if (!variant) sum = static_cast<uint16_t>(sum + count);
  if (sum % 10 != check) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

// ---- error reports and identification ----

namespace {

// Cuts the identification to CPC_IDENT_MAX characters. The destination must hold CPC_IDENT_MAX+1
// bytes for the NUL.
void copy_ident(char* ident, const char* from, size_t n) {
  if (n > static_cast<size_t>(CPC_IDENT_MAX)) n = CPC_IDENT_MAX;
  std::memcpy(ident, from, n);
  ident[n] = '\0';
}

// A digit after the 'A' of a report; -1 when the report ends before it or it is not '0'..'9'.
int report_digit(const char* digits, size_t len, size_t pos) {
  if (pos >= len) return -1;
  const char c = digits[pos];
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

}  // namespace

// The identification is everything from a fixed position to the end of the message, cut to
// CPC_IDENT_MAX. A message shorter than the mode needs leaves it empty.
void cp_cpc_parse_ident(const char* digits, int mode, char* ident) {
  const size_t len = dtmf_msg_strnlen(digits, CPC_DIGITS_MAX);
  ident[0] = '\0';
  size_t need = 0;
  size_t from = 0;
  // Mode 0 needs 18 digits and keeps those from index 17. Mode 1 needs 5 and keeps from 4, so
  // "04211234" gives "1234". Any other mode needs 10 and keeps from 4.
  switch (mode) {
    case 0:
      need = 18;
      from = 17;
      break;
    case 1:
      need = 5;
      from = 4;
      break;
    default:
      need = 10;
      from = 4;
      break;
  }
  if (len >= need) copy_ident(ident, digits + from, len - from);
}

// Parses a decoded error report. The fields are reset first, so a report too short to carry them
// yields an empty identification, state 0 and shaft and unit -1.
void cp_cpc_parse_report(const char* digits, int mode, int type, CPC_ERROR_REPORT* report) {
  const size_t len = dtmf_msg_strnlen(digits, CPC_DIGITS_MAX);
  report->ident[0] = '\0';
  report->error_state = 0;
  report->shaft = -1;
  report->unit = -1;
  size_t skip = 0;
  size_t state_pos = 0;
  bool has_state = false;
  // Modes 0 and 2 carry an error state key at 16 or 8. It sets 1 only for '1'; any other key
  // leaves 0. Mode 1 carries no state.
  if (mode == 0) {
    skip = 13;
    state_pos = 16;
    has_state = true;
  } else if (mode == 2) {
    skip = 5;
    state_pos = 8;
    has_state = true;
  }
  if (has_state && state_pos < len) {
    if (digits[state_pos] == '0') report->error_state = 0;
    if (digits[state_pos] == '1') report->error_state = 1;
  }
  // The identification starts at 17 in mode 0, 9 in mode 2 and 4 in mode 1, and runs up to the
  // first 'A'. Decoded text is upper case, so a lower-case 'a' key is found too.
  const size_t from = 4 + skip;
  if (len < from + 1) return;
  const char* a = static_cast<const char*>(std::memchr(digits + from, 'A', len - from));
  const size_t end = a != nullptr ? static_cast<size_t>(a - digits) : len;
  copy_ident(report->ident, digits + from, end - from);
  if (a == nullptr) return;
  // Shaft is the key after 'A' for rescue, battery and audio reports. Unit is the second key after
  // 'A' for battery and audio only. Example, mode 1, battery "04901234A57": identification "1234",
  // shaft 5, unit 7.
  if (type == ERROR_CALL_TYPE_RESCUE_ACTION || type == ERROR_CALL_TYPE_BATTERY_FAILED || type == ERROR_CALL_TYPE_AUDIO)
    report->shaft = report_digit(digits, len, end + 1);
  if (type == ERROR_CALL_TYPE_BATTERY_FAILED || type == ERROR_CALL_TYPE_AUDIO)
    report->unit = report_digit(digits, len, end + 2);
}

// ---- the processors ----

namespace {

// The state of one CPC dialogue. Only the SIP thread touches it, from the manager's operations,
// the sender's key callback and the poll timer.
struct CP_CPC_DATA : CP_DATA {
  std::string number;
  int state = CPC_STATE_ANSWERED;
  char rx[CPC_RX_MAX + 1] = {};  // received keys, NUL-terminated
  int rx_count = 0;
  char decoded[CPC_DIGITS_MAX + 1] = {};
  char result[CP_RESULT_TEXT_SIZE] = {};
  char ident[CPC_IDENT_MAX + 1] = {};
  // Set from creation until destroy. poll_due and rearm do nothing once it is 0.
  int running = 0;
  int dialogue_started = 0;
  // Restarted when a message goes out and after each key sent, so the answer time-out counts from
  // the last key.
  MS_TIMEOUT answer{};
  // Restarted on each received key. Its expiry ends the message.
  MS_TIMEOUT pause{};
  CP_WAKE wake;  // the poll step's timer
  // Reset by every new message, so each message gets its own resends.
  int resend_count = 0;
  int call_id = -1;
  // Non-zero (KONE) leaves the digit count out of the checksum.
  int variant = 0;
  // Selects the identification and error report layout: 0 KONE, 1 ANTENNA, 2 ANTENNA_EXT.
  int mode = 0;
  int error_report = 0;
  int error_type = 0;
  int error_state = 0;
  int shaft = -1;
  int unit = -1;
  CP_DTMF_SENDER sender;
};

CP_CPC_DATA* cpc(void* data) { return static_cast<CP_CPC_DATA*>(data); }

void rearm(CP_CPC_DATA* d);

// The sender reports each key by call id only, so the call's data is looked up again. The callback
// returns quietly once the call is gone.
void cp_cpc_send_next_digit(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  CP_CPC_DATA* d = cpc(data);
  if (cp_dtmf_sender_key_sent(&d->sender)) {
    timeout_start(&d->answer);
    rearm(d);
  }
}

// Sends a new message after first_delay_ms and opens a fresh round of resends for it.
void cp_cpc_send_message(CP_CPC_DATA* d, const char* digits, uint32_t first_delay_ms) {
  char frame[CPC_MSG_MAX + 1];
  dtmf_msg_cpc_encode(frame, digits, d->variant);
  cp_dtmf_sender_start(&d->sender, frame, first_delay_ms);
  timeout_start(&d->answer);
  d->resend_count = 0;
}

// The post-increment lets CPC_MAX_RESENDS repeats through. With 3, counts 0, 1 and 2 resend the
// last frame and the fourth call fails the dialogue.
void cp_cpc_resend(CP_CPC_DATA* d) {
  if (d->resend_count++ >= CPC_MAX_RESENDS) {
    d->state = CPC_STATE_FAILED;
    return;
  }
  cp_dtmf_sender_restart(&d->sender, CPC_REPLY_DELAY_MS);
  timeout_start(&d->answer);
}

// Only the prefix is compared, so longer messages, such as an identification after "0421", match.
bool starts_with(const char* digits, const char* prefix) {
  return std::strncmp(digits, prefix, std::strlen(prefix)) == 0;
}

// Keeps the reason as the result text for a failed record, then asks for the last message again.
void mismatch(CP_CPC_DATA* d, const char* expected) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "CPC : was waiting for {%s}  got {%s}.", expected, d->decoded);
  // The text is cut to the result buffer.
  const std::string text = std::string("CPC_EXPECTED_DIFFERENT_CHARACTER(") + expected + "," + d->decoded + ")";
  cp_set_result(d->result, text.c_str());
  cp_cpc_resend(d);
}

// An error report is acknowledged like an identification, with "0601", then awaits "01".
void cp_cpc_parse_error_call(CP_CPC_DATA* d, int type) {
  d->state = CPC_STATE_WAIT_01;
  CPC_ERROR_REPORT report;
  cp_cpc_parse_report(d->decoded, d->mode, type, &report);
  std::memcpy(d->ident, report.ident, sizeof d->ident);
  d->error_state = report.error_state;
  // Shaft and unit are taken only when the report carried them. Otherwise they keep the -1 set
  // when the dialogue started.
  if (report.shaft != -1) d->shaft = report.shaft;
  if (report.unit != -1) d->unit = report.unit;
  d->error_report = 1;
  d->error_type = type;
  cp_cpc_send_message(d, "0601", CPC_REPLY_DELAY_MS);
}

// Matches the decoded message against what the current state waits for. Any other state ignores
// it.
void cp_cpc_process_message(CP_CPC_DATA* d) {
  const char* m = d->decoded;
  switch (d->state) {
    case CPC_STATE_WAIT_02:
      if (starts_with(m, "02")) {
        d->state = CPC_STATE_WAIT_IDENT;
        cp_cpc_send_message(d, "03", CPC_REPLY_DELAY_MS);
      } else {
        mismatch(d, "02");
      }
      break;
    case CPC_STATE_WAIT_IDENT:
      if (starts_with(m, "0421") || starts_with(m, "0426")) {
        d->state = CPC_STATE_WAIT_01;
        cp_cpc_parse_ident(m, d->mode, d->ident);
        cp_cpc_send_message(d, "0601", CPC_REPLY_DELAY_MS);
      } else if (starts_with(m, "0484")) {
        cp_cpc_parse_error_call(d, ERROR_CALL_TYPE_RESCUE_ACTION);
      } else if (starts_with(m, "0431") || starts_with(m, "0417")) {
        cp_cpc_parse_error_call(d, ERROR_CALL_TYPE_STUCKED_BUTTON);
      } else if (starts_with(m, "0490")) {
        cp_cpc_parse_error_call(d, ERROR_CALL_TYPE_BATTERY_FAILED);
      } else if (starts_with(m, "0491")) {
        cp_cpc_parse_error_call(d, ERROR_CALL_TYPE_AUDIO);
      } else {
        // Any message not known in this state asks the lift to resend the identification.
        mismatch(d, "0421");
      }
      break;
    case CPC_STATE_WAIT_01:
      if (starts_with(m, "01"))
        d->state = CPC_STATE_DONE;
      else
        mismatch(d, "01");
      break;
    default: break;
  }
}

// force, used when the call ends, decodes a buffered message before its pause has run out.
void cp_cpc_poll(CP_CPC_DATA* d, int force) {
  if (d->state == CPC_STATE_DONE || d->state == CPC_STATE_FAILED || !d->dialogue_started) return;
  // Nothing received: after the answer time-out the last message is sent again. The resend
  // restarts the time-out, so it does not fire on every tick.
  if (d->rx_count == 0) {
    if (timeout_expired(&d->answer)) cp_cpc_resend(d);
    return;
  }
  if (!timeout_expired(&d->pause) && !force) return;
  const int valid = dtmf_msg_cpc_decode(d->decoded, d->rx, static_cast<size_t>(d->rx_count), d->variant, 0);
  // The buffer is emptied before processing, so the next keys start a new message.
  d->rx_count = 0;
  d->rx[0] = '\0';
  if (valid) {
    cp_cpc_process_message(d);
  } else {
    cp_set_result(d->result, CP_RESULT_INVALID_MSG);
    cp_cpc_resend(d);
  }
}

// The timer fires once per wake. It is rearmed after the poll from the state the poll left.
void poll_due(void* arg) {
  CP_CPC_DATA* d = cpc(arg);
  cp_wake_fired(&d->wake);
  if (!d->running) return;
  cp_cpc_poll(d, 0);
  rearm(d);
}

// Wakes the poll step at its grid tick once its next time-out has expired: the answer time-out while
// nothing was received, else the pause that ends a received message. Done or failed is final.
void rearm(CP_CPC_DATA* d) {
  if (!d->running || !d->dialogue_started || d->state == CPC_STATE_DONE || d->state == CPC_STATE_FAILED) {
    cp_wake_clear(&d->wake);
    return;
  }
  const MS_TIMEOUT& t = d->rx_count == 0 ? d->answer : d->pause;
  // The wake time is the time-out's absolute expiry, its start plus its duration.
  cp_wake_set(&d->wake, t.start + t.duration, poll_due, d);
}

// Durations are set here. The time-outs start only when messages are sent or keys arrive.
void cp_cpc_create(void** data, int variant, int mode) {
  auto* d = new CP_CPC_DATA;
  timeout_set(&d->pause, CPC_PAUSE_MS);
  timeout_set(&d->answer, CPC_ANSWER_TIMEOUT_MS);
  d->variant = variant;
  d->mode = mode;
  d->sender.key_sent = cp_cpc_send_next_digit;
  d->sender.spacing_ms = CPC_KEY_SPACING_MS;
  d->running = 1;
  *data = d;
}

void cp_cpc_kone_create(void** data) { cp_cpc_create(data, 1, 0); }
void cp_cpc_antenna_create(void** data) { cp_cpc_create(data, 0, 1); }
void cp_cpc_antenna_ext_create(void** data) { cp_cpc_create(data, 0, 2); }

// running is cleared and the wake and sender are stopped before the data is freed.
void cp_cpc_destroy(void* data) {
  CP_CPC_DATA* d = cpc(data);
  d->running = 0;
  cp_wake_clear(&d->wake);
  cp_dtmf_sender_stop(&d->sender);
  delete d;
}

int cp_cpc_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CPC : checking call {line_id %d, call_id %d clip %s} was accepted", line_id,
           call_id, number);
  CP_CPC_DATA* d = cpc(data);
  d->number = number;
  d->state = CPC_STATE_ANSWERED;
  d->call_id = call_id;
  // The sender's key callback finds this data again through this call id.
  d->sender.call_id = call_id;
  cp_set_result(d->result, CP_RESULT_NOT_FINISHED);
  return CP_ANSWER;
}

// "022" opens the dialogue after CPC_OPENING_DELAY_MS. dialogue_started is set only after that, so
// polling waits until then.
int cp_cpc_started(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CPC : checking call {line_id %d, call_id %d clip %s} started", line_id,
           call_id, number);
  CP_CPC_DATA* d = cpc(data);
  d->state = CPC_STATE_WAIT_02;
  d->shaft = -1;
  d->unit = -1;
  cp_cpc_send_message(d, "022", CPC_OPENING_DELAY_MS);
  d->dialogue_started = 1;
  // The poll step does nothing before the dialogue starts; its grid of ticks runs from here.
  cp_wake_begin(&d->wake, CPC_POLL_MS);
  rearm(d);
  return 0;
}

void cp_cpc_dtmf(void* data, int line_id, int call_id, char digit) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CPC : dtmf {%c} on line {line_id %d, call_id %d, p_adata : %d} was received",
           digit, line_id, call_id, call_id);
  CP_CPC_DATA* d = cpc(data);
  if (d->state == CPC_STATE_FAILED) return;
  // rx holds CPC_RX_MAX keys plus the NUL. One more key fails the call at once, with no resend.
  if (d->rx_count >= CPC_RX_MAX) {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "CPC : msg is too long.");
    d->state = CPC_STATE_FAILED;
    rearm(d);
    return;
  }
  d->rx[d->rx_count++] = digit;
  d->rx[d->rx_count] = '\0';
  // A message ends CPC_PAUSE_MS after its last key. Each key pushes that moment back.
  timeout_start(&d->pause);
  rearm(d);
}

// Fails at once with no resend. The result text follows qx_srv_cpm_error_result_string, and other
// error types keep the text as it was.
void cp_cpc_error(void* data, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "CPC : error {%d} on line {line_id %d} occured", error_type, line_id);
  CP_CPC_DATA* d = cpc(data);
  d->state = CPC_STATE_FAILED;
  qx_srv_cpm_error_result_string(d->result, error_type);
  rearm(d);
}

// The records: done without a report is a successful checking call, done with a report is an error
// report, failed keeps its result text, and any other state is a call not finished.
void cp_cpc_ended(void* data, int line_id, int call_id) {
  CP_CPC_DATA* d = cpc(data);
  // A final "01" still in the buffer can turn the call into done here.
  cp_cpc_poll(d, 1);  // a message still buffered counts
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "CPC : checking call {line_id : %d, call_id : %d, clip : %s} ended", line_id,
           call_id, d->number.c_str());
  const char* number = d->number.c_str();
  if (d->state == CPC_STATE_DONE && !d->error_report) {
    // The call is over either way; a record that is not stored is logged where it failed.
    (void)qx_srv_cpm_store_checking_call(number, 1, CP_RESULT_SUCCESS, d->ident, CHECKING_CALL_INCOMING);
  } else if (d->state == CPC_STATE_DONE) {
    (void)qx_srv_cpm_store_error_report(number, d->ident, d->error_type, d->error_state, d->shaft, d->unit);
  } else if (d->state == CPC_STATE_FAILED) {
    (void)qx_srv_cpm_store_checking_call(number, 0, d->result, d->ident, CHECKING_CALL_INCOMING);
  } else {
    (void)qx_srv_cpm_store_checking_call(number, 0, CP_RESULT_NOT_FINISHED, d->ident, CHECKING_CALL_INCOMING);
  }
}

const char* cp_cpc_kone_name() { return "DB_CPC_KONE"; }
const char* cp_cpc_antenna_name() { return "DB_CPC_ANTENNA"; }
const char* cp_cpc_antenna_ext_name() { return "DB_CPC_ANTENNA_EXT"; }
int reserved() { return 0; }

// The same slot order as the other processors. There is no completed_elsewhere step.
const CALL_PROCESSOR kKone = {
    cp_cpc_incoming, cp_cpc_started,   cp_cpc_ended, cp_cpc_error, cp_cpc_dtmf, cp_cpc_kone_create,
    cp_cpc_destroy,  cp_cpc_kone_name, reserved,     reserved,     nullptr,
};
const CALL_PROCESSOR kAntenna = {
    cp_cpc_incoming, cp_cpc_started,      cp_cpc_ended, cp_cpc_error, cp_cpc_dtmf, cp_cpc_antenna_create,
    cp_cpc_destroy,  cp_cpc_antenna_name, reserved,     reserved,     nullptr,
};
const CALL_PROCESSOR kAntennaExt = {
    cp_cpc_incoming, cp_cpc_started,          cp_cpc_ended, cp_cpc_error, cp_cpc_dtmf, cp_cpc_antenna_ext_create,
    cp_cpc_destroy,  cp_cpc_antenna_ext_name, reserved,     reserved,     nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_cpc_kone_processor() { return &kKone; }
const CALL_PROCESSOR* cp_cpc_antenna_processor() { return &kAntenna; }
const CALL_PROCESSOR* cp_cpc_antenna_ext_processor() { return &kAntennaExt; }
