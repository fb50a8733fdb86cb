// Password-column cipher: known answers, round trips of every length, damaged stored texts, the control
// character cut, the self-test and the key setting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/db/pwd_cipher.h"
#include "common/platform/settings.h"
#include "test_sql_util.h"

namespace {

// The stored form of a clear text ("PWD:" + hex), or "<failed>".
std::string stored(const std::string& clear) {
  std::vector<char> hex(2 * PWD_WORK_BUFFER + 1);
  int len = static_cast<int>(hex.size());
  if (db_pwd_encrypt(clear.c_str(), clear.size() + 1, hex.data(), &len) != 0) {
    return "<failed>";
  }
  return std::string(PWD_PREFIX) + (len > 0 ? std::string(hex.data(), static_cast<size_t>(len - 1)) : "");
}

// Deciphers hex into a column of column_size bytes that sits between two guard areas; checks the guards and
// that the column ends with a NUL, and returns the clear text.
std::string decrypt_guarded(const std::string& hex, size_t column_size, int* result = nullptr) {
  constexpr size_t guard = 64;
  std::vector<unsigned char> buf(guard + column_size + guard, 0xA5);
  char* column = reinterpret_cast<char*>(buf.data() + guard);
  const int r = db_pwd_decrypt(hex.c_str(), column, column_size);
  if (result != nullptr) {
    *result = r;
  }
  for (size_t i = 0; i < guard; ++i) {
    EXPECT_EQ(buf[i], 0xA5) << "written before the column, hex " << hex;
    EXPECT_EQ(buf[guard + column_size + i], 0xA5) << "written after the column, hex " << hex;
  }
  EXPECT_EQ(column[column_size - 1], '\0') << hex;
  return std::string(column, strnlen(column, column_size));
}

class Cipher : public testing::Test {
 protected:
  DbScratchDir dir_;
};

}  // namespace

