// The configuration transaction and the typed access of the configuration database (see cnf.h).
#include "common/db/cnf.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/db/db_notify.h"
#include "common/log.h"

namespace {

// The configuration transaction; its lock is the gate of cnf_context().
DB_TXN& cnf_txn() {
  static DB_TXN txn;
  return txn;
}

// The table of a configuration type; null for runtime and unknown types.
const TABLE_DESCRIPTOR* cnf_table(int type) { return tables_is_runtime(type) ? nullptr : tables_by_type(type); }

int32_t record_id(const void* record) {
  int32_t id;
  memcpy(&id, static_cast<const unsigned char*>(record) + 4, sizeof id);
  return id;
}

void set_record_id(void* record, int32_t id) { memcpy(static_cast<unsigned char*>(record) + 4, &id, sizeof id); }

void set_row_sizes(DB_ROWS* rows, int row_size) {
  const uint32_t size = static_cast<uint32_t>(row_size);
  for (int i = 0; i < rows->count; ++i) {
    memcpy(rows->row(i), &size, sizeof size);
  }
}

// The read-only connection to config.db; open only while the configuration database runs in WAL mode.
struct READ_CONNECTION {
  DB_CONTEXT ctx;
  std::atomic<bool> open{false};
};

READ_CONNECTION& read_connection() {
  static READ_CONNECTION conn;
  return conn;
}

// Selects the rows of a table whose column equals a text (bound, so any text is only ever a value).
DB_ROWS select_equal(const TABLE_DESCRIPTOR* table, const char* column, const std::string& value) {
  DB_ROWS rows;
  DB_COND_LIST cond;
  if (cond.add(column, value.c_str()) != DB_OK ||
      db_select(cnf_read_context(), table->name, cond.head, &rows, 0, 0) != DB_OK) {
    rows = DB_ROWS{};
  }
  set_row_sizes(&rows, table->row_size);
  return rows;
}

// The table is full when a row already holds the highest id a row record can carry: the next id would not fit
// its 32-bit column. (A row count reaches that limit only after the ids do, and counting every row on every
// insert would scan whole call-record tables.) *total receives the row count for the log line.
bool table_full(const TABLE_DESCRIPTOR* table, int* total) {
  DB_CONTEXT* ctx = cnf_context();
  DB_COND_LIST cond;
  int highest = 0;
  if (cond.add("id", std::to_string(INT_MAX).c_str(), COND_OP_GE) != DB_OK ||
      db_count(ctx, table->name, cond.head, &highest) != DB_OK || highest == 0) {
    return false;
  }
  *total = 0;
  // Only for the log line: a failed count (logged by the engine) leaves 0 there.
  (void)db_count(ctx, table->name, nullptr, total);
  return true;
}

bool is_password_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The USER rules in their order; the admin-flag rule only when asked (insert). CNF_USER_OK or the refusal.
CNF_USER_RESULT user_rules(const USER_S* user, bool admin_flag_rule) {
  const size_t name_len = strnlen(user->username, sizeof user->username);
  if (name_len < 1 || name_len > 16) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Wrong length of username");
    return CNF_USER_BAD_USERNAME;
  }
  const size_t pwd_len = strnlen(user->password, sizeof user->password);
  if (pwd_len < 2 || pwd_len > 32) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Wrong length of password");
    return CNF_USER_BAD_PASSWORD;
  }
  for (size_t i = 0; i < pwd_len; ++i) {
    if (!is_password_char(user->password[i])) {
      // The character itself belongs to a password and is not logged.
      log_both(LOG_WARN, LOG_CAT_CNFGET, "Wrong character in password");
      return CNF_USER_BAD_PASSWORD;
    }
  }
  const int32_t id = user->id;
  if (id == 1 && !(name_len == 5 && memcmp(user->username, "Admin", 5) == 0)) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Admin username cannot be changed");
    return CNF_USER_ADMIN_RULE;
  }
  const int32_t flags = user->user_flags;
  if (admin_flag_rule && id == 1 && (flags & 1) == 0) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Admin must have admin flag");
    return CNF_USER_ADMIN_RULE;
  }
  return CNF_USER_OK;
}

