// Version file: act_version.ver in the data directory (the current directory) holds the version of the server
// that ran last, as five dot-separated decimal numbers with no line end ("2.8.7.33.34"). Its reader tells
// whether the last version predates UTF-8 XML exports. No state; any thread may call these functions.
#pragma once

#include <cstdint>

inline constexpr char VERSION_FILE_NAME[] = "act_version.ver";
inline constexpr int VERSION_PARTS = 5;
// Versions older than this one wrote their XML exports in the ANSI code page.
inline constexpr int VERSION_UTF8_REFERENCE[VERSION_PARTS] = {2, 2, 0, 27, 9};

// Reads up to five parts "%d.%d.%d.%d.%d" from the start of the file; parts that are missing or not numbers
// stay 0 and an out-of-range part saturates to the int range. 1 when the file cannot be opened or read, else 0.
[[nodiscard]] int version_file_read(const char* file_name, int parts[VERSION_PARTS]);

// Folds the parts into one number: n = n * 1000 + part, in wrapping 64-bit arithmetic.
uint64_t version_to_number(const int parts[VERSION_PARTS]);

// Sets *older to 1 when act_version.ver names a version older than the reference, else 0, and returns 0.
// Returns 1 with *older = 1 when the file cannot be read, and 1 without touching anything when older is null.
[[nodiscard]] int act_version_is_older(int* older);
