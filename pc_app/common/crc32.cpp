// Table-driven CRC-32 (reflected form, one table lookup per byte). Gives the
// same results as the bitwise engine with polynomial 0x04C11DB7, reflected
// input and output, initial and final value 0xFFFFFFFF.
#include "common/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_compute(const void* bytes, uint32_t length, uint32_t previous_crc) {
  // The register after earlier bytes is the complement of their CRC; for a
  // fresh start (previous 0) that is the initial value 0xFFFFFFFF.
  uint32_t reg = ~previous_crc;
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (!p) return previous_crc;
  for (uint32_t i = 0; i < length; ++i) reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return ~reg;
}
