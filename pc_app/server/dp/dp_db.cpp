// The Data-protocol core's view of the databases: the typed
// access of the configuration and runtime databases, or a test's table.
#include "server/dp/dp_db.h"

#include <atomic>
#include <cstring>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/param.h"
#include "common/db/rtdb.h"

namespace {

// Copies a text column of a packed row; the engine NUL-terminates it within its size.
std::string column_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Takes the first matching row, so a name with several rows still logs in, and refuses a row whose
// size differs from USER_S instead of reading it with the wrong layout. The row is copied into a
// local struct before its fields are read.
int real_user_find(const std::string& username, DP_DB_ACCOUNT* out) {
  DB_ROWS rows = cnf_user_find(username.c_str());
  if (rows.count < 1 || rows.row_size != static_cast<int>(sizeof(USER_S))) return 0;
  USER_S user;
  std::memcpy(&user, rows.row(0), sizeof user);
  out->id = user.id;
  out->password = column_text(user.password, sizeof user.password);
  out->user_flags = static_cast<uint32_t>(user.user_flags);
  std::memset(&user, 0, sizeof user);  // the clear password does not linger on the stack
  return 1;
}

// Unlike the user lookup, a serial number must match exactly one row: none or duplicates both give
// 0. A lift account always carries user_flags 0.
int real_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) {
  DB_ROWS rows = cnf_lift_find_by_sn(sn_num.c_str());
  if (rows.count != 1 || rows.row_size != static_cast<int>(sizeof(LIFT_S))) return 0;
  LIFT_S lift;
  std::memcpy(&lift, rows.row(0), sizeof lift);
  out->id = lift.id;
  out->password = column_text(lift.password, sizeof lift.password);
  out->user_flags = 0;
  std::memset(&lift, 0, sizeof lift);
  return 1;
}

// The three leading arguments are always 0 for connections added here.
int32_t real_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  return rtdb_connection_add(0, 0, 0, ip_text, local_port, remote_port);
}

int real_connection_delete(int32_t conn_id) { return rtdb_connection_delete(conn_id); }

int real_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  return rtdb_connection_set_login(conn_id, user_id, lift_id, communicator_id);
}

// The dispatcher's result is dropped so that this matches the void notify_dispatch entry.
void real_notify_dispatch() { (void)db_notify_dispatch(); }

// Aggregate initialisation is positional, so this order must follow the field order of DP_DB_OPS.
// Entries whose signatures already match point straight at the database functions.
const DP_DB_OPS k_real_ops = {
    real_user_find,
    real_lift_find_by_sn,
    cnf_get_listen_port,
    cnf_get_max_user_tcp_con,
    real_connection_add,
    real_connection_delete,
    real_connection_set_login,
    rtdb_connection_count_users,
    rtdb_connection_count_lifts,
    rtdb_connection_count_communicators,
    real_notify_dispatch,
};

// Release in dp_db_set_ops pairs with acquire in ops(), so a reader sees a table that was fully
// built before it was installed.
std::atomic<const DP_DB_OPS*> g_ops{&k_real_ops};

const DP_DB_OPS& ops() { return *g_ops.load(std::memory_order_acquire); }

}  // namespace

const DP_DB_OPS* dp_db_real_ops() { return &k_real_ops; }

// A null argument maps back to the real table, which keeps g_ops non-null so ops() can dereference
// it without a check.
void dp_db_set_ops(const DP_DB_OPS* table) { g_ops.store(table ? table : &k_real_ops, std::memory_order_release); }

// Each wrapper loads the table again on every call, so a newly installed table takes effect from
// the next call.
int dp_db_user_find(const std::string& username, DP_DB_ACCOUNT* out) { return ops().user_find(username, out); }

int dp_db_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) { return ops().lift_find_by_sn(sn_num, out); }

int dp_db_get_listen_port(int* port) { return ops().get_listen_port(port); }

int dp_db_get_max_user_tcp_con(int* limit) { return ops().get_max_user_tcp_con(limit); }

int32_t dp_db_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  return ops().connection_add(ip_text, local_port, remote_port);
}

int dp_db_connection_delete(int32_t conn_id) { return ops().connection_delete(conn_id); }

int dp_db_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  return ops().connection_set_login(conn_id, user_id, lift_id, communicator_id);
}

int dp_db_connection_count_users() { return ops().connection_count_users(); }

int dp_db_connection_count_lifts() { return ops().connection_count_lifts(); }

int dp_db_connection_count_communicators() { return ops().connection_count_communicators(); }

void dp_db_notify_dispatch() { ops().notify_dispatch(); }
