// Version file: reading act_version.ver from the current directory and comparing with the reference version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/db/version_file.h"
#include "test_sql_util.h"

namespace {

// Writes to the current directory, which DbScratchDir made the scratch directory; "wb" truncates,
// so each case replaces the one before.
void write_file(const std::string& text) {
  FILE* f = fopen(VERSION_FILE_NAME, "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

// Parts weigh powers of 1000: 2.2.0.27.9 gives 2·10^12 + 2·10^9 + 27·1000 + 9 = 2002000027009. A
// part over 999 carries into the next one, so 26·1000 + 1009 is the same 27009.
TEST(VersionFile, NumberFoldsPartsByThousands) {
  const int ref[VERSION_PARTS] = {2, 2, 0, 27, 9};
  const int current[VERSION_PARTS] = {2, 8, 7, 33, 34};
  const int carry[VERSION_PARTS] = {2, 2, 0, 26, 1009};
  EXPECT_EQ(version_to_number(ref), 2002000027009u);
  EXPECT_EQ(version_to_number(current), 2008007033034u);
  EXPECT_EQ(version_to_number(carry), version_to_number(ref));
}

// A case is flagged older only when its number is below that of 2.2.0.27.9. Empty or unparsable
// text reads as zeros and is flagged. Parsing stops at the first bad part, and extra parts are
// dropped. Negative or clamped parts become huge as unsigned numbers and are not flagged. An
// existing file always gives result 0.
TEST(VersionFile, ContentsDecideTheFlag) {
  DbScratchDir dir;
  const struct {
    const char* text;
    int result;
    int older;
    int parts[VERSION_PARTS];
  } cases[] = {
      {"2.2.0.27.9", 0, 0, {2, 2, 0, 27, 9}},
      {"2.2.0.27.8", 0, 1, {2, 2, 0, 27, 8}},
      {"2.8.7.33.34", 0, 0, {2, 8, 7, 33, 34}},
      {"2.8.7.33.34\r\n", 0, 0, {2, 8, 7, 33, 34}},
      {"2.3", 0, 0, {2, 3, 0, 0, 0}},
      {"", 0, 1, {0, 0, 0, 0, 0}},
      {"garbage", 0, 1, {0, 0, 0, 0, 0}},
      {"2.2.x.27.9", 0, 1, {2, 2, 0, 0, 0}},
      {"2.2.0.26.1009", 0, 0, {2, 2, 0, 26, 1009}},
      {"-1.0.0.0.0", 0, 0, {-1, 0, 0, 0, 0}},  // huge as an unsigned number
      {"99999999999.1", 0, 0, {2147483647, 1, 0, 0, 0}},
      {"-99999999999.-99999999999.-99999999999.-99999999999.-99999999999",
       0,
       0,
       {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1}},
      {"1.2.3.4.5.6.7", 0, 1, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    // Every part is first set to 7, so a part the reader leaves alone would show up.
    int parts[VERSION_PARTS] = {7, 7, 7, 7, 7};
    EXPECT_EQ(version_file_read(VERSION_FILE_NAME, parts), 0) << c.text;
    for (int i = 0; i < VERSION_PARTS; ++i) {
      EXPECT_EQ(parts[i], c.parts[i]) << c.text << " part " << i;
    }
    // older is first set to -1, so a call that never writes it fails the check.
    int older = -1;
    EXPECT_EQ(act_version_is_older(&older), c.result) << c.text;
    EXPECT_EQ(older, c.older) << c.text;
  }
}

// With no file the reader returns 1 and zeroes every part. The older flag is then set and the call
// returns 1, and a null flag pointer is accepted.
TEST(VersionFile, MissingFileGivesTheDefault) {
  DbScratchDir dir;
  int parts[VERSION_PARTS] = {7, 7, 7, 7, 7};
  EXPECT_EQ(version_file_read(VERSION_FILE_NAME, parts), 1);
  for (int p : parts) {
    EXPECT_EQ(p, 0);
  }
  int older = -1;
  EXPECT_EQ(act_version_is_older(&older), 1);
  EXPECT_EQ(older, 1);
  EXPECT_EQ(act_version_is_older(nullptr), 1);

  // A directory of that name cannot be read as a version either.
  ASSERT_EQ(mkdir(VERSION_FILE_NAME, 0700), 0);
  older = -1;
  EXPECT_EQ(act_version_is_older(&older), 1);
  EXPECT_EQ(older, 1);
}
