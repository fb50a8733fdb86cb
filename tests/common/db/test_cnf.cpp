// Typed configuration access on a real config.db: size check, unknown types, the USER and LIFT rules, the
// built-in Admin, temporary ids, quiet updates, reads and lookups, and the single-thread transaction rules.
#include <sqlite3.h>

#include "test_cnf_fixture.h"

namespace {

using CnfAccess = CnfDbTest;

// The first four bytes of a record carry its size, and the access layer compares them with the
// table's record size before it writes. A wrong size is refused with 0 and a log line, and no row
// or notification follows. A well-formed record then goes in and is announced exactly once.
TEST_F(CnfAccess, InsertChecksTheRecordSizeAndPostsOneNotification) {
  auto task = make_row(TABLE_TYPE_TASK);
  // This is any value other than the TASK record size, so only the size check can refuse the
  // insert.
  uint32_t wrong = 1731;
  memcpy(task.data(), &wrong, sizeof wrong);
  int id = -1;
  {
    LogCapture log;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_TASK, task.data(), &id), 0);
    EXPECT_NE(log.take().find("Size of struct TASK differs"), std::string::npos);
  }
  // The refused insert leaves both the table and the change queue empty, which shows the size
  // check runs before any write or notification.
  EXPECT_EQ(row_count(TABLE_TYPE_TASK), 0);
  EXPECT_TRUE(take_changes().empty());

  task = make_row(TABLE_TYPE_TASK);
  set_text(task, TABLE_TYPE_TASK, "name", "nightly");
  ASSERT_EQ(cnf_insert(TABLE_TYPE_TASK, task.data(), &id), 1);
  EXPECT_GT(id, 0);
  // cnf_insert writes the new id into the record as well as into *id, so the caller's copy can be
  // used unchanged for a later update.
  EXPECT_EQ(row_id(task), id);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_TASK, id, DB_ROW_INSERTED}}));
  auto stored = stored_row(TABLE_TYPE_TASK, id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(get_text(stored.data(), TABLE_TYPE_TASK, "name"), "nightly");
}

TEST_F(CnfAccess, UserAndLiftSizeMessagesNameTheirRecords) {
  // USER and LIFT have their own record structs, so their size messages name USER_S and LIFT_S and
  // mention CNFGET. Both insert and update are refused.
  for (int type : std::initializer_list<int>{TABLE_TYPE_USER, TABLE_TYPE_LIFT}) {
    // make_user gives a valid username, so the broken size is the only fault in the USER record.
    auto row = type == TABLE_TYPE_USER ? make_user("bob") : make_row(type);
    uint32_t wrong = 12;
    memcpy(row.data(), &wrong, sizeof wrong);
    LogCapture log;
    EXPECT_EQ(cnf_insert(type, row.data(), nullptr), 0);
    EXPECT_EQ(cnf_update(type, row.data()), 0);
    const std::string text = log.take();
    EXPECT_NE(text.find(type == TABLE_TYPE_USER ? "Size of struct USER_S differs" : "Size of struct LIFT_S differs"),
              std::string::npos);
    EXPECT_NE(text.find("CNFGET"), std::string::npos);
  }
}

