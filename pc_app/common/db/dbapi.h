// Table-type access for the configuration requests of the Data protocol: the single entry that checks a
// client's table number, reads from the runtime or the configuration database by the table's kind, refuses
// every write of a runtime table, and brackets a client's batch in both databases' transactions at once.
//
// The table number is compared as an unsigned number: anything above 40 (a negative number too) is refused
// with CNF_FAILED and nothing logged. Reads and writes return the CNF_RESULT of the cnf_ and rtdb_ functions
// called; the batch functions a DBAPI_RESULT.
//
// Threads: the TCP server thread (requests) and the lines layer (reads). A batch runs on one thread from
// dbapi_begin to dbapi_commit or dbapi_rollback; while it is open, other threads' writes of either database
// wait for it. The batch's own reads see its uncommitted rows; other threads' reads of config.db see them only
// once committed (cnf.h), and its change notifications are posted with its commit.
#pragma once

#include "common/db/cnf.h"
#include "common/db/sql.h"

// Result of the batch functions.
enum DBAPI_RESULT : int {
  DBAPI_OK = 0,
  DBAPI_FAILED = 1,
};

// Reads one row (rows->count 0 when none): CNF_FAILED for id 0 or a type above 40, else the read's result.
[[nodiscard]] CNF_RESULT dbapi_get_item(int type, int id, DB_ROWS* rows, int* row_size);
// Reads a page of a table with the whole table's row count: CNF_FAILED for a type above 40, else the read's
// result.
[[nodiscard]] CNF_RESULT dbapi_get_list(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size);

// Writes of configuration tables; CNF_FAILED for a runtime type or a type above 40, else cnf_insert's,
// cnf_update's, cnf_delete's result.
[[nodiscard]] CNF_RESULT dbapi_insert(int type, void* record, int* new_id);
[[nodiscard]] CNF_RESULT dbapi_update(int type, void* record);
[[nodiscard]] CNF_RESULT dbapi_remove(int type, int id);

// Opens a batch: the configuration transaction (waiting while another thread owns it), then the runtime
// transaction. DBAPI_FAILED when the configuration transaction could not be begun (the batch must fail;
// nothing is open). The argument is not used.
[[nodiscard]] DBAPI_RESULT dbapi_begin(int unused);
// Commits the batch: DBAPI_FAILED when the configuration commit failed (everything since dbapi_begin was
// rolled back; the request must be answered as failed).
[[nodiscard]] DBAPI_RESULT dbapi_commit();
// Rolls the batch back, with the notifications its own writes posted. Always DBAPI_OK.
DBAPI_RESULT dbapi_rollback();
