// The network-thread check of the Data-protocol stack.
#include "server/dp/dp_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log.h"

namespace {

// The default id means no thread is bound, and then every thread passes the check.
std::atomic<std::thread::id> g_owner{};

}  // namespace

void dp_thread_bind(bool bind) { g_owner = bind ? std::this_thread::get_id() : std::thread::id(); }

void dp_thread_check(const char* entry) {
  const std::thread::id owner = g_owner.load(std::memory_order_relaxed);
  // Passes when nothing is bound or when the caller is the bound thread.
  if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
#ifndef NDEBUG
  std::fprintf(stderr, "%s called off the network thread\n", entry);
  std::abort();
#else
  // A release build logs only the first off-thread call of the process, whatever the entry.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) log_both(LOG_ERR, LOG_CAT_TCP, "%s called off the network thread", entry);
#endif
}
