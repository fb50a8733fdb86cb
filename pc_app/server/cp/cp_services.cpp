// The production services of the call processors: the SIP phone layer, timers of the SIP thread's loop,
// the monotonic millisecond tick and the wall clock.
//
// Timers are the SIP library's own, started from the SIP thread (every caller runs in a phone callback or
// in another timer), so they fire on that thread between SIP events. A timer left pending when the SIP
// thread ends is cancelled later by its owner at shutdown, when no loop runs any more.
#include "server/cp/cp_services.h"

#include <ctime>
#include <new>

#ifndef HAVE_INTTYPES_H
#define HAVE_INTTYPES_H
#endif
#ifndef HAVE_STDBOOL_H
#define HAVE_STDBOOL_H
#endif
#ifndef RELEASE
#define RELEASE
#endif
#include <re.h>

#include "common/phone/phone.h"
#include "common/platform/libwrap.h"

struct CP_TIMER {
  struct tmr t;
  cp_timer_h fn;
  void* arg;
};

namespace {

uint32_t prod_now_ms() { return libwrap_ms_tick(); }

int64_t prod_now_s() { return static_cast<int64_t>(std::time(nullptr)); }

void prod_fire(void* arg) {
  CP_TIMER* timer = static_cast<CP_TIMER*>(arg);
  const cp_timer_h fn = timer->fn;
  void* const fn_arg = timer->arg;
  delete timer;  // the handle dies before the owner runs, so the owner may start a new one
  fn(fn_arg);
}

CP_TIMER* prod_timer_start(uint32_t ms, cp_timer_h fn, void* arg) {
  if (fn == nullptr) return nullptr;
  CP_TIMER* timer = new (std::nothrow) CP_TIMER;
  if (timer == nullptr) return nullptr;
  tmr_init(&timer->t);
  timer->fn = fn;
  timer->arg = arg;
  tmr_start(&timer->t, ms, prod_fire, timer);
  return timer;
}

void prod_timer_cancel(CP_TIMER* timer) {
  if (timer == nullptr) return;
  tmr_cancel(&timer->t);
  delete timer;
}

int prod_send_dtmf(int call_id, char digit) { return qx_phone_send_dtmf(call_id, digit); }

int prod_hangup(int call_id) { return qx_phone_hangup(call_id); }

int prod_call_confirmed(int call_id) { return qx_phone_call_confirmed(call_id); }

const CP_SERVICES kProduction = {
    prod_now_ms, prod_now_s, prod_timer_start, prod_timer_cancel, prod_send_dtmf, prod_hangup, prod_call_confirmed,
};

const CP_SERVICES* g_services = &kProduction;

}  // namespace

const CP_SERVICES* cp_services() { return g_services; }

void cp_services_set(const CP_SERVICES* services) { g_services = services != nullptr ? services : &kProduction; }

const CP_SERVICES* cp_services_production() { return &kProduction; }
