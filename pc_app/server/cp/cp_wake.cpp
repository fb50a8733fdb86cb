// The wake-up of a dialogue's poll step (see cp_wake.h).
#include "server/cp/cp_wake.h"

void cp_wake_begin(CP_WAKE* w, uint32_t period_ms) {
  cp_wake_clear(w);
  w->origin = cp_services()->now_ms();
  w->period = period_ms > 0 ? period_ms : 1;
  w->begun = true;
}

void cp_wake_set(CP_WAKE* w, uint32_t due, cp_timer_h fn, void* arg) {
  if (!w->begun) return;
  const uint32_t now = cp_services()->now_ms();
  // Tick indices from the origin; differences are unsigned, so the clock's wrap is harmless.
  const uint32_t next = (now - w->origin) / w->period + 1;
  const int32_t ahead = static_cast<int32_t>(due - w->origin);
  const uint32_t due_tick = ahead <= 0 ? 1 : (static_cast<uint32_t>(ahead) + w->period - 1) / w->period;
  const uint32_t tick = due_tick > next ? due_tick : next;
  if (w->timer != nullptr && w->tick == tick) return;
  cp_wake_clear(w);
  w->tick = tick;
  w->timer = cp_services()->timer_start(w->origin + tick * w->period - now, fn, arg);
}

void cp_wake_clear(CP_WAKE* w) {
  if (w->timer != nullptr) cp_services()->timer_cancel(w->timer);
  w->timer = nullptr;
}

void cp_wake_fired(CP_WAKE* w) { w->timer = nullptr; }
