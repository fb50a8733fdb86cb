// The Data-protocol world of the fuzz targets: the server's request handlers, databases with a few
// accounts, a file storage with files in it, and connections without sockets that are fed byte streams and
// drained of frames, as the network thread does with real ones.
//
// Accounts (passwords in clear on the wire):
//   user "Admin" / "7q" (admin), user "keeper" / "keep-1" (role: storages, lift management, unplanned
//   actions), user "reader" / "read-1" (no rights, also logs in as a communicator), lift "SN-1" / "liftpw"
//   (LIFT id 1). Storage 1 is "<root>files" with "a.txt" (3 bytes), "b.bin" (3000 bytes) and "sub/".
//
// Every input starts from this state: a configuration database that an input changed is built again, the
// storage is put back, and the address's login failures are forgotten.
#pragma once

#include <arpa/inet.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/platform/settings.h"
#include "fuzz_env.h"
#include "server/dp/dp_cnf.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_file.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/dp_tunnel.h"
#include "server/dp/fs_storage.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

namespace qx_fuzz {

enum DP_LOGIN_AS : uint8_t {
  AS_NOBODY,     // connected, no version yet
  AS_VERSIONED,  // version 56 accepted
  AS_ADMIN,
  AS_KEEPER,
  AS_READER,
  AS_COMMUNICATOR,
  AS_LIFT,
  AS_COUNT
};

constexpr int32_t DP_FUZZ_LIFT_ID = 1;
constexpr int32_t DP_FUZZ_STORAGE_ID = 1;

inline std::string dp_storage_dir() { return std::string(scratch_root()) + "/storage/files"; }

namespace detail {

inline int64_t& baseline_changes() {
  static int64_t n = 0;
  return n;
}

inline int add_user(const char* name, const char* password, int32_t role, uint32_t flags) {
  USER_S u = blank_row<USER_S>();
  set_text(u.username, name);
  set_text(u.password, password);
  u.role = role;
  u.user_flags = flags;
  int id = 0;
  if (cnf_insert(TABLE_TYPE_USER, &u, &id) != 1) abort();
  return id;
}

// The rows every input starts from; ids come out the same each time on a fresh database.
inline void fill_configuration() {
  ROLE role = blank_row<ROLE>();
  set_text(role.name, "keeper");
  role.storages = 1;
  role.lift_management = 1;
  role.unplanned_actions_within_all_lift_groups = 1;
  int role_id = 0;
  if (cnf_insert(TABLE_TYPE_ROLE, &role, &role_id) != 1) abort();
  add_user("Admin", "7q", 0, 1);
  add_user("keeper", "keep-1", role_id, 0);
  add_user("reader", "read-1", 0, 0);
  LIFT_S lift = blank_row<LIFT_S>();
  set_text(lift.name, "lift");
  set_text(lift.password, "liftpw");
  set_text(lift.sn_num, "SN-1");
  int lift_id = 0;
  if (cnf_insert(TABLE_TYPE_LIFT, &lift, &lift_id) != 1 || lift_id != DP_FUZZ_LIFT_ID) abort();
  FS_STORAGE storage = blank_row<FS_STORAGE>();
  set_text(storage.name, "files");
  set_text(storage.root, std::string(scratch_root()) + "/storage/");
  set_text(storage.path, "files");
  storage.maximum_size = 1 << 20;
  int storage_id = 0;
  if (cnf_insert(TABLE_TYPE_FS_STORAGE, &storage, &storage_id) != 1 || storage_id != DP_FUZZ_STORAGE_ID) abort();
  baseline_changes() = sqlite3_total_changes64(cnf_context()->handle);
}

inline void fill_storage() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(dp_storage_dir(), ec);
  fs::create_directories(dp_storage_dir() + "/sub", ec);
  std::ofstream(dp_storage_dir() + "/a.txt", std::ios::binary) << "abc";
  std::ofstream(dp_storage_dir() + "/b.bin", std::ios::binary) << std::string(3000, 'b');
}

}  // namespace detail

