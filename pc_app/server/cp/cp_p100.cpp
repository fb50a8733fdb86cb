// The P100 dialogue processor and the P100 message check; see cp_p100.h.
//
//   incoming -> 0 --started--> 1 'D' sent --valid checking message or failure report ('A' sent)--> 4
//   no message within 10 s of the last key sent: 'D' again (or 'C' after a bad message), at most three
//   times, then 5; a bad message: 'C' (counting as a resend); a valid message of another kind ('A' sent),
//   a too long message or a call error: 5.
//
// The poll step runs on the 10 ms grid, woken only when a time-out is due, on a timer of the SIP thread
// (where every other operation runs too), so the call's data needs no lock. A received message is complete 500 ms after
// its last key, or when the call ends.
#include "server/cp/cp_p100.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/ms_timeout.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_basic.h"
#include "server/cp/cp_dtmf_sender.h"
#include "server/cp/cp_wake.h"

// ---- message check ----

int dtmf_msg_p100_char_value(char ch) {
  const int c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'D') return c - 'A' + 10;
  if (c >= 'a' && c <= 'd') return c - 'a' + 10;
  if (c == '*') return 14;
  if (c == '#') return 15;
  return c - 55;
}

int dtmf_msg_p100_check(const char* msg, size_t len) {
  if (len < 4) return 0;
  if (msg[0] < '0' || msg[0] > '5') return 0;
  const int n = dtmf_msg_p100_char_value(msg[1]);
  if (n < 0 || n > 15) return 0;
  if (len != static_cast<size_t>(n) + 4) return 0;
  int sum = 0;
  for (int i = 0; i < n + 2; ++i) sum += dtmf_msg_p100_char_value(msg[i]);
  const int check = dtmf_msg_p100_char_value(msg[n + 2]) * 16 + dtmf_msg_p100_char_value(msg[n + 3]);
  return sum == check ? 1 : 0;
}

void cp_p100_parse(const char* msg, size_t len, P100_MESSAGE* out) {
  std::memset(out, 0, sizeof *out);
  out->kind = P100_MSG_OTHER;
  out->shaft = -1;
  out->unit = -1;
  if (len < 4) return;
  const size_t n = static_cast<size_t>(dtmf_msg_p100_char_value(msg[1]));
  const size_t payload_end = 2 + n;  // keys at or past it are the check, not the message
  // A zero-filled copy of the payload: whatever the message does not carry reads as absent.
  char key[2 + 16] = {};
  for (size_t i = 0; i < payload_end && i < len && i < sizeof key; ++i) key[i] = msg[i];
  auto copy_ident = [&] {
    size_t k = 0;
    for (size_t i = 2; i < 2 + P100_IDENT_LEN && i < payload_end; ++i) out->ident[k++] = key[i];
    out->ident[k] = '\0';
  };
  if (msg[0] == '3' && msg[1] == '8') {
    out->kind = P100_MSG_CHECKING;
    copy_ident();
    return;
  }
  if (msg[0] != '2') return;
  out->kind = P100_MSG_FAILURE;
  copy_ident();
  const char code0 = key[10];
  const char code2 = key[12];
  const bool has_place = n >= 12 && key[13] == 'A';
  auto digit = [&](size_t i) { return (key[i] >= '0' && key[i] <= '9') ? key[i] - '0' : -1; };
  switch (code0) {
    case '5':
      out->error_type = ERROR_CALL_TYPE_RESCUE_ACTION;
      if (has_place) out->shaft = digit(14);
      break;
    case '8':
      out->error_type = ERROR_CALL_TYPE_BATTERY_FAILED;
      if (has_place) {
        out->shaft = digit(14);
        out->unit = digit(15);
      }
      break;
    case '1': out->error_type = ERROR_CALL_TYPE_STUCKED_BUTTON; break;
    case '2':
      out->error_type = ERROR_CALL_TYPE_AUDIO;
      if (has_place) {
        out->shaft = digit(14);
        out->unit = digit(15);
      }
      break;
    default: out->error_type = 0; break;
  }
  out->error_state = code2 == '1' ? 1 : 0;
}

// ---- the processor ----

