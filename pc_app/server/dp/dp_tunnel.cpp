// Tunnels: forwarding, opening and closing, and the closing of a gone
// connection's tunnels.
#include "server/dp/dp_tunnel.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/rtdb.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_session.h"
#include "server/dp/tcp_client.h"

namespace {

// Body length of the open request relayed to the lift; relay writes the transaction id at 4 and
// the lift's tunnel end as a u16 at 8.
constexpr uint32_t OPEN_BODY_LENGTH = 22;
// Where the lift id sits in the client's open request; dp_rx_u32 leaves 0 when the request is
// shorter, and tunnel_open_to_lift refuses a lift id of 0.
constexpr uint32_t OPEN_LIFT_ID_OFFSET = 14;
// u32 length at 0, u32 transaction id at 4, u16 tunnel id at 8: 4 + 4 + 2 = 10 bytes.
constexpr uint32_t CLOSE_BODY_LENGTH = 10;
constexpr uint32_t CLOSE_TUNNEL_OFFSET = 8;
// Bit of user_flags that lets tunnel_may_open accept the user without looking at the role.
constexpr uint32_t USER_FLAG_ADMIN = 1;

// Open (512) and close (513) at a client's request.
struct TUNNEL_SERVER : DP_TRANSACTION {
  // Used only in the start, finish and error log lines.
  const char* name = "";
  bool open = false;
  // Set on the first matching request, so a repeated request takes the failure path in
  // tunnel_server_process.
  bool requested = false;                  // the request itself was handled
  // A DP_MSG_OK from the requester finishes the transaction as done only once this is set; an
  // earlier OK fails it.
  bool reported = false;                   // message 4 or 5 went to the requester
  uint16_t requester_tunnel = 0;           // open: the requester's end
  int32_t peer_conn_id = 0;                // where the request was relayed
  DP_TRANSACTION_MANAGER* peer = nullptr;  // guest entry while the peer's answer is awaited
  // The seq id bound in the peer's manager by relay; leave_peer unbinds it there.
  uint16_t peer_seq = 0;
};

// The server's 513 towards the peer of a closing connection.
struct TUNNEL_CLOSE_CLIENT : DP_TRANSACTION {
  uint16_t close_id = 0;
};

void log_protocol_error(const char* text) {
  log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Data protocol error: %s.", text);
}

// Fills code and text from dp_error_text and always returns 1, so callers can return it as their
// refusal result.
int fail(int32_t code_value, int32_t* code, std::string* text, bool log) {
  const char* t = dp_error_text(code_value);
  if (code) *code = code_value;
  dp_report_error(text, t);
  if (log) log_protocol_error(t);
  return 1;
}

// False for ids of 0 or below, or unless exactly one row of exactly sizeof(TUNNEL) comes back; out
// is written only on success.
bool read_tunnel(int32_t id, TUNNEL* out) {
  if (id <= 0) return false;
  DB_ROWS rows;
  if (!rtdb_get(TABLE_TYPE_TUNNEL, id, &rows, nullptr)) return false;
  if (rows.count != 1 || rows.row_size != static_cast<int>(sizeof(TUNNEL))) return false;
  std::memcpy(out, rows.row(0), sizeof *out);
  return true;
}

// The live client of a CONNECTION row that can still take messages.
TCP_CLIENT* live_client(int32_t conn_id) {
  // A client that is closing or has lost its link or manager counts as gone, so nothing is queued
  // or registered on it.
  if (conn_id <= 0) return nullptr;
  TCP_CLIENT* c = tcp_client_find_by_conn_id(conn_id);
  if (!c || c->closing || !c->link || !c->manager) return nullptr;
  return c;
}

// Only the owner ends the transaction; one never registered (no owner) is left as it is.
void finish(DP_TRANSACTION* t) {
  if (t->owner) dp_transaction_finish(t->owner, t->id);
}

// Leaves the peer's manager: its entry and the seq id bound there, unless the
// peer already matched it. A peer that went away took both with it.
void leave_peer(TUNNEL_SERVER* o) {
  // peer is cleared before anything else, so the second call (from destroy after
  // handle_peer_answer) does nothing.
  DP_TRANSACTION_MANAGER* peer = o->peer;
  if (!peer) return;
  o->peer = nullptr;
  TCP_CLIENT* c = tcp_client_find_by_conn_id(o->peer_conn_id);
  // The peer's manager is touched only while the conn id still leads to a client with that same
  // manager; otherwise the peer is gone, and its entry and seq id went with it.
  if (!c || c->manager != peer) return;
  dp_manager_unbind_seq(peer, o->peer_seq, o->id);
  dp_manager_remove_transaction(peer, o);
}

// Runs at release, so a transaction ended early still leaves the peer's manager.
void tunnel_server_destroy(DP_TRANSACTION* t) { leave_peer(static_cast<TUNNEL_SERVER*>(t)); }

// Sends nothing: the answer to the request comes from tunnel_server_process handling the request
// message.
DP_PACKET_PTR tunnel_server_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction started type: %s, id: %u",
            static_cast<TUNNEL_SERVER*>(t)->name, t->id);
  return nullptr;
}

