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
// Readers do not wait and see the open transaction's rows.
//
// Return conventions: reads return 1 for a known type (cnf_get also needs a non-zero id) whether or not a row
// was found, else 0; writes return 1 when done, 0 when not; cnf_count returns 0 for a known type, 1 otherwise.
// Row arrays set the size field of every record.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "common/db/sql.h"
#include "common/db/tables.h"

// ---- the configuration database ----------------------------------------------------------------------------

// The one configuration context of the process ("config", opened by the start-up with DB_CONFIG_DESCRIPTOR).
DB_CONTEXT* cnf_context();

// ---- transaction -------------------------------------------------------------------------------------------

// cnf_begin_transaction, rtdb_begin_transaction: the transaction was begun and the caller owns it.
inline constexpr int DB_TXN_BEGUN = 0;
// The calling thread already owns an open transaction (nothing changed; the caller must not end it).
inline constexpr int DB_TXN_ALREADY_OWNED = 1;
// BEGIN failed: no transaction is open and the gate was given back; the caller skips its writes.
inline constexpr int DB_TXN_BEGIN_FAILED = 2;
// cnf_end_transaction, rtdb_end_transaction: the commit failed and everything since the begin was rolled back.
inline constexpr int DB_TXN_COMMIT_FAILED = 2;

// Begins the configuration transaction: DB_TXN_BEGUN, DB_TXN_ALREADY_OWNED or DB_TXN_BEGIN_FAILED. A call from
// any other thread waits until the owner has ended or rolled back.
int cnf_begin_transaction();
// Applies the cascade of the change list, empties it and commits: 0, 1 when the calling thread owns no open
// transaction (nothing happens), or DB_TXN_COMMIT_FAILED.
int cnf_end_transaction();
// Empties the change list without the cascade and rolls back: 0, or 1 when the calling thread owns none.
int cnf_rollback_transaction();
// 1 while any thread owns the configuration transaction.
int cnf_transaction_is_open();
// 1 when the calling thread owns the configuration transaction.
int cnf_transaction_is_owner();

// ---- reads -------------------------------------------------------------------------------------------------

// The row size of a table type of either database, or 0.
int table_row_size(int type);

// 0 for a known type, storing the row count of the whole table into *count when given; 1 otherwise.
int cnf_count(int type, int* count);

// Stores the row size and, when rows is given, the row with this id (rows->count 0 when there is none).
// 0 for id 0 or an unknown type (nothing stored), else 1.
int cnf_get(int type, int id, DB_ROWS* rows, int* row_size);

// cnf_select_where without a condition.
int cnf_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size);

// Stores the row count of the whole table (not of the selected rows) into *total, the row size into
// *row_size, and when rows is given the rows that match the condition (limit > 0 limits, offset > 0 skips
// together with a limit). The condition is SQL written from constants; every outside value goes through a
// '?' and args. 0 for an unknown type, else 1 (also when the select fails, with no rows).
int cnf_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                     DB_ROWS* rows, int* total, int* row_size);

// 1 when the row exists, else 0 (also for id 0 and unknown types).
int cnf_row_exists(int type, int id);

// The USER rows whose username equals the text; none (after the warning "User not found") when there is none.
DB_ROWS cnf_user_find(const char* username);

// The one LIFT row whose sn_num equals the text; none (after the warning "Lift not found") for a null text,
// no match or several.
DB_ROWS cnf_lift_find_by_sn(const char* sn_num);

// ---- writes ------------------------------------------------------------------------------------------------

// Inserts the record under a new id: the record's id and *new_id receive it. A negative id the record carried
// is recorded as the client's temporary id of the new row. 1 / 0 (unknown type, size mismatch, table full,
// a broken USER rule, an engine error).
int cnf_insert(int type, void* record, int* new_id);
// Updates the row of the record's id (a temporary id is mapped first) and posts DB_ROW_UPDATED. 1 / 0.
int cnf_update(int type, void* record);
// The same without the notification; USER and LIFT rows still post theirs.
int cnf_update_quiet(int type, void* record);
// Deletes the row (a temporary id is mapped first), records the deletion and posts DB_ROW_REMOVED. The
// built-in user Admin (USER id 1) cannot be deleted. 1 / 0.
int cnf_delete(int type, int id);
// Deletes a row in a configuration transaction of its own (skipped when none can be begun), so the cascade
// applies to it, and logs the removal.
void cnf_delete_logged(int type, int id);

// USER rules and writes (used by cnf_insert and cnf_update). Results:
inline constexpr int CNF_USER_OK = 0;
inline constexpr int CNF_USER_ADMIN_RULE = 258;     // Admin renamed or without its admin flag; also a failed update
inline constexpr int CNF_USER_INSERT_FAILED = 257;
inline constexpr int CNF_USER_BAD_USERNAME = 272;   // not 1 to 16 characters
inline constexpr int CNF_USER_BAD_PASSWORD = 1025;  // not 2 to 32 characters of A-Z a-z 0-9 '-' '_'
inline constexpr int CNF_LIFT_INSERT_FAILED = 513;
inline constexpr int CNF_LIFT_UPDATE_FAILED = 514;
// -1: no record, or the table is full (insert).
int cnf_user_insert(USER_S* record);
int cnf_user_update(USER_S* record);
int cnf_lift_insert(LIFT_S* record);
int cnf_lift_update(LIFT_S* record);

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

// The bracket of cnf_/rtdb_begin_transaction: DB_TXN_BEGUN, DB_TXN_ALREADY_OWNED or DB_TXN_BEGIN_FAILED.
int db_txn_begin(DB_CONTEXT* ctx, DB_TXN* txn, const char* begin_sql);
// Commits: 0, 1 when the calling thread is not the owner, DB_TXN_COMMIT_FAILED (then rolled back).
// before_commit, when given, runs first inside the transaction.
int db_txn_end(DB_CONTEXT* ctx, DB_TXN* txn, void (*before_commit)());
// Rolls back: 0, or 1 when the calling thread is not the owner. before_rollback, when given, runs first.
int db_txn_rollback(DB_CONTEXT* ctx, DB_TXN* txn, void (*before_rollback)());
// 1 when the calling thread owns the transaction.
int db_txn_is_owner(const DB_TXN* txn);