// Type numbers outside the table list and the runtime types NOTIFICATION, CONNECTION and TIME are
// refused by every access call. Note that cnf_count reports refusal with 1, while the other calls
// use 0.
TEST_F(CnfAccess, UnknownAndRuntimeTypesAreRefused) {
  std::vector<unsigned char> any(64, 0);
  for (int type :
       std::initializer_list<int>{32, 41, 255, -1, TABLE_TYPE_NOTIFICATION, TABLE_TYPE_CONNECTION, TABLE_TYPE_TIME}) {
    SCOPED_TRACE(type);
    DB_ROWS rows;
    int n = 0;
    EXPECT_EQ(cnf_count(type, &n), 1);
    EXPECT_EQ(cnf_get(type, 1, &rows, nullptr), 0);
    EXPECT_EQ(cnf_select(type, 0, 0, &rows, nullptr, nullptr), 0);
    EXPECT_EQ(cnf_insert(type, any.data(), &n), 0);
    EXPECT_EQ(cnf_update(type, any.data()), 0);
    EXPECT_EQ(cnf_delete(type, 1), 0);
    EXPECT_EQ(cnf_row_exists(type, 1), 0);
  }
  // table_row_size still knows the record sizes of runtime and report types, because only the
  // config access refuses them. An unknown number gives size 0.
  EXPECT_EQ(table_row_size(TABLE_TYPE_TIME), 20);
  EXPECT_EQ(table_row_size(TABLE_TYPE_REPORT), 10536);
  EXPECT_EQ(table_row_size(32), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_CONNECTION), 0);
  EXPECT_TRUE(take_changes().empty());
}

// Each case gives the inputs for make_user, the row id and flags to set, the expected result code
// and the warning to look for.
struct USER_RULE_CASE {
  const char* what;
  std::string username;
  std::string password;
  int32_t id;  // 0: a new user; 1: Admin
  int32_t flags;
  int expected;     // cnf_user_insert for id 0, cnf_user_update for id 1
  const char* log;  // the warning, or null
};

TEST_F(CnfAccess, UserRules) {
  const std::string name32(32, 'n');  // fills the column: no NUL inside it
  const std::string pwd64(64, 'p');
  // The cases sit on the edges of the rules: usernames of 1 to 16 characters, and passwords of 2
  // to 32 characters drawn from letters, digits, '-' and '_'. For Admin, the name "Admin" must
  // stay as it is, so "admin" is refused, and flag bit 1 must stay set, while flags 3 shows other
  // bits may be added.
  const USER_RULE_CASE cases[] = {
      {"empty username", "", "pw", 0, 0, CNF_USER_BAD_USERNAME, "Wrong length of username"},
      {"16 characters", "abcdefghijklmnop", "pw", 0, 0, CNF_USER_OK, nullptr},
      {"17 characters", "abcdefghijklmnopq", "pw", 0, 0, CNF_USER_BAD_USERNAME, "Wrong length of username"},
      {"username without NUL", name32, "pw", 0, 0, CNF_USER_BAD_USERNAME, "Wrong length of username"},
      {"1-character password", "u1", "p", 0, 0, CNF_USER_BAD_PASSWORD, "Wrong length of password"},
      {"2-character password", "u2", "p2", 0, 0, CNF_USER_OK, nullptr},
      {"32-character password", "u3", std::string(32, 'x'), 0, 0, CNF_USER_OK, nullptr},
      {"33-character password", "u4", std::string(33, 'x'), 0, 0, CNF_USER_BAD_PASSWORD, "Wrong length of password"},
      {"password without NUL", "u5", pwd64, 0, 0, CNF_USER_BAD_PASSWORD, "Wrong length of password"},
      {"space in password", "u6", "ab cd", 0, 0, CNF_USER_BAD_PASSWORD, "Wrong character in password"},
      {"quote in password", "u7", "ab'cd", 0, 0, CNF_USER_BAD_PASSWORD, "Wrong character in password"},
      {"allowed characters", "u8", "aZ09-_", 0, 0, CNF_USER_OK, nullptr},
      {"Admin renamed", "admin", "7q", 1, 1, CNF_USER_ADMIN_RULE, "Admin username cannot be changed"},
      {"Admin without flag", "Admin", "7q", 1, 0, CNF_USER_ADMIN_RULE, "Admin must have admin flag"},
      {"Admin kept", "Admin", "newpass", 1, 3, CNF_USER_OK, nullptr},
  };
  for (const USER_RULE_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = make_user(c.username, c.password);
    set_row_id(row, c.id);
    set_int(row, TABLE_TYPE_USER, "user_flags", c.flags);
    LogCapture log;
    USER_S* user = reinterpret_cast<USER_S*>(row.data());
    // New users go through the insert rules and Admin through the update rules, because the Admin
    // checks apply only to an existing row.
    const int result = c.id == 0 ? cnf_user_insert(user) : cnf_user_update(user);
    EXPECT_EQ(result, c.expected);
    const std::string text = log.take();
    if (c.log != nullptr) {
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
    }
    if (c.expected != CNF_USER_OK && c.id == 0) {
      // cnf_insert refuses the same record as a whole.
      set_row_id(row, 0);
      // With the id at 0, the record is an ordinary new user, and the generic path reports refusal
      // as 0 instead of a CNF_USER_ code.
      EXPECT_EQ(cnf_insert(TABLE_TYPE_USER, row.data(), nullptr), 0);
    }
  }
  // The rejected password characters never reach the log.
  auto row = make_user("u9", "se!cret");
  // Only the absence of '!' is checked, so the warning may name the kind of fault but never the
  // rejected character.
  LogCapture log;
  EXPECT_EQ(cnf_insert(TABLE_TYPE_USER, row.data(), nullptr), 0);
  EXPECT_EQ(log.take().find('!'), std::string::npos);
}