CNF_RESULT update_record(int type, void* record, bool notify) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (table == nullptr || record == nullptr || db_check_record_size(table, record) != DB_OK) {
    return CNF_FAILED;
  }
  const int32_t id = record_id(record);
  if (id < 0) {
    const int real = db_change_map_id(type, id);
    if (real != 0) {
      set_record_id(record, real);
    }
    // An unknown temporary id stays: the update touches no row.
  }
  if (type == TABLE_TYPE_USER) {
    return cnf_user_update(static_cast<USER_S*>(record)) == CNF_USER_OK ? CNF_DONE : CNF_FAILED;
  }
  if (type == TABLE_TYPE_LIFT) {
    return cnf_lift_update(static_cast<LIFT_S*>(record)) == CNF_LIFT_OK ? CNF_DONE : CNF_FAILED;
  }
  if (db_update(cnf_context(), table->name, record) != DB_OK) {
    return CNF_FAILED;
  }
  if (notify) {
    db_notify(record_id(record), type, DB_ROW_UPDATED);
  }
  return CNF_DONE;
}

DB_RESULT cnf_before_commit() {
  const DB_RESULT cascade = db_cascade_apply();
  db_change_list_clear();
  return cascade;
}

void cnf_before_rollback() { db_change_list_clear(); }

}  // namespace

// ---- the configuration database ----------------------------------------------------------------------------

DB_CONTEXT* cnf_context() {
  static DB_CONTEXT ctx;
  return &ctx;
}

DB_CONTEXT* cnf_read_context() {
  READ_CONNECTION& conn = read_connection();
  if (!conn.open.load(std::memory_order_acquire) || db_txn_is_owner(&cnf_txn()) != 0) {
    return cnf_context();
  }
  return &conn.ctx;
}

int cnf_read_open() {
  READ_CONNECTION& conn = read_connection();
  cnf_read_close();
  if (cnf_context()->wal == 0) {
    return 0;  // one connection: a reader next to a writer would block its commits
  }
  if (db_open(&conn.ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE | DB_OPEN_READ_ONLY) != DB_OK) {
    return 1;
  }
  if (conn.ctx.wal == 0) {
    db_close(&conn.ctx);
    return 1;
  }
  conn.open.store(true, std::memory_order_release);
  return 0;
}

void cnf_read_close() {
  READ_CONNECTION& conn = read_connection();
  conn.open.store(false, std::memory_order_release);
  db_close(&conn.ctx);
}

// ---- transaction bracket -----------------------------------------------------------------------------------

DB_TXN_BEGIN_RESULT db_txn_begin(DB_CONTEXT* ctx, DB_TXN* txn, const char* begin_sql) {
  ctx->gate.lock();  // waits while another thread owns the transaction
  if (txn->open.load() != 0 && txn->owner.load() == std::this_thread::get_id()) {
    ctx->gate.unlock();
    return DB_TXN_ALREADY_OWNED;
  }
  if (db_exec(ctx, begin_sql, nullptr, nullptr) != DB_OK) {
    ctx->gate.unlock();
    return DB_TXN_BEGIN_FAILED;
  }
  txn->owner.store(std::this_thread::get_id());
  txn->open.store(1);
  return DB_TXN_BEGUN;
}

int db_txn_is_owner(const DB_TXN* txn) {
  return txn->open.load() != 0 && txn->owner.load() == std::this_thread::get_id() ? 1 : 0;
}

namespace {

// Closes the bracket: the owner gives the gate back.
void txn_release(DB_CONTEXT* ctx, DB_TXN* txn) {
  txn->open.store(0);
  txn->owner.store(std::thread::id{});
  ctx->gate.unlock();
}

}  // namespace