namespace {

struct CP_P100_DATA : CP_DATA {
  std::string number;
  int state = P100_STATE_ANSWERED;
  char rx[P100_RX_MAX + 1] = {};
  char last[P100_RX_MAX + 1] = {};
  char result[CP_RESULT_TEXT_SIZE] = {};
  char ident[P100_IDENT_LEN + 1] = {};
  int rx_count = 0;
  int running = 0;
  int dialogue_started = 0;
  MS_TIMEOUT answer{};
  MS_TIMEOUT pause{};
  CP_WAKE wake;  // the poll step's timer
  int resend_count = 0;
  int call_id = -1;
  int error_report = 0;
  int error_type = 0;
  int error_state = 0;
  int shaft = -1;
  int unit = -1;
  CP_DTMF_SENDER sender;
};

CP_P100_DATA* p100(void* data) { return static_cast<CP_P100_DATA*>(data); }

void rearm(CP_P100_DATA* d);

void cp_p100_send_next_digit(int call_id) {
  void* data = nullptr;
  if (qx_srv_cpm_get_instance(call_id, &data) != 0 || data == nullptr) return;
  CP_P100_DATA* d = p100(data);
  if (cp_dtmf_sender_key_sent(&d->sender)) {
    timeout_start(&d->answer);
    rearm(d);
  }
}

void cp_p100_send_message(CP_P100_DATA* d, const char* text, uint32_t first_delay_ms) {
  cp_dtmf_sender_start(&d->sender, text, first_delay_ms);
  timeout_start(&d->answer);
  d->resend_count = 0;
}

// Sends the message being sent again, or first makes replacement the message being sent.
void cp_p100_resend(CP_P100_DATA* d, const char* replacement = nullptr) {
  if (d->resend_count++ >= P100_MAX_RESENDS) {
    d->state = P100_STATE_FAILED;
    return;
  }
  if (replacement != nullptr)
    cp_dtmf_sender_start(&d->sender, replacement, P100_REPLY_DELAY_MS);
  else
    cp_dtmf_sender_restart(&d->sender, P100_REPLY_DELAY_MS);
  timeout_start(&d->answer);
}

void cp_p100_process_message(CP_P100_DATA* d, size_t len) {
  cp_p100_send_message(d, "A", P100_REPLY_DELAY_MS);
  P100_MESSAGE m;
  cp_p100_parse(d->last, len, &m);
  if (m.kind == P100_MSG_CHECKING) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100: checking call received.");
    std::memcpy(d->ident, m.ident, sizeof d->ident);
    d->state = P100_STATE_DONE;
  } else if (m.kind == P100_MSG_FAILURE) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100: failure call received.");
    std::memcpy(d->ident, m.ident, sizeof d->ident);
    d->error_report = 1;
    d->error_type = m.error_type;
    d->error_state = m.error_state;
    if (m.shaft != -1) d->shaft = m.shaft;
    if (m.unit != -1) d->unit = m.unit;
    d->state = P100_STATE_DONE;
  } else {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100: unexpected msg.");
    cp_set_result(d->result, CP_RESULT_UNEXPECTED_MSG);
    d->state = P100_STATE_FAILED;
  }
}

void cp_p100_poll(CP_P100_DATA* d, int force) {
  if (d->state == P100_STATE_DONE || d->state == P100_STATE_FAILED || !d->dialogue_started) return;
  if (d->rx_count == 0) {
    if (timeout_expired(&d->answer)) {
      cp_set_result(d->result, CP_RESULT_TIMEOUT_OCCURED);
      cp_p100_resend(d);
      log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100 : timeout occured.");
    }
    return;
  }
  if (!timeout_expired(&d->pause) && !force) return;
  const size_t len = static_cast<size_t>(d->rx_count);
  const int valid = dtmf_msg_p100_check(d->rx, len);
  std::memcpy(d->last, d->rx, sizeof d->last);
  d->rx_count = 0;
  d->rx[0] = '\0';
  if (valid) {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100: proccessing ....");
    cp_p100_process_message(d, len);
  } else {
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100: bad msg ....");
    cp_set_result(d->result, CP_RESULT_INVALID_MSG);
    cp_p100_resend(d, "C");  // the lift is asked to repeat; a time-out now repeats 'C'
  }
}

void poll_due(void* arg) {
  CP_P100_DATA* d = p100(arg);
  cp_wake_fired(&d->wake);
  if (!d->running) return;
  cp_p100_poll(d, 0);
  rearm(d);
}

// Wakes the poll step at its grid tick once its next time-out has expired: the answer time-out while
// nothing was received, else the pause that ends a received message. Done or failed is final.
void rearm(CP_P100_DATA* d) {
  if (!d->running || !d->dialogue_started || d->state == P100_STATE_DONE || d->state == P100_STATE_FAILED) {
    cp_wake_clear(&d->wake);
    return;
  }
  const MS_TIMEOUT& t = d->rx_count == 0 ? d->answer : d->pause;
  cp_wake_set(&d->wake, t.start + t.duration, poll_due, d);
}

