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

bool type_out_of_range(int type)
{
    return static_cast<unsigned>(type) >= static_cast<unsigned>(TABLE_TYPE_LIMIT);
}

bool refused_write(int type)
{
    return type_out_of_range(type) || tables_is_runtime(type) != 0;
}

}  // namespace

int dbapi_get_item(int type, int id, DB_ROWS* rows, int* row_size)
{
    if (id == 0 || type_out_of_range(type)) {
        return 0;
    }
    return tables_is_runtime(type) ? rtdb_get(type, id, rows, row_size) : cnf_get(type, id, rows, row_size);
}

int dbapi_get_list(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size)
{
    if (type_out_of_range(type)) {
        return 0;
    }
    return tables_is_runtime(type) ? rtdb_select(type, limit, offset, rows, total, row_size)
                                   : cnf_select(type, limit, offset, rows, total, row_size);
}

int dbapi_insert(int type, void* record, int* new_id)
{
    return refused_write(type) ? 0 : cnf_insert(type, record, new_id);
}

int dbapi_update(int type, void* record)
{
    return refused_write(type) ? 0 : cnf_update(type, record);
}

int dbapi_remove(int type, int id)
{
    return refused_write(type) ? 0 : cnf_delete(type, id);
}

int dbapi_begin(int /*unused*/)
{
    const int cnf = cnf_begin_transaction();
    if (cnf == DB_TXN_BEGIN_FAILED) {
        return 1;
    }
    batch.cnf = cnf == DB_TXN_BEGUN;
    // Without a runtime transaction the batch still works; only its notifications would outlive a rollback.
    batch.rtdb = rtdb_begin_transaction() == DB_TXN_BEGUN;
    return 0;
}

int dbapi_commit()
{
    int result = 0;
    if (batch.cnf) {
        result = cnf_end_transaction() == 0 ? 0 : 1;
    }
    if (batch.rtdb) {
        // A batch whose configuration commit failed did not happen: its notifications and the runtime rows its
        // cascade touched go with it.
        if (result == 0) {
            rtdb_end_transaction();
        } else {
            rtdb_rollback_transaction();
        }
    }
    batch = BATCH{};
    return result;
}

int dbapi_rollback()
{
    if (batch.cnf) {
        cnf_rollback_transaction();
    }
    if (batch.rtdb) {
        rtdb_rollback_transaction();
    }
    batch = BATCH{};
    return 0;
}