// A request of the server to the requester, bound to a seq id of its manager.
void send_to_requester(DP_TRANSACTION* t, DP_MESSAGE message) {
  if (!t->owner) return;
  dp_manager_bind_seq(t->owner, message, t->id);
  dp_manager_queue_packet(t->owner, dp_packet_new(std::move(message)));
}

// Body: u32 length 8, then the transaction id. Sets reported, so the requester's OK can later
// finish it as done.
void report_accepted(TUNNEL_SERVER* o) {
  DP_MESSAGE m = dp_message_new(8);
  dp_message_set_header(m, DP_MSG_TUNNEL_ACCEPTED, 0, o->tunnel_id);
  dp_put_u32le(dp_message_body(m), 8);
  dp_put_u32le(dp_message_body(m) + 4, o->id);
  send_to_requester(o, std::move(m));
  o->reported = true;
}

// n counts the terminating NUL. For the text "abc", n = 4 and the body is 26 + 4 = 30 bytes, with
// the text copied from offset 26.
void report_refused(TUNNEL_SERVER* o, int32_t code, const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size()) + 1;
  DP_MESSAGE m = dp_message_new(26 + n);
  dp_message_set_header(m, DP_MSG_TUNNEL_REFUSED, 0, o->tunnel_id);
  uint8_t* b = dp_message_body(m);
  dp_put_u32le(b, 26 + n);
  dp_put_u32le(b + 4, 22);
  dp_put_u32le(b + 8, o->id);
  dp_put_u32le(b + 12, static_cast<uint32_t>(code));
  dp_put_u32le(b + 16, 1);
  dp_put_u16le(b + 20, 34);
  dp_put_u32le(b + 22, n);
  std::memcpy(b + 26, text.c_str(), n);
  send_to_requester(o, std::move(m));
  o->reported = true;
}

// Relays the request to the peer: bound to a seq id of the peer's manager,
// the transaction entered there so that the answer reaches it.
bool relay(TUNNEL_SERVER* o, TCP_CLIENT* peer, uint16_t type, uint32_t body_length, uint16_t peer_tunnel) {
  if (!peer || dp_manager_add_transaction(peer->manager, o) != 0) return false;
  DP_MESSAGE m = dp_message_new(body_length);
  dp_message_set_header(m, type, 0, 0);
  dp_put_u32le(dp_message_body(m) + 4, o->id);
  dp_put_u16le(dp_message_body(m) + 8, peer_tunnel);
  dp_manager_bind_seq(peer->manager, m, o->id);
  o->peer = peer->manager;
  // Reads back the seq id that dp_manager_bind_seq wrote at bytes 4..5 of the message, so
  // leave_peer can unbind exactly that one.
  o->peer_seq = dp_get_u16le(m.data() + 4);
  o->peer_conn_id = peer->conn_id;
  dp_manager_queue_packet(peer->manager, dp_packet_new(std::move(m)));
  return true;
}

