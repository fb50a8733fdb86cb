// Timer wheel: 67 sorted buckets and a free pool, process-wide, no lock
// (used only by the network thread once the server runs).
#include "common/timer.h"

#include <ctime>
#include <new>

namespace {

TIMER* g_buckets[TIMER_BUCKETS];  // heads of the sorted bucket lists
TIMER* g_free_pool;               // ended timers, linked through next
TIMER_CLOCK_FUNC g_clock;         // test clock, nullptr = monotonic

int32_t bucket_of(int32_t sec, int32_t usec) {
  return static_cast<int32_t>((static_cast<uint32_t>(sec) ^ static_cast<uint32_t>(usec)) % TIMER_BUCKETS);
}

// True when a is later than b.
bool later(int32_t a_sec, int32_t a_usec, int32_t b_sec, int32_t b_usec) {
  return a_sec > b_sec || (a_sec == b_sec && a_usec > b_usec);
}

// Inserts in front of the first timer due at the same time or later.
void insert(TIMER* t) {
  t->bucket = bucket_of(t->due_sec, t->due_usec);
  TIMER* prev = nullptr;
  TIMER* cur = g_buckets[t->bucket];
  while (cur && later(t->due_sec, t->due_usec, cur->due_sec, cur->due_usec)) {
    prev = cur;
    cur = cur->next;
  }
  t->prev = prev;
  t->next = cur;
  if (cur) cur->prev = t;
  if (prev)
    prev->next = t;
  else
    g_buckets[t->bucket] = t;
}

void unlink(TIMER* t) {
  if (t->prev)
    t->prev->next = t->next;
  else
    g_buckets[t->bucket] = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

int monotonic_now(TIME_VALUE* now) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  now->sec = static_cast<int32_t>(ts.tv_sec);
  now->usec = static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000;
  return 0;
}

}  // namespace

void timer_add_interval(TIME_VALUE* time, int32_t ms) {
  time->sec += ms / 1000;
  time->usec += (ms % 1000) * 1000;
  if (time->usec > 999999) {
    time->sec += time->usec / 1000000;
    time->usec %= 1000000;
  }
}

int timer_now(TIME_VALUE* now) {
  if (!now) return 0;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  now->sec = static_cast<int32_t>(ts.tv_sec);
  now->usec = static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000;
  return 0;
}

int timer_clock_now(TIME_VALUE* now) {
  if (!now) return 0;
  return g_clock ? g_clock(now) : monotonic_now(now);
}

void timer_set_clock(TIMER_CLOCK_FUNC clock) { g_clock = clock; }

void timer_init() {
  for (auto& b : g_buckets) b = nullptr;
  g_free_pool = nullptr;
}

TIMER* timer_add(const TIME_VALUE* now, TIMER_FUNC func, void* argument, int32_t interval_ms, int32_t periodic) {
  if (!func || interval_ms < 0) return nullptr;
  TIMER* t = g_free_pool;
  if (t) {
    g_free_pool = t->next;
  } else {
    t = new (std::nothrow) TIMER;
    if (!t) return nullptr;
  }
  TIME_VALUE due;
  if (now)
    due = *now;
  else
    timer_clock_now(&due);
  timer_add_interval(&due, interval_ms);
  t->func = func;
  t->argument = argument;
  t->interval = interval_ms;
  t->periodic = periodic;
  t->due_sec = due.sec;
  t->due_usec = due.usec;
  insert(t);
  return t;
}

void timer_run(const TIME_VALUE* now) {
  if (!now) return;
  for (int b = 0; b < TIMER_BUCKETS; ++b) {
    TIMER* t = g_buckets[b];
    while (t) {
      TIMER* next = t->next;
      if (later(t->due_sec, t->due_usec, now->sec, now->usec)) break;  // sorted: the rest waits
      t->func(t->argument, now);
      unlink(t);
      if (t->periodic) {
        TIME_VALUE due{t->due_sec, t->due_usec};
        timer_add_interval(&due, t->interval);
        t->due_sec = due.sec;
        t->due_usec = due.usec;
        // A new due time that has passed too runs again in this pass when it
        // lands in a later bucket or behind the cursor (catch-up).
        insert(t);
      } else {
        t->next = g_free_pool;
        g_free_pool = t;
      }
      t = next;
    }
  }
}

int timer_tick() {
  TIME_VALUE now;
  timer_clock_now(&now);
  timer_run(&now);
  return 0;
}

void timer_clear_all() {
  for (auto& head : g_buckets) {
    TIMER* t = head;
    while (t) {
      TIMER* next = t->next;
      delete t;
      t = next;
    }
    head = nullptr;
  }
  TIMER* t = g_free_pool;
  while (t) {
    TIMER* next = t->next;
    delete t;
    t = next;
  }
  g_free_pool = nullptr;
}
