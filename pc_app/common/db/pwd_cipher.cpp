// Password-column cipher over libcrypto's single-DES functions. Those are deprecated in OpenSSL 3 but still
// built into libcrypto (no provider needed); the stored format depends on exactly this cipher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/db/pwd_cipher.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/platform/settings.h"

namespace {

std::mutex g_key_mutex;
std::string g_key_text;     // guarded by g_key_mutex
bool g_key_loaded = false;  // guarded by g_key_mutex

// Runs one DES-CBC pass. The last, partial block goes through a zero-filled copy: deciphering reads a whole
// block from its input, which must never reach past the caller's buffer.
void cbc_pass(const unsigned char* in, int in_len, unsigned char* out, DES_key_schedule* ks, int encrypt) {
  DES_cblock iv = {0};
  const int full = in_len & ~7;
  if (full > 0) {
    DES_ncbc_encrypt(in, out, full, ks, &iv, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  }
  const int tail = in_len - full;
  if (tail > 0) {
    unsigned char block[8] = {0};
    memcpy(block, in + full, static_cast<size_t>(tail));
    // Enciphering writes the whole zero-padded block; deciphering writes only the tail bytes.
    DES_ncbc_encrypt(block, out + full, tail, ks, &iv, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  }
}

// The key schedule of the last key text used, built once instead of for every password column read or
// written. It is key material like the key text itself, which the process keeps for its whole life anyway.
struct SCHEDULE_CACHE {
  std::mutex lock;
  std::string key_text;  // what the schedule was built from
  DES_key_schedule schedule{};
  bool built = false;
  bool usable = false;  // false when the key was refused (a weak key)
};

// Copies the schedule of the key text into *ks; false when the key is refused.
bool key_schedule(const char* key_text, DES_key_schedule* ks) {
  static SCHEDULE_CACHE cache;
  std::lock_guard<std::mutex> guard(cache.lock);
  if (!cache.built || cache.key_text != key_text) {
    DES_cblock key = {0};
    memcpy(key, key_text, strnlen(key_text, sizeof key));
    DES_set_odd_parity(&key);
    cache.usable = DES_set_key_checked(&key, &cache.schedule) == 0;
    OPENSSL_cleanse(key, sizeof key);
    cache.key_text = key_text;
    cache.built = true;
  }
  if (cache.usable) {
    *ks = cache.schedule;
  }
  return cache.usable;
}

}  // namespace

int des_cbc_crypt(const unsigned char* in, int in_len, unsigned char* out, int* len, const char* key_text,
                  int encrypt) {
  if (in_len <= 0 || len == nullptr || *len <= 0 || in == nullptr || out == nullptr || key_text == nullptr) {
    return 1;
  }
  if (in_len > *len - DES_CBC_SLACK) {
    return 1;
  }
  DES_key_schedule ks;
  if (!key_schedule(key_text, &ks)) {
    return 1;
  }
  cbc_pass(in, in_len, out, &ks, encrypt);
  OPENSSL_cleanse(&ks, sizeof ks);
  *len = (in_len + 7) & ~7;
  return 0;
}

int db_pwd_encrypt(const char* text, size_t text_size, char* hex_out, int* len) {
  if (text == nullptr || hex_out == nullptr || len == nullptr || *len <= 0) {
    return 1;
  }
  const size_t n = strnlen(text, text_size);
  if (n == 0) {
    hex_out[0] = '\0';
    *len = 0;
    return 0;
  }
  if (n > static_cast<size_t>(PWD_MAX_CRYPT_LEN)) {
    return 1;
  }
  unsigned char work[PWD_WORK_BUFFER];
  int out_len = PWD_WORK_BUFFER;
  const std::string key = db_pwd_key_text();
  if (des_cbc_crypt(reinterpret_cast<const unsigned char*>(text), static_cast<int>(n), work, &out_len, key.c_str(),
                    1) != 0) {
    return 1;
  }
  if (2 * out_len + 1 > *len) {
    return 1;
  }
  static const char digits[] = "0123456789ABCDEF";
  memset(hex_out, 0, static_cast<size_t>(*len));
  for (int i = 0; i < out_len; ++i) {
    hex_out[2 * i] = digits[work[i] >> 4];
    hex_out[2 * i + 1] = digits[work[i] & 0x0F];
  }
  *len = 2 * out_len + 1;
  return 0;
}

int db_pwd_decrypt(const char* hex, char* column, size_t column_size) {
  if (column == nullptr || column_size == 0) {
    return 1;
  }
  memset(column, 0, column_size);
  if (hex == nullptr) {
    return 0;
  }
  // One byte more than the limit is read, so that an over-long text is told from one of exactly the limit.
  unsigned char bytes[PWD_MAX_CRYPT_LEN + 1];
  int n = 0;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0' && n <= PWD_MAX_CRYPT_LEN; p += 2) {
    const char pair[3] = {p[0], p[1], '\0'};
    bytes[n++] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
  }
  if (n == 0) {
    return 0;
  }
  unsigned char work[PWD_WORK_BUFFER] = {0};
  int out_len = PWD_WORK_BUFFER;
  const std::string key = db_pwd_key_text();
  if (n > PWD_MAX_CRYPT_LEN || des_cbc_crypt(bytes, n, work, &out_len, key.c_str(), 0) != 0) {
    return 1;
  }
  db_cut_at_control_char(work, &out_len);
  const size_t copy = std::min(static_cast<size_t>(out_len), column_size - 1);
  memcpy(column, work, copy);
  OPENSSL_cleanse(work, sizeof work);
  return 0;
}

void db_cut_at_control_char(unsigned char* buf, int* len) {
  if (buf == nullptr || len == nullptr) {
    return;
  }
  for (int i = 0; i < *len; ++i) {
    if (buf[i] < 32) {
      *len = i;
      if (buf[i] != 0) {
        log_both(LOG_WARN, "DB", "non printable char found: buff[%d]", i);
        buf[i] = 0;
      }
      return;
    }
  }
}

int db_cipher_selftest() {
  const std::string key = db_pwd_key_text();
  unsigned char cipher[64] = {0};
  unsigned char plain[64] = {0};
  const int text_len = static_cast<int>(sizeof PWD_SELFTEST_TEXT - 1);
  int cipher_len = sizeof cipher;
  if (des_cbc_crypt(reinterpret_cast<const unsigned char*>(PWD_SELFTEST_TEXT), text_len, cipher, &cipher_len,
                    key.c_str(), 1) != 0) {
    return PWD_SELFTEST_BROKEN;
  }
  int plain_len = sizeof plain;
  if (des_cbc_crypt(cipher, cipher_len, plain, &plain_len, key.c_str(), 0) != 0) {
    return PWD_SELFTEST_BROKEN;
  }
  return memcmp(plain, PWD_SELFTEST_TEXT, static_cast<size_t>(text_len)) == 0 ? 0 : PWD_SELFTEST_BROKEN;
}

std::string db_pwd_key_text() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (!g_key_loaded) {
    g_key_text = settings_get(SETTINGS_PWD_KEY_TEXT);
    g_key_loaded = true;
  }
  return g_key_text;
}

void db_pwd_key_reload() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_key_text = settings_get(SETTINGS_PWD_KEY_TEXT);
  g_key_loaded = true;
}