void cp_p100_create(void** data) {
  auto* d = new CP_P100_DATA;
  timeout_set(&d->pause, P100_PAUSE_MS);
  timeout_set(&d->answer, P100_ANSWER_TIMEOUT_MS);
  d->sender.key_sent = cp_p100_send_next_digit;
  d->sender.spacing_ms = P100_KEY_SPACING_MS;
  d->running = 1;
  *data = d;
}

void cp_p100_destroy(void* data) {
  CP_P100_DATA* d = p100(data);
  d->running = 0;
  cp_wake_clear(&d->wake);
  cp_dtmf_sender_stop(&d->sender);
  delete d;
}

int cp_p100_incoming(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100 : checking call {line_id %d, call_id %d clip %s} was accepted", line_id,
           call_id, number);
  CP_P100_DATA* d = p100(data);
  d->number = number;
  d->state = P100_STATE_ANSWERED;
  cp_set_result(d->result, CP_RESULT_NOT_FINISHED);
  d->call_id = call_id;
  d->sender.call_id = call_id;
  return CP_ANSWER;
}

int cp_p100_started(void* data, int line_id, int call_id, const char* number) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100 : checking call {line_id %d, call_id %d clip %s} started", line_id,
           call_id, number);
  CP_P100_DATA* d = p100(data);
  d->state = P100_STATE_WAIT_MSG;
  d->shaft = -1;
  d->unit = -1;
  cp_p100_send_message(d, "D", P100_INVITE_DELAY_MS);
  d->dialogue_started = 1;
  // The poll step does nothing before the dialogue starts; its grid of ticks runs from here.
  cp_wake_begin(&d->wake, P100_POLL_MS);
  rearm(d);
  return 0;
}

void cp_p100_dtmf(void* data, int line_id, int call_id, char digit) {
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100 : dtmf {%c} on line {line_id %d, call_id %d} was received", digit,
           line_id, call_id);
  CP_P100_DATA* d = p100(data);
  if (d->state == P100_STATE_FAILED) return;
  if (d->rx_count < P100_RX_MAX) {
    d->rx[d->rx_count++] = digit;
    d->rx[d->rx_count] = '\0';
    timeout_start(&d->pause);
  } else {
    log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "P100 : msg is too long.");
    cp_set_result(d->result, CP_RESULT_MSG_TOO_LONG);
    d->state = P100_STATE_FAILED;
  }
  rearm(d);
}

void cp_p100_error(void* data, int line_id, int /*call_id*/, int error_type) {
  log_both(LOG_ERR, LOG_CAT_CALL_SERVER, "P100 : error {%d} on line {line_id %d} occured", error_type, line_id);
  CP_P100_DATA* d = p100(data);
  cp_set_result(d->result, "error occured on the line.");
  qx_srv_cpm_error_result_string(d->result, error_type);
  d->state = P100_STATE_FAILED;
  rearm(d);
}

void cp_p100_ended(void* data, int line_id, int call_id) {
  CP_P100_DATA* d = p100(data);
  cp_p100_poll(d, 1);  // a message still buffered counts
  log_both(LOG_INFO, LOG_CAT_CALL_SERVER, "P100 : checking call {line_id : %d, call_id : %d clip : %s} ended", line_id,
           call_id, d->number.c_str());
  const char* number = d->number.c_str();
  if (d->state == P100_STATE_DONE && !d->error_report) {
    // The call is over either way; a record that is not stored is logged where it failed.
    (void)qx_srv_cpm_store_checking_call(number, 1, CP_RESULT_SUCCESS, d->ident, CHECKING_CALL_INCOMING);
  } else if (d->state == P100_STATE_DONE) {
    (void)qx_srv_cpm_store_error_report(number, d->ident, d->error_type, d->error_state, d->shaft, d->unit);
  } else if (d->state == P100_STATE_FAILED) {
    (void)qx_srv_cpm_store_checking_call(number, 0, d->result, d->ident, CHECKING_CALL_INCOMING);
  } else {
    (void)qx_srv_cpm_store_checking_call(number, 0, CP_RESULT_NOT_FINISHED, d->ident, CHECKING_CALL_INCOMING);
  }
}

const char* cp_p100_name() { return "DB_P100"; }
int reserved() { return 0; }

const CALL_PROCESSOR kP100 = {
    cp_p100_incoming, cp_p100_started, cp_p100_ended, cp_p100_error, cp_p100_dtmf, cp_p100_create,
    cp_p100_destroy,  cp_p100_name,    reserved,      reserved,      nullptr,
};

}  // namespace

const CALL_PROCESSOR* cp_p100_processor() { return &kP100; }