// Once, from LLVMFuzzerInitialize.
inline void dp_world_init() {
  silence_console();
  open_databases();
  const std::string root = std::string(scratch_root()) + "/storage/";
  std::filesystem::create_directories(root);
  if (settings_set(SETTINGS_STORAGE_ROOTS, root.c_str()) != 0) abort();
  detail::fill_configuration();
  if (fs_mount_storages() != 1) abort();
  detail::fill_storage();
  // The handlers the TCP server registers at start, besides the session's own.
  session_register_requests();
  dp_cnf_register_requests();
  dp_tunnel_register_requests();
  dp_file_register();
}

// At the start of each input.
inline void dp_world_reset() {
  session_login_limiter_reset();
  if (sqlite3_total_changes64(cnf_context()->handle) != detail::baseline_changes()) {
    while (cnf_rollback_transaction() == 0) {
    }
    db_close(cnf_context());
    if (db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_MEMORY) != 0) abort();
    detail::fill_configuration();
  }
  detail::fill_storage();
}

// ---- messages as a peer writes them -------------------------------------------------------------------

inline void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string dp_message(uint16_t type, uint16_t seq, const std::string& body, uint16_t tunnel = 0) {
  std::string m;
  put16(m, 8);
  put16(m, type);
  put16(m, seq);
  put16(m, tunnel);
  return m + body;
}

inline std::string dp_frame(const std::string& message) {
  std::string f = "RD";
  put32(f, static_cast<uint32_t>(message.size() + 4));
  f += message;
  put32(f, crc32_compute(reinterpret_cast<const uint8_t*>(message.data()), static_cast<uint32_t>(message.size()), 0));
  return f + "ZM";
}

// ---- a connection -------------------------------------------------------------------------------------

// A listed client without a socket, freed by the reap like the server's (DpConn::reap, dp_close_all); the
// wrapper itself only points at it.
class DpConn {
 public:
  explicit DpConn(uint32_t buffer_size = 1 << 20) {
    tcp_clients_set_events(tcp_server_client_events());
    c_ = new TCP_CLIENT;
    c_->session = session_new(SESSION_CONNECTED);
    c_->socket = -1;
    inet_pton(AF_INET, "127.0.0.1", &c_->peer.sin_addr);
    c_->peer.sin_port = htons(40000);
    std::strcpy(c_->peer_text, "127.0.0.1");
    c_->conn_id = dp_db_connection_add("127.0.0.1", 0, 40000);
    c_->accepted_at = libwrap_ms_tick();
    c_->link = dp_link_new(buffer_size, TCP_LINK_KEEPALIVE_MS, TCP_LINK_RX_TIMEOUT_MS, c_, tcp_client_link_events());
    c_->manager = dp_manager_new(c_->link, c_, "SERVER", tcp_client_manager_events());
    dp_link_set_queue_cap(c_->link, 4 << 20);
    if (tcp_client_add(c_) != 0) abort();
    wrappers().push_back(this);
  }
  ~DpConn() { std::erase(wrappers(), this); }
  DpConn(const DpConn&) = delete;
  DpConn& operator=(const DpConn&) = delete;

  TCP_CLIENT* client() { return c_; }
  bool open() const { return c_ != nullptr && !c_->closing; }

  // The peer goes away first: the connection is closed and freed by the reap at the end of the network
  // thread's turn (its tunnels' other ends are told).
  void close() {
    if (c_ == nullptr) return;
    tcp_client_mark_closing(c_);
    reap();
  }

  // Frees every connection marked closing; their wrappers are empty from then on.
  static void reap() {
    for (DpConn* w : wrappers())
      if (w->c_ != nullptr && w->c_->closing) w->c_ = nullptr;
    tcp_clients_reap();
    dp_db_notify_dispatch();
  }

