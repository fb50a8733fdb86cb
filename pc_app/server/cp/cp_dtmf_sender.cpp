// Timed sending of a DTMF message for the dialogue processors; see cp_dtmf_sender.h.
#include "server/cp/cp_dtmf_sender.h"

namespace {

void hand_over(void* arg) {
  CP_DTMF_SENDER* s = static_cast<CP_DTMF_SENDER*>(arg);
  s->timer = nullptr;
  if (s->pos >= s->message.size()) return;
  const char key = s->message[s->pos++];
  // Delay 0: the key leaves now; the manager owns it from here and drops it with the call.
  if (qx_srv_cpm_send_dtmf_delayed(s->call_id, 0, key, s->key_sent) == 0) s->handed.push_back(s->serial);
}

void time_next(CP_DTMF_SENDER* s, uint32_t delay_ms) {
  if (s->timer != nullptr) cp_services()->timer_cancel(s->timer);
  s->timer = cp_services()->timer_start(delay_ms, hand_over, s);
}

}  // namespace

void cp_dtmf_sender_start(CP_DTMF_SENDER* s, const std::string& message, uint32_t first_delay_ms) {
  s->message = message;
  cp_dtmf_sender_restart(s, first_delay_ms);
}

void cp_dtmf_sender_restart(CP_DTMF_SENDER* s, uint32_t first_delay_ms) {
  ++s->serial;  // keys of the previous message still with the manager no longer count
  s->pos = 0;
  if (s->message.empty()) {
    cp_dtmf_sender_stop(s);
    return;
  }
  time_next(s, first_delay_ms);
}

int cp_dtmf_sender_key_sent(CP_DTMF_SENDER* s) {
  if (s->handed.empty()) return 0;
  const uint32_t serial = s->handed.front();
  s->handed.pop_front();
  if (serial != s->serial) return 0;
  if (s->pos < s->message.size()) time_next(s, s->spacing_ms);
  return 1;
}

void cp_dtmf_sender_stop(CP_DTMF_SENDER* s) {
  if (s->timer != nullptr) cp_services()->timer_cancel(s->timer);
  s->timer = nullptr;
}
