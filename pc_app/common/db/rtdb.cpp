// The runtime database (see rtdb.h).
#include "common/db/rtdb.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/tables.h"

namespace {

// One transaction record for the runtime database, built at first use. Begin, end and rollback all
// pass this same DB_TXN, so the owner who began a transaction is the one checked when it is ended
// or rolled back.
DB_TXN& rtdb_txn() {
  static DB_TXN txn;
  return txn;
}

// The table of a runtime type; null for configuration and unknown types.
const TABLE_DESCRIPTOR* rtdb_table(int type) { return tables_is_runtime(type) ? tables_by_type(type) : nullptr; }

// The id sits at byte offset 4, after the 4-byte size field that finish_rows writes and
// db_check_record_size reads at offset 0. memcpy reads it without assuming anything about the
// alignment of a record passed as void*.
int32_t record_id(const void* record) {
  int32_t id;
  memcpy(&id, static_cast<const unsigned char*>(record) + 4, sizeof id);
  return id;
}

// rtdb_insert writes 0 here first, so the primary key binds NULL and the database picks the id. It
// then writes the assigned id back.
void set_record_id(void* record, int32_t id) { memcpy(static_cast<unsigned char*>(record) + 4, &id, sizeof id); }

// Sets the size field of every record and, for TIME, its time to now.
void finish_rows(int type, DB_ROWS* rows, int row_size) {
  // Every row gets the table's row size, so a record handed out passes db_check_record_size when
  // it is written back through rtdb_update. now is read once, so all TIME rows of one call carry
  // the same second.
  const uint32_t size = static_cast<uint32_t>(row_size);
  const int32_t now = static_cast<int32_t>(time(nullptr));
  for (int i = 0; i < rows->count; ++i) {
    memcpy(rows->row(i), &size, sizeof size);
    if (type == TABLE_TYPE_TIME) {
      memcpy(rows->row(i) + offsetof(TIME, time), &now, sizeof now);
    }
  }
}

// The condition "column equals value"; false (with the list empty, which would match every row) when memory
// runs out.
bool cond_equal(DB_COND_LIST* cond, const char* column, int value) {
  // The number is passed as text; for example, id 42 becomes the condition value "42", which
  // bind_conditions binds as a text parameter.
  return cond->add(column, std::to_string(value).c_str()) == DB_OK;
}

// Rows of CONNECTION whose column is greater than 0.
int count_positive(const char* column) {
  // Any failure yields 0, the same as a table with no matching rows. COND_OP_GT with "0" builds "
  // WHERE column > ?".
  DB_COND_LIST cond;
  int n = 0;
  if (cond.add(column, "0", COND_OP_GT) != DB_OK || db_count(rtdb_context(), "CONNECTION", cond.head, &n) != DB_OK) {
    return 0;
  }
  return n;
}

}  // namespace

// The context lives for the whole process. Its destructor calls db_close, so the database is
// closed at exit even without rtdb_close.
DB_CONTEXT* rtdb_context() {
  static DB_CONTEXT ctx;
  return &ctx;
}

// ---- lifecycle ---------------------------------------------------------------------------------------------

DB_RESULT rtdb_init() {
  // An older build kept the runtime database in this file; it must not be mistaken for live state.
  unlink("runtime_db.db");
  // DB_OPEN_MEMORY makes the path ":memory:", so no file is made and the owner-only file handling
  // is skipped.
  if (db_open(rtdb_context(), "runtime_db", &DB_RUNTIME_DESCRIPTOR, DB_OPEN_MEMORY) != DB_OK) {
    return DB_FAILED;
  }
  DB_ROWS rows;
  // The TIME row is inserted only if the select succeeded, the table is empty and the transaction
  // began. If any of these is false, no row is written and the result is still DB_OK.
  if (rtdb_select(TABLE_TYPE_TIME, 0, 0, &rows, nullptr, nullptr) == CNF_DONE && rows.count == 0 &&
      rtdb_begin_transaction() == DB_TXN_BEGUN) {
    TIME row{};
    row.size = sizeof row;
    int id = 0;
    // Clients read the server's clock from this row; without it the database is of no use to them.
    if (rtdb_insert(TABLE_TYPE_TIME, &row, &id) != CNF_DONE) {
      (void)rtdb_rollback_transaction();
      return DB_FAILED;
    }
    if (rtdb_end_transaction() != DB_TXN_ENDED) {
      return DB_FAILED;
    }
  }
  return DB_OK;
}

