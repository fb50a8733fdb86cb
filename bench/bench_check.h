// Set-up checks of the benchmarks: a benchmark whose set-up failed would time nothing worth reading, so it
// stops with the step that failed.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "common/db/cnf.h"
#include "common/db/sql.h"

inline void bench_fail_if(bool failed) {
  if (failed) {
    std::fprintf(stderr, "benchmark set-up failed (see the log)\n");
    std::exit(1);
  }
}

inline void bench_ok(DB_RESULT r) { bench_fail_if(r != DB_OK); }
inline void bench_ok(CNF_RESULT r) { bench_fail_if(r != CNF_DONE); }
inline void bench_ok(DB_TXN_BEGIN_RESULT r) { bench_fail_if(r != DB_TXN_BEGUN); }
inline void bench_ok(DB_TXN_END_RESULT r) { bench_fail_if(r != DB_TXN_ENDED); }
