// The runtime database: what the server knows only while it runs (change notifications, connections and
// tunnels, line states, call processors, storage roots, task states, the clock row). An SQLite database in
// memory, built from DB_RUNTIME_DESCRIPTOR at every start and lost at shutdown. Clients read it like the
// configuration database but never write it.
//
// The rtdb_ functions are the runtime twins of the typed configuration access (common/db/cnf.h), with the same
// return conventions; nothing here is recorded in the change list and negative ids are never mapped. Every
// TIME record handed out carries the current time (seconds since 1970): clients read the server's clock so.
//
// Threads: any thread may read and write. The runtime transaction is held like the configuration one: its
// owner holds the runtime gate from begin to end, so other threads' runtime writes (line states, task states,
// notifications) wait for it and are never rolled back with it. Lock order: the configuration transaction is
// begun before the runtime one (dbapi_begin), never while this thread holds only the runtime transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "common/db/sql.h"

// The one runtime context of the process ("runtime_db", in memory).
DB_CONTEXT* rtdb_context();

// ---- lifecycle ---------------------------------------------------------------------------------------------

// Deletes a stale "runtime_db.db" left in the current directory, opens the runtime database in memory and
// writes its one TIME row. 0, or 1 when the database cannot be opened (every runtime write then fails).
int rtdb_init();
// Closes the runtime database. 0.
int rtdb_close();

// ---- transaction -------------------------------------------------------------------------------------------

// As cnf_begin_transaction (DB_TXN_BEGUN, DB_TXN_ALREADY_OWNED, DB_TXN_BEGIN_FAILED) on the runtime database.
int rtdb_begin_transaction();
// 0 committed, 1 the calling thread owns no runtime transaction, DB_TXN_COMMIT_FAILED (rolled back).
int rtdb_end_transaction();
// 0 rolled back, 1 the calling thread owns no runtime transaction.
int rtdb_rollback_transaction();

// ---- typed access ------------------------------------------------------------------------------------------

// As cnf_get on the runtime tables. 0 for id 0 or an unknown type, else 1.
int rtdb_get(int type, int id, DB_ROWS* rows, int* row_size);
// rtdb_select_where without a condition.
int rtdb_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size);
// As cnf_select_where on the runtime tables: *total is the row count of the whole table.
int rtdb_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                      DB_ROWS* rows, int* total, int* row_size);

// Inserts under a new id (the record's id and *new_id receive it) and posts DB_ROW_INSERTED. 1 / 0 (unknown
// type, size mismatch, engine error).
int rtdb_insert(int type, void* record, int* new_id);
// Updates the row of the record's id and posts DB_ROW_UPDATED. 1 / 0.
int rtdb_update(int type, void* record);
// Deletes the row and posts DB_ROW_REMOVED. 1 / 0 (also for id 0).
int rtdb_delete(int type, int id);

// ---- CONNECTION rows ---------------------------------------------------------------------------------------

// CONNECTION.state values.
inline constexpr int32_t CONNECTION_STATE_LOGGED_IN = 1;
inline constexpr int32_t CONNECTION_STATE_CONNECTED = 2;

// Adds the row of a new connection (state connected; the address cut to 99 characters) and posts its insert.
// The new id, or 0 when the insert failed.
int rtdb_connection_add(int user_id, int lift_id, int communicator_id, const char* ip_addr, uint16_t lport,
                        uint16_t rport);

// Selects the CONNECTION rows whose column equals the first non-zero argument, in the order id, user_id,
// lift_id, communicator_id. *count and *rows receive the result when given. -1 when all four are 0, else 0.
int rtdb_connection_find(int id, int user_id, int lift_id, int communicator_id, int* count, DB_ROWS* rows);

// Rows with user_id > 0 (logged-in users and communicators), with lift_id > 0, and again with user_id > 0
// (a communicator's login fills user_id as well).
int rtdb_connection_count_users();
int rtdb_connection_count_lifts();
int rtdb_connection_count_communicators();

// Deletes a connection's row: -1 for id 0, else 0 / 1 as the delete went. Posts DB_ROW_REMOVED either way.
int rtdb_connection_delete(int conn_id);

// Stores a login into the connection's row (the three ids, state logged in): -1 when there is no such row,
// else 0 / 1 as the update went. Posts DB_ROW_UPDATED either way.
int rtdb_connection_set_login(int conn_id, int user_id, int lift_id, int communicator_id);
