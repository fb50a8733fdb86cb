// The wake-up of a dialogue's poll step (CPC and P100).
//
// The step used to run on every tick of a fixed grid (every 10 or 50 ms from the dialogue's start) and
// mostly found nothing due. It now runs only on the first tick of that same grid at which its next time-out
// has expired, so every key, repeat and time-out happens at the instant it always did, at the cost of one
// timer per dialogue that fires when something is due. The owner calls cp_wake_set after every change of
// its time-outs (a key received or sent, the step itself) with the instant its next one expires.
//
// Thread: the SIP thread (cp_services timers).
#pragma once

#include <cstdint>

#include "server/cp/cp_services.h"

struct CP_WAKE {
  uint32_t origin = 0;  // cp_services()->now_ms() when the grid began
  uint32_t period = 0;  // ms between two ticks
  CP_TIMER* timer = nullptr;
  uint32_t tick = 0;  // the tick the timer is set for (index from origin)
  bool begun = false;
};

// Starts the grid now; no timer yet.
void cp_wake_begin(CP_WAKE* w, uint32_t period_ms);
// Sets the timer for the first tick after now at which due (a cp_services()->now_ms() instant) has come;
// a timer already set for that tick stays. Nothing before cp_wake_begin.
void cp_wake_set(CP_WAKE* w, uint32_t due, cp_timer_h fn, void* arg);
// Cancels the timer (nothing due any more).
void cp_wake_clear(CP_WAKE* w);
// The timer fired: forget its handle (call first in the timer's function).
void cp_wake_fired(CP_WAKE* w);
