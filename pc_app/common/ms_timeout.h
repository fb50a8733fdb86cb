// MS_TIMEOUT: a millisecond time-out on libwrap_ms_tick, embedded in its
// user's record. A zeroed record is an inactive time-out that never expires;
// zero it to switch a time-out off. Differences are unsigned 32-bit, so the
// clock's wrap is harmless. No lock.
#pragma once

#include <cstdint>

struct MS_TIMEOUT {
  uint32_t start;     // libwrap_ms_tick when set or started
  uint32_t duration;  // milliseconds
  int32_t active;     // 1 once set or started
};

// duration := ms, start := now, active := 1. Returns timeout.
MS_TIMEOUT* timeout_set(MS_TIMEOUT* timeout, uint32_t ms);

// start := now, active := 1, duration kept. Returns now.
uint32_t timeout_start(MS_TIMEOUT* timeout);

// 1 when active and (now - start) >= duration, else 0 (also for nullptr).
int timeout_expired(const MS_TIMEOUT* timeout);