DB_TXN_END_RESULT db_txn_end(DB_CONTEXT* ctx, DB_TXN* txn, DB_RESULT (*before_commit)()) {
  if (db_txn_is_owner(txn) == 0) {
    return DB_TXN_NOT_OWNER;
  }
  // A failed step before the commit (the cascade) would commit a half-applied batch: roll it all back.
  const bool prepared = before_commit == nullptr || before_commit() == DB_OK;
  DB_TXN_END_RESULT result = DB_TXN_ENDED;
  if (!prepared || db_exec(ctx, "END TRANSACTION", nullptr, nullptr) != DB_OK) {
    // A failed commit must not leave SQLite inside a transaction that later statements of every thread
    // would join and that no one would ever commit.
    if (ctx->handle != nullptr && sqlite3_get_autocommit(ctx->handle) == 0) {
      // A failed rollback is logged by the engine; nothing more can be done for this transaction.
      (void)db_exec(ctx, "ROLLBACK TRANSACTION", nullptr, nullptr);
    }
    result = DB_TXN_COMMIT_FAILED;
  }
  txn_release(ctx, txn);
  return result;
}

DB_TXN_END_RESULT db_txn_rollback(DB_CONTEXT* ctx, DB_TXN* txn, void (*before_rollback)()) {
  if (db_txn_is_owner(txn) == 0) {
    return DB_TXN_NOT_OWNER;
  }
  if (before_rollback != nullptr) {
    before_rollback();
  }
  // A failed rollback is logged by the engine; the bracket is released either way, and SQLite ends the
  // transaction itself when it cannot roll back.
  (void)db_exec(ctx, "ROLLBACK TRANSACTION", nullptr, nullptr);
  txn_release(ctx, txn);
  return DB_TXN_ENDED;
}

// ---- configuration transaction -----------------------------------------------------------------------------

DB_TXN_BEGIN_RESULT cnf_begin_transaction() {
  // IMMEDIATE takes the file's write lock at once, so another process on the same file (the configuration
  // tool) makes the begin wait, never a later write of the batch fail half-way.
  const DB_TXN_BEGIN_RESULT result = db_txn_begin(cnf_context(), &cnf_txn(), "BEGIN IMMEDIATE TRANSACTION");
  if (result == DB_TXN_BEGUN) {
    // Readers on the read connection see the rows only once they are committed; the clients and listeners
    // that hear of them read them there.
    db_notify_hold();
  }
  return result;
}

DB_TXN_END_RESULT cnf_end_transaction() {
  const DB_TXN_END_RESULT result = db_txn_end(cnf_context(), &cnf_txn(), cnf_before_commit);
  if (result != DB_TXN_NOT_OWNER) {
    (void)db_notify_release();  // a post the engine could not store is logged there
  }
  return result;
}

DB_TXN_END_RESULT cnf_rollback_transaction() {
  const DB_TXN_END_RESULT result = db_txn_rollback(cnf_context(), &cnf_txn(), cnf_before_rollback);
  if (result == DB_TXN_ENDED) {
    (void)db_notify_release();  // as before the hold: a rollback does not withdraw what its writes posted
  }
  return result;
}

int cnf_transaction_is_open() { return cnf_txn().open.load(); }

int cnf_transaction_is_owner() { return db_txn_is_owner(&cnf_txn()); }

// ---- reads -------------------------------------------------------------------------------------------------

int table_row_size(int type) {
  const TABLE_DESCRIPTOR* table = tables_by_type(type);
  return table != nullptr ? table->row_size : 0;
}

DB_RESULT cnf_count(int type, int* count) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (table == nullptr) {
    return DB_FAILED;
  }
  if (count != nullptr) {
    return db_count(cnf_read_context(), table->name, nullptr, count);
  }
  return DB_OK;
}

CNF_RESULT cnf_get(int type, int id, DB_ROWS* rows, int* row_size) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (id == 0 || table == nullptr) {
    return CNF_FAILED;
  }
  if (row_size != nullptr) {
    *row_size = table->row_size;
  }
  if (rows != nullptr) {
    *rows = select_equal(table, "id", std::to_string(id));
  }
  return CNF_DONE;
}

CNF_RESULT cnf_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size) {
  return cnf_select_where(type, nullptr, {}, limit, offset, rows, total, row_size);
}