// Finishing from inside process is deferred until the callback returns, so o and rx stay usable
// for the error answer built with the request's seq and tunnel.
DP_PACKET_PTR refuse_request(TUNNEL_SERVER* o, const DP_RX& rx, int32_t code, const std::string& text) {
  log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL,
            o->open ? "Tunnel open trans error, reason: %s" : "Tunnel close trans error, reason: %s", text.c_str());
  dp_transaction_set_error(o, code, text.c_str());
  finish(o);
  return dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
}

// Checks run in order: session, permission, lift id, tunnel rows, relay. The immediate answer only
// gives the requester its end; acceptance or refusal follows later, once the lift answers.
DP_PACKET_PTR handle_open(TUNNEL_SERVER* o, const DP_RX& rx) {
  int32_t code = 0;
  std::string text;
  if (!session_check_transaction(o->session, DP_TT_TUNNEL_OPEN, &code, &text)) return refuse_request(o, rx, code, text);
  if (!tunnel_may_open(o->session)) {
    fail(DP_ERR_NOT_AUTHORIZED, &code, &text, false);
    return refuse_request(o, rx, code, text);
  }
  uint32_t lift_id = 0;
  dp_rx_u32(rx, OPEN_LIFT_ID_OFFSET, &lift_id);  // a short request names no lift
  int32_t a = 0, b = 0, lift_conn = 0;
  // Ids above INT32_MAX cannot be row ids and are refused without creating rows.
  if (lift_id > static_cast<uint32_t>(INT32_MAX) ||
      tunnel_open_to_lift(o->session, static_cast<int32_t>(lift_id), &a, &b, &lift_conn, &code, &text) != 0)
    return refuse_request(o, rx, code, text);
  // When no live lift client takes the relay, the requester's end (and with it the lift's end) is
  // deleted again, and the request is refused as not connected.
  if (!relay(o, live_client(lift_conn), DP_MSG_TUNNEL_OPEN, OPEN_BODY_LENGTH, static_cast<uint16_t>(b))) {
    int32_t ignored_code = 0;
    std::string ignored_text;
    int32_t other = 0, other_conn = 0;
    tunnel_close(o->session, a, &other, &other_conn, &ignored_code, &ignored_text);
    fail(DP_ERR_CLIENT_NOT_CONNECTED, &code, &text, true);
    return refuse_request(o, rx, code, text);
  }
  o->requester_tunnel = static_cast<uint16_t>(a);
  DP_MESSAGE answer = dp_message_new(6);
  dp_message_set_header(answer, DP_MSG_TUNNEL_OPEN_ANSWER, dp_rx_seq(rx), dp_rx_tunnel(rx));
  // The requester's own tunnel id, at body offset 4.
  dp_put_u16le(dp_message_body(answer) + 4, o->requester_tunnel);
  return dp_packet_new(std::move(answer));
}

// The rows go before relaying. The answer is built first because it is returned whether or not the
// peer can be told.
DP_PACKET_PTR handle_close(TUNNEL_SERVER* o, const DP_RX& rx) {
  int32_t code = 0;
  std::string text;
  if (!session_check_transaction(o->session, DP_TT_TUNNEL_CLOSE, &code, &text))
    return refuse_request(o, rx, code, text);
  uint16_t id = 0;
  dp_rx_u16(rx, CLOSE_TUNNEL_OFFSET, &id);  // a short request names no tunnel
  int32_t other = 0, other_conn = 0;
  if (tunnel_close(o->session, id, &other, &other_conn, &code, &text) != 0) return refuse_request(o, rx, code, text);
  DP_MESSAGE answer = dp_message_new(6);
  dp_message_set_header(answer, DP_MSG_TUNNEL_CLOSE_ANSWER, dp_rx_seq(rx), dp_rx_tunnel(rx));
  DP_PACKET_PTR packet = dp_packet_new(std::move(answer));
  // With no live peer the close is complete locally, so the transaction ends as done rather than
  // failed.
  if (!relay(o, live_client(other_conn), DP_MSG_TUNNEL_CLOSE, CLOSE_BODY_LENGTH, static_cast<uint16_t>(other))) {
    // Nobody is left to tell; the rows are gone.
    o->state = DP_TRANS_DONE;
    finish(o);
  }
  return packet;
}

