// Reader of the version file. Parsing follows "%d.%d.%d.%d.%d" from the start of the file, but with strtol and
// wrapping unsigned arithmetic so that absurd numbers in a damaged file give a defined result.
#include "common/db/version_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// A version file holds a few dozen bytes; anything past this is not part of a version.
constexpr size_t VERSION_FILE_MAX_READ = 4096;

}  // namespace

int version_file_read(const char* file_name, int parts[VERSION_PARTS]) {
  for (int i = 0; i < VERSION_PARTS; ++i) {
    parts[i] = 0;
  }
  FILE* f = file_name != nullptr ? fopen(file_name, "r") : nullptr;
  if (f == nullptr) {
    return 1;
  }
  char text[VERSION_FILE_MAX_READ + 1];
  const size_t n = fread(text, 1, VERSION_FILE_MAX_READ, f);
  const bool failed = ferror(f) != 0;  // a directory, for example, opens but cannot be read
  fclose(f);
  if (failed) {
    return 1;
  }
  text[n] = '\0';

  const char* p = text;
  for (int i = 0; i < VERSION_PARTS; ++i) {
    char* end = nullptr;
    const long value = strtol(p, &end, 10);
    if (end == p) {
      break;  // not a number: this part and the rest stay 0
    }
    parts[i] = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    if (*end != '.') {
      break;
    }
    p = end + 1;
  }
  return 0;
}

uint64_t version_to_number(const int parts[VERSION_PARTS]) {
  uint64_t n = 0;
  for (int i = 0; i < VERSION_PARTS; ++i) {
    n = n * 1000u + static_cast<uint64_t>(static_cast<int64_t>(parts[i]));
  }
  return n;
}

int act_version_is_older(int* older) {
  if (older == nullptr) {
    return 1;
  }
  int parts[VERSION_PARTS];
  if (version_file_read(VERSION_FILE_NAME, parts) != 0) {
    *older = 1;
    return 1;
  }
  *older = version_to_number(VERSION_UTF8_REFERENCE) > version_to_number(parts) ? 1 : 0;
  return 0;
}
