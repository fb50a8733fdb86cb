// CRC-32 against the published check values and the bitwise definition;
// SHA-256 against FIPS 180-4 vectors and the padding boundaries; hex text.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/sha256.h"

namespace {

// The bitwise engine as defined: polynomial 0x04C11DB7, reflected input and
// output, initial and final value 0xFFFFFFFF.
uint32_t mirror(uint32_t v, int bits) {
  // mirror reverses the order of the low bits; for example, mirror(0x01, 8) is 0x80.
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i)
    if (v & (1u << i)) r |= 1u << (bits - 1 - i);
  return r;
}

// The register is shifted MSB-first. Reflecting each input byte into the top 8 bits, and
// reflecting the final register, reproduces the reflected CRC-32. Each byte is followed by eight
// shifts, with the polynomial applied whenever the top bit was set.
uint32_t crc_bitwise(const std::vector<uint8_t>& data) {
  uint32_t reg = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    reg ^= mirror(byte, 8) << 24;
    for (int k = 0; k < 8; ++k) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return mirror(reg, 32) ^ 0xFFFFFFFF;
}

// crc passes 0 as the previous value, which is what a fresh computation uses.
uint32_t crc(const std::string& s) { return crc32_compute(s.data(), static_cast<uint32_t>(s.size()), 0); }

}  // namespace

TEST(Crc32, PublishedCheckValues) {
  struct Case {
    std::string input;
    uint32_t expected;
  } cases[] = {
      {"123456789", 0xCBF43926},
      {"", 0},
      {"a", 0xE8B7BE43},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  // Each table entry prints its input in quotes if it fails; the empty string must give 0.
  for (const auto& c : cases) EXPECT_EQ(crc(c.input), c.expected) << '"' << c.input << '"';
  // A null pointer with length 0 gives the same 0 as the empty string.
  EXPECT_EQ(crc32_compute(nullptr, 0, 0), 0u);
}

TEST(Crc32, TableMatchesBitwiseDefinition) {
  std::mt19937 rng(7);
  // The step 1 + len/16 tests every length below 16 and samples longer lengths more sparsely, up
  // to 299.
  for (size_t len = 0; len < 300; len += 1 + len / 16) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(crc32_compute(data.data(), static_cast<uint32_t>(len), 0), crc_bitwise(data)) << len;
  }
}

TEST(Crc32, ContinuationAtEverySplitEqualsWhole) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  uint32_t whole = crc32_compute(data.data(), 100, 0);
  // The splits include 0 and 100, so an empty first part and an empty second part are both
  // covered.
  for (uint32_t split = 0; split <= 100; ++split) {
    uint32_t first = crc32_compute(data.data(), split, 0);
    // The first part's CRC is passed as the third argument, so the continued result must equal the
    // single pass over all 100 bytes.
    EXPECT_EQ(crc32_compute(data.data() + split, 100 - split, first), whole) << split;
  }
}

// A prefix whose CRC is exactly 0 must continue like a fresh start of the
// whole input (the register after it equals the initial value).
TEST(Crc32, ContinuationAfterPrefixWithZeroCrc) {
  // CRC over 4 bytes is affine in their 32 bits: solve crc(x) = 0 by
  // Gaussian elimination over GF(2).
  auto crc4 = [](uint32_t x) {
    // The four bytes of x are laid out low byte first, the same order used for data below.
    uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    return crc32_compute(b, 4, 0);
  };
  // The CRC is affine, so crc4(x) = L(x) ^ c0 for a linear map L; crc4(x) = 0 therefore means
  // solving L(x) = c0.
  const uint32_t c0 = crc4(0);
  // Rows: column images L(e_i) = crc4(e_i) ^ c0; find x with L(x) = c0.
  uint32_t col[32];
  // col[i] is L applied to the single bit i.
  for (int i = 0; i < 32; ++i) col[i] = crc4(1u << i) ^ c0;
  // Build the 32x32 system as rows over (x bits | rhs).
  uint64_t rows[32];
  // Row r has bit i set when bit r of col[i] is set, so the row times x gives bit r of L(x). Bit
  // 32 of the row holds bit r of c0 as the right-hand side.
  for (int r = 0; r < 32; ++r) {
    uint64_t row = 0;
    for (int i = 0; i < 32; ++i)
      if (col[i] >> r & 1) row |= uint64_t(1) << i;
    if (c0 >> r & 1) row |= uint64_t(1) << 32;
    rows[r] = row;
  }
  int rank = 0;
  int pivot_of[32];
  // Gauss-Jordan elimination: for each column, take the first row at or below rank with that bit,
  // swap it up, and clear the column from every other row.
  for (int c = 0; c < 32; ++c) {
    int p = -1;
    for (int r = rank; r < 32; ++r)
      if (rows[r] >> c & 1) {
        p = r;
        break;
      }
    if (p < 0) continue;
    std::swap(rows[p], rows[rank]);
    for (int r = 0; r < 32; ++r)
      if (r != rank && (rows[r] >> c & 1)) rows[r] ^= rows[rank];
    pivot_of[rank++] = c;
  }
  // Rank 32 means L is invertible, so exactly one x has a CRC of 0.
  ASSERT_EQ(rank, 32);
  uint32_t x = 0;
  // After full reduction, each pivot row contains a single x bit, and its right-hand-side bit is
  // that bit's value.
  for (int r = 0; r < 32; ++r)
    if (rows[r] >> 32 & 1) x |= 1u << pivot_of[r];
  ASSERT_EQ(crc4(x), 0u);

  uint8_t data[4 + 9] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
  std::memcpy(data + 4, "123456789", 9);
  // The prefix's CRC, which is 0, is passed on as the previous value. The expected result is the
  // CRC of all 13 bytes, not of the 9-byte tail alone.
  EXPECT_EQ(crc32_compute(data + 4, 9, crc32_compute(data, 4, 0)), crc32_compute(data, 13, 0));
}

