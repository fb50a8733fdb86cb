// Password-column cipher: single DES in CBC mode (zero IV, zero-padded last block) over the clear text of a
// PWD column. The database and XML files hold "PWD:" followed by the upper-case hex of the cipher text; row
// records hold the clear text. The key is the first 8 bytes of the key text taken from the settings file
// (key pwd_key_text, shared by the server and the configuration tool). Stateless apart from the key text,
// which is read once and then only read: any thread may call these functions. The key is never logged.
#pragma once

#include <cstddef>
#include <string>

// Stored form of a PWD column: this prefix, then two upper-case hex digits per cipher byte.
inline constexpr char PWD_PREFIX[] = "PWD:";
inline constexpr size_t PWD_PREFIX_LEN = 4;

// des_cbc_crypt needs this much room in its output beyond the input length.
inline constexpr int DES_CBC_SLACK = 32;
// Largest clear text the column functions encipher, and largest cipher text they decipher. It covers the
// widest PWD column (512 bytes), so no password that fits its column is ever lost on the way to the database.
inline constexpr int PWD_MAX_CRYPT_LEN = 1024;
// Work buffer of one encipher or decipher call.
inline constexpr int PWD_WORK_BUFFER = PWD_MAX_CRYPT_LEN + DES_CBC_SLACK;

// Result of db_cipher_selftest when the cipher does not give the text back.
inline constexpr int PWD_SELFTEST_BROKEN = 8;
// The self-test's fixed clear text.
inline constexpr char PWD_SELFTEST_TEXT[] = "a1b2;c3d4?";

// Enciphers (encrypt 1) or deciphers (encrypt 0) in_len bytes of input into out with the key taken from the
// first 8 bytes of key_text (a shorter key text is completed with zero bytes). *len holds the capacity of
// out on entry and the output length (in_len rounded up to a multiple of 8) on return. Returns 1 and does
// nothing when in_len <= 0, len is missing or *len <= 0, a buffer is missing or in_len + 32 > *len; returns 1
// when the key is a weak DES key. Otherwise 0.
[[nodiscard]] int des_cbc_crypt(const unsigned char* in, int in_len, unsigned char* out, int* len, const char* key_text,
                                int encrypt);

// Enciphers the clear text of a column (its bytes up to the first NUL or up to text_size) and writes the hex
// of the cipher text, NUL-terminated, into hex_out. *len holds the capacity of hex_out on entry and the hex
// length + 1 on return (0 for an empty text, with hex_out untouched). Returns 1 when the text is longer than
// PWD_MAX_CRYPT_LEN, the output is too small or the key is refused; otherwise 0.
[[nodiscard]] int db_pwd_encrypt(const char* text, size_t text_size, char* hex_out, int* len);

// Deciphers a hex text (the part after "PWD:") into a PWD column of column_size bytes; the column always ends
// NUL-terminated and nothing beyond it is written. Hex pairs are read as strtoul base 16 does (a pair without
// a leading hex digit gives 0, a single trailing character is ignored). Returns 1, leaving the column empty,
// when the cipher text is longer than PWD_MAX_CRYPT_LEN or the key is refused; otherwise 0.
[[nodiscard]] int db_pwd_decrypt(const char* hex, char* column, size_t column_size);

// Cuts a deciphered buffer at its first byte below 32; a cut at a byte other than NUL is logged as a warning
// (the position only: the byte belongs to a password).
void db_cut_at_control_char(unsigned char* buf, int* len);

// Enciphers and deciphers the fixed self-test text. 0 when the text comes back, PWD_SELFTEST_BROKEN otherwise.
[[nodiscard]] int db_cipher_selftest();

// The key text in use: the setting pwd_key_text, read from the settings file at the first use.
std::string db_pwd_key_text();
// Reads the setting again (start-up of a program, and tests that change the settings file).
void db_pwd_key_reload();
