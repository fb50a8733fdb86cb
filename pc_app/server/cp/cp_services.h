// The call processors' window on the world: clocks, one-shot timers, digits and hang-up.
//
// The manager and every processor reach the phone and the clocks only through this table, so a test can
// install a virtual-time phone and run a 40-second dialogue in microseconds. The production table (the
// default) binds the SIP phone layer, the SIP thread's timers, the monotonic millisecond tick and the wall
// clock.
//
// Thread: the SIP thread. Timers run there and may only be started and cancelled there (or after the SIP
// thread has ended, at shutdown). The table is installed before the call server starts.
#pragma once

#include <cstdint>

// A pending one-shot timer; opaque to its owner.
struct CP_TIMER;

typedef void (*cp_timer_h)(void* arg);

struct CP_SERVICES {
  // Monotonic milliseconds (wraps after 49.7 days; compare differences).
  uint32_t (*now_ms)();
  // Wall clock, seconds since 1970 (the time stamps of the call records).
  int64_t (*now_s)();
  // Runs fn(arg) once after ms. The handle is valid until fn runs or timer_cancel is called; null on
  // failure.
  CP_TIMER* (*timer_start)(uint32_t ms, cp_timer_h fn, void* arg);
  // Cancels a pending timer (null does nothing); its function never runs.
  void (*timer_cancel)(CP_TIMER* timer);
  // One RFC 4733 digit on the call, now. 0 sent, 1 not (call not confirmed, not a digit).
  int (*send_dtmf)(int call_id, char digit);
  // Hangs the call up; its end is reported later through the lines layer. 0 or 1 (no such call).
  int (*hangup)(int call_id);
  // 1 when the call is answered and not yet ended.
  int (*call_confirmed)(int call_id);
};

// The table in use (never null).
const CP_SERVICES* cp_services();

// Installs a table (tests); null restores the production table. Not while calls run.
void cp_services_set(const CP_SERVICES* services);

// The production table.
const CP_SERVICES* cp_services_production();
