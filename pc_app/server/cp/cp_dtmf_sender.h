// Sends a message of DTMF keys on a call, one key after the other, for the dialogue processors (CPC and
// P100).
//
// A message's keys are timed by a timer of the sender itself and handed over one at a time to the
// manager's deferred digits; the key's sent-callback restarts the processor's answer time-out and times the
// next key. A message started while another is partly on the wire waits until that one's last key has
// gone and then follows after its own first delay, so the wire always carries whole messages, one after
// the other (a message whose first key has not gone yet is simply replaced).
//
// Thread: the SIP thread (the processors' operations, their poll timers and the digit callbacks).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "server/cp/cp_services.h"
#include "server/cp/qx_srv_call_processor_manager.h"

struct CP_DTMF_SENDER {
  int call_id = -1;
  cp_dtmf_sent_h key_sent = nullptr;  // the processor's digit callback, handed over with each key
  uint32_t spacing_ms = 0;            // between two keys of a message
  std::string message;                // the message being sent
  size_t pos = 0;                     // the next key to hand over
  uint32_t serial = 0;                // number of the message being sent
  CP_TIMER* timer = nullptr;          // pending timing of the next key
  std::deque<uint32_t> handed;        // message numbers of keys handed to the manager, oldest first
  bool queued = false;                // a message waits for the one on the wire
  std::string queued_message;
  uint32_t queued_delay_ms = 0;
};

// Starts sending message (replacing any message still going out): the first key after first_delay_ms,
// each further one spacing_ms after the previous key was sent.
void cp_dtmf_sender_start(CP_DTMF_SENDER* s, const std::string& message, uint32_t first_delay_ms);
// Sends the last message again from its first key.
void cp_dtmf_sender_restart(CP_DTMF_SENDER* s, uint32_t first_delay_ms);
// The sent-callback of a key of the call (passed from the processor's digit callback): 1 when the key
// belonged to the message being sent (the processor then restarts its answer time-out), else 0.
int cp_dtmf_sender_key_sent(CP_DTMF_SENDER* s);
// Cancels the pending timing (the processor's data goes away).
void cp_dtmf_sender_stop(CP_DTMF_SENDER* s);