TEST_F(Cipher, KnownAnswersWithTheDefaultKey) {
  EXPECT_EQ(db_pwd_key_text(), "qzvb-817wyxHLuoRd302k86c");
  const struct {
    const char* clear;
    const char* stored;
  } cases[] = {
      {"", "PWD:"},
      {"7q", "PWD:AAA5175BB8FE9C15"},
      {"abcdefgh", "PWD:2B6506B6D90EA894"},
      {"abcdefghi", "PWD:2B6506B6D90EA894D0DD1B779A1E5926"},
      {"a1b2;c3d4?", "PWD:554C91FB4A2B54ABE804E966E69AD7AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored(c.clear), c.stored) << c.clear;
    EXPECT_EQ(decrypt_guarded(c.stored + PWD_PREFIX_LEN, 64), c.clear) << c.stored;
  }
}

TEST_F(Cipher, EncryptStopsAtTheColumnSizeWithoutNul) {
  // A column filled to its last byte holds no NUL: only its own bytes are enciphered.
  const char column[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  char hex[64];
  int len = sizeof hex;
  ASSERT_EQ(db_pwd_encrypt(column, sizeof column, hex, &len), 0);
  EXPECT_EQ(len, 17);
  EXPECT_STREQ(hex, "2B6506B6D90EA894");
}

TEST_F(Cipher, EveryLengthRoundTripsUpToTheWidestColumn) {
  // The widest password column has 512 bytes, so up to 511 characters come back from a read.
  std::string clear;
  for (size_t n = 1; n <= 511; ++n) {
    clear += static_cast<char>('!' + (n * 7) % 94);
    const std::string s = stored(clear);
    ASSERT_EQ(s.size(), PWD_PREFIX_LEN + 16 * ((n + 7) / 8)) << n;
    ASSERT_EQ(s.find_first_not_of("0123456789ABCDEF", PWD_PREFIX_LEN), std::string::npos) << n;
    ASSERT_EQ(decrypt_guarded(s.substr(PWD_PREFIX_LEN), 512), clear) << n;
  }
}

TEST_F(Cipher, TooLongTextsAreRefusedNotTruncated) {
  EXPECT_NE(stored(std::string(PWD_MAX_CRYPT_LEN, 'x')), "<failed>");
  EXPECT_EQ(stored(std::string(PWD_MAX_CRYPT_LEN + 1, 'x')), "<failed>");
  char small[10];
  int len = sizeof small;  // 8 cipher bytes need 17 hex characters
  EXPECT_EQ(db_pwd_encrypt("secret", 7, small, &len), 1);
}

TEST_F(Cipher, DamagedStoredTextsNeverWriteOutsideTheColumn) {
  const std::string good = stored("7q").substr(PWD_PREFIX_LEN);  // AAA5175BB8FE9C15
  const struct {
    std::string hex;
    int result;
    const char* clear;  // nullptr: any text, only the bounds matter
  } cases[] = {
      {"", 0, ""},
      {"A", 0, ""},                                              // a single character is ignored
      {good + "F", 0, "7q"},                                     // odd length: the last digit is ignored
      {"ZZZZZZZZZZZZZZZZ", 0, nullptr},                          // no hex digit: bytes of 0
      {"aaa5175bb8fe9c15", 0, "7q"},                             // lower case is read as well
      {"AAA517", 0, nullptr},                                    // a partial block
      {good.substr(0, 8) + "G!" + good.substr(10), 0, nullptr},  // a damaged pair
      {" +-0x", 0, nullptr},
      {std::string(600, 'F'), 0, nullptr},  // 300 bytes: fits the limit, garbage text
      {std::string(2 * PWD_MAX_CRYPT_LEN, '7'), 0, nullptr},
      {std::string(2 * PWD_MAX_CRYPT_LEN + 2, '7'), 1, ""},  // longer than any stored text can be
      {std::string(100000, 'A'), 1, ""},
  };
  for (const auto& c : cases) {
    for (size_t column : {1u, 2u, 8u, 64u, 512u}) {
      LogCapture quiet;
      int r = -1;
      const std::string clear = decrypt_guarded(c.hex, column, &r);
      EXPECT_EQ(r, c.result) << c.hex.substr(0, 40) << " column " << column;
      if (c.clear != nullptr && column >= 64) {
        EXPECT_EQ(clear, c.clear) << c.hex.substr(0, 40);
      }
    }
  }
}

TEST_F(Cipher, ControlCharacterCutsTheTextWithAWarningThatHidesTheByte) {
  const std::string s = stored("ab\tcd");
  LogCapture log;
  EXPECT_EQ(decrypt_guarded(s.substr(PWD_PREFIX_LEN), 64), "ab");
  const std::string out = log.take();
  EXPECT_NE(out.find("warn DB] non printable char found: buff[2]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("0x09"), std::string::npos) << out;

  // Zero padding ends the text without a warning.
  LogCapture log2;
  EXPECT_EQ(decrypt_guarded(stored("abc").substr(PWD_PREFIX_LEN), 64), "abc");
  EXPECT_EQ(log2.take(), "");
}

TEST_F(Cipher, DesCbcCryptChecksItsArguments) {
  const unsigned char in[16] = {1, 2, 3};
  unsigned char out[64];
  const char* key = "qzvb-817wyxHLuoRd302k86c";
  int len = sizeof out;
  EXPECT_EQ(des_cbc_crypt(in, 0, out, &len, key, 1), 1);
  EXPECT_EQ(des_cbc_crypt(in, -1, out, &len, key, 1), 1);
  EXPECT_EQ(des_cbc_crypt(in, 3, out, nullptr, key, 1), 1);
  EXPECT_EQ(des_cbc_crypt(nullptr, 3, out, &len, key, 1), 1);
  EXPECT_EQ(des_cbc_crypt(in, 3, nullptr, &len, key, 1), 1);
  len = 0;
  EXPECT_EQ(des_cbc_crypt(in, 3, out, &len, key, 1), 1);
  len = 34;  // 3 + 32 > 34
  EXPECT_EQ(des_cbc_crypt(in, 3, out, &len, key, 1), 1);
  len = 35;
  EXPECT_EQ(des_cbc_crypt(in, 3, out, &len, key, 1), 0);
  EXPECT_EQ(len, 8);
  len = sizeof out;
  EXPECT_EQ(des_cbc_crypt(in, 16, out, &len, key, 1), 0);
  EXPECT_EQ(len, 16);  // a multiple of 8 gets no extra block

  // Weak DES keys are refused, also the one a key text shorter than 8 bytes can come to.
  len = sizeof out;
  EXPECT_EQ(des_cbc_crypt(in, 8, out, &len, "\x01\x01\x01\x01\x01\x01\x01\x01", 1), 1);
  len = sizeof out;
  EXPECT_EQ(des_cbc_crypt(in, 8, out, &len, "", 1), 1);
}

TEST_F(Cipher, SelfTestAndKeySetting) {
  EXPECT_EQ(db_cipher_selftest(), 0);

  // Another key gives another cipher text; what it wrote it reads back.
  ASSERT_EQ(settings_set(SETTINGS_PWD_KEY_TEXT, "another-key-text-24chars"), 0);
  db_pwd_key_reload();
  EXPECT_EQ(db_cipher_selftest(), 0);
  const std::string s = stored("7q");
  EXPECT_NE(s, "PWD:AAA5175BB8FE9C15");
  EXPECT_EQ(decrypt_guarded(s.substr(PWD_PREFIX_LEN), 64), "7q");

  // A key that DES refuses breaks the self-test and every encipherment.
  ASSERT_EQ(settings_set(SETTINGS_PWD_KEY_TEXT, "\x01\x01\x01\x01\x01\x01\x01\x01"), 0);
  db_pwd_key_reload();
  EXPECT_EQ(db_cipher_selftest(), PWD_SELFTEST_BROKEN);
  EXPECT_EQ(stored("7q"), "<failed>");
  int r = 0;
  EXPECT_EQ(decrypt_guarded("AAA5175BB8FE9C15", 64, &r), "");
  EXPECT_EQ(r, 1);
}
