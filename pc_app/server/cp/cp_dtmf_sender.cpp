// Timed sending of a DTMF message for the dialogue processors; see cp_dtmf_sender.h.
#include "server/cp/cp_dtmf_sender.h"

namespace {

void hand_over(void* arg) {
  CP_DTMF_SENDER* s = static_cast<CP_DTMF_SENDER*>(arg);
  s->timer = nullptr;
  if (s->pos >= s->message.size()) return;
  const char key = s->message[s->pos++];
  // Delay 0: the key leaves now; the manager owns it from here and drops it with the call.
  if (qx_srv_cpm_send_dtmf_delayed(s->call_id, 0, key, s->key_sent) == 0)
    s->handed.push_back(s->serial);
  else
    s->pos = s->message.size();  // the call takes no keys: this message ends here
}

void time_next(CP_DTMF_SENDER* s, uint32_t delay_ms) {
  if (s->timer != nullptr) cp_services()->timer_cancel(s->timer);
  s->timer = cp_services()->timer_start(delay_ms, hand_over, s);
}

// Part of the current message is on the wire or with the manager.
bool on_the_wire(const CP_DTMF_SENDER* s) { return s->pos > 0 && (s->pos < s->message.size() || !s->handed.empty()); }

void begin(CP_DTMF_SENDER* s, const std::string& message, uint32_t first_delay_ms) {
  s->message = message;
  ++s->serial;
  s->pos = 0;
  if (s->message.empty()) {
    cp_dtmf_sender_stop(s);
    return;
  }
  time_next(s, first_delay_ms);
}

void start_or_queue(CP_DTMF_SENDER* s, const std::string& message, uint32_t first_delay_ms) {
  if (on_the_wire(s)) {
    s->queued = true;
    s->queued_message = message;
    s->queued_delay_ms = first_delay_ms;
    return;
  }
  s->queued = false;
  begin(s, message, first_delay_ms);
}

}  // namespace

void cp_dtmf_sender_start(CP_DTMF_SENDER* s, const std::string& message, uint32_t first_delay_ms) {
  start_or_queue(s, message, first_delay_ms);
}

void cp_dtmf_sender_restart(CP_DTMF_SENDER* s, uint32_t first_delay_ms) {
  // The message to repeat is the newest one: a queued one when there is one.
  const std::string message = s->queued ? s->queued_message : s->message;
  start_or_queue(s, message, first_delay_ms);
}

int cp_dtmf_sender_key_sent(CP_DTMF_SENDER* s) {
  if (s->handed.empty()) return 0;
  const uint32_t serial = s->handed.front();
  s->handed.pop_front();
  if (serial != s->serial) return 0;
  if (s->pos < s->message.size()) {
    time_next(s, s->spacing_ms);
  } else if (s->queued && s->handed.empty()) {
    s->queued = false;
    begin(s, s->queued_message, s->queued_delay_ms);
  }
  return 1;
}

void cp_dtmf_sender_stop(CP_DTMF_SENDER* s) {
  if (s->timer != nullptr) cp_services()->timer_cancel(s->timer);
  s->timer = nullptr;
}
