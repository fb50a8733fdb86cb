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

DB_TXN& rtdb_txn()
{
    static DB_TXN txn;
    return txn;
}

// The table of a runtime type; null for configuration and unknown types.
const TABLE_DESCRIPTOR* rtdb_table(int type)
{
    return tables_is_runtime(type) ? tables_by_type(type) : nullptr;
}

int32_t record_id(const void* record)
{
    int32_t id;
    memcpy(&id, static_cast<const unsigned char*>(record) + 4, sizeof id);
    return id;
}

void set_record_id(void* record, int32_t id)
{
    memcpy(static_cast<unsigned char*>(record) + 4, &id, sizeof id);
}

// Sets the size field of every record and, for TIME, its time to now.
void finish_rows(int type, DB_ROWS* rows, int row_size)
{
    const uint32_t size = static_cast<uint32_t>(row_size);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    for (int i = 0; i < rows->count; ++i) {
        memcpy(rows->row(i), &size, sizeof size);
        if (type == TABLE_TYPE_TIME) {
            memcpy(rows->row(i) + offsetof(TIME, time), &now, sizeof now);
        }
    }
}

DB_COND_LIST* cond_equal(DB_COND_LIST* cond, const char* column, int value)
{
    cond->add(column, std::to_string(value).c_str());
    return cond;
}

// Rows of CONNECTION whose column is greater than 0.
int count_positive(const char* column)
{
    DB_COND_LIST cond;
    int n = 0;
    if (cond.add(column, "0", COND_OP_GT) != 0 || db_count(rtdb_context(), "CONNECTION", cond.head, &n) != 0) {
        return 0;
    }
    return n;
}

}  // namespace

DB_CONTEXT* rtdb_context()
{
    static DB_CONTEXT ctx;
    return &ctx;
}

// ---- lifecycle ---------------------------------------------------------------------------------------------

int rtdb_init()
{
    // An older build kept the runtime database in this file; it must not be mistaken for live state.
    unlink("runtime_db.db");
    if (db_open(rtdb_context(), "runtime_db", &DB_RUNTIME_DESCRIPTOR, DB_OPEN_MEMORY) != 0) {
        return 1;
    }
    DB_ROWS rows;
    if (rtdb_select(TABLE_TYPE_TIME, 0, 0, &rows, nullptr, nullptr) == 1 && rows.count == 0 &&
        rtdb_begin_transaction() == DB_TXN_BEGUN) {
        TIME row{};
        row.size = sizeof row;
        int id = 0;
        rtdb_insert(TABLE_TYPE_TIME, &row, &id);
        rtdb_end_transaction();
    }
    return 0;
}

int rtdb_close()
{
    return db_close(rtdb_context());
}

// ---- transaction -------------------------------------------------------------------------------------------

int rtdb_begin_transaction()
{
    return db_txn_begin(rtdb_context(), &rtdb_txn(), "BEGIN TRANSACTION");
}

int rtdb_end_transaction()
{
    return db_txn_end(rtdb_context(), &rtdb_txn(), nullptr);
}

int rtdb_rollback_transaction()
{
    return db_txn_rollback(rtdb_context(), &rtdb_txn(), nullptr);
}

// ---- typed access ------------------------------------------------------------------------------------------

int rtdb_get(int type, int id, DB_ROWS* rows, int* row_size)
{
    const TABLE_DESCRIPTOR* table = rtdb_table(type);
    if (id == 0 || table == nullptr) {
        return 0;
    }
    if (row_size != nullptr) {
        *row_size = table->row_size;
    }
    if (rows != nullptr) {
        *rows = DB_ROWS{};
        DB_COND_LIST cond;
        if (db_select(rtdb_context(), table->name, cond_equal(&cond, "id", id)->head, rows, 0, 0) != 0) {
            *rows = DB_ROWS{};
        }
        finish_rows(type, rows, table->row_size);
    }
    return 1;
}

int rtdb_select(int type, int limit, int offset, DB_ROWS* rows, int* total, int* row_size)
{
    return rtdb_select_where(type, nullptr, {}, limit, offset, rows, total, row_size);
}

int rtdb_select_where(int type, const char* where, const std::vector<DB_VALUE>& args, int limit, int offset,
                      DB_ROWS* rows, int* total, int* row_size)
{
    const TABLE_DESCRIPTOR* table = rtdb_table(type);
    if (table == nullptr) {
        return 0;
    }
    db_typed_select_where(rtdb_context(), table, where, args, limit, offset, rows, total, row_size);
    if (rows != nullptr) {
        finish_rows(type, rows, table->row_size);
    }
    return 1;
}

