// The configuration database's transaction and its typed access.
//
// Every subsystem reads and writes the configuration database through these functions, naming a table by its
// TABLE_TYPE and handing over or receiving row records. Writes check the record size, keep the USER and LIFT
// rules, map a client's temporary (negative) ids inside a configuration transaction, record inserts and
// deletions in the change list and post change notifications (common/db/db_notify.h). The statements are built
// by the engine (common/db/sql.h) from the table descriptors.
//
// The configuration transaction: one per process at a time. Its lock is the configuration database's gate:
// the owner holds it from cnf_begin_transaction to cnf_end_transaction or cnf_rollback_transaction, and every
// other thread's write waits for it, so a rolled-back transaction never takes another thread's writes with it.
// The owner's change notifications are held back until the transaction ends (and posted then, also after a
// rollback, as before), so a reader that hears of a committed change finds it stored.
//
// Reads: with config.db in write-ahead-log mode (cnf_init) the process keeps a second, read-only connection to
// it. Every read of these functions goes through it, unless the calling thread owns the open configuration
// transaction (its reads must see its own writes): a reader neither waits for another thread's statement or
// commit nor sees rows that are not committed. Without the read connection (a database opened directly with
// db_open, as tests do) reads use the one connection and see the open transaction's rows.
//
// Results: reads and writes return a CNF_RESULT. A read is CNF_DONE for a known type (cnf_get also needs a
// non-zero id) whether or not a row was found or the select went through, so a caller that names its table by
// a constant may ignore it; cnf_count returns the engine's DB_RESULT; the transaction
// bracket returns DB_TXN_BEGIN_RESULT and DB_TXN_END_RESULT. Row arrays set the size field of every record.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "common/db/sql.h"
#include "common/db/tables.h"

// Result of the typed access of either database: cnf_, rtdb_ and dbapi_ reads and writes.
enum CNF_RESULT : int {
  CNF_FAILED = 0,  // unknown type, refused, or the engine failed (logged there)
  CNF_DONE = 1,
};

// ---- the configuration database ----------------------------------------------------------------------------

// The one configuration context of the process ("config", opened by the start-up with DB_CONFIG_DESCRIPTOR).
DB_CONTEXT* cnf_context();

// The connection a read of the calling thread uses: the read connection, or cnf_context() while the calling
// thread owns the open configuration transaction or no read connection is open.
DB_CONTEXT* cnf_read_context();

// Opens the read connection when cnf_context() is open on a file in write-ahead-log mode (nothing to do
// otherwise). 0, or 1 when it could not be opened (reads then stay on cnf_context()). Called before other
// threads read.
int cnf_read_open();
// Closes the read connection; called after the other threads have ended, before cnf_context() is closed.
void cnf_read_close();

// ---- transaction -------------------------------------------------------------------------------------------

// Result of cnf_begin_transaction and rtdb_begin_transaction.
enum DB_TXN_BEGIN_RESULT : int {
  DB_TXN_BEGUN = 0,          // the transaction was begun and the caller owns it
  DB_TXN_ALREADY_OWNED = 1,  // the calling thread already owns it: nothing changed, the caller must not end it
  DB_TXN_BEGIN_FAILED = 2,   // no transaction is open and the gate was given back; the caller skips its writes
};

// Result of the end and rollback functions of either database.
enum DB_TXN_END_RESULT : int {
  DB_TXN_ENDED = 0,          // committed (end) or rolled back (rollback)
  DB_TXN_NOT_OWNER = 1,      // the calling thread owns no open transaction; nothing happened
  DB_TXN_COMMIT_FAILED = 2,  // end only: the commit failed and everything since the begin was rolled back
};

// Begins the configuration transaction. A call from any other thread waits until the owner has ended or rolled
// back.
[[nodiscard]] DB_TXN_BEGIN_RESULT cnf_begin_transaction();
// Applies the cascade of the change list, empties it and commits. A failed cascade statement fails the commit.
[[nodiscard]] DB_TXN_END_RESULT cnf_end_transaction();
// Empties the change list without the cascade and rolls back: DB_TXN_ENDED or DB_TXN_NOT_OWNER.
DB_TXN_END_RESULT cnf_rollback_transaction();
// 1 while any thread owns the configuration transaction.
int cnf_transaction_is_open();
// 1 when the calling thread owns the configuration transaction.
int cnf_transaction_is_owner();

// ---- reads -------------------------------------------------------------------------------------------------

// The row size of a table type of either database, or 0.
int table_row_size(int type);

// The row count of the whole table into *count when given. DB_FAILED for an unknown type or a failed count.
[[nodiscard]] DB_RESULT cnf_count(int type, int* count);

// Stores the row size and, when rows is given, the row with this id (rows->count 0 when there is none).
// CNF_FAILED for id 0 or an unknown type (nothing stored).
CNF_RESULT cnf_get(int type, int id, DB_ROWS* rows, int* row_size);

// cnf_select_where without a condition.
CNF_RESULT cnf_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size);

