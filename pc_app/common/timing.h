// Timing lines of the measured blocks (the start-up steps, the call server's start, the scheduler's tick):
// "#PROF_<source file>(<first line>-<last line>)<milliseconds>" on standard output.
#pragma once

#include <cstdint>

// Prints the line for the block of source lines begin..end of file (the caller's __FILE__) that took elapsed
// milliseconds, a difference of ms ticks of which the low 32 bits count; nothing when it took 0 ms.
void print_timing(const char* file, int begin, int end, uint64_t elapsed);
