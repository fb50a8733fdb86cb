// The runtime database: start-up (stale file, the TIME row and its clock), typed access with its refusals,
// the CONNECTION helpers and the runtime transaction.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "test_cnf_fixture.h"

namespace {

using Rtdb = CnfDbTest;

TEST_F(Rtdb, StartDeletesTheStaleFileAndWritesOneTimeRow) {
  // Closes the runtime database so that the rtdb_init below runs start-up again, this time with a
  // file of the same name already on disk.
  rtdb_close();
  { std::ofstream(dir_.file("runtime_db.db")) << "left by an older build"; }
  ASSERT_EQ(rtdb_init(), 0);
  struct stat st;
  // stat fails once rtdb_init has returned, so start-up removed the leftover file rather than
  // opening it.
  EXPECT_NE(stat(dir_.file("runtime_db.db").c_str(), &st), 0);

  DB_ROWS rows;
  int total = 0;
  // The rtdb_ calls report success with 1, where the db_ calls report it with 0; total receives
  // how many rows the table holds.
  ASSERT_EQ(rtdb_select(TABLE_TYPE_TIME, 0, 0, &rows, &total, nullptr), 1);
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(total, 1);
  const int id = get_int(rows.row(0), TABLE_TYPE_TIME, "id");

  // before and after bracket the rtdb_get call, so the time it fills in must fall between them.
  const int32_t before = static_cast<int32_t>(time(nullptr));
  int size = 0;
  ASSERT_EQ(rtdb_get(TABLE_TYPE_TIME, id, &rows, &size), 1);
  const int32_t after = static_cast<int32_t>(time(nullptr));
  ASSERT_EQ(rows.count, 1);
  // The record size comes back twice: through the size argument and in the record's own first four
  // bytes, read at 193.
  EXPECT_EQ(size, 20);
  const int32_t clock = get_int(rows.row(0), TABLE_TYPE_TIME, "time");
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, after);
  uint32_t record_size;
  memcpy(&record_size, rows.row(0), sizeof record_size);
  EXPECT_EQ(record_size, 20u);

  // Every read fills it in; the database itself keeps 0.
  ASSERT_EQ(rtdb_select_where(TABLE_TYPE_TIME, "time=?", {int64_t{0}}, 0, 0, &rows, nullptr, nullptr), 1);
  // The search on time=0 finds the row, so the stored column holds 0; the row it returns still
  // shows the current clock, as rtdb_get did.
  ASSERT_EQ(rows.count, 1);
  EXPECT_GE(get_int(rows.row(0), TABLE_TYPE_TIME, "time"), before);
}

TEST_F(Rtdb, WritesCheckTypeSizeAndId) {
  auto conn = make_row(TABLE_TYPE_CONNECTION);
  // A size of 135 in the record's leading size field makes the insert fail and log the struct's
  // name.
  uint32_t wrong = 135;
  memcpy(conn.data(), &wrong, sizeof wrong);
  {
    LogCapture log;
    EXPECT_EQ(rtdb_insert(TABLE_TYPE_CONNECTION, conn.data(), nullptr), 0);
    EXPECT_NE(log.take().find("Size of struct CONNECTION differs"), std::string::npos);
  }
  EXPECT_EQ(row_count(TABLE_TYPE_CONNECTION), 0);

  // Each call below names a type that is not a runtime table; each returns 0 and writes nothing.
  auto plan = make_row(TABLE_TYPE_PLAN);  // a configuration table is no runtime type
  EXPECT_EQ(rtdb_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 0);
  EXPECT_EQ(rtdb_get(TABLE_TYPE_PLAN, 1, nullptr, nullptr), 0);
  EXPECT_EQ(rtdb_select(32, 0, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rtdb_delete(TABLE_TYPE_FS_ROOT, 0), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 0);

  auto root = make_row(TABLE_TYPE_FS_ROOT);
  set_row_id(root, 77);  // the database assigns the id
  set_text(root, TABLE_TYPE_FS_ROOT, "drive", "/srv/storage/");
  int id = 0;
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_FS_ROOT, root.data(), &id), 1);
  EXPECT_EQ(row_id(root), id);
  EXPECT_NE(id, 77);
  set_text(root, TABLE_TYPE_FS_ROOT, "drive", "/srv/other/");
  // The update finds its row by the id that the insert wrote into the record.
  ASSERT_EQ(rtdb_update(TABLE_TYPE_FS_ROOT, root.data()), 1);
  EXPECT_EQ(get_text(stored_row(TABLE_TYPE_FS_ROOT, id).data(), TABLE_TYPE_FS_ROOT, "drive"), "/srv/other/");
  ASSERT_EQ(rtdb_delete(TABLE_TYPE_FS_ROOT, id), 1);
  EXPECT_TRUE(stored_row(TABLE_TYPE_FS_ROOT, id).empty());
  // Only the three successful writes are announced, in the order they ran, all with the same id;
  // the refused inserts earlier announced nothing.
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_FS_ROOT, id, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_FS_ROOT, id, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_FS_ROOT, id, DB_ROW_REMOVED}}));
}