// The peer's answer to the relayed request.
void handle_peer_answer(TUNNEL_SERVER* o, const DP_RX& rx) {
  // The peer's entry and seq go first, so nothing more from the peer reaches the transaction.
  leave_peer(o);
  const uint16_t type = dp_rx_type(rx);
  const uint16_t accepted = o->open ? DP_MSG_TUNNEL_OPEN_ANSWER : DP_MSG_TUNNEL_CLOSE_ANSWER;
  if (type == accepted) {
    report_accepted(o);
  } else if (type == DP_MSG_ERROR) {
    // A scratch record used only to parse the error's code and text; it is never registered.
    DP_TRANSACTION peer_error;
    dp_transaction_take_error(&peer_error, rx);
    if (o->open) {
      int32_t code = 0, other = 0, other_conn = 0;
      std::string text;
      // The lift refused the open, so both rows made in handle_open are removed before the refusal
      // is reported.
      tunnel_close(o->session, o->requester_tunnel, &other, &other_conn, &code, &text);
    }
    report_refused(o, peer_error.error_code, peer_error.error_text);
  } else {
    // Any other answer ends the transaction without reporting to the requester.
    o->state = DP_TRANS_FAILED;
    finish(o);
  }
}

DP_PACKET_PTR tunnel_server_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* o = static_cast<TUNNEL_SERVER*>(t);
  const uint16_t type = dp_rx_type(rx);
  // A message arriving through a guest manager (the peer's) is never treated as the requester's
  // request or OK.
  if (t->owner && m != t->owner) {
    // Through the peer's manager only the answer to the relayed request counts.
    if (o->peer == m && (type & DP_ANSWER_FLAG)) handle_peer_answer(o, rx);
    return nullptr;
  }
  const uint16_t request = o->open ? DP_MSG_TUNNEL_OPEN : DP_MSG_TUNNEL_CLOSE;
  if (!o->requested && type == request) {
    o->requested = true;
    return o->open ? handle_open(o, rx) : handle_close(o, rx);
  }
  if (type == DP_MSG_OK && o->reported) {
    log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction finished type: %s, id: %u", o->name, o->id);
    o->state = DP_TRANS_DONE;
    finish(o);
    return nullptr;
  }
  o->state = DP_TRANS_FAILED;
  finish(o);
  return nullptr;
}

// Both 512 and 513 use this one type; open chooses which request it accepts and what it logs.
DP_TRANSACTION* new_tunnel_server(bool open) {
  auto* t = dp_server_transaction<TUNNEL_SERVER>(open ? DP_TT_TUNNEL_OPEN : DP_TT_TUNNEL_CLOSE, tunnel_server_start,
                                                 tunnel_server_process, tunnel_server_destroy);
  if (!t) return nullptr;
  t->open = open;
  t->name = open ? "tunnel_open_server" : "tunnel_close_server";
  return t;
}

// ---------------------------------------------------------------------------
// tunnel_close_client
// ---------------------------------------------------------------------------

DP_PACKET_PTR close_client_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER* m) {
  auto* c = static_cast<TUNNEL_CLOSE_CLIENT*>(t);
  DP_MESSAGE msg = dp_message_new(CLOSE_BODY_LENGTH);
  dp_message_set_header(msg, DP_MSG_TUNNEL_CLOSE, 0, 0);
  dp_put_u32le(dp_message_body(msg), CLOSE_BODY_LENGTH);
  dp_put_u32le(dp_message_body(msg) + 4, t->id);
  dp_put_u16le(dp_message_body(msg) + 8, c->close_id);
  dp_manager_bind_seq(m, msg, t->id);
  t->state = DP_TRANS_STARTED;
  log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction started type: %s, id: %u", "tunnel_close_client", t->id);
  return dp_packet_new(std::move(msg));
}