namespace {

// sha_hex turns the 32-byte digest into 64 lowercase hex characters plus a NUL, which is why text
// holds 65 bytes.
std::string sha_hex(const std::string& input) {
  uint8_t digest[SHA256_DIGEST_BYTES];
  EXPECT_EQ(sha256_digest(input.data(), input.size(), digest), 0);
  char text[65];
  hex_encode_lower(digest, sizeof digest, text);
  return text;
}

}  // namespace

TEST(Sha256, FipsVectorsAndPaddingBoundaries) {
  // SHA-256 pads each message with one 0x80 byte and an 8-byte length in 64-byte blocks. A 55-byte
  // input still fits in one block while 56 needs two, and 119 versus 120 is the same edge at two
  // versus three blocks.
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha_hex(c.input), c.expected) << "length " << c.input.size();
}

TEST(Sha256, NullInputOfZeroBytesIsTheEmptyDigest) {
  uint8_t digest[SHA256_DIGEST_BYTES];
  // A null pointer with length 0 succeeds and gives the digest of empty input.
  ASSERT_EQ(sha256_digest(nullptr, 0, digest), 0);
  char text[65];
  EXPECT_STREQ(hex_encode_lower(digest, 32, text), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HexEncode, InPlaceEqualsSeparateBuffer) {
  // The login's use: digest into a 65-byte buffer, then encode it in place.
  unsigned char buf[65];
  // The 0xEE fill makes any byte the digest or encoder leaves unwritten show up in the
  // comparisons.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(sha256_digest("abc", 3, buf), 0);
  char separate[65];
  // The separate encoding is made first, before the in-place call overwrites the digest.
  hex_encode_lower(buf, 32, separate);
  // Byte i is encoded into positions 2i and 2i+1, which overlap input bytes not yet read. The
  // result matches the separate encoding only if no input byte is overwritten before it is used,
  // and the call returns its output pointer.
  char* in_place = hex_encode_lower(buf, 32, reinterpret_cast<char*>(buf));
  EXPECT_EQ(in_place, reinterpret_cast<char*>(buf));
  EXPECT_STREQ(in_place, separate);
  EXPECT_STREQ(separate, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexEncode, EveryByteValueAndEmptyInput) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char text[513];
  // 256 bytes become 512 characters plus a NUL, so text needs 513 bytes.
  hex_encode_lower(all, 256, text);
  ASSERT_EQ(std::strlen(text), 512u);
  EXPECT_EQ(std::string(text, 6), "000102");
  EXPECT_EQ(std::string(text + 506), "fdfeff");
  // Byte value 0xa5 sits at index 0xa5, so its two characters start at offset 2*0xa5.
  EXPECT_EQ(std::string(text + 2 * 0xa5, 2), "a5");
  char empty[1] = {'x'};
  // Zero length writes only the terminator and returns the buffer.
  EXPECT_STREQ(hex_encode_lower(all, 0, empty), "");
}