DB_RESULT rtdb_close() { return db_close(rtdb_context()); }

// ---- transaction -------------------------------------------------------------------------------------------

DB_TXN_BEGIN_RESULT rtdb_begin_transaction() { return db_txn_begin(rtdb_context(), &rtdb_txn(), "BEGIN TRANSACTION"); }

DB_TXN_END_RESULT rtdb_end_transaction() { return db_txn_end(rtdb_context(), &rtdb_txn(), nullptr); }

DB_TXN_END_RESULT rtdb_rollback_transaction() { return db_txn_rollback(rtdb_context(), &rtdb_txn(), nullptr); }

// ---- typed access ------------------------------------------------------------------------------------------

CNF_RESULT rtdb_get(int type, int id, DB_ROWS* rows, int* row_size) {
  // rtdb_table gives null for configuration types, so a configuration type is refused here and
  // never reads a configuration table.
  const TABLE_DESCRIPTOR* table = rtdb_table(type);
  if (id == 0 || table == nullptr) {
    return CNF_FAILED;
  }
  if (row_size != nullptr) {
    *row_size = table->row_size;
  }
  // A failed condition or select leaves rows empty, but the result is still CNF_DONE. Callers must
  // test rows->count; for example, a missing id 7 gives a count of 0.
  if (rows != nullptr) {
    *rows = DB_ROWS{};
    DB_COND_LIST cond;
    if (!cond_equal(&cond, "id", id) || db_select(rtdb_context(), table->name, cond.head, rows, 0, 0) != DB_OK) {
      *rows = DB_ROWS{};
    }
    finish_rows(type, rows, table->row_size);
  }
  return CNF_DONE;
}

CNF_RESULT rtdb_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size) {
  return rtdb_select_where(type, nullptr, {}, limit, offset, rows, total, row_size);
}

CNF_RESULT rtdb_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                             DB_ROWS* rows, int* total, int* row_size) {
  const TABLE_DESCRIPTOR* table = rtdb_table(type);
  if (table == nullptr) {
    return CNF_FAILED;
  }
  // The outcome of the select is not checked: any runtime type gives CNF_DONE, and a failure shows
  // only as empty output.
  db_typed_select_where(rtdb_context(), table, where, args, limit, offset, rows, total, row_size);
  if (rows != nullptr) {
    finish_rows(type, rows, table->row_size);
  }
  return CNF_DONE;
}

CNF_RESULT rtdb_insert(int type, void* record, int* new_id) {
  const TABLE_DESCRIPTOR* table = rtdb_table(type);
  // The record's first 4 bytes must equal the table's row_size; for example, a TIME record must
  // carry sizeof(TIME), as rtdb_init sets it.
  if (table == nullptr || record == nullptr || db_check_record_size(table, record) != DB_OK) {
    return CNF_FAILED;
  }
  set_record_id(record, 0);
  int id = 0;
  if (db_insert(rtdb_context(), table->name, record, &id) != DB_OK) {
    return CNF_FAILED;
  }
  set_record_id(record, id);
  if (new_id != nullptr) {
    *new_id = id;
  }
  // The insert is posted only after it succeeded, and carries the new id.
  db_notify(id, type, DB_ROW_INSERTED);
  return CNF_DONE;
}

CNF_RESULT rtdb_update(int type, void* record) {
  const TABLE_DESCRIPTOR* table = rtdb_table(type);
  if (table == nullptr || record == nullptr || db_check_record_size(table, record) != DB_OK) {
    return CNF_FAILED;
  }
  if (db_update(rtdb_context(), table->name, record) != DB_OK) {
    return CNF_FAILED;
  }
  db_notify(record_id(record), type, DB_ROW_UPDATED);
  return CNF_DONE;
}

CNF_RESULT rtdb_delete(int type, int id) {
  const TABLE_DESCRIPTOR* table = rtdb_table(type);
  if (id == 0 || table == nullptr) {
    return CNF_FAILED;
  }
  DB_COND_LIST cond;
  if (!cond_equal(&cond, "id", id) || db_delete(rtdb_context(), table->name, cond.head) != DB_OK) {
    return CNF_FAILED;
  }
  db_notify(id, type, DB_ROW_REMOVED);
  return CNF_DONE;
}

// ---- CONNECTION rows ---------------------------------------------------------------------------------------

