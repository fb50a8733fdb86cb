// CRC-32 of ISO 3309 / ITU-T V.42 (reflected polynomial 0xEDB88320, initial
// and final value 0xFFFFFFFF): the check value of "123456789" is 0xCBF43926.
// It protects every frame of the client link and is returned for stored files.
#pragma once

#include <cstdint>

// CRC-32 of the bytes; with previous_crc = the CRC of earlier bytes it
// continues: crc32_compute(b, n, crc32_compute(a, m, 0)) is the CRC of a then b.
// Pass 0 to start. bytes may be nullptr when length is 0.
uint32_t crc32_compute(const void* bytes, uint32_t length, uint32_t previous_crc);
