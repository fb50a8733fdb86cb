// Millisecond time-outs on libwrap_ms_tick.
#include "common/ms_timeout.h"

#include "common/platform/libwrap.h"

MS_TIMEOUT* timeout_set(MS_TIMEOUT* timeout, uint32_t ms) {
  if (!timeout) return timeout;
  timeout->duration = ms;
  timeout->start = libwrap_ms_tick();
  timeout->active = 1;
  return timeout;
}

uint32_t timeout_start(MS_TIMEOUT* timeout) {
  uint32_t now = libwrap_ms_tick();
  if (!timeout) return now;
  // Duration is kept, so a record never set has duration 0 and expires at once.
  timeout->start = now;
  timeout->active = 1;
  return now;
}

int timeout_expired(const MS_TIMEOUT* timeout) {
  if (!timeout || !timeout->active) return 0;
  // The unsigned difference survives the clock's wrap: start 0xFFFFFF00 and now 0x100 give 512 ms
  // elapsed.
  return static_cast<uint32_t>(libwrap_ms_tick() - timeout->start) >= timeout->duration ? 1 : 0;
}
