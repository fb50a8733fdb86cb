// A small in-memory stand-in for the Data-protocol core's database seam
// (accounts, parameters, CONNECTION rows), for tests and benchmarks of the
// protocol stack without the databases. dp_db_mem_reset installs it and
// empties it; dp_db_mem_* fill and read it.
//
// Threads: it has its own lock (tests fill it from their thread while the
// network thread reads it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/dp/dp_db.h"

// One CONNECTION row. connection_add creates it with state 2 and the three ids at 0, and
// connection_set_login fills the ids and sets state 1. The counting functions take a row as filled
// for a column only when that id is above 0.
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

namespace dp_mem_db {

// Used for users and lifts alike. For a lift, name holds the serial number and user_flags is
// always 0, as dp_db_mem_add_lift stores it.
struct ACCOUNT {
  int32_t id;
  std::string name;
  std::string password;
  uint32_t user_flags;
};

// The one process-wide instance comes from store(), and every reader and writer holds lock while
// it touches it. next_connection_id starts at 1, so a stored row never has id 0; connection_add
// returns 0 for failure and connection_delete refuses 0.
struct STORE {
  std::mutex lock;
  std::vector<ACCOUNT> users;
  std::vector<ACCOUNT> lifts;
  std::map<std::string, int> params{{"listen_port", 7008}, {"max_user_tcp_con", 2}};
  std::map<int32_t, DP_DB_MEM_CONNECTION> connections;
  int32_t next_connection_id = 1;
  bool fail_connection_add = false;
};

inline STORE& store() {
  static STORE s;
  return s;
}

// Returns 0 and writes *value only when the name exists and its value is not negative; otherwise
// it returns 1 and leaves *value untouched. For example, after dp_db_mem_set_param("listen_port",
// -1), get_listen_port returns 1.
inline int get_param(const char* name, int* value) {
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.params.find(name);
  if (it == s.params.end() || it->second < 0) return 1;
  *value = it->second;
  return 0;
}

// column is a pointer to an id member, so the three counters share this loop. For example, with
// two rows of which only one has logged in with user_id 3, counting user_id gives 1.
inline int count_connections(int32_t DP_DB_MEM_CONNECTION::*column) {
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  int n = 0;
  for (auto& entry : s.connections)
    if (entry.second.*column > 0) ++n;
  return n;
}

// Returns 1 for the first user added under that name, so a later duplicate is never found. It
// returns 0 and leaves out untouched when no name matches.
inline int user_find(const std::string& username, DP_DB_ACCOUNT* out) {
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  for (const ACCOUNT& a : s.users) {
    if (a.name == username) {
      out->id = a.id;
      out->password = a.password;
      out->user_flags = a.user_flags;
      return 1;
    }
  }
  return 0;
}

// Unlike user_find, this scans the whole list: a serial number stored twice makes it return 0, the
// same as one stored never.
inline int lift_find_by_sn(const std::string& sn_num, DP_DB_ACCOUNT* out) {
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  const ACCOUNT* found = nullptr;
  for (const ACCOUNT& a : s.lifts) {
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

inline int get_listen_port(int* port) { return get_param("listen_port", port); }

inline int get_max_user_tcp_con(int* limit) { return get_param("max_user_tcp_con", limit); }

// While the failure flag is set, no id is consumed. Ids rise from 1 and are not reused after a
// delete until dp_db_mem_reset. A null ip_text becomes an empty string, and longer text is cut to
// 99 characters.
inline int32_t connection_add(const char* ip_text, uint16_t local_port, uint16_t remote_port) {
  STORE& s = store();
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

// Id 0, the failed-add result, gives -1 without taking the lock. An erased row gives 0 and an
// unknown id gives 1.
inline int connection_delete(int32_t conn_id) {
  if (conn_id == 0) return -1;
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.connections.erase(conn_id) ? 0 : 1;
}

// An unknown id gives -1. The ids are stored as given, so a login with lift_id 0 is not counted by
// connection_count_lifts even though its state becomes 1.
inline int connection_set_login(int32_t conn_id, int32_t user_id, int32_t lift_id, int32_t communicator_id) {
  STORE& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.connections.find(conn_id);
  if (it == s.connections.end()) return -1;
  it->second.user_id = user_id;
  it->second.lift_id = lift_id;
  it->second.communicator_id = communicator_id;
  it->second.state = 1;
  return 0;
}

inline int connection_count_users() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }

inline int connection_count_lifts() { return count_connections(&DP_DB_MEM_CONNECTION::lift_id); }

// A communicator's login fills user_id as well, so this counts users too.
inline int connection_count_communicators() { return count_connections(&DP_DB_MEM_CONNECTION::user_id); }

// No database, so no change notifications.
inline void notify_dispatch() {}

// Aggregate initialisation is positional, so this order must follow the field order of DP_DB_OPS.
// As an inline variable it is one object in every translation unit.
inline const DP_DB_OPS k_ops = {
    user_find,
    lift_find_by_sn,
    get_listen_port,
    get_max_user_tcp_con,
    connection_add,
    connection_delete,
    connection_set_login,
    connection_count_users,
    connection_count_lifts,
    connection_count_communicators,
    notify_dispatch,
};

}  // namespace dp_mem_db

// Installs the stand-in and empties it; parameters back to listen_port 7008,
// max_user_tcp_con 2.
inline void dp_db_mem_reset() {
  // The store is emptied under its lock, and the ops are installed only after the lock is
  // released.
  dp_mem_db::STORE& s = dp_mem_db::store();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.users.clear();
    s.lifts.clear();
    s.params = {{"listen_port", 7008}, {"max_user_tcp_con", 2}};
    s.connections.clear();
    s.next_connection_id = 1;
    s.fail_connection_add = false;
  }
  dp_db_set_ops(&dp_mem_db::k_ops);
}

// There is no duplicate check, and user_find returns the earliest entry.
inline void dp_db_mem_add_user(int32_t id, const std::string& username, const std::string& password,
                               uint32_t user_flags) {
  dp_mem_db::STORE& s = dp_mem_db::store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.users.push_back({id, username, password, user_flags});
}

// Adding the same serial number twice makes lift_find_by_sn fail for it.
inline void dp_db_mem_add_lift(int32_t id, const std::string& sn_num, const std::string& password) {
  dp_mem_db::STORE& s = dp_mem_db::store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.lifts.push_back({id, sn_num, password, 0});
}

// Sets an integer parameter ("listen_port", "max_user_tcp_con"); a negative
// value makes it unreadable.
inline void dp_db_mem_set_param(const std::string& name, int value) {
  dp_mem_db::STORE& s = dp_mem_db::store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.params[name] = value;
}

// Copies the rows in ascending id order, the map's order, so the caller can read them without the
// lock while the network thread changes the store.
inline std::vector<DP_DB_MEM_CONNECTION> dp_db_mem_connections() {
  dp_mem_db::STORE& s = dp_mem_db::store();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<DP_DB_MEM_CONNECTION> rows;
  for (auto& entry : s.connections) rows.push_back(entry.second);
  return rows;
}

// While set, dp_db_connection_add fails (returns 0).
inline void dp_db_mem_fail_connection_add(bool fail) {
  dp_mem_db::STORE& s = dp_mem_db::store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_connection_add = fail;
}