  // One receive call's bytes; nothing once the server closed the connection.
  void feed(const std::string& bytes) {
    if (!open() || bytes.empty()) return;
    dp_link_receive(c_->link, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    dp_db_notify_dispatch();
  }
  void send(uint16_t type, uint16_t seq, const std::string& body, uint16_t tunnel = 0) {
    feed(dp_frame(dp_message(type, seq, body, tunnel)));
  }

  // Frames the server produced, then (acknowledge) every request among them answered as a willing peer
  // does (a tunnel open or close with its own answer, anything else with OK), for at most rounds rounds: a
  // download, a listing or a tunnel runs to its end this way.
  void drain(bool acknowledge, int rounds = 16) {
    for (int r = 0; r < rounds && open(); ++r) {
      dp_file_work();  // a turn's share of the CRCs in progress
      struct REQUEST {
        uint16_t type, seq, tunnel;
      };
      std::vector<REQUEST> requests;
      uint32_t n = 0;
      while (const uint8_t* f = dp_link_next_frame(c_->link, &n)) {
        if (n < 20) continue;  // keep-alive
        const uint16_t type = static_cast<uint16_t>(f[8] | f[9] << 8);
        if ((type & DP_ANSWER_FLAG) == 0)
          requests.push_back(
              {type, static_cast<uint16_t>(f[10] | f[11] << 8), static_cast<uint16_t>(f[12] | f[13] << 8)});
      }
      if (!acknowledge || requests.empty()) return;
      for (const REQUEST& r : requests) {
        if (r.type == DP_MSG_TUNNEL_OPEN || r.type == DP_MSG_TUNNEL_CLOSE) {
          std::string body;
          put32(body, 0);
          put16(body, 0);
          send(r.type == DP_MSG_TUNNEL_OPEN ? DP_MSG_TUNNEL_OPEN_ANSWER : DP_MSG_TUNNEL_CLOSE_ANSWER, r.seq, body,
               r.tunnel);
        } else {
          send(DP_MSG_OK, r.seq, "", r.tunnel);
        }
      }
    }
  }

  // Version and login through the wire, as a client does.
  void log_in(uint8_t as) {
    if (as == AS_NOBODY) return;
    std::string version;
    put32(version, 6);
    put16(version, DP_VERSION);
    send(DP_MSG_VERSION, 1, version);
    static const struct {
      uint32_t kind;
      const char* name;
      const char* password;
    } logins[] = {{DP_LOGIN_USER, "Admin", "7q"},
                  {DP_LOGIN_USER, "keeper", "keep-1"},
                  {DP_LOGIN_USER, "reader", "read-1"},
                  {DP_LOGIN_COMMUNICATOR, "reader", "read-1"},
                  {DP_LOGIN_LIFT, "SN-1", "liftpw"}};
    if (as >= AS_ADMIN && as < AS_COUNT) {
      const auto& l = logins[as - AS_ADMIN];
      std::string body;
      put32(body, DP_LOGIN_BODY_LENGTH);
      put32(body, l.kind);
      put32(body, 0);
      std::string name(16, '\0'), password(32, '\0');
      std::memcpy(name.data(), l.name, std::strlen(l.name));
      std::memcpy(password.data(), l.password, std::strlen(l.password));
      send(DP_MSG_AUTHORIZATION, 2, body + name + password);
    }
    drain(false);
    if (as >= AS_ADMIN && (!open() || session_state(c_) != SESSION_LOGGED_IN))
      abort();  // the world is broken, not the input
  }

 private:
  static std::vector<DpConn*>& wrappers() {
    static std::vector<DpConn*> w;
    return w;
  }

  TCP_CLIENT* c_;
};

// Closes and frees every connection (tunnels, CONNECTION rows, links, managers).
inline void dp_close_all() {
  for (TCP_CLIENT* c = tcp_client_first(); c != nullptr; c = tcp_client_next(c)) tcp_client_mark_closing(c);
  DpConn::reap();
}

}  // namespace qx_fuzz
