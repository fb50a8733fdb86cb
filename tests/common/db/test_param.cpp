// Parameters in a real config.db: defaults, range and kind checks, value parsing, and the notifications of
// the configuration setters.
#include <climits>

#include "common/db/param.h"
#include "test_cnf_fixture.h"

namespace {

using Param = CnfDbTest;

std::vector<std::pair<int, std::string>> param_rows() {
  DB_ROWS rows;
  std::vector<std::pair<int, std::string>> out;
  EXPECT_EQ(db_select(cnf_context(), "PARAM", nullptr, &rows, 0, 0), 0);
  for (int i = 0; i < rows.count; ++i) {
    PARAM p;
    memcpy(&p, rows.row(i), sizeof p);
    out.emplace_back(p.id, std::string(p.name) + "=" + p.value);
  }
  return out;
}

}  // namespace

TEST_F(Param, DefaultsFillAnEmptyTableOnceInListOrder) {
  EXPECT_EQ(param_create_defaults(cnf_context()), 0);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "log_level=3"},        {2, "db_version=2085033026"}, {3, "listen_port=7008"},
      {4, "max_user_tcp_con=2"}, {5, "max_lift_tcp_con=2"},    {6, "max_communicator_tcp_con=16"},
  };
  EXPECT_EQ(param_rows(), expected);
  // A second run finds every row and writes nothing; a changed value stays.
  ASSERT_EQ(param_set_int(cnf_context(), "listen_port", 9000), PARAM_OK);
  EXPECT_EQ(param_create_defaults(cnf_context()), 0);
  EXPECT_EQ(param_rows()[2], (std::pair<int, std::string>{3, "listen_port=9000"}));
  EXPECT_TRUE(pending_changes().empty());  // the param_ functions notify nobody
}

TEST_F(Param, SetAndGetResults) {
  ASSERT_EQ(param_create_defaults(cnf_context()), 0);
  struct Case {
    const char* name;
    int value;
    int result;
    const char* stored;  // the value text afterwards
  } cases[] = {
      {"listen_port", 0, PARAM_OUT_OF_RANGE, "7008"},   {"listen_port", 65536, PARAM_OUT_OF_RANGE, "7008"},
      {"listen_port", 8080, PARAM_OK, "8080"},          {"listen_port", 65535, PARAM_OK, "65535"},
      {"max_lift_tcp_con", 0, PARAM_OK, "0"},           {"max_user_tcp_con", 0, PARAM_OUT_OF_RANGE, "2"},
      {"log_level", 6, PARAM_OUT_OF_RANGE, "3"},        {"log_level", -1, PARAM_OUT_OF_RANGE, "3"},
      {"db_version", INT_MIN, PARAM_OK, "-2147483648"}, {"db_version", INT_MAX, PARAM_OK, "2147483647"},
      {"Listen_port", 80, PARAM_UNKNOWN, nullptr},      {"no_such", 1, PARAM_UNKNOWN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    EXPECT_EQ(param_set_int(cnf_context(), c.name, c.value), c.result);
    char text[256] = "untouched";
    if (c.stored) {
      ASSERT_EQ(param_get_string(cnf_context(), c.name, text, sizeof text), PARAM_OK);
      EXPECT_STREQ(text, c.stored);
    } else {
      EXPECT_EQ(param_get_string(cnf_context(), c.name, text, sizeof text), PARAM_UNKNOWN);
      EXPECT_STREQ(text, "untouched");
    }
  }
  EXPECT_EQ(param_set_string(cnf_context(), "log_level", "3"), PARAM_WRONG_KIND);
  EXPECT_EQ(param_set_string(cnf_context(), "nope", "3"), PARAM_UNKNOWN);

  // A row whose name is not in the list is refused like a missing name.
  ASSERT_EQ(param_write(cnf_context(), "custom", "5"), 0);
  int v = -7;
  EXPECT_EQ(param_get_int(cnf_context(), "custom", &v), PARAM_UNKNOWN);
  EXPECT_EQ(v, -7);

  // The buffer length cuts the copy.
  char small[3];
  ASSERT_EQ(param_get_string(cnf_context(), "db_version", small, sizeof small), PARAM_OK);
  EXPECT_STREQ(small, "21");
}

TEST_F(Param, ValueTextsReadAsNumbers) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-5", -5},
      {"  7", 7},
      {"+9", 9},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(param_write(cnf_context(), "log_level", c.text), 0);
    int v = -1;
    EXPECT_EQ(param_get_int(cnf_context(), "log_level", &v), PARAM_OK) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // A missing row keeps the caller's value.
  int v = 42;
  EXPECT_EQ(param_get_int(cnf_context(), "listen_port", &v), PARAM_NO_ROW);
  EXPECT_EQ(v, 42);
  // Texts are stored cut to 99 characters.
  ASSERT_EQ(param_write(cnf_context(), "log_level", std::string(150, '1').c_str()), 0);
  char text[256];
  ASSERT_EQ(param_get_string(cnf_context(), "log_level", text, sizeof text), PARAM_OK);
  EXPECT_EQ(strlen(text), 99u);
}