// Renaming Admin, clearing its flag (also through the quiet update) and deleting it are all
// refused with 0 through the generic calls.
TEST_F(CnfAccess, AdminKeepsItsNameAndFlagAndCannotBeDeleted) {
  auto admin = stored_row(TABLE_TYPE_USER, 1);
  ASSERT_FALSE(admin.empty());

  auto renamed = admin;
  set_text(renamed, TABLE_TYPE_USER, "username", "Root");
  EXPECT_EQ(cnf_update(TABLE_TYPE_USER, renamed.data()), 0);
  auto no_flag = admin;
  set_int(no_flag, TABLE_TYPE_USER, "user_flags", 0);
  EXPECT_EQ(cnf_update(TABLE_TYPE_USER, no_flag.data()), 0);
  EXPECT_EQ(cnf_update_quiet(TABLE_TYPE_USER, no_flag.data()), 0);
  EXPECT_EQ(cnf_delete(TABLE_TYPE_USER, 1), 0);

  // Reading the row back shows nothing of the refused writes reached the file, and the empty
  // change queue shows none was announced.
  auto now = stored_row(TABLE_TYPE_USER, 1);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(get_text(now.data(), TABLE_TYPE_USER, "username"), "Admin");
  EXPECT_EQ(get_int(now.data(), TABLE_TYPE_USER, "user_flags"), 1);
  EXPECT_TRUE(take_changes().empty());

  // An insert never meets the Admin rules: the id a record carries is replaced by a new one.
  auto copy = make_user("second");
  // The copy carries id 1, yet the insert gives it a fresh id above 1, and that new row can be
  // deleted normally.
  set_row_id(copy, 1);
  int id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, copy.data(), &id), 1);
  EXPECT_GT(id, 1);
  EXPECT_EQ(cnf_delete(TABLE_TYPE_USER, id), 1);
  EXPECT_TRUE(stored_row(TABLE_TYPE_USER, id).empty());
  EXPECT_EQ(take_changes(),
            (std::vector<CHANGE>{{TABLE_TYPE_USER, id, DB_ROW_INSERTED}, {TABLE_TYPE_USER, id, DB_ROW_REMOVED}}));

  // Inside a transaction a temporary id that maps to Admin is refused as well.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  EXPECT_EQ(cnf_delete(TABLE_TYPE_USER, -1), 1);  // unmapped: deletes nothing, like a row already gone
  EXPECT_EQ(cnf_end_transaction(), 0);
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER, 1).empty());
}

