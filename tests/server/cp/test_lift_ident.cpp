// Lift identification against a real config.db: the caller's trailing clip_length characters matched
// against LIFT_TEL_NUM (as a table of numbers and clip lengths, hostile numbers included), the rows made for
// unrecognized callers, the count of a number's lifts and the start-up check of clip_length.
#include "server/cp/lift_ident.h"

#include <gtest/gtest.h>

#include "common/platform/settings.h"
#include "test_lines_fixture.h"

using namespace lines_test;

namespace {

class LiftIdentTest : public testing::Test {
 protected:
  void SetUp() override {
    db_notify_init();
    // The notification system is set up before the config database is opened and shut down before
    // it is closed, so each test runs against a fresh config database and runtime database.
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
  }
  void TearDown() override {
    // Rolls back until the call stops returning 0, so a test that left one or more transactions
    // open does not carry them into the next test.
    while (cnf_rollback_transaction() == 0) {
    }
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }
  // Inserts a LIFT_TEL_NUM row with response type DB_P100 and returns its new id; the streamed
  // number names the failing insert in the test output.
  int add_number(const std::string& tel_num) {
    LIFT_TEL_NUM row{};
    row.size = sizeof row;
    // Copies at most one byte less than the field, so the zero from row{} stays as the terminator
    // and an overlong number is cut rather than overrunning.
    memcpy(row.tel_num, tel_num.data(), std::min(tel_num.size(), sizeof row.tel_num - 1));
    // Seven bytes is "DB_P100" without its terminator; the rest of the field is still zero from
    // row{}.
    memcpy(row.lift_checking_call_resp_type, "DB_P100", 7);
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &row, &id), 1) << tel_num;
    return id;
  }
  int count(int type) {
    // n starts at -1 so a count that is never written fails the comparison instead of passing as
    // 0.
    int n = -1;
    EXPECT_EQ(cnf_count(type, &n), DB_OK);
    return n;
  }
  // Reads one LIFT row by id; if the lookup does not give exactly one row, the failure is recorded
  // and a zeroed row is returned, so later field checks compare against empty values.
  LIFT_S lift(int id) {
    DB_ROWS rows;
    LIFT_S row{};
    cnf_get(TABLE_TYPE_LIFT, id, &rows, nullptr);
    EXPECT_EQ(rows.count, 1);
    if (rows.count == 1) {
      memcpy(&row, rows.row(0), sizeof row);
    }
    return row;
  }
  SCRATCH_DIR dir_;
};

}  // namespace

TEST_F(LiftIdentTest, CallerFoundByTheTrailingDigitsOfItsNumber) {
  const int n9 = add_number("301234567");
  const int n8 = add_number("04155501");
  const int n5 = add_number("12345");
  const int n9b = add_number("987654321");
  const int n12 = add_number("+44987654321");
  const int upper = add_number("SIPUSERNAME");
  const int accented = add_number(
      "\xc3\xbc"
      "12345678");  // nine characters, ten bytes
  // 111 sevens plus the nine digits make 120 characters, yet the last nine still match n9's row.
  const std::string hundred_twenty = std::string(111, '7') + "301234567";

  struct CASE {
    std::string number;
    int clip;
    int want;  // id, or 0 for not found / ambiguous
  };
  const CASE cases[] = {
      {"+49301234567", 9, n9},
      {"0049301234567", 9, n9},
      {"301234567", 9, n9},
      {"01234567", 9, 0},    // shorter than clip_length: only an exact number matches
      {"04155501", 9, n8},   // a stored number shorter than clip_length, found by itself
      {"9904155501", 9, 0},  // ... and by nothing longer
      {"12345", 9, n5},
      {"12345", 5, n5},
      {"0012345", 5, n5},
      {"987654321", 9, 0},        // two numbers end so: ambiguous
      {"987654321", 12, n9b},     // shorter than clip_length: the exact number
      {"+44987654321", 12, n12},  // twelve characters: only the row with the plus sign ends so
      {"sipusername", 9, 0},      // case-sensitive
      {"SIPUSERNAME", 9, upper},
      {"00\xc3\xbc"
       "12345678",
       9, accented},  // counted in characters, not bytes
      {"x12345678", 9, 0},
      {"", 9, 0},
      {hundred_twenty, 9, n9},  // longer than a stored number can be
      {"301234567", 20, n9},
      {"x", 0, 0},  // every row "ends" in nothing: ambiguous
      {"' OR '1'='1", 9, 0},
      {"\" OR \"1\"=\"1", 9, 0},
      {"1'); DROP TABLE LIFT_TEL_NUM; --", 9, 0},
      {"%", 1, 0},
      {"_2345", 5, 0},
  };
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.number + " / " + std::to_string(k.clip));
    LIFT_TEL_NUM row{};
    row.id = -5;
    // Returns 0 with the row filled in, or 1 when no row or more than one row matches.
    const int r = lift_find_tel_num_by_clip(k.number.c_str(), &row, k.clip);
    EXPECT_EQ(r, k.want != 0 ? 0 : 1);
    EXPECT_EQ(row.id, k.want != 0 ? k.want : -5);  // untouched when nothing is found
    if (k.want != 0) {
      EXPECT_EQ(TEXT_OF(row, lift_checking_call_resp_type), "DB_P100");
      EXPECT_EQ(row.size, sizeof row);
    }
  }
  // None of the lookups, the quoted and wildcard ones included, adds or removes a row: all seven
  // inserted numbers remain.
  EXPECT_EQ(count(TABLE_TYPE_LIFT_TEL_NUM), 7);
}