CNF_RESULT cnf_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                            DB_ROWS* rows, int* total, int* row_size) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (table == nullptr) {
    return CNF_FAILED;
  }
  db_typed_select_where(cnf_read_context(), table, where, args, limit, offset, rows, total, row_size);
  return CNF_DONE;
}

void db_typed_select_where(DB_CONTEXT* ctx, const TABLE_DESCRIPTOR* table, const char* where,
                           const std::vector<DB_VALUE>& args, int limit, int offset, DB_ROWS* rows, int* total,
                           int* row_size) {
  if (total != nullptr) {
    *total = 0;
    // A failed count is logged by the engine and leaves 0: the rows are still worth handing out.
    (void)db_count(ctx, table->name, nullptr, total);
  }
  if (row_size != nullptr) {
    *row_size = table->row_size;
  }
  if (rows != nullptr) {
    *rows = DB_ROWS{};
    if (db_select_where(ctx, table->name, nullptr, rows, limit, offset, where, args) != DB_OK) {
      *rows = DB_ROWS{};
    }
    set_row_sizes(rows, table->row_size);
  }
}

int cnf_row_exists(int type, int id) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (id == 0 || table == nullptr) {
    return 0;
  }
  DB_COND_LIST cond;
  int n = 0;
  if (cond.add("id", std::to_string(id).c_str()) != DB_OK ||
      db_count(cnf_read_context(), table->name, cond.head, &n) != DB_OK) {
    return 0;
  }
  return n > 0 ? 1 : 0;
}

DB_ROWS cnf_user_find(const char* username) {
  DB_ROWS rows;
  if (username != nullptr) {
    rows = select_equal(tables_by_type(TABLE_TYPE_USER), "username", username);
  }
  if (rows.count == 0) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "User not found");
  }
  return rows;
}

DB_ROWS cnf_lift_find_by_sn(const char* sn_num) {
  if (sn_num == nullptr) {
    return DB_ROWS{};
  }
  DB_ROWS rows = select_equal(tables_by_type(TABLE_TYPE_LIFT), "sn_num", sn_num);
  if (rows.count != 1) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Lift not found");
    return DB_ROWS{};
  }
  return rows;
}

// ---- writes ------------------------------------------------------------------------------------------------

CNF_RESULT cnf_insert(int type, void* record, int* new_id) {
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (table == nullptr || record == nullptr || db_check_record_size(table, record) != DB_OK) {
    return CNF_FAILED;
  }
  int total = 0;
  if (table_full(table, &total)) {
    log_both(LOG_ERR, LOG_CAT_CNFGET, "Table %d full (%d items), cannot insert more data", type, total);
    return CNF_FAILED;
  }
  const int32_t old_id = record_id(record);
  set_record_id(record, 0);  // the database assigns the new id
  if (type == TABLE_TYPE_USER) {
    if (cnf_user_insert(static_cast<USER_S*>(record)) != CNF_USER_OK) {
      return CNF_FAILED;
    }
  } else if (type == TABLE_TYPE_LIFT) {
    if (cnf_lift_insert(static_cast<LIFT_S*>(record)) != CNF_LIFT_OK) {
      return CNF_FAILED;
    }
  } else {
    int id = 0;
    if (db_insert(cnf_context(), table->name, record, &id) != DB_OK) {
      return CNF_FAILED;
    }
    set_record_id(record, id);
    db_notify(id, type, DB_ROW_INSERTED);
  }
  const int32_t id = record_id(record);
  if (new_id != nullptr) {
    *new_id = id;
  }
  db_change_record(type, DB_CHANGE_NEW_ID, old_id, id);
  return CNF_DONE;
}

CNF_RESULT cnf_update(int type, void* record) { return update_record(type, record, true); }

CNF_RESULT cnf_update_quiet(int type, void* record) { return update_record(type, record, false); }