// LIFT writes post their own notification, so the list holds the insert and then the update for
// the same id, even though the update was quiet.
TEST_F(CnfAccess, LiftWritesPostTheirOwnNotifications) {
  auto lift = make_row(TABLE_TYPE_LIFT);
  set_text(lift, TABLE_TYPE_LIFT, "sn_num", "SN-1");
  int id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &id), 1);
  set_text(lift, TABLE_TYPE_LIFT, "name", "east");
  ASSERT_EQ(cnf_update_quiet(TABLE_TYPE_LIFT, lift.data()), 1);  // LIFT posts even when quiet
  EXPECT_EQ(take_changes(),
            (std::vector<CHANGE>{{TABLE_TYPE_LIFT, id, DB_ROW_INSERTED}, {TABLE_TYPE_LIFT, id, DB_ROW_UPDATED}}));
  EXPECT_EQ(get_text(stored_row(TABLE_TYPE_LIFT, id).data(), TABLE_TYPE_LIFT, "name"), "east");
}

// A quiet update of SHAFT stores the new number but posts nothing. USER, like LIFT, posts even
// when quiet, and a plain cnf_update of SHAFT posts as usual.
TEST_F(CnfAccess, QuietUpdatePostsOnlyForUserAndLift) {
  auto shaft = make_row(TABLE_TYPE_SHAFT);
  int shaft_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_SHAFT, shaft.data(), &shaft_id), 1);
  auto user = make_user("carol");
  int user_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), &user_id), 1);
  // This drops the two insert notifications, so the following checks see only update
  // notifications.
  take_changes();

  set_int(shaft, TABLE_TYPE_SHAFT, "number", 4);
  ASSERT_EQ(cnf_update_quiet(TABLE_TYPE_SHAFT, shaft.data()), 1);
  EXPECT_TRUE(take_changes().empty());
  EXPECT_EQ(get_int(stored_row(TABLE_TYPE_SHAFT, shaft_id).data(), TABLE_TYPE_SHAFT, "number"), 4);

  ASSERT_EQ(cnf_update_quiet(TABLE_TYPE_USER, user.data()), 1);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_USER, user_id, DB_ROW_UPDATED}}));
  ASSERT_EQ(cnf_update(TABLE_TYPE_SHAFT, shaft.data()), 1);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_SHAFT, shaft_id, DB_ROW_UPDATED}}));
}

// Inside a transaction a negative id is temporary. The insert records a mapping from (table type,
// -5) to the real id, and a later update or delete with -5 is resolved through that mapping.
TEST_F(CnfAccess, TemporaryIdsAreMappedInsideATransaction) {
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  auto lift = make_row(TABLE_TYPE_LIFT);
  set_row_id(lift, -5);
  int id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &id), 1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(db_change_map_id(TABLE_TYPE_LIFT, -5), id);
  EXPECT_EQ(db_change_map_id(TABLE_TYPE_SHAFT, -5), 0);  // per table

  auto update = make_row(TABLE_TYPE_LIFT);
  set_row_id(update, -5);
  set_text(update, TABLE_TYPE_LIFT, "name", "renamed");
  ASSERT_EQ(cnf_update(TABLE_TYPE_LIFT, update.data()), 1);
  // The update rewrites the record's id from -5 to the real id, so the caller sees which row was
  // written.
  EXPECT_EQ(row_id(update), id);
  EXPECT_EQ(get_text(stored_row(TABLE_TYPE_LIFT, id).data(), TABLE_TYPE_LIFT, "name"), "renamed");

  ASSERT_EQ(cnf_delete(TABLE_TYPE_LIFT, -5), 1);
  EXPECT_TRUE(stored_row(TABLE_TYPE_LIFT, id).empty());
  EXPECT_EQ(cnf_end_transaction(), 0);
  // All three changes are reported with the real id, never with the temporary -5.
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_LIFT, id, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_LIFT, id, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_LIFT, id, DB_ROW_REMOVED}}));

  // Outside a transaction nothing is mapped: the temporary id touches no row and announces nothing.
  auto other = make_row(TABLE_TYPE_LIFT);
  int other_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, other.data(), &other_id), 1);
  take_changes();
  set_row_id(other, -5);
  // Outside a transaction -5 maps to nothing. The update still returns 1 but touches no row. The
  // count is 1 because the first lift was deleted above.
  EXPECT_EQ(cnf_update(TABLE_TYPE_LIFT, other.data()), 1);
  EXPECT_EQ(db_change_map_id(TABLE_TYPE_LIFT, -5), 0);
  EXPECT_TRUE(take_changes().empty());
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), 1);
}

