// SHA-256 (FIPS 180-4, computed by libcrypto) and lower-case hex text, as the
// client login compares password digests.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_BYTES = 32;

// Digest of length bytes into out (32 bytes). Returns 0; 1 when the digest
// could not be computed (out is then zero-filled).
[[nodiscard]] int sha256_digest(const void* bytes, size_t length, uint8_t out[SHA256_DIGEST_BYTES]);

// Writes two lower-case hex characters per byte, high nibble first, then a
// NUL: out needs 2 * n + 1 bytes. out may be the same buffer as bytes
// (encoding runs from the last byte back). Returns out.
char* hex_encode_lower(const void* bytes, size_t n, char* out);
