// Timer wheel: the server's periodic and one-shot callbacks.
//
// 67 buckets, each a list of timers sorted by due time (among equal due
// times the newest first); bucket = (due seconds XOR due microseconds) as u32
// mod 67. timer_run walks every bucket and runs whatever is due. A periodic
// timer is re-armed from its previous due time, not from the moment it ran,
// so one that fell behind runs again (catch-up) until it is ahead of the
// clock. Ended one-shot timers go to a free pool that timer_add reuses.
//
// The wheel runs on the monotonic clock (timer_clock_now), so a change of the
// system time neither stalls nor rushes it. timer_now stays the wall clock
// for callers that want the time of day.
//
// Threads: no lock. The wheel is set up before the network thread starts and
// afterwards used only on that thread; callbacks run there.
#pragma once

#include <cstdint>

struct TIME_VALUE {
  int32_t sec;   // seconds
  int32_t usec;  // microseconds 0..999999
};

typedef void (*TIMER_FUNC)(void* argument, const TIME_VALUE* now);

struct TIMER {
  TIMER_FUNC func;   // callback
  void* argument;    // handed to the callback unchanged
  int32_t interval;  // milliseconds
  int32_t periodic;  // non-zero: re-armed after each run
  int32_t due_sec;   // next run
  int32_t due_usec;
  TIMER* prev;  // neighbours in the bucket
  TIMER* next;  // (next also links the free pool)
  int32_t bucket;
};

constexpr int TIMER_BUCKETS = 67;

// The wall-clock time (UTC) with millisecond resolution. Returns 0.
int timer_now(TIME_VALUE* now);

// The wheel's clock: seconds and microseconds (millisecond resolution) of the
// monotonic clock, or of the function installed by timer_set_clock. Returns 0.
int timer_clock_now(TIME_VALUE* now);

// Test hook: replaces the wheel's clock (nullptr restores the monotonic one).
typedef int (*TIMER_CLOCK_FUNC)(TIME_VALUE* now);
void timer_set_clock(TIMER_CLOCK_FUNC clock);

// Empties the wheel (call once before the first timer_add, and again after
// timer_clear_all).
void timer_init();

// Adds a timer due one interval after now (the wheel's clock when now is
// nullptr). Returns the timer, or nullptr when memory is short or func is
// nullptr or interval is negative.
TIMER* timer_add(const TIME_VALUE* now, TIMER_FUNC func, void* argument, int32_t interval_ms, int32_t periodic);

// Runs every timer due at now.
void timer_run(const TIME_VALUE* now);

// timer_run with the wheel's clock. Returns 0.
int timer_tick();

// Frees every timer, pending and pooled. Call timer_init before reuse.
void timer_clear_all();

// Adds ms milliseconds to a time (the due-time arithmetic of the wheel).
void timer_add_interval(TIME_VALUE* time, int32_t ms);