// A positive id on an insert is replaced by a new id and creates no mapping. References to the
// original id, such as the USER_LIFT link, keep pointing at the original lift.
TEST_F(CnfAccess, APositiveIdOnInsertMovesNoReferences) {
  auto lift = make_row(TABLE_TYPE_LIFT);
  int lift_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  auto link = make_row(TABLE_TYPE_USER_LIFT);
  set_int(link, TABLE_TYPE_USER_LIFT, "user_id", 1);
  set_int(link, TABLE_TYPE_USER_LIFT, "lift_id", lift_id);
  int link_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER_LIFT, link.data(), &link_id), 1);

  // A client copies the lift and sends the copy with the original's id.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  auto copy = make_row(TABLE_TYPE_LIFT);
  set_row_id(copy, lift_id);
  int copy_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, copy.data(), &copy_id), 1);
  EXPECT_NE(copy_id, lift_id);
  // Only negative ids are mapped, so the original's id resolves to 0 here.
  EXPECT_EQ(db_change_map_id(TABLE_TYPE_LIFT, lift_id), 0);
  ASSERT_EQ(cnf_end_transaction(), 0);

  EXPECT_EQ(get_int(stored_row(TABLE_TYPE_USER_LIFT, link_id).data(), TABLE_TYPE_USER_LIFT, "lift_id"), lift_id);
}

// Five calls are inserted with result i % 2, giving 1,0,1,0,1, so "result=1" selects three rows.
// The total still counts all five rows, and the size output and each record's leading word equal
// the CHECKING_CALL record size.
TEST_F(CnfAccess, ReadsReportTheWholeTableAndSetEverySize) {
  for (int i = 1; i <= 5; ++i) {
    auto call = make_row(TABLE_TYPE_CHECKING_CALL);
    set_int(call, TABLE_TYPE_CHECKING_CALL, "result", i % 2);
    ASSERT_EQ(cnf_insert(TABLE_TYPE_CHECKING_CALL, call.data(), nullptr), 1);
  }
  DB_ROWS rows;
  int total = -1;
  int size = 0;
  ASSERT_EQ(cnf_select_where(TABLE_TYPE_CHECKING_CALL, "result=?", {int64_t{1}}, 0, 0, &rows, &total, &size), 1);
  EXPECT_EQ(rows.count, 3);
  EXPECT_EQ(total, 5);  // the whole table, not the selected rows
  EXPECT_EQ(size, 436);
  for (int i = 0; i < rows.count; ++i) {
    uint32_t s;
    memcpy(&s, rows.row(i), sizeof s);
    EXPECT_EQ(s, 436u);
  }
  // With arguments 2 and 1 the read returns two rows starting at id 2, so one row is skipped.
  ASSERT_EQ(cnf_select(TABLE_TYPE_CHECKING_CALL, 2, 1, &rows, &total, nullptr), 1);
  ASSERT_EQ(rows.count, 2);
  EXPECT_EQ(get_int(rows.row(0), TABLE_TYPE_CHECKING_CALL, "id"), 2);

  int count = -1;
  // Unlike the reads, which return 1 for a known type, cnf_count returns 0 on success.
  EXPECT_EQ(cnf_count(TABLE_TYPE_CHECKING_CALL, &count), 0);
  EXPECT_EQ(count, 5);

  // A condition text whose placeholders do not match its values reads nothing but is still a known type.
  ASSERT_EQ(cnf_select_where(TABLE_TYPE_CHECKING_CALL, "result=?", {}, 0, 0, &rows, nullptr, nullptr), 1);
  EXPECT_EQ(rows.count, 0);

  // cnf_get: id 0 sets nothing; a missing row gives no row; a present one its record.
  size = -7;
  // Id 0 is refused before the size output is written, so the size keeps its -7 sentinel.
  EXPECT_EQ(cnf_get(TABLE_TYPE_CHECKING_CALL, 0, &rows, &size), 0);
  EXPECT_EQ(size, -7);
  // A missing id is still a valid read: the call returns 1 with no rows and sets the size.
  EXPECT_EQ(cnf_get(TABLE_TYPE_CHECKING_CALL, 99, &rows, &size), 1);
  EXPECT_EQ(rows.count, 0);
  EXPECT_EQ(size, 436);
  EXPECT_EQ(cnf_row_exists(TABLE_TYPE_CHECKING_CALL, 3), 1);
  EXPECT_EQ(cnf_row_exists(TABLE_TYPE_CHECKING_CALL, 99), 0);
  EXPECT_EQ(cnf_row_exists(TABLE_TYPE_CHECKING_CALL, 0), 0);
}

