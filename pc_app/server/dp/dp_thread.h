// The network thread: the one thread that may enter the Data-protocol stack.
//
// The TCP server's thread binds the stack to itself while it runs. Entry
// points of the stack check the calling thread: a call from any other thread
// while the stack is bound aborts a debug build with the entry's name and
// logs one line in a release build. While no thread is bound (tests that
// drive the stack directly) every thread may enter.
#pragma once

// Binds the stack to the calling thread (true) or frees it (false).
void dp_thread_bind(bool bind);

// The check of one entry point; entry names it.
void dp_thread_check(const char* entry);

#define DP_THREAD_CHECK() dp_thread_check(__func__)

// Frees the binding when the bound thread leaves its scope.
struct DP_THREAD_BINDING {
  DP_THREAD_BINDING() = default;
  DP_THREAD_BINDING(const DP_THREAD_BINDING&) = delete;
  DP_THREAD_BINDING& operator=(const DP_THREAD_BINDING&) = delete;
  ~DP_THREAD_BINDING() { dp_thread_bind(false); }
};