int rtdb_connection_add(int user_id, int lift_id, int communicator_id, const char* ip_addr, uint16_t lport,
                        uint16_t rport) {
  // Value-initialising the row zeroes it, so id 0 binds NULL. strncpy copies at most size - 1
  // bytes, so the last byte of ip_addr stays 0 and the address stays terminated.
  CONNECTION row{};
  row.size = sizeof row;
  row.user_id = user_id;
  row.lift_id = lift_id;
  row.communicator_id = communicator_id;
  if (ip_addr != nullptr) {
    strncpy(row.ip_addr, ip_addr, sizeof row.ip_addr - 1);
  }
  row.lport = lport;
  row.rport = rport;
  row.state = CONNECTION_STATE_CONNECTED;
  int id = 0;
  // This goes to db_insert directly, not through rtdb_insert, so no size check is made. The new id
  // is returned instead of being written into the row.
  if (db_insert(rtdb_context(), "CONNECTION", &row, &id) != DB_OK) {
    return 0;
  }
  db_notify(id, TABLE_TYPE_CONNECTION, DB_ROW_INSERTED);
  return id;
}

RTDB_CONNECTION_RESULT rtdb_connection_find(int id, int user_id, int lift_id, int communicator_id, int* count,
                                            DB_ROWS* rows) {
  const char* column = nullptr;
  int value = 0;
  // The first non-zero argument decides the column. For example, find(0, 5, 9, 0) selects user_id
  // = 5 and ignores lift_id 9.
  if (id != 0) {
    column = "id", value = id;
  } else if (user_id != 0) {
    column = "user_id", value = user_id;
  } else if (lift_id != 0) {
    column = "lift_id", value = lift_id;
  } else if (communicator_id != 0) {
    column = "communicator_id", value = communicator_id;
  } else {
    return RTDB_CONNECTION_NO_ID;
  }
  DB_ROWS found;
  DB_COND_LIST cond;
  if (!cond_equal(&cond, column, value) || db_select(rtdb_context(), "CONNECTION", cond.head, &found, 0, 0) != DB_OK) {
    found = DB_ROWS{};
  }
  finish_rows(TABLE_TYPE_CONNECTION, &found, static_cast<int>(sizeof(CONNECTION)));
  if (count != nullptr) {
    *count = found.count;
  }
  if (rows != nullptr) {
    *rows = std::move(found);
  }
  return RTDB_CONNECTION_OK;
}

int rtdb_connection_count_users() { return count_positive("user_id"); }

int rtdb_connection_count_lifts() { return count_positive("lift_id"); }

int rtdb_connection_count_communicators() { return count_positive("user_id"); }

RTDB_CONNECTION_RESULT rtdb_connection_delete(int conn_id) {
  if (conn_id == 0) {
    return RTDB_CONNECTION_NO_ID;
  }
  DB_COND_LIST cond;
  const DB_RESULT result =
      cond_equal(&cond, "id", conn_id) ? db_delete(rtdb_context(), "CONNECTION", cond.head) : DB_FAILED;
  // The removal is posted whether or not the delete succeeded or matched a row.
  db_notify(conn_id, TABLE_TYPE_CONNECTION, DB_ROW_REMOVED);
  return result == DB_OK ? RTDB_CONNECTION_OK : RTDB_CONNECTION_FAILED;
}

RTDB_CONNECTION_RESULT rtdb_connection_set_login(int conn_id, int user_id, int lift_id, int communicator_id) {
  DB_ROWS rows;
  // The row is found by id alone. A successful select with no rows means there is no such
  // connection.
  if (conn_id == 0 || rtdb_connection_find(conn_id, 0, 0, 0, nullptr, &rows) != RTDB_CONNECTION_OK || rows.count == 0) {
    return RTDB_CONNECTION_NO_ID;
  }
  CONNECTION row;
  // The whole stored record is copied, so the address, ports and size are kept and only the login
  // fields change in the update.
  memcpy(&row, rows.row(0), sizeof row);
  row.user_id = user_id;
  row.lift_id = lift_id;
  row.communicator_id = communicator_id;
  row.state = CONNECTION_STATE_LOGGED_IN;
  const DB_RESULT result = db_update(rtdb_context(), "CONNECTION", &row);
  // The update is posted whatever db_update returned.
  db_notify(conn_id, TABLE_TYPE_CONNECTION, DB_ROW_UPDATED);
  return result == DB_OK ? RTDB_CONNECTION_OK : RTDB_CONNECTION_FAILED;
}
