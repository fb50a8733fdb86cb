// CSV text builder: header, rows, joining, and the quoting of fields that
// would otherwise split a row or add a column.
#include <gtest/gtest.h>

#include "server/scheduler/csv.h"

namespace {

TEST(Csv, HeaderRowsAndJoin) {
  auto csv = csv_new("a;b;c");
  ASSERT_NE(csv, nullptr);
  EXPECT_EQ(csv->columns, 3);
  EXPECT_EQ(csv->row_count, 1);
  EXPECT_EQ(csv_join(csv.get()), "a;b;c\r\n");

  EXPECT_EQ(csv_add_row(csv.get(), "x;y"), 0);
  EXPECT_EQ(csv_add_row(csv.get(), "1;2;3;4"), 0);  // more fields than the header: stored as given
  EXPECT_EQ(csv_add_row(csv.get(), ""), 1);
  EXPECT_EQ(csv_add_row(csv.get(), nullptr), 1);
  EXPECT_EQ(csv->row_count, 3);
  const std::string joined = "a;b;c\r\nx;y\r\n1;2;3;4\r\n";
  EXPECT_EQ(csv_join(csv.get()), joined);
  EXPECT_EQ(csv_join(csv.get()), joined);  // joining again gives the same text
  csv_free(std::move(csv));
}

TEST(Csv, RefusedInputs) {
  EXPECT_EQ(csv_new(""), nullptr);
  EXPECT_EQ(csv_new(nullptr), nullptr);
  EXPECT_EQ(csv_add_row(nullptr, "x"), 1);
  EXPECT_EQ(csv_add_fields(nullptr, {"x"}), 1);
  EXPECT_EQ(csv_join(nullptr), "");
  EXPECT_EQ(csv_new("single")->columns, 1);
}

TEST(Csv, FieldsNeedingQuotesAreQuoted) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"Lift A", "Lift A"},
      {"", ""},
      {"+420 123 456", "+420 123 456"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line1\r\nline2", "\"line1\r\nline2\""},
      {"cr\ronly", "\"cr\ronly\""},
      {"lf\nonly", "\"lf\nonly\""},
      {"\"", "\"\"\"\""},
      {"Žilina;Brno", "\"Žilina;Brno\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(c.field), c.written) << c.field;
}

TEST(Csv, RowsBuiltFromFieldsKeepTheirColumns) {
  auto csv = csv_new("Lift;Contact number;Time;Result");
  ASSERT_NE(csv, nullptr);
  // A caller number taken from a SIP header may hold the separator or a line break.
  EXPECT_EQ(csv_add_fields(csv.get(), {"Lift; A", "123\r\n456", "2026-05-04 13:07:09", "SUCCESS", ""}), 0);
  EXPECT_EQ(csv_add_fields(csv.get(), {}), 1);
  EXPECT_EQ(csv_add_fields(csv.get(), {""}), 1);
  EXPECT_EQ(csv->row_count, 2);
  EXPECT_EQ(csv_join(csv.get()),
            "Lift;Contact number;Time;Result\r\n"
            "\"Lift; A\";\"123\r\n456\";2026-05-04 13:07:09;SUCCESS;\r\n");
  EXPECT_EQ(csv_row({"a", "", "c"}), "a;;c");
}

}  // namespace
