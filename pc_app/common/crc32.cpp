// CRC-32 over zlib's crc32, which computes the same reflected polynomial
// 0xEDB88320 with initial and final value 0xFFFFFFFF, several bytes a step.
#include "common/crc32.h"

#include <zlib.h>

uint32_t crc32_compute(const void* bytes, uint32_t length, uint32_t previous_crc) {
  if (!bytes) return previous_crc;
  return static_cast<uint32_t>(::crc32(previous_crc, static_cast<const Bytef*>(bytes), length));
}
