// The Data-protocol core's view of the databases and tunnels: an in-memory
// stand-in until the typed database access takes its place.
#include "server/dp_db.h"

#include <map>
#include <mutex>

#include "common/log.h"
#include "server/dp_transaction.h"

namespace {

// An account row used for both users and lifts; for a lift, name holds the serial number and
// user_flags is always stored as 0.
struct MEM_ACCOUNT {
  int32_t id;
  std::string name;
  std::string password;
  uint32_t user_flags;
};

// Every public function holds lock for its whole body, so each call sees the store unchanged by
// other threads. params starts as listen_port 7008 and max_user_tcp_con 2, the same values
// dp_db_mem_reset restores. next_connection_id starts at 1 and only grows until a reset, so a
// deleted id is not handed out again.
struct MEM_STORE {
  std::mutex lock;
  std::vector<MEM_ACCOUNT> users;
  std::vector<MEM_ACCOUNT> lifts;
  std::map<std::string, int> params{{"listen_port", 7008}, {"max_user_tcp_con", 2}};
  std::map<int32_t, DP_DB_MEM_CONNECTION> connections;
  int32_t next_connection_id = 1;
  bool fail_connection_add = false;
};

// A function-local static: built once on first call, with initialization that C++11 makes
// thread-safe.
MEM_STORE& store() {
  static MEM_STORE s;
  return s;
}

// Returns 1 when the name is absent or holds a negative value, leaving *value untouched; e.g.
// after dp_db_mem_set_param("listen_port", -1) the port read fails.
int get_param(const char* name, int* value) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.params.find(name);
  if (it == s.params.end() || it->second < 0) return 1;
  *value = it->second;
  return 0;
}

// Counts rows whose chosen member is above 0; a row whose column holds 0 is not counted.
int count_connections(int32_t DP_DB_MEM_CONNECTION::*column) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  int n = 0;
  for (auto& entry : s.connections)
    if (entry.second.*column > 0) ++n;
  return n;
}

}  // namespace

// Linear search where the first matching name wins; 1 with out filled, 0 with out untouched.
int dp_db_user_find(const std::string& username, DP_DB_ACCOUNT* out) {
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

// A serial number on two or more lift rows returns 0 just as when none matches.
int dp_db_lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) {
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

int dp_db_get_listen_port(int* port) { return get_param("listen_port", port); }

int dp_db_get_max_user_tcp_con(int* limit) { return get_param("max_user_tcp_con", limit); }

// Returns the new id, or 0 while the failure switch is set; real ids start at 1, so 0 never names
// a row. A null ip_text is stored as empty and longer texts keep their first 99 characters.
int32_t dp_db_connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.fail_connection_add) return 0;
  DP_DB_MEM_CONNECTION row;
  row.id = s.next_connection_id++;
  row.ip_addr = std::string(ip_text ? ip_text : "").substr(0, 99);
  row.lport = local_port;
  row.rport = remote_port;
  // A new row has state 2; dp_db_connection_set_login changes it to 1.
  row.state = 2;
  s.connections[row.id] = row;
  return row.id;
}

int dp_db_connection_delete(int32_t conn_id) {
  // Id 0 is refused with -1 before the lock is taken; otherwise 0 when a row was erased, 1 for an
  // unknown id.
  if (conn_id == 0) return -1;
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.connections.erase(conn_id) ? 0 : 1;
}

int dp_db_connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.connections.find(conn_id);
  // An unknown id returns -1 and changes nothing.
  if (it == s.connections.end()) return -1;
  it->second.user_id = user_id;
  it->second.lift_id = lift_id;
  it->second.communicator_id = communicator_id;
  it->second.state = 1;
  return 0;
}

int dp_db_connection_count_users() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }

int dp_db_connection_count_lifts() { return count_connections(&DP_DB_MEM_CONNECTION::lift_id); }

// A communicator's login fills user_id as well, so this counts users too.
int dp_db_connection_count_communicators() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }

void dp_db_notify_dispatch() {}

int dp_tunnel_forward(TCP_CLIENT* session, const DP_RX& message, DP_TRANSACTION_MANAGER* manager) {
  (void)session;
  // An invalid message or tunnel 0 returns 1 with nothing queued.
  if (!dp_rx_valid(message) || dp_rx_tunnel(message) == 0) return 1;
  const char* text = dp_error_text(DP_ERR_UNKNOWN_TUNNEL);
  // The error answer carries the request's sequence number and tunnel.
  dp_manager_queue_packet(manager,
                          dp_error_answer(text, DP_ERR_UNKNOWN_TUNNEL, dp_rx_seq(message), dp_rx_tunnel(message)));
  log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Data protocol error: %s.", text);
  return 0;
}

// After this the next added connection gets id 1 again.
void dp_db_mem_reset() {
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
  // Rows come out in ascending id order, the order of std::map.
  for (auto& entry : s.connections) rows.push_back(entry.second);
  return rows;
}

// While set, dp_db_connection_add stores nothing and returns 0.
void dp_db_mem_fail_connection_add(bool fail) {
  MEM_STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_connection_add = fail;
}
