// SHA-256 through libcrypto's EVP interface, and the lower-case hex writer.
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstring>

int sha256_digest(const void* bytes, size_t length, uint8_t out[SHA256_DIGEST_BYTES]) {
  if (!out) return 1;
  static const unsigned char kEmpty = 0;
  unsigned int n = 0;
  if (EVP_Digest(bytes ? bytes : &kEmpty, bytes ? length : 0, out, &n, EVP_sha256(), nullptr) != 1 ||
      n != SHA256_DIGEST_BYTES) {
    std::memset(out, 0, SHA256_DIGEST_BYTES);
    return 1;
  }
  return 0;
}

char* hex_encode_lower(const void* bytes, size_t n, char* out) {
  if (!out) return out;
  static const char kHex[] = "0123456789abcdef";
  const auto* in = static_cast<const unsigned char*>(bytes);
  out[2 * n] = '\0';
  if (!in) return out;
  // From the last byte back: with out == bytes, byte i is read before
  // positions 2i and 2i+1 (both >= i) are written.
  for (size_t i = n; i-- > 0;) {
    unsigned char b = in[i];
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}