int rtdb_insert(int type, void* record, int* new_id)
{
    const TABLE_DESCRIPTOR* table = rtdb_table(type);
    if (table == nullptr || record == nullptr || db_check_record_size(table, record) != 0) {
        return 0;
    }
    set_record_id(record, 0);
    int id = 0;
    if (db_insert(rtdb_context(), table->name, record, &id) != 0) {
        return 0;
    }
    set_record_id(record, id);
    if (new_id != nullptr) {
        *new_id = id;
    }
    db_notify(id, type, DB_ROW_INSERTED);
    return 1;
}

int rtdb_update(int type, void* record)
{
    const TABLE_DESCRIPTOR* table = rtdb_table(type);
    if (table == nullptr || record == nullptr || db_check_record_size(table, record) != 0) {
        return 0;
    }
    if (db_update(rtdb_context(), table->name, record) != 0) {
        return 0;
    }
    db_notify(record_id(record), type, DB_ROW_UPDATED);
    return 1;
}

int rtdb_delete(int type, int id)
{
    const TABLE_DESCRIPTOR* table = rtdb_table(type);
    if (id == 0 || table == nullptr) {
        return 0;
    }
    DB_COND_LIST cond;
    if (db_delete(rtdb_context(), table->name, cond_equal(&cond, "id", id)->head) != 0) {
        return 0;
    }
    db_notify(id, type, DB_ROW_REMOVED);
    return 1;
}

// ---- CONNECTION rows ---------------------------------------------------------------------------------------

int rtdb_connection_add(int user_id, int lift_id, int communicator_id, const char* ip_addr, uint16_t lport,
                        uint16_t rport)
{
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
    if (db_insert(rtdb_context(), "CONNECTION", &row, &id) != 0) {
        return 0;
    }
    db_notify(id, TABLE_TYPE_CONNECTION, DB_ROW_INSERTED);
    return id;
}

int rtdb_connection_find(int id, int user_id, int lift_id, int communicator_id, int* count, DB_ROWS* rows)
{
    const char* column = nullptr;
    int value = 0;
    if (id != 0) {
        column = "id", value = id;
    } else if (user_id != 0) {
        column = "user_id", value = user_id;
    } else if (lift_id != 0) {
        column = "lift_id", value = lift_id;
    } else if (communicator_id != 0) {
        column = "communicator_id", value = communicator_id;
    } else {
        return -1;
    }
    DB_ROWS found;
    DB_COND_LIST cond;
    if (db_select(rtdb_context(), "CONNECTION", cond_equal(&cond, column, value)->head, &found, 0, 0) != 0) {
        found = DB_ROWS{};
    }
    finish_rows(TABLE_TYPE_CONNECTION, &found, static_cast<int>(sizeof(CONNECTION)));
    if (count != nullptr) {
        *count = found.count;
    }
    if (rows != nullptr) {
        *rows = std::move(found);
    }
    return 0;
}

int rtdb_connection_count_users()
{
    return count_positive("user_id");
}

int rtdb_connection_count_lifts()
{
    return count_positive("lift_id");
}

int rtdb_connection_count_communicators()
{
    return count_positive("user_id");
}

int rtdb_connection_delete(int conn_id)
{
    if (conn_id == 0) {
        return -1;
    }
    DB_COND_LIST cond;
    const int result = db_delete(rtdb_context(), "CONNECTION", cond_equal(&cond, "id", conn_id)->head);
    db_notify(conn_id, TABLE_TYPE_CONNECTION, DB_ROW_REMOVED);
    return result;
}

int rtdb_connection_set_login(int conn_id, int user_id, int lift_id, int communicator_id)
{
    DB_ROWS rows;
    if (conn_id == 0 || rtdb_connection_find(conn_id, 0, 0, 0, nullptr, &rows) != 0 || rows.count == 0) {
        return -1;
    }
    CONNECTION row;
    memcpy(&row, rows.row(0), sizeof row);
    row.user_id = user_id;
    row.lift_id = lift_id;
    row.communicator_id = communicator_id;
    row.state = CONNECTION_STATE_LOGGED_IN;
    const int result = db_update(rtdb_context(), "CONNECTION", &row);
    db_notify(conn_id, TABLE_TYPE_CONNECTION, DB_ROW_UPDATED);
    return result;
}
