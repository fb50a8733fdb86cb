// Table-type access for the configuration requests: routing of every table number, refusal of runtime writes,
// and a client batch with temporary ids committed, rolled back, or failing at its commit.
#include <sqlite3.h>

#include "common/db/dbapi.h"
#include "test_cnf_fixture.h"

namespace {

using Dbapi = CnfDbTest;

TEST_F(Dbapi, RoutesEveryTableNumber) {
  for (int type = -2; type <= 256; ++type) {
    SCOPED_TRACE(type);
    const TABLE_DESCRIPTOR* table = type >= 0 && type <= 40 ? tables_by_type(type) : nullptr;
    DB_ROWS rows;
    int total = -1;
    int size = 0;
    const int list = dbapi_get_list(type, 0, 0, &rows, &total, &size);
    const int item = dbapi_get_item(type, 1, &rows, &size);
    EXPECT_EQ(list, table != nullptr ? 1 : 0);
    EXPECT_EQ(item, table != nullptr ? 1 : 0);
    if (table != nullptr) {
      EXPECT_EQ(size, table->row_size);
    }
    EXPECT_EQ(dbapi_get_item(type, 0, &rows, &size), 0);
    if (table == nullptr || tables_is_runtime(type)) {
      std::vector<unsigned char> any(table != nullptr ? static_cast<size_t>(table->row_size) : 64, 0);
      if (table != nullptr) {
        const uint32_t s = static_cast<uint32_t>(table->row_size);
        memcpy(any.data(), &s, sizeof s);
      }
      EXPECT_EQ(dbapi_insert(type, any.data(), nullptr), 0);
      EXPECT_EQ(dbapi_update(type, any.data()), 0);
      EXPECT_EQ(dbapi_remove(type, 1), 0);
    }
  }
  // Nothing was written to any runtime table: only the start-up's TIME row exists.
  EXPECT_EQ(row_count(TABLE_TYPE_TIME), 1);
  EXPECT_EQ(row_count(TABLE_TYPE_CONNECTION), 0);
  EXPECT_TRUE(take_changes().empty());

  // A configuration write goes through the typed access.
  auto plan = make_row(TABLE_TYPE_PLAN);
  int id = 0;
  ASSERT_EQ(dbapi_insert(TABLE_TYPE_PLAN, plan.data(), &id), 1);
  EXPECT_EQ(dbapi_update(TABLE_TYPE_PLAN, plan.data()), 1);
  EXPECT_EQ(dbapi_remove(TABLE_TYPE_PLAN, id), 1);
}

TEST_F(Dbapi, ReadsTheServerClock) {
  DB_ROWS rows;
  ASSERT_EQ(rtdb_select(TABLE_TYPE_TIME, 0, 0, &rows, nullptr, nullptr), 1);
  ASSERT_EQ(rows.count, 1);
  const int id = get_int(rows.row(0), TABLE_TYPE_TIME, "id");
  const int32_t before = static_cast<int32_t>(time(nullptr));
  ASSERT_EQ(dbapi_get_item(TABLE_TYPE_TIME, id, &rows, nullptr), 1);
  ASSERT_EQ(rows.count, 1);
  EXPECT_GE(get_int(rows.row(0), TABLE_TYPE_TIME, "time"), before);
  EXPECT_EQ(dbapi_get_item(TABLE_TYPE_ROLE, 0, &rows, nullptr), 0);
}

// One batch: insert a lift with a temporary id, then update it by that id.
void write_batch() {
  auto lift = make_row(TABLE_TYPE_LIFT);
  set_row_id(lift, -2);
  set_text(lift, TABLE_TYPE_LIFT, "name", "new");
  int id = 0;
  ASSERT_EQ(dbapi_insert(TABLE_TYPE_LIFT, lift.data(), &id), 1);
  set_row_id(lift, -2);
  set_text(lift, TABLE_TYPE_LIFT, "name", "named");
  ASSERT_EQ(dbapi_update(TABLE_TYPE_LIFT, lift.data()), 1);
}

TEST_F(Dbapi, BatchCommitMapsItsTemporaryIds) {
  ASSERT_EQ(dbapi_begin(0), 0);
  write_batch();
  ASSERT_EQ(dbapi_commit(), 0);
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  DB_ROWS rows;
  ASSERT_EQ(cnf_select(TABLE_TYPE_LIFT, 0, 0, &rows, nullptr, nullptr), 1);
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(get_text(rows.row(0), TABLE_TYPE_LIFT, "name"), "named");
  const int id = get_int(rows.row(0), TABLE_TYPE_LIFT, "id");
  EXPECT_EQ(take_changes(),
            (std::vector<CHANGE>{{TABLE_TYPE_LIFT, id, DB_ROW_INSERTED}, {TABLE_TYPE_LIFT, id, DB_ROW_UPDATED}}));
}

TEST_F(Dbapi, BatchRollbackLeavesNothing) {
  ASSERT_EQ(dbapi_begin(0), 0);
  write_batch();
  ASSERT_EQ(dbapi_rollback(), 0);
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), 0);
  EXPECT_TRUE(take_changes().empty());  // its own notifications went with it

  // Both databases are usable afterwards.
  ASSERT_EQ(dbapi_begin(0), 0);
  write_batch();
  ASSERT_EQ(dbapi_commit(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), 1);
}

TEST_F(Dbapi, FailedCommitFailsTheBatch) {
  cnf_context()->busy_sleep_ms = 1;
  cnf_context()->busy_max_retries = 2;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("config.db").c_str(), &other), SQLITE_OK);

  ASSERT_EQ(dbapi_begin(0), 0);
  write_batch();
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM LIFT;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(dbapi_commit(), 1);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), 0);
  EXPECT_TRUE(take_changes().empty());

  // A batch that cannot even begin is refused and opens nothing.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(dbapi_begin(0), 1);
  EXPECT_EQ(cnf_transaction_is_open(), 0);
  EXPECT_EQ(dbapi_commit(), 0);  // nothing of this thread to end
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

TEST_F(Dbapi, BatchInsideAnOuterTransactionLeavesItOpen) {
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(dbapi_begin(0), 0);
  write_batch();
  ASSERT_EQ(dbapi_commit(), 0);
  EXPECT_EQ(cnf_transaction_is_open(), 1);  // the outer owner ends it
  ASSERT_EQ(cnf_rollback_transaction(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), 0);
}

}  // namespace
