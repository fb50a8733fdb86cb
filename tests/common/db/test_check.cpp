// The start-up repair on a real config.db: broken references deleted or cleared, the built-in roles and the
// default MAP row brought into shape, and a second start that finds nothing left to do.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "common/db/cnf.h"
#include "common/db/cnf_init.h"
#include "common/db/db_notify.h"
#include "common/db/tables.h"
#include "test_sql_util.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/common/db/fixtures/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rights of a role as a string of digits, in column order (timestamp and reserved_1 left out).
std::string rights(const std::string& file, const std::string& role) {
  std::string expr;
  const TABLE_DESCRIPTOR* t = tables_by_type(TABLE_TYPE_ROLE);
  for (const COLUMN_DESCRIPTOR* c = t->columns + 2; c->name[0]; ++c) {
    if (strcmp(c->name, "timestamp") == 0 || strcmp(c->name, "reserved_1") == 0) continue;
    expr += (expr.empty() ? "" : " || ") + std::string(c->name);
  }
  std::string out = sql_on(file, "SELECT " + expr + " FROM ROLE WHERE name='" + role + "'");
  if (!out.empty()) out.pop_back();
  return out;
}

class Check : public testing::Test {
 protected:
  void SetUp() override {
    db_notify_init();
    ASSERT_EQ(cnf_init(0, 0), 0);
    cnf_close();
  }
  void TearDown() override {
    cnf_close();
    db_notify_shutdown();
  }
  // One more start of the server on the same directory; its console lines.
  std::string restart() {
    cnf_close();
    LogCapture log;
    EXPECT_EQ(cnf_init(0, 0), 0);
    return log.take();
  }
  std::string config() const { return dir.file("config.db"); }

  DbScratchDir dir;
};

}  // namespace

TEST_F(Check, BrokenReferencesAreDeletedOrCleared) {
  sql_on(config(), fixture("broken_refs.sql"));
  const std::string lines = restart();

  struct Expect {
    const char* query;
    const char* rows;
  } expected[] = {
      {"SELECT id, lift_group, plan, tel_num FROM LIFT ORDER BY id", "10|1|1|1\n13|0|1|2\n"},
      {"SELECT id, role FROM USER ORDER BY id", "1|1\n2|2\n3|0\n"},
      {"SELECT id FROM USER_LIFT", "1\n"},
      {"SELECT id FROM LIFT_GROUP_PLAN", "1\n"},
      {"SELECT id FROM SCHEDULER", "1\n"},
      {"SELECT id, plan, lift FROM SHAFT ORDER BY id", "1|1|10\n2|0|10\n3|0|0\n"},
      {"SELECT id, user, called_user, called_lift FROM OUTGOING_CALL ORDER BY id", "1|2|0|10\n2|0|0|0\n"},
      {"SELECT id, lift_tel_num, lift FROM CHECKING_CALL ORDER BY id", "1|1|10\n2|0|0\n"},
      {"SELECT id, lift_tel_num, lift FROM CHECKING_CALL_LAST", "1|1|0\n"},
      {"SELECT id, calling_user, lift_tel_num, lift FROM ALARM_CALL ORDER BY id", "1|0|1|0\n2|3|1|10\n"},
      {"SELECT id, calling_user, lift_tel_num, lift FROM ALARM_CALL_LAST", "1|0|1|10\n"},
      {"SELECT id, lift_group, lift_plan FROM LIFT_GROUP ORDER BY id", "1|0|1\n2|0|0\n"},
      {"SELECT id FROM LIFT_GROUP_USER", "1\n"},
      {"SELECT id, lift_tel_num, lift FROM ERROR_CALL", "1|0|10\n"},
      {"SELECT name, key, url_map, url_addr FROM MAP", "default|K||\n"},
  };
  for (const Expect& e : expected) EXPECT_EQ(sql_on(config(), e.query), e.rows) << e.query;

  for (const char* line :
       {"row (type : 8, id : 11) removed", "row (type : 8, id : 12) removed",
        "row {table_type : 8, id : 13} updated, ret val : 1", "row {table_type : 2, id : 3} updated, ret val : 1",
        "row (type : 9, id : 3) removed", "row (type : 33, id : 2) removed", "row (type : 25, id : 2) removed",
        "row {table_type : 19, id : 1} updated, ret val : 1", "row {table_type : 10, id : 2} updated, ret val : 1",
        "row (type : 28, id : 3) removed"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
  // USER_LIFT 2 went with its lift, through the cascade, before USER_LIFT was checked.
  EXPECT_EQ(lines.find("row (type : 9, id : 2) removed"), std::string::npos);

  // The next start finds nothing to delete or clear.
  const std::string again = restart();
  EXPECT_EQ(again.find("removed"), std::string::npos) << again;
  EXPECT_EQ(again.find("} updated"), std::string::npos) << again;
  for (const Expect& e : expected) EXPECT_EQ(sql_on(config(), e.query), e.rows) << e.query;
}

TEST_F(Check, BuiltInRolesGetTheirRightsAndKeepTheOthers) {
  // A new database holds the roles as created.
  EXPECT_EQ(rights(config(), "DB_ADMIN"), "111111111111111111111111111111");
  EXPECT_EQ(rights(config(), "DB_TECHNICIAN"), "100110011110001010010110101001");
  EXPECT_EQ(rights(config(), "DB_DISPATCHER"), "100100011100000000010100100101");
  EXPECT_EQ(rights(config(), "DB_SUPERUSER"), "111111111110011111011111111101");

  // Every right taken away: only the forced ones come back.
  std::string none = "UPDATE ROLE SET default_role=0", all = "UPDATE ROLE SET default_role=1";
  const TABLE_DESCRIPTOR* t = tables_by_type(TABLE_TYPE_ROLE);
  for (const COLUMN_DESCRIPTOR* c = t->columns + 3; c->name[0]; ++c) {
    if (strcmp(c->name, "timestamp") == 0 || strcmp(c->name, "reserved_1") == 0) continue;
    none += std::string(", ") + c->name + "=0";
    all += std::string(", ") + c->name + "=1";
  }
  sql_on(config(), none);
  restart();
  EXPECT_EQ(rights(config(), "DB_ADMIN"), "000001000001000000000011111111");
  EXPECT_EQ(rights(config(), "DB_TECHNICIAN"), "000000000110000000010110101001");
  EXPECT_EQ(rights(config(), "DB_DISPATCHER"), "000000000100000000010100100101");
  EXPECT_EQ(rights(config(), "DB_SUPERUSER"), "000000000000000000000000000001");

  // Every right given: only the forced zero (DB_SUPERUSER may not manage the e-mail server) goes.
  sql_on(config(), all);
  restart();
  EXPECT_EQ(rights(config(), "DB_ADMIN"), "111111111111111111111111111111");
  EXPECT_EQ(rights(config(), "DB_TECHNICIAN"), "111111111111111111111111111111");
  EXPECT_EQ(rights(config(), "DB_DISPATCHER"), "111111111111111111111111111111");
  EXPECT_EQ(rights(config(), "DB_SUPERUSER"), "111111111111111111111111111101");

  // A deleted built-in role is created again, and Admin follows DB_ADMIN to its new id.
  sql_on(config(), "DELETE FROM ROLE WHERE name='DB_ADMIN'");
  restart();
  EXPECT_EQ(sql_on(config(), "SELECT r.id > 4, u.role = r.id FROM ROLE r, USER u WHERE r.name='DB_ADMIN' AND u.id=1"),
            "1|1\n");
}
