// Table-type access for the configuration requests (see dbapi.h).
#include "common/db/dbapi.h"

#include "common/db/cnf.h"
#include "common/db/db_types.h"
#include "common/db/rtdb.h"
#include "common/db/tables.h"

namespace {

// Which transactions the batch of this thread opened, so that it ends only those (a transaction this thread
// already owned belongs to an outer caller).
struct BATCH {
  bool cnf = false;
  bool rtdb = false;
};
thread_local BATCH batch;

bool type_out_of_range(int type) { return static_cast<unsigned>(type) >= static_cast<unsigned>(TABLE_TYPE_LIMIT); }

bool refused_write(int type) { return type_out_of_range(type) || tables_is_runtime(type) != 0; }

}  // namespace

CNF_RESULT dbapi_get_item(int type, int id, DB_ROWS* rows, int* row_size) {
  if (id == 0 || type_out_of_range(type)) {
    return CNF_FAILED;
  }
  return tables_is_runtime(type) ? rtdb_get(type, id, rows, row_size) : cnf_get(type, id, rows, row_size);
}

CNF_RESULT dbapi_get_list(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size) {
  if (type_out_of_range(type)) {
    return CNF_FAILED;
  }
  return tables_is_runtime(type) ? rtdb_select(type, limit, offset, rows, total, row_size)
                                 : cnf_select(type, limit, offset, rows, total, row_size);
}

CNF_RESULT dbapi_insert(int type, void* record, int* new_id) {
  return refused_write(type) ? CNF_FAILED : cnf_insert(type, record, new_id);
}

CNF_RESULT dbapi_update(int type, void* record) { return refused_write(type) ? CNF_FAILED : cnf_update(type, record); }

CNF_RESULT dbapi_remove(int type, int id) { return refused_write(type) ? CNF_FAILED : cnf_delete(type, id); }

DBAPI_RESULT dbapi_begin(int /*unused*/) {
  const DB_TXN_BEGIN_RESULT cnf = cnf_begin_transaction();
  if (cnf == DB_TXN_BEGIN_FAILED) {
    return DBAPI_FAILED;
  }
  batch.cnf = cnf == DB_TXN_BEGUN;
  // Without a runtime transaction the batch still works; only its notifications would outlive a rollback.
  batch.rtdb = rtdb_begin_transaction() == DB_TXN_BEGUN;
  return DBAPI_OK;
}

DBAPI_RESULT dbapi_commit() {
  DBAPI_RESULT result = DBAPI_OK;
  if (batch.cnf) {
    result = cnf_end_transaction() == DB_TXN_ENDED ? DBAPI_OK : DBAPI_FAILED;
  }
  if (batch.rtdb) {
    // A batch whose configuration commit failed did not happen: its notifications and the runtime rows its
    // cascade touched go with it.
    if (result == DBAPI_OK) {
      // A failed runtime commit (logged by the engine) loses only this batch's notifications; the
      // configuration rows are committed, so the batch stands.
      (void)rtdb_end_transaction();
    } else {
      (void)rtdb_rollback_transaction();
    }
  }
  batch = BATCH{};
  return result;
}

DBAPI_RESULT dbapi_rollback() {
  // Both only say whether this thread owned the transaction, which the batch state already knows.
  if (batch.cnf) {
    (void)cnf_rollback_transaction();
  }
  if (batch.rtdb) {
    (void)rtdb_rollback_transaction();
  }
  batch = BATCH{};
  return DBAPI_OK;
}
