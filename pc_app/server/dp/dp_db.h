// Everything the Data-protocol core asks of the databases and of the tunnel
// module, in one place.
//
// Each function is one call of the typed database access (below). Tests of
// the protocol core alone may switch the whole seam, for the rest of the
// process, to a small in-memory stand-in (accounts, parameters, CONNECTION
// rows) by calling dp_db_mem_reset and filling it through dp_db_mem_*:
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
//
// dp_tunnel_forward is the tunnel module's (server/dp_tunnel.h).
//
// Threads: the stand-in has its own lock (tests fill it from their thread
// while the network thread reads it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/dp/dp_message.h"

struct TCP_CLIENT;
struct DP_TRANSACTION_MANAGER;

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

// 1 when the message names no tunnel (dispatch goes on); 0 when it was
// forwarded or refused here.
int dp_tunnel_forward(TCP_CLIENT* session, const DP_RX& message, DP_TRANSACTION_MANAGER* manager);

// ---------------------------------------------------------------------------
// The in-memory stand-in
// ---------------------------------------------------------------------------

struct DP_DB_MEM_CONNECTION {
  int32_t id = 0;
  int32_t user_id = 0;
  int32_t lift_id = 0;
  int32_t communicator_id = 0;
  std::string ip_addr;
  int32_t lport = 0;
  int32_t rport = 0;
  int32_t state = 0;  // 2 connected, 1 logged in
};

// Switches the seam to the stand-in and empties it; parameters back to
// listen_port 7008, max_user_tcp_con 2.
void dp_db_mem_reset();
void dp_db_mem_add_user(int32_t id, const std::string& username, const std::string& password, uint32_t user_flags);
void dp_db_mem_add_lift(int32_t id, const std::string& sn_num, const std::string& password);
// Sets an integer parameter ("listen_port", "max_user_tcp_con"); a negative
// value makes it unreadable.
void dp_db_mem_set_param(const std::string& name, int value);
std::vector<DP_DB_MEM_CONNECTION> dp_db_mem_connections();
// While set, dp_db_connection_add fails (returns 0).
void dp_db_mem_fail_connection_add(bool fail);
