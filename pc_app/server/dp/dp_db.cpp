// The Data-protocol core's view of the databases and tunnels: the typed
// access of the configuration and runtime databases, or the in-memory
// stand-in once a test has called dp_db_mem_reset.
#include "server/dp/dp_db.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/param.h"
#include "common/db/rtdb.h"
#include "common/log.h"
#include "server/dp/dp_transaction.h"

namespace {

std::atomic<bool> g_use_memory{false};

struct MEM_ACCOUNT {
  int32_t id;
  std::string name;
  std::string password;
  uint32_t user_flags;
};

struct MEM_STORE {
  std::mutex lock;
  std::vector<MEM_ACCOUNT> users;
  std::vector<MEM_ACCOUNT> lifts;
  std::map<std::string, int> params{{"listen_port", 7008}, {"max_user_tcp_con", 2}};
  std::map<int32_t, DP_DB_MEM_CONNECTION> connections;
  int32_t next_connection_id = 1;
  bool fail_connection_add = false;
};

MEM_STORE& store() {
  static MEM_STORE s;
  return s;
}

int get_param(const char* name, int* value) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.params.find(name);
  if (it == s.params.end() || it->second < 0) return 1;
  *value = it->second;
  return 0;
}

int count_connections(int32_t DP_DB_MEM_CONNECTION::*column) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  int n = 0;
  for (auto& entry : s.connections)
    if (entry.second.*column > 0) ++n;
  return n;
}

}  // namespace

static int mem_user_find(const std::string& username, DP_DB_ACCOUNT* out) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  for (const MEM_ACCOUNT& a : s.users) {
    if (a.name == username) {
      out->id = a.id;
      out->password = a.password;
      out->user_flags = a.user_flags;
      return 1;
    }
  }
  return 0;
}

static int mem_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  const MEM_ACCOUNT* found = nullptr;
  for (const MEM_ACCOUNT& a : s.lifts) {
    if (a.name != sn_num) continue;
    if (found) return 0;  // several rows refuse
    found = &a;
  }
  if (!found) return 0;
  out->id = found->id;
  out->password = found->password;
  out->user_flags = 0;
  return 1;
}

static int mem_get_listen_port(int* port) { return get_param("listen_port", port); }

static int mem_get_max_user_tcp_con(int* limit) { return get_param("max_user_tcp_con", limit); }

static int32_t mem_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.fail_connection_add) return 0;
  DP_DB_MEM_CONNECTION row;
  row.id = s.next_connection_id++;
  row.ip_addr = std::string(ip_text ? ip_text : "").substr(0, 99);
  row.lport = local_port;
  row.rport = remote_port;
  row.state = 2;
  s.connections[row.id] = row;
  return row.id;
}

static int mem_connection_delete(int32_t conn_id) {
  if (conn_id == 0) return -1;
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.connections.erase(conn_id) ? 0 : 1;
}

static int mem_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.connections.find(conn_id);
  if (it == s.connections.end()) return -1;
  it->second.user_id = user_id;
  it->second.lift_id = lift_id;
  it->second.communicator_id = communicator_id;
  it->second.state = 1;
  return 0;
}

static int mem_connection_count_users() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }

static int mem_connection_count_lifts() { return count_connections(&DP_DB_MEM_CONNECTION::lift_id); }

// A communicator's login fills user_id as well, so this counts users too.
static int mem_connection_count_communicators() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }


void dp_db_mem_reset() {
  g_use_memory = true;
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.users.clear();
  s.lifts.clear();
  s.params = {{"listen_port", 7008}, {"max_user_tcp_con", 2}};
  s.connections.clear();
  s.next_connection_id = 1;
  s.fail_connection_add = false;
}

void dp_db_mem_add_user(int32_t id, const std::string& username, const std::string& password, uint32_t user_flags) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.users.push_back({id, username, password, user_flags});
}

void dp_db_mem_add_lift(int32_t id, const std::string& sn_num, const std::string& password) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.lifts.push_back({id, sn_num, password, 0});
}

void dp_db_mem_set_param(const std::string& name, int value) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.params[name] = value;
}

std::vector<DP_DB_MEM_CONNECTION> dp_db_mem_connections() {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<DP_DB_MEM_CONNECTION> rows;
  for (auto& entry : s.connections) rows.push_back(entry.second);
  return rows;
}

void dp_db_mem_fail_connection_add(bool fail) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_connection_add = fail;
}

// ---------------------------------------------------------------------------
// The seam: the real databases, or the stand-in for the tests that asked for it.
// ---------------------------------------------------------------------------

namespace {

// Copies a text column of a packed row; the engine NUL-terminates it within its size.
std::string column_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

int dp_db_user_find(const std::string& username, DP_DB_ACCOUNT* out) {
  if (g_use_memory) return mem_user_find(username, out);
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

int dp_db_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) {
  if (g_use_memory) return mem_lift_find_by_sn(sn_num, out);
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

int dp_db_get_listen_port(int* port) {
  return g_use_memory ? mem_get_listen_port(port) : cnf_get_listen_port(port);
}

int dp_db_get_max_user_tcp_con(int* limit) {
  return g_use_memory ? mem_get_max_user_tcp_con(limit) : cnf_get_max_user_tcp_con(limit);
}

int32_t dp_db_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  if (g_use_memory) return mem_connection_add(ip_text, local_port, remote_port);
  return rtdb_connection_add(0, 0, 0, ip_text, local_port, remote_port);
}

int dp_db_connection_delete(int32_t conn_id) {
  return g_use_memory ? mem_connection_delete(conn_id) : rtdb_connection_delete(conn_id);
}

int dp_db_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  if (g_use_memory) return mem_connection_set_login(conn_id, user_id, lift_id, communicator_id);
  return rtdb_connection_set_login(conn_id, user_id, lift_id, communicator_id);
}

int dp_db_connection_count_users() {
  return g_use_memory ? mem_connection_count_users() : rtdb_connection_count_users();
}

int dp_db_connection_count_lifts() {
  return g_use_memory ? mem_connection_count_lifts() : rtdb_connection_count_lifts();
}

int dp_db_connection_count_communicators() {
  return g_use_memory ? mem_connection_count_communicators() : rtdb_connection_count_communicators();
}

void dp_db_notify_dispatch() {
  if (!g_use_memory) db_notify_dispatch();
}
