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

#include "common/db/cnf.h"
#include "common/db/sql.h"

// The one runtime context of the process ("runtime_db", in memory).
DB_CONTEXT* rtdb_context();

// ---- lifecycle ---------------------------------------------------------------------------------------------

// Deletes a stale "runtime_db.db" left in the current directory, opens the runtime database in memory and
// writes its one TIME row. DB_FAILED when the database cannot be opened or the row written (every runtime
// write then fails).
[[nodiscard]] DB_RESULT rtdb_init();
// Closes the runtime database. Always DB_OK.
DB_RESULT rtdb_close();

// ---- transaction -------------------------------------------------------------------------------------------

// As cnf_begin_transaction on the runtime database.
[[nodiscard]] DB_TXN_BEGIN_RESULT rtdb_begin_transaction();
// Commits: DB_TXN_ENDED, DB_TXN_NOT_OWNER or DB_TXN_COMMIT_FAILED (rolled back).
[[nodiscard]] DB_TXN_END_RESULT rtdb_end_transaction();
// Rolls back: DB_TXN_ENDED or DB_TXN_NOT_OWNER.
DB_TXN_END_RESULT rtdb_rollback_transaction();

// ---- typed access ------------------------------------------------------------------------------------------

// As cnf_get on the runtime tables: CNF_FAILED for id 0 or an unknown type.
CNF_RESULT rtdb_get(int type, int id, DB_ROWS* rows, int* row_size);
// rtdb_select_where without a condition.
CNF_RESULT rtdb_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size);
// As cnf_select_where on the runtime tables: *total is the row count of the whole table.
CNF_RESULT rtdb_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                             DB_ROWS* rows, int* total, int* row_size);

// Inserts under a new id (the record's id and *new_id receive it) and posts DB_ROW_INSERTED. CNF_FAILED for
// an unknown type, a size mismatch or an engine error.
[[nodiscard]] CNF_RESULT rtdb_insert(int type, void* record, int* new_id);
// Updates the row of the record's id and posts DB_ROW_UPDATED.
[[nodiscard]] CNF_RESULT rtdb_update(int type, void* record);
// Deletes the row and posts DB_ROW_REMOVED (CNF_FAILED also for id 0).
[[nodiscard]] CNF_RESULT rtdb_delete(int type, int id);

// ---- CONNECTION rows ---------------------------------------------------------------------------------------

// CONNECTION.state values.
inline constexpr int32_t CONNECTION_STATE_LOGGED_IN = 1;
inline constexpr int32_t CONNECTION_STATE_CONNECTED = 2;

// Results of the CONNECTION row functions below.
enum RTDB_CONNECTION_RESULT : int {
  RTDB_CONNECTION_NO_ID = -1,  // no id to look for, or no such row
  RTDB_CONNECTION_OK = 0,
  RTDB_CONNECTION_FAILED = 1,  // the engine failed (logged there)
};

// Adds the row of a new connection (state connected; the address cut to 99 characters) and posts its insert.
// The new id, or 0 when the insert failed.
[[nodiscard]] int rtdb_connection_add(int user_id, int lift_id, int communicator_id, const char* ip_addr,
                                      uint16_t lport, uint16_t rport);

// Selects the CONNECTION rows whose column equals the first non-zero argument, in the order id, user_id,
// lift_id, communicator_id. *count and *rows receive the result when given (none when the select failed).
// RTDB_CONNECTION_NO_ID when all four are 0.
[[nodiscard]] RTDB_CONNECTION_RESULT rtdb_connection_find(int id, int user_id, int lift_id, int communicator_id,
                                                          int* count, DB_ROWS* rows);

// Rows with user_id > 0 (logged-in users and communicators), with lift_id > 0, and again with user_id > 0
// (a communicator's login fills user_id as well).
int rtdb_connection_count_users();
int rtdb_connection_count_lifts();
int rtdb_connection_count_communicators();

// Deletes a connection's row: RTDB_CONNECTION_NO_ID for id 0. Posts DB_ROW_REMOVED either way.
[[nodiscard]] RTDB_CONNECTION_RESULT rtdb_connection_delete(int conn_id);

// Stores a login into the connection's row (the three ids, state logged in): RTDB_CONNECTION_NO_ID when there
// is no such row. Posts DB_ROW_UPDATED either way.
[[nodiscard]] RTDB_CONNECTION_RESULT rtdb_connection_set_login(int conn_id, int user_id, int lift_id,
                                                               int communicator_id);