TEST_F(Rtdb, ConnectionRows) {
  const std::string long_addr(150, '7');
  const int conn = rtdb_connection_add(0, 0, 0, long_addr.c_str(), 7008, 51515);
  ASSERT_GT(conn, 0);
  auto row = stored_row(TABLE_TYPE_CONNECTION, conn);
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "state"), CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "user_id"), 0);
  // The 150-character address is stored cut to 99 characters.
  EXPECT_EQ(get_text(row.data(), TABLE_TYPE_CONNECTION, "ip_addr"), std::string(99, '7'));
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "rport"), 51515);

  // rtdb_connection_find matches this row by a 7 in its third argument, and
  // rtdb_connection_count_lifts counts it.
  const int lift_conn = rtdb_connection_add(0, 7, 0, "192.0.2.1", 7008, 40000);
  int count = -1;
  DB_ROWS rows;
  // With every search value 0 there is nothing to match, and the call returns -1.
  EXPECT_EQ(rtdb_connection_find(0, 0, 0, 0, &count, &rows), -1);
  ASSERT_EQ(rtdb_connection_find(0, 0, 7, 0, &count, &rows), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(get_int(rows.row(0), TABLE_TYPE_CONNECTION, "id"), lift_conn);
  // The first non-zero argument decides: id before lift_id.
  ASSERT_EQ(rtdb_connection_find(conn, 0, 7, 0, &count, nullptr), 0);
  EXPECT_EQ(count, 1);

  // A login sets the state to logged in and stores the user and communicator ids; each of the
  // three counts then finds one row.
  EXPECT_EQ(rtdb_connection_set_login(conn, 5, 0, 5), 0);
  row = stored_row(TABLE_TYPE_CONNECTION, conn);
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "state"), CONNECTION_STATE_LOGGED_IN);
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "user_id"), 5);
  EXPECT_EQ(get_int(row.data(), TABLE_TYPE_CONNECTION, "communicator_id"), 5);
  EXPECT_EQ(rtdb_connection_count_users(), 1);
  EXPECT_EQ(rtdb_connection_count_communicators(), 1);
  EXPECT_EQ(rtdb_connection_count_lifts(), 1);
  // Logging in an id that has no row fails with -1 and announces nothing.
  EXPECT_EQ(rtdb_connection_set_login(9999, 1, 0, 0), -1);

  EXPECT_EQ(rtdb_connection_delete(0), -1);
  EXPECT_EQ(rtdb_connection_delete(conn), 0);
  EXPECT_EQ(rtdb_connection_count_users(), 0);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_CONNECTION, conn, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_CONNECTION, lift_conn, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_CONNECTION, conn, DB_ROW_UPDATED},
                                                 {TABLE_TYPE_CONNECTION, conn, DB_ROW_REMOVED}}));
}

TEST_F(Rtdb, RuntimeTransaction) {
  EXPECT_EQ(rtdb_end_transaction(), 1);
  EXPECT_EQ(rtdb_rollback_transaction(), 1);
  ASSERT_EQ(rtdb_begin_transaction(), DB_TXN_BEGUN);
  // A second begin does not nest; the single rollback at 286 still undoes the insert.
  EXPECT_EQ(rtdb_begin_transaction(), DB_TXN_ALREADY_OWNED);
  auto task = make_row(TABLE_TYPE_TASK_STATE);
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_TASK_STATE, task.data(), nullptr), 1);
  EXPECT_EQ(rtdb_rollback_transaction(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_TASK_STATE), 0);
  // A notification queued inside the transaction is dropped by the rollback.
  EXPECT_TRUE(pending_changes().empty());  // its notification went with it

  ASSERT_EQ(rtdb_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_TASK_STATE, task.data(), nullptr), 1);
  EXPECT_EQ(rtdb_end_transaction(), 0);
  EXPECT_EQ(row_count(TABLE_TYPE_TASK_STATE), 1);

  rtdb_close();
  // With the database closed, begin fails and the insert returns 0.
  EXPECT_EQ(rtdb_begin_transaction(), DB_TXN_BEGIN_FAILED);
  EXPECT_EQ(rtdb_insert(TABLE_TYPE_TASK_STATE, task.data(), nullptr), 0);
}

}  // namespace