// Acknowledges the peer's report with its own seq id and tunnel.
DP_PACKET_PTR empty_ok(const DP_RX& rx) {
  DP_MESSAGE ok = dp_message_new(0);
  dp_message_set_header(ok, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
  return dp_packet_new(std::move(ok));
}

// Code and text of a message 5 (its own offsets, each checked).
void take_refusal(DP_TRANSACTION* t, const DP_RX& rx) {
  t->state = DP_TRANS_FAILED;
  uint32_t code = 0, length_at = 0, length = 0;
  uint16_t text_at = 0;
  if (dp_rx_u32(rx, 12, &code)) t->error_code = static_cast<int32_t>(code);
  t->error_text.clear();
  if (!dp_rx_u32(rx, 4, &length_at) || !dp_rx_u16(rx, 20, &text_at) || !dp_rx_u32(rx, length_at, &length)) return;
  const uint8_t* text = dp_rx_at(rx, text_at, length);
  // strnlen stops at length, so text with no NUL is still bounded.
  if (text)
    t->error_text.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), length));
}

// Ends once the peer has reported (4 or 5) or refused; the peer's bare 0x8201
// changes nothing, and the sweep releases it if nothing more comes.
DP_PACKET_PTR close_client_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER*) {
  DP_PACKET_PTR answer;
  switch (dp_rx_type(rx)) {
    case DP_MSG_TUNNEL_ACCEPTED:
      t->progress = 100;
      t->state = DP_TRANS_DONE;
      log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction finished type: %s, id: %u", "tunnel_close_client", t->id);
      answer = empty_ok(rx);
      break;
    case DP_MSG_TUNNEL_REFUSED:
      take_refusal(t, rx);
      log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Tunnel close trans error, reason: %s", t->error_text.c_str());
      answer = empty_ok(rx);
      break;
    case DP_MSG_ERROR:
      dp_transaction_take_error(t, rx);
      log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Tunnel close trans error, reason: %s", t->error_text.c_str());
      break;
    // The immediate answer only confirms the request; the transaction waits for the report.
    case DP_MSG_TUNNEL_CLOSE_ANSWER: return nullptr;
    default: t->state = DP_TRANS_FAILED; break;
  }
  finish(t);
  return answer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Forwarding
// ---------------------------------------------------------------------------

int dp_tunnel_forward(TCP_CLIENT* session, const DP_RX& message, DP_TRANSACTION_MANAGER* manager) {
  // Invalid messages and tunnel 0 go on to normal routing (1).
  if (!dp_rx_valid(message) || dp_rx_tunnel(message) == 0) return 1;
  int32_t code = DP_ERR_UNKNOWN_TUNNEL;
  TUNNEL own{}, other{};
  // Forwards only when the message's tunnel belongs to this session and the two rows point at each
  // other.
  if (session && read_tunnel(dp_rx_tunnel(message), &own) && own.conn_id == session->conn_id &&
      read_tunnel(own.itunnel_id, &other) && other.itunnel_id == own.id) {
    TCP_CLIENT* peer = live_client(other.conn_id);
    if (peer) {
      DP_MESSAGE copy(message.data, message.data + message.length);
      // Rewrites the tunnel field at header offset 6 to the other end's id, so the peer sees its
      // own tunnel.
      dp_put_u16le(copy.data() + 6, static_cast<uint16_t>(other.id));
      // Queued straight on the peer's link: no transaction or seq id of either manager is
      // involved.
      dp_link_queue_packet(peer->link, dp_packet_new(std::move(copy)));
      return 0;
    }
    code = DP_ERR_CLIENT_NOT_CONNECTED;
  }
  const char* text = dp_error_text(code);
  // On an unknown tunnel or an absent peer, the sender gets an error with its own seq and tunnel,
  // and the message is consumed (0), not routed on.
  dp_manager_queue_packet(manager, dp_error_answer(text, code, dp_rx_seq(message), dp_rx_tunnel(message)));
  log_protocol_error(text);
  return 0;
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

int tunnel_may_open(const TCP_CLIENT* session) {
  const int32_t user_id = session_user_id(session);
  // Only a logged-in session with a positive user id may open.
  if (!session || session_state(session) != SESSION_LOGGED_IN || user_id <= 0) return 0;
  DB_ROWS rows;
  if (!cnf_get(TABLE_TYPE_USER, user_id, &rows, nullptr) || rows.count != 1 ||
      rows.row_size != static_cast<int>(sizeof(USER_S)))
    return 0;
  USER_S user;
  std::memcpy(&user, rows.row(0), sizeof user);
  const uint32_t flags = static_cast<uint32_t>(user.user_flags);
  const int32_t role_id = user.role;
  std::memset(&user, 0, sizeof user);  // the clear passwords do not linger
  if (flags & USER_FLAG_ADMIN) return 1;
  if (role_id <= 0) return 0;
  DB_ROWS role_rows;
  if (!cnf_get(TABLE_TYPE_ROLE, role_id, &role_rows, nullptr) || role_rows.count != 1 ||
      role_rows.row_size != static_cast<int>(sizeof(ROLE)))
    return 0;
  ROLE role;
  std::memcpy(&role, role_rows.row(0), sizeof role);
  // Without the admin bit, any one of these three role permissions allows opening.
  return role.lift_management != 0 || role.unplanned_actions_within_all_lift_groups != 0 ||
                 role.unplanned_actions_within_single_lift_group != 0
             ? 1
             : 0;
}

int tunnel_open_to_lift(TCP_CLIENT* session, int32_t lift_id, int32_t* tunnel_id, int32_t* lift_tunnel_id,
                        int32_t* lift_conn_id, int32_t* code, std::string* text) {
  // Every failure here is reported as not connected, with the error logged.
  if (!session || lift_id <= 0) return fail(DP_ERR_CLIENT_NOT_CONNECTED, code, text, true);
  // Only a connection logged in as that lift counts; of several, the newest.
  DB_ROWS rows;
  int32_t lift_conn = 0;
  if (rtdb_select_where(TABLE_TYPE_CONNECTION, "lift_id=?", {DB_VALUE(int64_t{lift_id})}, 0, 0, &rows, nullptr,
                        nullptr) &&
      rows.row_size == static_cast<int>(sizeof(CONNECTION))) {
    // Keeps the highest CONNECTION id among live, logged-in clients of that lift, other than the
    // requester.
    for (int i = 0; i < rows.count; ++i) {
      CONNECTION row;
      std::memcpy(&row, rows.row(i), sizeof row);
      TCP_CLIENT* c = live_client(row.id);
      if (c && c != session && session_state(c) == SESSION_LOGGED_IN && session_lift_id(c) == lift_id &&
          row.id > lift_conn)
        lift_conn = row.id;
    }
  }
  if (lift_conn == 0) return fail(DP_ERR_CLIENT_NOT_CONNECTED, code, text, true);

  TUNNEL a{};
  a.size = sizeof a;
  a.conn_id = session->conn_id;
  int32_t a_id = 0, b_id = 0;
  // Row a (the requester's end) is inserted first, so its id can be stored in b.
  if (!rtdb_insert(TABLE_TYPE_TUNNEL, &a, &a_id)) return fail(DP_ERR_CLIENT_NOT_CONNECTED, code, text, true);
  TUNNEL b{};
  b.size = sizeof b;
  b.conn_id = lift_conn;
  b.itunnel_id = a_id;
  const bool b_made = rtdb_insert(TABLE_TYPE_TUNNEL, &b, &b_id) != 0;
  // a gets its id before the update, which addresses the row by it. Example: a_id 7 and b_id 8
  // give a.itunnel_id = 8 and b.itunnel_id = 7.
  a.id = a_id;
  a.itunnel_id = b_id;
  // Ids travel as u16: a tunnel that cannot be addressed is not made.
  if (!b_made || a_id > TUNNEL_MAX_ID || b_id > TUNNEL_MAX_ID || !rtdb_update(TABLE_TYPE_TUNNEL, &a)) {
    // Undoing: a delete that fails is logged by the engine, and there is nothing further to undo.
    if (b_made) (void)rtdb_delete(TABLE_TYPE_TUNNEL, b_id);
    (void)rtdb_delete(TABLE_TYPE_TUNNEL, a_id);
    return fail(DP_ERR_CLIENT_NOT_CONNECTED, code, text, true);
  }
  if (tunnel_id) *tunnel_id = a_id;
  if (lift_tunnel_id) *lift_tunnel_id = b_id;
  if (lift_conn_id) *lift_conn_id = lift_conn;
  return 0;
}

// Only the caller's own end can be closed. The outputs are written only when both ends were
// paired.
int tunnel_close(TCP_CLIENT* session, int32_t tunnel_id, int32_t* other_tunnel_id, int32_t* other_conn_id,
                 int32_t* code, std::string* text) {
  TUNNEL own{}, other{};
  if (!session || !read_tunnel(tunnel_id, &own) || own.conn_id != session->conn_id)
    return fail(DP_ERR_UNKNOWN_TUNNEL, code, text, true);
  const bool paired = read_tunnel(own.itunnel_id, &other) && other.itunnel_id == own.id;
  // The tunnel is closed for both ends either way; a delete that fails is logged by the engine.
  if (paired) (void)rtdb_delete(TABLE_TYPE_TUNNEL, other.id);
  (void)rtdb_delete(TABLE_TYPE_TUNNEL, own.id);  // a half tunnel goes as well
  // An unpaired end is deleted yet still reported as an unknown tunnel.
  if (!paired) return fail(DP_ERR_UNKNOWN_TUNNEL, code, text, true);
  if (other_tunnel_id) *other_tunnel_id = other.id;
  if (other_conn_id) *other_conn_id = other.conn_id;
  return 0;
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

DP_TRANSACTION* tunnel_open_server(DP_TRANSACTION_MANAGER*) { return new_tunnel_server(true); }

DP_TRANSACTION* tunnel_close_server(DP_TRANSACTION_MANAGER*) { return new_tunnel_server(false); }

// Client side with no destroy callback; the 513 it sends carries the peer's tunnel id.
DP_TRANSACTION* tunnel_close_client(uint16_t tunnel_id) {
  auto* t = new (std::nothrow) TUNNEL_CLOSE_CLIENT();
  if (!t) return nullptr;
  t->close_id = tunnel_id;
  t->type = DP_TT_TUNNEL_CLOSE;
  t->server_side = 0;
  t->auto_free = 1;  // released by the sweep when the peer never reports
  t->start = close_client_start;
  t->process = close_client_process;
  return t;
}

// For each tunnel row of this connection: delete both ends, then send the peer's live client a 513
// naming its end.
void tunnel_close_connection(TCP_CLIENT* client) {
  if (!client || client->conn_id <= 0) return;
  DB_ROWS rows;
  if (!rtdb_select_where(TABLE_TYPE_TUNNEL, "conn_id=?", {DB_VALUE(int64_t{client->conn_id})}, 0, 0, &rows, nullptr,
                         nullptr) ||
      rows.row_size != static_cast<int>(sizeof(TUNNEL)))
    return;
  for (int i = 0; i < rows.count; ++i) {
    TUNNEL row;
    std::memcpy(&row, rows.row(i), sizeof row);
    int32_t other = 0, other_conn = 0, code = 0;
    std::string text;
    // A row that is not paired (or is already gone) is skipped with no message.
    if (tunnel_close(client, row.id, &other, &other_conn, &code, &text) != 0) continue;
    TCP_CLIENT* peer = live_client(other_conn);
    if (!peer) continue;
    DP_TRANSACTION* t = tunnel_close_client(static_cast<uint16_t>(other));
    if (!t) continue;
    // A local id: the peer's own requests can never carry it by accident.
    if (dp_transaction_register(peer->manager, t, dp_manager_new_trans_id(peer->manager, 1)) != 0)
      dp_transaction_release(t);
  }
}

// Registers the server-side constructors for the open (512) and close (513) requests.
void dp_tunnel_register_requests() {
  dp_register_request(DP_MSG_TUNNEL_OPEN, tunnel_open_server);
  dp_register_request(DP_MSG_TUNNEL_CLOSE, tunnel_close_server);
}