// Stores the row count of the whole table (not of the selected rows) into *total, the row size into
// *row_size, and when rows is given the rows that match the condition (limit > 0 limits, offset > 0 skips
// together with a limit). The condition is SQL written from constants; every outside value goes through a
// '?' and args. CNF_FAILED for an unknown type, else CNF_DONE (also when the select fails, with no rows).
CNF_RESULT cnf_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                            DB_ROWS* rows, int* total, int* row_size);

// 1 when the row exists, else 0 (also for id 0 and unknown types).
int cnf_row_exists(int type, int id);

// The USER rows whose username equals the text; none, with a warning logged, when there is none.
DB_ROWS cnf_user_find(const char* username);

// The one LIFT row whose sn_num equals the text; none, with a warning logged, for a null text,
// no match or several.
DB_ROWS cnf_lift_find_by_sn(const char* sn_num);

// ---- writes ------------------------------------------------------------------------------------------------

// Inserts the record under a new id: the record's id and *new_id receive it. A negative id the record carried
// is recorded as the client's temporary id of the new row. CNF_FAILED for an unknown type, a size mismatch,
// a full table, a broken USER rule or an engine error.
[[nodiscard]] CNF_RESULT cnf_insert(int type, void* record, int* new_id);
// Updates the row of the record's id (a temporary id is mapped first) and posts DB_ROW_UPDATED.
[[nodiscard]] CNF_RESULT cnf_update(int type, void* record);
// The same without the notification; USER and LIFT rows still post theirs.
[[nodiscard]] CNF_RESULT cnf_update_quiet(int type, void* record);
// Deletes the row (a temporary id is mapped first), records the deletion and posts DB_ROW_REMOVED. The
// built-in user Admin (USER id 1) cannot be deleted.
[[nodiscard]] CNF_RESULT cnf_delete(int type, int id);
// Deletes a row in a configuration transaction of its own (skipped when none can be begun), so the cascade
// applies to it, and logs the removal once it is committed.
void cnf_delete_logged(int type, int id);

// Results of the USER rules and writes (used by cnf_insert and cnf_update).
enum CNF_USER_RESULT : int {
  CNF_USER_REFUSED = -1,  // no record, or the table is full (insert)
  CNF_USER_OK = 0,
  CNF_USER_INSERT_FAILED = 257,
  CNF_USER_ADMIN_RULE = 258,     // Admin renamed or without its admin flag; also a failed update
  CNF_USER_BAD_USERNAME = 272,   // not 1 to 16 characters
  CNF_USER_BAD_PASSWORD = 1025,  // not 2 to 32 characters of A-Z a-z 0-9 '-' '_'
};
// Results of the LIFT writes.
enum CNF_LIFT_RESULT : int {
  CNF_LIFT_REFUSED = -1,  // no record, or the table is full (insert)
  CNF_LIFT_OK = 0,
  CNF_LIFT_INSERT_FAILED = 513,
  CNF_LIFT_UPDATE_FAILED = 514,
};
[[nodiscard]] CNF_USER_RESULT cnf_user_insert(USER_S* record);
[[nodiscard]] CNF_USER_RESULT cnf_user_update(USER_S* record);
[[nodiscard]] CNF_LIFT_RESULT cnf_lift_insert(LIFT_S* record);
[[nodiscard]] CNF_LIFT_RESULT cnf_lift_update(LIFT_S* record);

// ---- typed select shared by both databases -----------------------------------------------------------------

// The body of cnf_select_where and rtdb_select_where on a given database: *total the table's row count, *row_size
// the record size, *rows the selected rows with their size fields set. Each out-parameter may be null.
void db_typed_select_where(DB_CONTEXT* ctx, const TABLE_DESCRIPTOR* table, const char* where,
                           const std::vector<DB_VALUE>& args, int limit, int offset, DB_ROWS* rows, int* total,
                           int* row_size);

// ---- transaction bracket shared by both databases ----------------------------------------------------------

// The state of one database's transaction: the owner holds the context's gate from BEGIN to END or ROLLBACK.
// open and owner are read without the gate by other threads.
struct DB_TXN {
  std::atomic<int> open{0};
  std::atomic<std::thread::id> owner{};
};

// The bracket of cnf_/rtdb_begin_transaction.
[[nodiscard]] DB_TXN_BEGIN_RESULT db_txn_begin(DB_CONTEXT* ctx, DB_TXN* txn, const char* begin_sql);
// Commits; a failed commit is rolled back. before_commit, when given, runs first inside the transaction, and
// when it fails the transaction is rolled back as a failed commit.
[[nodiscard]] DB_TXN_END_RESULT db_txn_end(DB_CONTEXT* ctx, DB_TXN* txn, DB_RESULT (*before_commit)());
// Rolls back: DB_TXN_ENDED or DB_TXN_NOT_OWNER. before_rollback, when given, runs first.
DB_TXN_END_RESULT db_txn_rollback(DB_CONTEXT* ctx, DB_TXN* txn, void (*before_rollback)());
// 1 when the calling thread owns the transaction.
int db_txn_is_owner(const DB_TXN* txn);