CNF_RESULT cnf_delete(int type, int id) {
  if (id == 0 || (type == TABLE_TYPE_USER && id == 1)) {
    return CNF_FAILED;  // the built-in Admin cannot be deleted
  }
  if (id < 0) {
    const int real = db_change_map_id(type, id);
    if (real != 0) {
      id = real;
    }
  }
  const TABLE_DESCRIPTOR* table = cnf_table(type);
  if (table == nullptr || (type == TABLE_TYPE_USER && id == 1)) {
    return CNF_FAILED;
  }
  DB_COND_LIST cond;
  if (cond.add("id", std::to_string(id).c_str()) != DB_OK ||
      db_delete(cnf_context(), table->name, cond.head) != DB_OK) {
    return CNF_FAILED;
  }
  db_change_record(type, DB_CHANGE_DELETED, id, 0);
  db_notify(id, type, DB_ROW_REMOVED);
  return CNF_DONE;
}

void cnf_delete_logged(int type, int id) {
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return;
  }
  // A delete or commit that failed is logged by the engine; the removal line is only for a removed row.
  if (cnf_delete(type, id) != CNF_DONE) {
    (void)cnf_rollback_transaction();
    return;
  }
  if (cnf_end_transaction() != DB_TXN_ENDED) {
    return;
  }
  log_both(LOG_ERR, LOG_CAT_CNFGET, "row (type : %d, id : %u) removed", type, static_cast<unsigned>(id));
}

CNF_USER_RESULT cnf_user_insert(USER_S* record) {
  if (record == nullptr) {
    return CNF_USER_REFUSED;
  }
  int total = 0;
  if (table_full(tables_by_type(TABLE_TYPE_USER), &total)) {
    log_both(LOG_ERR, LOG_CAT_CNFGET, "User table full (%d items), cannot insert more data", total);
    return CNF_USER_REFUSED;
  }
  const CNF_USER_RESULT rule = user_rules(record, true);
  if (rule != CNF_USER_OK) {
    return rule;
  }
  int id = 0;
  if (db_insert(cnf_context(), "USER", record, &id) != DB_OK) {
    return CNF_USER_INSERT_FAILED;
  }
  record->id = id;
  db_notify(id, TABLE_TYPE_USER, DB_ROW_INSERTED);
  return CNF_USER_OK;
}

CNF_USER_RESULT cnf_user_update(USER_S* record) {
  if (record == nullptr) {
    return CNF_USER_REFUSED;
  }
  const CNF_USER_RESULT rule = user_rules(record, false);
  if (rule != CNF_USER_OK) {
    return rule;
  }
  const int32_t id = record->id;
  const int32_t flags = record->user_flags;
  if (id == 1 && (flags & 1) == 0) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Admin must have admin flag");
    return CNF_USER_ADMIN_RULE;
  }
  if (db_update(cnf_context(), "USER", record) != DB_OK) {
    return CNF_USER_ADMIN_RULE;
  }
  db_notify(id, TABLE_TYPE_USER, DB_ROW_UPDATED);
  return CNF_USER_OK;
}

CNF_LIFT_RESULT cnf_lift_insert(LIFT_S* record) {
  if (record == nullptr) {
    return CNF_LIFT_REFUSED;
  }
  int total = 0;
  if (table_full(tables_by_type(TABLE_TYPE_LIFT), &total)) {
    log_both(LOG_ERR, LOG_CAT_CNFGET, "Lift table full (%d items), cannot insert more data", total);
    return CNF_LIFT_REFUSED;
  }
  int id = 0;
  if (db_insert(cnf_context(), "LIFT", record, &id) != DB_OK) {
    return CNF_LIFT_INSERT_FAILED;
  }
  record->id = id;
  db_notify(id, TABLE_TYPE_LIFT, DB_ROW_INSERTED);
  return CNF_LIFT_OK;
}

CNF_LIFT_RESULT cnf_lift_update(LIFT_S* record) {
  if (record == nullptr) {
    return CNF_LIFT_REFUSED;
  }
  if (db_update(cnf_context(), "LIFT", record) != DB_OK) {
    return CNF_LIFT_UPDATE_FAILED;
  }
  db_notify(record->id, TABLE_TYPE_LIFT, DB_ROW_UPDATED);
  return CNF_LIFT_OK;
}