TEST_F(LiftIdentTest, UnrecognizedCallerGetsANumberRowAndALift) {
  // 3 characters of "+49" plus 57 ones give 60 characters, more than the 50 a lift name keeps.
  const std::string caller = "+49" + std::string(57, '1');  // 60 characters
  int id = 0;
  LogCapture log;
  ASSERT_EQ(lift_insert_unrecognized_tel_num(caller.c_str(), &id), 0);
  ASSERT_GT(id, 0);
  const int lift_id = lift_insert_unrecognized(caller.c_str(), nullptr, id);
  const std::string out = log.take();
  ASSERT_GT(lift_id, 0);
  EXPECT_NE(out.find("info LIFT] inserting unrecognized tel_num {clip : '" + caller + "'}"), std::string::npos);
  EXPECT_NE(out.find("info LIFT] inserting unrecognized lift with name and clip {clip : '" + caller + "'}"),
            std::string::npos);

  LIFT_TEL_NUM number{};
  ASSERT_EQ(lift_find_tel_num_by_clip(caller.c_str(), &number, 9), 0);
  EXPECT_EQ(number.id, id);
  EXPECT_EQ(TEXT_OF(number, tel_num), caller);
  EXPECT_EQ(number.checking_call_periodicity, 72);
  EXPECT_EQ(TEXT_OF(number, lift_checking_call_resp_type), "DB_ACCEPT");
  EXPECT_EQ(number.lift_alarm_call_resp_type, 0);
  EXPECT_EQ(number.last_checking_call, 0);

  const LIFT_S l = lift(lift_id);
  // The caller has 60 characters and the name keeps 50, so the stored name starts at offset 60 -
  // 50 = 10.
  EXPECT_EQ(TEXT_OF(l, name), caller.substr(10));  // its last 50 characters
  EXPECT_EQ(TEXT_OF(l, password), "7q");
  EXPECT_EQ(l.tel_num, id);
  EXPECT_EQ(TEXT_OF(l, lift_id), "");
  EXPECT_EQ(l.lift_group, 0);
  EXPECT_EQ(l.lift_type, 0);
  EXPECT_EQ(TEXT_OF(l, sn_num), "");
  // the password is kept enciphered like every lift's
  std::string stored;
  (void)db_exec(
      cnf_context(), "SELECT password FROM LIFT",
      [](void* arg, int, char** cells, char**) {
        *static_cast<std::string*>(arg) = cells[0] != nullptr ? cells[0] : "";
        return 0;
      },
      &stored);
  // rfind from position 0 only succeeds at the start, so this checks that the stored text begins
  // with "PWD:".
  EXPECT_EQ(stored.rfind("PWD:", 0), 0u) << stored;

  // the same caller again: the exact number exists, nothing is inserted
  int again = 0;
  // With the exact number already stored, the call returns 1 and leaves the id at 0.
  EXPECT_EQ(lift_insert_unrecognized_tel_num(caller.c_str(), &again), 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(count(TABLE_TYPE_LIFT_TEL_NUM), 1);
}

// A value set under SETTINGS_INITIAL_PASSWORD is used as a new lift's password, and the
// identification is cut to 99 characters: 120 'i' become 99.
TEST_F(LiftIdentTest, NewLiftsTakeTheInitialPasswordSettingAndTheIdentification) {
  ASSERT_EQ(settings_set(SETTINGS_INITIAL_PASSWORD, "k9"), 0);
  const int a = lift_insert_unrecognized("555", "ID-7", 3);
  const int b = lift_insert_unrecognized("556", std::string(120, 'i').c_str(), 4);
  EXPECT_EQ(TEXT_OF(lift(a), password), "k9");
  EXPECT_EQ(TEXT_OF(lift(a), lift_id), "ID-7");
  EXPECT_EQ(TEXT_OF(lift(b), lift_id), std::string(99, 'i'));
}

TEST_F(LiftIdentTest, LongAndQuotedNumbersAreFoundAgainAfterTheirInsert) {
  // The first caller has 40 + 80 + 9 = 129 characters and is stored in the shortened form that
  // lift_stored_number gives; the second has both quote kinds.
  for (const std::string& caller :
       {std::string(40, '8') + std::string(80, '2') + "301234567", std::string("12\"34'56789")}) {
    SCOPED_TRACE(caller);
    int id = 0;
    ASSERT_EQ(lift_insert_unrecognized_tel_num(caller.c_str(), &id), 0);
    ASSERT_GT(id, 0);
    LIFT_TEL_NUM row{};
    ASSERT_EQ(lift_find_tel_num_by_clip(caller.c_str(), &row, 9), 0);
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(TEXT_OF(row, tel_num), lift_stored_number(caller.c_str()));
    // the next call finds the stored row and inserts nothing
    EXPECT_EQ(lift_insert_unrecognized_tel_num(caller.c_str(), &id), 1);
    // Emptying the table keeps the second caller from being compared with the first one's row.
    ASSERT_EQ(db_exec(cnf_context(), "DELETE FROM LIFT_TEL_NUM", nullptr, nullptr), DB_OK);
  }
  // A number of 100 ones and a 9 is kept as its last 99 characters: 98 ones and the 9.
  EXPECT_EQ(lift_stored_number((std::string(100, '1') + "9").c_str()), std::string(98, '1') + "9");
}

// Both stored numbers end in 987654321, so the caller's last nine digits match two rows and the
// lookup returns 1; inserting the caller's own number adds a third such row, so the lookup still
// returns 1, while a second insert finds the exact number and returns 1.
TEST_F(LiftIdentTest, AmbiguousCallerIsStoredOnceAndStaysAmbiguous) {
  add_number("987654321");
  add_number("+44987654321");
  const char* caller = "0044987654321";
  LIFT_TEL_NUM row{};
  ASSERT_EQ(lift_find_tel_num_by_clip(caller, &row, 9), 1);
  int id = 0;
  ASSERT_EQ(lift_insert_unrecognized_tel_num(caller, &id), 0);
  ASSERT_GT(lift_insert_unrecognized(caller, nullptr, id), 0);
  EXPECT_EQ(lift_find_tel_num_by_clip(caller, &row, 9), 1);
  EXPECT_EQ(lift_insert_unrecognized_tel_num(caller, &id), 1);
  EXPECT_EQ(count(TABLE_TYPE_LIFT_TEL_NUM), 3);
  EXPECT_EQ(count(TABLE_TYPE_LIFT), 1);
}

// While this thread holds a transaction, both inserts write nothing: the number insert returns 0
// with the id left at 0, the lift insert returns 0 instead of an id, and after the rollback both
// tables are empty.
TEST_F(LiftIdentTest, InsertsAreSkippedWhileThisThreadHoldsTheTransaction) {
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  int id = 0;
  EXPECT_EQ(lift_insert_unrecognized_tel_num("777", &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(lift_insert_unrecognized("777", nullptr, 1), 0);
  EXPECT_EQ(cnf_rollback_transaction(), 0);
  EXPECT_EQ(count(TABLE_TYPE_LIFT_TEL_NUM), 0);
  EXPECT_EQ(count(TABLE_TYPE_LIFT), 0);
}

// Counts the lifts whose tel_num is the row's id: 0 before the inserts, then 2, because the lift
// given id + 1 is not counted.
TEST_F(LiftIdentTest, LiftsOfANumberAreCounted) {
  const int id = add_number("301234567");
  LIFT_TEL_NUM row{};
  ASSERT_EQ(lift_find_tel_num_by_clip("301234567", &row, 9), 0);
  int n = -1;
  ASSERT_EQ(lift_count_by_tel_num(&row, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_GT(lift_insert_unrecognized("301234567", "A", id), 0);
  EXPECT_GT(lift_insert_unrecognized("301234567", "B", id), 0);
  EXPECT_GT(lift_insert_unrecognized("999", "C", id + 1), 0);
  ASSERT_EQ(lift_count_by_tel_num(&row, &n), 0);
  EXPECT_EQ(n, 2);
}

// lift_check_clip_length gives 0 for a single row holding 5, and gives 1 for no row, for a single
// row holding 4, and for two rows; only the first of these is logged as checked here.
TEST_F(LiftIdentTest, ClipLengthCheckAtStart) {
  auto add_lines_cfg = [](int clip) {
    LINES_CFG row = lines_cfg_row(clip);
    EXPECT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &row, nullptr), 1);
  };
  {
    LogCapture log;
    EXPECT_EQ(lift_check_clip_length(5), 1);  // no row
    EXPECT_NE(log.take().find("warn LIFT] missing or wrong clip_length parameter"), std::string::npos);
  }
  add_lines_cfg(4);
  EXPECT_EQ(lift_check_clip_length(5), 1);
  // Emptying LINES_CFG leaves exactly one row after the next insert.
  ASSERT_EQ(db_exec(cnf_context(), "DELETE FROM LINES_CFG", nullptr, nullptr), DB_OK);
  add_lines_cfg(5);
  EXPECT_EQ(lift_check_clip_length(5), 0);
  add_lines_cfg(9);
  EXPECT_EQ(lift_check_clip_length(5), 1);  // two rows
}