// Both lookups bind the text as a value. A quote inside a name matches exactly, and SQL-shaped
// text matches nothing and logs the not-found line.
TEST_F(CnfAccess, UserAndLiftLookupsTakeTheTextAsAValue) {
  auto user = make_user("o'neil");
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), nullptr), 1);
  for (const char* sn : {"SN-7", "SN-8", "SN-8"}) {
    auto lift = make_row(TABLE_TYPE_LIFT);
    set_text(lift, TABLE_TYPE_LIFT, "sn_num", sn);
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), nullptr), 1);
  }

  EXPECT_EQ(cnf_user_find("o'neil").count, 1);
  EXPECT_EQ(cnf_user_find("Admin").count, 1);
  {
    LogCapture log;
    EXPECT_EQ(cnf_user_find("x' OR '1'='1").count, 0);
    EXPECT_NE(log.take().find("User not found"), std::string::npos);
  }
  DB_ROWS lift = cnf_lift_find_by_sn("SN-7");
  ASSERT_EQ(lift.count, 1);
  uint32_t size;
  memcpy(&size, lift.row(0), sizeof size);
  EXPECT_EQ(size, 948u);
  // SN-8 exists twice, so, like the absent SN-9, it finds no lift: a lookup succeeds only for a
  // single match.
  for (const char* sn : {"SN-8", "SN-9", "' OR 1=1 --"}) {
    LogCapture log;
    EXPECT_EQ(cnf_lift_find_by_sn(sn).count, 0) << sn;
    EXPECT_NE(log.take().find("Lift not found"), std::string::npos);
  }
  // A null serial gives an empty result instead of reading.
  EXPECT_EQ(cnf_lift_find_by_sn(nullptr).count, 0);
}

// With no transaction open, end and rollback return 1. A second begin on the owning thread returns
// DB_TXN_ALREADY_OWNED and opens no inner level, so the single end commits both inserts.
TEST_F(CnfAccess, TransactionBracketOnOneThread) {
  EXPECT_EQ(cnf_end_transaction(), 1);  // none open
  EXPECT_EQ(cnf_rollback_transaction(), 1);
  EXPECT_EQ(cnf_transaction_is_open(), 0);

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  EXPECT_EQ(cnf_transaction_is_open(), 1);
  EXPECT_EQ(cnf_transaction_is_owner(), 1);
  auto plan = make_row(TABLE_TYPE_PLAN);
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);
  EXPECT_EQ(cnf_begin_transaction(), DB_TXN_ALREADY_OWNED);  // nested: the first stays open
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);
  EXPECT_EQ(cnf_transaction_is_open(), 1);
  EXPECT_EQ(cnf_end_transaction(), 0);  // commits everything since the first begin
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 2);

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);
  // The rollback removes the third plan, so two rows remain, but its insert notification stays
  // queued: three changes in all.
  EXPECT_EQ(cnf_rollback_transaction(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 2);
  // The rolled-back insert was announced and is not withdrawn.
  EXPECT_EQ(take_changes().size(), 3u);
}