// The setters announce the parameter's own row, wherever the rows happen to be (a migrated database keeps the
// ids of the old file).
TEST_F(Param, ConfigurationSettersNotifyTheParametersRealRow) {
  ASSERT_EQ(param_write(cnf_context(), "max_lift_tcp_con", "2"), 0);  // id 1
  ASSERT_EQ(param_write(cnf_context(), "max_user_tcp_con", "2"), 0);  // id 2
  EXPECT_EQ(cnf_set_listen_port(8080), 1);                            // no row yet: nothing written
  EXPECT_EQ(param_rows().size(), 2u);
  ASSERT_EQ(param_write(cnf_context(), "listen_port", "7008"), 0);  // id 3
  ASSERT_EQ(db_exec(cnf_context(), "UPDATE PARAM SET id=40 WHERE name='listen_port'", nullptr, nullptr), 0);
  take_changes();

  EXPECT_EQ(cnf_set_listen_port(8080), PARAM_OK);
  EXPECT_EQ(cnf_set_max_user_tcp_con(7), PARAM_OK);
  EXPECT_EQ(cnf_set_max_lift_tcp_con(0), PARAM_OK);
  EXPECT_EQ(cnf_set_max_lift_tcp_con(-1), PARAM_OUT_OF_RANGE);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_PARAM, 40, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_PARAM, 2, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_PARAM, 1, DB_ROW_UPDATED}}));
  int port = 0;
  EXPECT_EQ(cnf_get_listen_port(&port), PARAM_OK);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(cnf_set_log_level(4), PARAM_OK);  // no row: inserted, and announced to nobody
  EXPECT_TRUE(take_changes().empty());
}

// A write that cannot reach the database is reported, not taken for success.
TEST_F(Param, AFailedWriteIsReported) {
  DB_CONTEXT closed;
  EXPECT_EQ(param_write(&closed, "log_level", "1"), 1);
  EXPECT_EQ(param_set_int(&closed, "log_level", 1), PARAM_NO_ROW);
  ASSERT_EQ(db_exec(cnf_context(),
                    "CREATE TRIGGER no_writes BEFORE UPDATE ON PARAM BEGIN SELECT RAISE(ABORT, 'read only'); END",
                    nullptr, nullptr),
            0);
  ASSERT_EQ(param_write(cnf_context(), "log_level", "1"), 0);  // an insert still works
  LogCapture log;
  EXPECT_EQ(param_set_int(cnf_context(), "log_level", 2), PARAM_NO_ROW);
  int v = 0;
  EXPECT_EQ(param_get_int(cnf_context(), "log_level", &v), PARAM_OK);
  EXPECT_EQ(v, 1);
}
