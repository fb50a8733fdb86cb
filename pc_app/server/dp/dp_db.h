// Everything the Data-protocol core asks of the databases, in one place.
//
// Each function goes through a table of operations (DP_DB_OPS). The product's
// table is the typed database access below; a test may install its own table
// (dp_db_set_ops), as the lines layer's phone operations allow:
//
//   dp_db_user_find                 cnf_user_find (first row)
//   dp_db_lift_find_by_sn           cnf_lift_find_by_sn (exactly one row)
//   dp_db_get_listen_port           cnf_get_listen_port
//   dp_db_get_max_user_tcp_con      cnf_get_max_user_tcp_con
//   dp_db_connection_add            rtdb_connection_add(0, 0, 0, ip, lport, rport)
//   dp_db_connection_delete         rtdb_connection_delete
//   dp_db_connection_set_login      rtdb_connection_set_login
//   dp_db_connection_count_users    rtdb_connection_count_users
//   dp_db_connection_count_lifts    rtdb_connection_count_lifts
//   dp_db_connection_count_communicators  rtdb_connection_count_communicators
//   dp_db_notify_dispatch           db_notify_dispatch

#pragma once

#include <cstdint>
#include <string>

#include "server/dp/dp_message.h"

// What a login needs of a USER or LIFT row.
struct DP_DB_ACCOUNT {
  int32_t id = 0;
  std::string password;     // clear text, as row records hold it
  uint32_t user_flags = 0;  // USER.user_flags (0 for lifts)
};

// 1 and the account when a row matches; 0 otherwise.
int dp_db_user_find(const std::string& username, DP_DB_ACCOUNT* out);
int dp_db_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out);

// 0 and the value; non-zero when the parameter cannot be read.
int dp_db_get_listen_port(int* port);
int dp_db_get_max_user_tcp_con(int* limit);

// CONNECTION rows of the runtime database.
int32_t dp_db_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port);
int dp_db_connection_delete(int32_t conn_id);
int dp_db_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id);
int dp_db_connection_count_users();
int dp_db_connection_count_lifts();
int dp_db_connection_count_communicators();

// Pending change notifications to the logged-in clients, then the listeners.
void dp_db_notify_dispatch();

// ---------------------------------------------------------------------------
// The seam
// ---------------------------------------------------------------------------

// One entry per function above, same meaning and results.
struct DP_DB_OPS {
  int (*user_find)(const std::string& username, DP_DB_ACCOUNT* out);
  int (*lift_find_by_sn)(const std::string& sn_num, DP_DB_ACCOUNT* out);
  int (*get_listen_port)(int* port);
  int (*get_max_user_tcp_con)(int* limit);
  int32_t (*connection_add)(const char* ip_text, uint16_t local_port, uint16_t remote_port);
  int (*connection_delete)(int32_t conn_id);
  int (*connection_set_login)(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id);
  int (*connection_count_users)();
  int (*connection_count_lifts)();
  int (*connection_count_communicators)();
  void (*notify_dispatch)();
};

// The table over the configuration and runtime databases.
const DP_DB_OPS* dp_db_real_ops();

// Installs a test's table; nullptr goes back to the real one. Call it while
// the network thread does not run, or before the test drives the stack.
void dp_db_set_ops(const DP_DB_OPS* ops);