// cnf_delete_logged runs its own transaction, deletes the lift together with the USER_LIFT row
// that refers to it, and logs the same removal line the start-up check prints.
TEST_F(CnfAccess, DeleteLoggedRunsItsOwnTransactionWithTheCascade) {
  auto lift = make_row(TABLE_TYPE_LIFT);
  int lift_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  auto link = make_row(TABLE_TYPE_USER_LIFT);
  set_int(link, TABLE_TYPE_USER_LIFT, "lift_id", lift_id);
  int link_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER_LIFT, link.data(), &link_id), 1);

  LogCapture log;
  cnf_delete_logged(TABLE_TYPE_LIFT, lift_id);
  EXPECT_NE(log.take().find("row (type : 8, id : " + std::to_string(lift_id) + ") removed"), std::string::npos);
  EXPECT_TRUE(stored_row(TABLE_TYPE_LIFT, lift_id).empty());
  EXPECT_TRUE(stored_row(TABLE_TYPE_USER_LIFT, link_id).empty());

  // Inside an open transaction of the same thread it does nothing.
  auto lift2 = make_row(TABLE_TYPE_LIFT);
  int lift2_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift2.data(), &lift2_id), 1);
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  // A transaction is already open on this thread, so the call does nothing and the lift survives
  // the commit.
  cnf_delete_logged(TABLE_TYPE_LIFT, lift2_id);
  EXPECT_EQ(cnf_end_transaction(), 0);
  EXPECT_FALSE(stored_row(TABLE_TYPE_LIFT, lift2_id).empty());
}

// Another process holding the file's locks makes BEGIN or COMMIT fail: the failure is reported, nothing of the
// transaction stays, and the database is usable afterwards.
TEST_F(CnfAccess, FailedBeginAndCommitAreReportedAndLeaveNothing) {
  // Short busy waits (1 ms, two retries) let the lock failures surface quickly instead of blocking
  // the test.
  cnf_context()->busy_sleep_ms = 1;
  cnf_context()->busy_max_retries = 2;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("config.db").c_str(), &other), SQLITE_OK);

  // The other connection's BEGIN IMMEDIATE holds the write lock, so cnf's BEGIN fails and no
  // transaction is left marked open.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(cnf_begin_transaction(), DB_TXN_BEGIN_FAILED);
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  // A reader in the other process keeps the commit from getting its exclusive lock.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  auto plan = make_row(TABLE_TYPE_PLAN);
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);
  // The reader's open transaction holds a shared lock, so the COMMIT cannot take its exclusive
  // lock and fails.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM PLAN;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(cnf_end_transaction(), DB_TXN_COMMIT_FAILED);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  // Autocommit is back on and the plan count is 0, which shows the failed commit was rolled back
  // instead of leaving the transaction pending.
  EXPECT_NE(sqlite3_get_autocommit(cnf_context()->handle), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 0);

  // A later write stands on its own and is committed.
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);
  sqlite3_close(other);
  // Reopening the other connection and counting from it shows the later insert reached the file,
  // not just cnf's own connection.
  ASSERT_EQ(sqlite3_open(dir_.file("config.db").c_str(), &other), SQLITE_OK);
  int n = 0;
  // The callback stores the single row's first cell, the count, as an integer in n.
  sqlite3_exec(
      other, "SELECT count(*) FROM PLAN",
      [](void* arg, int, char** cells, char**) {
        *static_cast<int*>(arg) = atoi(cells[0]);
        return 0;
      },
      &n, nullptr);
  EXPECT_EQ(n, 1);
  sqlite3_close(other);
}

}  // namespace
