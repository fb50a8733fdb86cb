// Timing lines of the measured blocks (see timing.h).
#include "common/timing.h"

#include <cstdio>

void print_timing(const char* file, int begin, int end, uint64_t elapsed) {
  const unsigned long ms = static_cast<uint32_t>(elapsed);
  if (ms == 0) return;
  std::printf("#PROF_%s(%d-%d)%lu\n", file, begin, end, ms);
  std::fflush(stdout);
}
