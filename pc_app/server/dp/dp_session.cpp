// Session state, the gate, the version check and the login.
#include "server/dp/dp_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/sha256.h"
#include "server/dp/dp_auth.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_session_int.h"
#include "server/dp/tcp_client.h"

namespace {

// ---------------------------------------------------------------------------
// Failed logins per peer address
// ---------------------------------------------------------------------------

struct ADDRESS_FAILURES {
  // Refused logins from the address in its current window; address_failed restarts it from zero
  // when the previous failure is older than DP_LOGIN_WINDOW_MS.
  int failures = 0;
  // Millisecond tick of the latest failure; elapsed time is always taken as an unsigned
  // difference, so it stays right when the tick wraps.
  uint32_t last_ms = 0;
};

// Bounds the table: when it is full, address_failed first drops entries older than the window, and
// clears the whole table if that frees no room.
constexpr size_t LIMITER_MAX_ADDRESSES = 4096;

// One table for the whole process, shared by every connection; each read or write of addresses
// holds lock.
struct LOGIN_LIMITER {
  std::mutex lock;
  std::unordered_map<uint32_t, ADDRESS_FAILURES> addresses;  // guarded by lock
};

// Function-local static, so the table is built on first use.
LOGIN_LIMITER& limiter() {
  static LOGIN_LIMITER l;
  return l;
}

// Pause for a paused address, doubling with each failure past the threshold and capped at
// DP_LOGIN_MAX_PAUSE_MS. Its only caller checks the threshold first, so over stays in 0..16 and
// 1000 << 16 still fits in 32 bits. For example, 10 failures give 1000 ms, 12 give 4000 ms and 16
// give 64000 ms, which is capped to 60000.
uint32_t pause_ms(int failures) {
  const int over = std::min(failures - DP_LOGIN_ADDRESS_FAILURES, 16);
  return std::min<uint32_t>(1000u << over, DP_LOGIN_MAX_PAUSE_MS);
}

// True while logins from the address are refused unchecked.
bool address_paused(uint32_t address, uint32_t now) {
  LOGIN_LIMITER& l = limiter();
  std::lock_guard<std::mutex> guard(l.lock);
  auto it = l.addresses.find(address);
  if (it == l.addresses.end()) return false;
  const uint32_t since = now - it->second.last_ms;
  // An entry idle for longer than the window is erased here, so an address that has stayed quiet
  // starts again from zero.
  if (since > DP_LOGIN_WINDOW_MS) {
    l.addresses.erase(it);
    return false;
  }
  // The && keeps pause_ms from seeing a count below the threshold; a paused address is released
  // once the time since its last failure reaches the pause.
  return it->second.failures >= DP_LOGIN_ADDRESS_FAILURES && since < pause_ms(it->second.failures);
}

// Counts one failure of the address; returns its failures in the window.
int address_failed(uint32_t address, uint32_t now) {
  LOGIN_LIMITER& l = limiter();
  std::lock_guard<std::mutex> guard(l.lock);
  // Stale entries are swept only when the table is full, so a normal failure costs one lookup.
  if (l.addresses.size() >= LIMITER_MAX_ADDRESSES) {
    for (auto it = l.addresses.begin(); it != l.addresses.end();)
      it = now - it->second.last_ms > DP_LOGIN_WINDOW_MS ? l.addresses.erase(it) : std::next(it);
    if (l.addresses.size() >= LIMITER_MAX_ADDRESSES) l.addresses.clear();
  }
  // operator[] inserts a zeroed entry for an address failing for the first time.
  ADDRESS_FAILURES& f = l.addresses[address];
  // A failure that comes after a quiet window restarts the count instead of adding to old
  // failures.
  if (now - f.last_ms > DP_LOGIN_WINDOW_MS) f.failures = 0;
  ++f.failures;
  f.last_ms = now;
  return f.failures;
}

// ---------------------------------------------------------------------------
// Password check
// ---------------------------------------------------------------------------

// Text of a fixed field: up to the first NUL or the end of the field.
std::string field_text(const uint8_t* field, size_t size) {
  // strnlen bounds the scan by size, so a full field without a NUL yields exactly size characters.
  const char* p = reinterpret_cast<const char*>(field);
  return std::string(p, strnlen(p, size));
}

// A name fit for a log line: printable characters only.
std::string printable(const std::string& text) {
  // Every byte outside printable ASCII, including the bytes of multi-byte characters, becomes '?',
  // so a name cannot put control characters into the log.
  std::string out = text;
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

// Compares in time that does not depend on where the texts differ.
bool password_matches(const std::string& stored, uint32_t digested, const uint8_t* field) {
  // Digested form: the stored clear password is hashed here, and its lower-case hex is compared
  // with the received field over the first DP_DIGEST_COMPARED (30) characters.
  if (digested == 1) {
    uint8_t digest[65];
    if (sha256_digest(stored.data(), stored.size(), digest) != 0) return false;  // no digest matches nothing
    hex_encode_lower(digest, SHA256_DIGEST_BYTES, reinterpret_cast<char*>(digest));
    return CRYPTO_memcmp(digest, field, DP_DIGEST_COMPARED) == 0;
  }
  // Clear form: both texts are copied into zeroed 64-byte buffers and all 64 bytes are compared,
  // so the work depends neither on their lengths nor on where they differ.
  uint8_t given[64] = {}, wanted[64] = {};
  // The received password is at most 32 bytes; a full field has no NUL.
  const size_t given_length = strnlen(reinterpret_cast<const char*>(field), 32);
  const size_t wanted_length = std::min(stored.size(), sizeof wanted);
  std::memcpy(given, field, given_length);
  std::memcpy(wanted, stored.data(), wanted_length);
  const int differ = CRYPTO_memcmp(given, wanted, sizeof given);
  // Bitwise & evaluates all three tests without short-circuit branches. The length test fails for
  // any stored password longer than 32 bytes, and any digested value other than 0 or 1 fails.
  return (differ == 0) & (given_length == stored.size()) & (digested == 0);
}

// Sets the not-authorized code and text and returns 0, so callers can end with return refuse(...).
int refuse(int32_t* code, std::string* text) {
  if (code) *code = DP_ERR_NOT_AUTHORIZED;
  dp_report_error(text, dp_error_text(DP_ERR_NOT_AUTHORIZED));
  return 0;
}

// Null-tolerant step from connection to session, used by every query below.
DP_SESSION* of(const TCP_CLIENT* c) { return c ? c->session : nullptr; }

// Counts a refused login; the connection closes after too many.
void login_failed(TCP_CLIENT* c, DP_SESSION* s, const std::string& name, uint32_t kind, bool counted_for_address) {
  const uint32_t now = libwrap_ms_tick();
  // Refusals made while the address is paused, or when a communicator is not admitted, pass false,
  // so they add nothing to the address count and do not lengthen its pause.
  const int address_failures = counted_for_address ? address_failed(c->peer.sin_addr.s_addr, now) : 0;
  ++s->failed_logins;
  log_write(LOG_WARN, LOG_CAT_DATA_PROTOCOL, "Login refused for '%s' (kind %u) from %s:%d, %d failure(s)",
            printable(name).c_str(), kind, c->peer_text, ntohs(c->peer.sin_port),
            std::max(s->failed_logins, address_failures));
  // On the DP_LOGIN_MAX_FAILURES-th (5th) refusal the refusal answer still goes out before the
  // close; the close_when_sent test keeps later refusals from logging the close again.
  if (s->failed_logins >= DP_LOGIN_MAX_FAILURES && !c->close_when_sent) {
    tcp_client_close_when_sent(c);
    log_both(LOG_WARN, LOG_CAT_TCP, "Connection (%d) closed after %d failed logins", c->conn_id, s->failed_logins);
  }
}

// ---------------------------------------------------------------------------
// Transactions of requests 1 and 2
// ---------------------------------------------------------------------------

struct AUTHORIZATION_SERVER : DP_TRANSACTION {
  // Manager name captured when the transaction is built; it becomes the 32-byte name field of the
  // login answer.
  char manager_name[32] = {};
};

// Start shared by both requests: nothing is sent and the state is only marked started, because the
// answer comes from process.
DP_PACKET_PTR session_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  return nullptr;
}

// Serves one version request and finishes the transaction on every path, so each request gets at
// most one answer.
DP_PACKET_PTR version_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  int32_t code = 0;
  std::string text;
  DP_PACKET_PTR answer;
  uint16_t version = 0;
  // A gate refusal answers with the gate's code and leaves the transaction's state unchanged.
  if (!session_check_transaction(t->session, DP_TT_VERSION, &code, &text)) {
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Version error, reason: %s", text.c_str());
    answer = dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
  } else if (dp_rx_type(rx) != DP_MSG_VERSION) {
    // A message of another type gets no answer; the transaction is only marked failed before it
    // finishes.
    t->state = DP_TRANS_FAILED;
  } else if (!dp_rx_u16(rx, 4, &version) || !session_check_version(t->session, version, &code, &text)) {
    // A body too short to hold a version is no version we speak.
    code = DP_ERR_INCOMPATIBLE_VERSION;
    text = dp_error_text(code);
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Version error, reason: %s", text.c_str());
    dp_transaction_set_error(t, code, text.c_str());
    answer = dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
  } else {
    // Answer body of 6 bytes: u32 6, then u16 DP_VERSION.
    DP_MESSAGE ok = dp_message_new(6);
    dp_message_set_header(ok, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
    dp_put_u32le(dp_message_body(ok), 6);
    dp_put_u16le(dp_message_body(ok) + 4, DP_VERSION);
    answer = dp_packet_new(std::move(ok));
    t->state = DP_TRANS_DONE;
    t->progress = 100;
  }
  dp_transaction_finish(m, t->id);
  return answer;
}

// Serves one login request; like version_process, it finishes the transaction on every path.
DP_PACKET_PTR authorization_process(DP_TRANSACTION* tx, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<AUTHORIZATION_SERVER*>(tx);
  int32_t code = 0;
  std::string text;
  DP_PACKET_PTR answer;
  if (!session_check_transaction(t->session, DP_TT_AUTHORIZATION, &code, &text)) {
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Authorization error, reason: %s", text.c_str());
    answer = dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
  } else if (dp_rx_type(rx) != DP_MSG_AUTHORIZATION) {
    t->state = DP_TRANS_FAILED;
  } else {
    // nullptr when the body is shorter than DP_LOGIN_BODY_LENGTH (60); otherwise the kind is at 4,
    // the digested flag at 8, the name at 12 and the password at 28.
    const uint8_t* body = dp_rx_body(rx, 0, DP_LOGIN_BODY_LENGTH);
    int32_t id = 0;
    int ok = 0;
    if (body) {
      ok = session_login(t->session, dp_get_u32le(body + 4), dp_get_u32le(body + 8), body + 12, body + 28, &id, &code,
                         &text);
    } else {
      // Too short to be a login: refused like any other failed one.
      refuse(&code, &text);
      if (DP_SESSION* s = of(t->session)) login_failed(t->session, s, "", 0, true);
    }
    if (ok) {
      // 40 bytes: answer word, row id, then the 32-byte manager name.
      DP_MESSAGE message = dp_message_new(40);
      dp_message_set_header(message, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
      uint8_t* out = dp_message_body(message);
      dp_put_u32le(out, DP_LOGIN_ANSWER_WORD);
      dp_put_u32le(out + 4, static_cast<uint32_t>(id));
      std::memcpy(out + 8, t->manager_name, sizeof t->manager_name);
      answer = dp_packet_new(std::move(message));
      t->state = DP_TRANS_DONE;
      t->progress = 100;
    } else {
      dp_transaction_set_error(t, code, text.c_str());
      // The log line always names the generic refusal, not the reason held in text.
      log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Authorization error, reason: %s",
                dp_error_text(DP_ERR_NOT_AUTHORIZED));
      answer = dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
    }
  }
  dp_transaction_finish(m, t->id);
  return answer;
}

}  // namespace

// A failed nothrow allocation returns nullptr instead of throwing into the connection code.
DP_SESSION* session_new(int32_t state) {
  auto* s = new (std::nothrow) DP_SESSION();
  if (!s) return nullptr;
  s->state = state;
  s->unauthenticated_since = libwrap_ms_tick();
  return s;
}

void session_free(DP_SESSION* s) { delete s; }

void session_check_deadline(TCP_CLIENT* c) {
  const DP_SESSION* s = of(c);
  if (!s || c->closing || s->state == SESSION_LOGGED_IN) return;
  const uint32_t deadline_ms = tcp_clients_limits().login_deadline_ms;
  // A deadline of 0 turns the check off. The cast keeps elapsed time right across a tick wrap:
  // with a 30000 ms deadline, 45000 ms elapsed closes the connection and 20000 ms does not.
  if (!deadline_ms || static_cast<uint32_t>(libwrap_ms_tick() - s->unauthenticated_since) <= deadline_ms) return;
  log_both(LOG_WARN, LOG_CAT_TCP, "Connection (%d) closed: no login within %u s", c->conn_id, deadline_ms / 1000);
  // From here on session_state reports SESSION_CLOSED for this connection.
  tcp_client_mark_closing(c);
}

// Picks the first nonzero id in the order user, lift, communicator. A communicator login also sets
// user_id, so it is logged by the user branch.
void session_departed(const TCP_CLIENT* c) {
  const DP_SESSION* s = of(c);
  if (s && s->user_id != 0)
    log_both(LOG_INFO, LOG_CAT_TCP, "Disconnected user %d, %d user(s) connected", s->user_id,
             dp_db_connection_count_users());
  else if (s && s->lift_id != 0)
    log_both(LOG_INFO, LOG_CAT_TCP, "Disconnected lift %d, %d lift(s) connected", s->lift_id,
             dp_db_connection_count_lifts());
  else if (s && s->communicator_id != 0)
    log_both(LOG_INFO, LOG_CAT_TCP, "Disconnected communicator %d, %d communicator(s) connected", s->communicator_id,
             dp_db_connection_count_communicators());
  else
    log_both(LOG_INFO, LOG_CAT_TCP, "Disconnected unknown client");
}

int32_t session_state(const TCP_CLIENT* c) {
  const DP_SESSION* s = of(c);
  // A closing connection reads as closed, whatever its stored state.
  return s && !c->closing ? s->state : SESSION_CLOSED;
}

int session_is_open(const TCP_CLIENT* c) { return session_state(c) != SESSION_CLOSED ? 1 : 0; }

int32_t session_conn_id(const TCP_CLIENT* c) { return c ? c->conn_id : 0; }

int32_t session_user_id(const TCP_CLIENT* c) { return of(c) ? of(c)->user_id : 0; }

int32_t session_lift_id(const TCP_CLIENT* c) { return of(c) ? of(c)->lift_id : 0; }

int32_t session_communicator_id(const TCP_CLIENT* c) { return of(c) ? of(c)->communicator_id : 0; }

uint32_t session_user_flags(const TCP_CLIENT* c) { return of(c) ? of(c)->user_flags : 0; }

// The subject is cached in the session and reloaded only when the auth generation or the login ids
// differ from those it was read for. The reference points into the session, so a reload changes
// what it shows.
const DP_AUTH_SUBJECT& session_rights(TCP_CLIENT* c) {
  // Default-built subject returned for every call without a session.
  static const DP_AUTH_SUBJECT NOBODY;
  DP_SESSION* s = of(c);
  if (!s) return NOBODY;
  DP_SESSION_RIGHTS& held = s->rights;
  // A new login (a version request drops back to one) may name someone else.
  const uint64_t generation = dp_auth_generation();
  if (held.generation != generation || held.user_id != s->user_id || held.lift_id != s->lift_id) {
    held.subject = dp_auth_load(s->user_id, s->lift_id);
    held.generation = generation;
    held.user_id = s->user_id;
    held.lift_id = s->lift_id;
  }
  return held.subject;
}

int session_check_transaction(const TCP_CLIENT* session, int32_t internal_type, int32_t* code, std::string* text) {
  int32_t refusal;
  // Per state: connected allows only a version request; version-ok allows version and login;
  // logged in allows everything; any other state allows nothing. Each refusal carries its own
  // code.
  switch (session_state(session)) {
    case SESSION_CONNECTED:
      if (internal_type == DP_TT_VERSION) return 1;
      refusal = DP_ERR_VERSION_NOT_CHECKED;
      break;
    case SESSION_VERSION_OK:
      if (internal_type == DP_TT_VERSION || internal_type == DP_TT_AUTHORIZATION) return 1;
      refusal = DP_ERR_NOT_AUTHORIZED;
      break;
    case SESSION_LOGGED_IN: return 1;
    default: refusal = DP_ERR_SESSION_CLOSED; break;
  }
  if (code) *code = refusal;
  dp_report_error(text, dp_error_text(refusal));
  return 0;
}

int session_check_version(TCP_CLIENT* c, uint16_t version, int32_t* code, std::string* text) {
  DP_SESSION* session = of(c);
  // A wrong version or a missing session leaves the state as it was.
  if (version != DP_VERSION || !session) {
    if (code) *code = DP_ERR_INCOMPATIBLE_VERSION;
    dp_report_error(text, dp_error_text(DP_ERR_INCOMPATIBLE_VERSION));
    return 0;
  }
  // A logged-in session drops back to needing a login (its ids stay); the
  // login deadline runs again from here.
  if (session->state == SESSION_LOGGED_IN) session->unauthenticated_since = libwrap_ms_tick();
  // A version request from any open state, SESSION_CONNECTED included, lands here.
  session->state = SESSION_VERSION_OK;
  return 1;
}

// The order matters: a paused address is refused before any database lookup; then the account is
// looked up by kind, then the password is checked, then the connection row is written, and only
// then are the ids bound.
int session_login(TCP_CLIENT* c, uint32_t kind, uint32_t digested, const uint8_t* name_field, const uint8_t* password,
                  int32_t* out_id, int32_t* code, std::string* text) {
  DP_SESSION* session = of(c);
  if (!session || !name_field || !password) return refuse(code, text);
  // The name field is 16 bytes; a full field has no terminator.
  const std::string name = field_text(name_field, 16);

  // Refused without a password check; the refusal still counts for the connection but not for the
  // address.
  if (address_paused(c->peer.sin_addr.s_addr, libwrap_ms_tick())) {
    login_failed(c, session, name, kind, false);
    return refuse(code, text);
  }

  DP_DB_ACCOUNT account;
  bool found = false;
  switch (kind) {
    case DP_LOGIN_USER:
      found = dp_db_user_find(name, &account) == 1;
      // The keep-alive is set on every user attempt, before the password is known.
      tcp_client_set_keepalive(c, DP_USER_KEEPALIVE_MS, DP_USER_RX_TIMEOUT_MS);
      break;
    case DP_LOGIN_COMMUNICATOR: {
      int admission = 0;
      // A nonzero result means the communicator is not admitted; this is refused like a failed
      // login but not counted against the address.
      if (tcp_client_admit_communicator(&admission) != 0) {
        login_failed(c, session, name, kind, false);
        return refuse(code, text);
      }
      found = dp_db_user_find(name, &account) == 1;
      break;
    }
    case DP_LOGIN_LIFT:
    case DP_LOGIN_LIFT2:
      // A lift created for an unknown caller has no serial number yet.
      found = !name.empty() && dp_db_lift_find_by_sn(name, &account) == 1;
      break;
    // An unknown kind leaves found false and is refused below.
    default: break;
  }

  // Unknown names cost the same work as known ones.
  static const std::string NO_PASSWORD = "\x01no account\x01";
  // When no account exists, NO_PASSWORD is compared with the received field and the result is then
  // overruled by !found.
  const bool matches = password_matches(found ? account.password : NO_PASSWORD, digested, password);
  if (!found || !matches) {
    login_failed(c, session, name, kind, true);
    return refuse(code, text);
  }

  // The connection is announced to the other clients from its login on (or
  // from when it has lived a while): one that only asks the version or fails
  // its login and goes costs them nothing.
  if (tcp_client_write_row(c) != 0) return refuse(code, text);

  // Each kind clears the ids of the other kinds, so a later login on the same connection leaves no
  // earlier identity behind. A communicator sets both user_id and communicator_id; both lift kinds
  // (2 and 4) bind only lift_id.
  if (kind == DP_LOGIN_USER) {
    session->user_id = account.id;
    session->lift_id = 0;
    session->communicator_id = 0;
    session->user_flags = account.user_flags;
  } else if (kind == DP_LOGIN_COMMUNICATOR) {
    session->user_id = account.id;
    session->communicator_id = account.id;
    session->lift_id = 0;
    session->user_flags = account.user_flags;
  } else {
    session->lift_id = account.id;
    session->user_id = 0;
    session->communicator_id = 0;
    session->user_flags = 0;
  }
  // A failure to record the login is only logged; the login still succeeds.
  if (dp_db_connection_set_login(c->conn_id, session->user_id, session->lift_id, session->communicator_id) != 0)
    log_both(LOG_ERR, LOG_CAT_TCP, "Connection (%d): its login could not be recorded", c->conn_id);
  // Only the connection's count is reset; the address's failures stay until their window passes.
  session->failed_logins = 0;
  session->state = SESSION_LOGGED_IN;
  if (out_id) *out_id = account.id;
  return 1;
}

// The manager is not used; the version transaction needs no state of its own.
DP_TRANSACTION* version_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_VERSION, session_start, version_process);
}

DP_TRANSACTION* authorization_server(DP_TRANSACTION_MANAGER* manager) {
  auto* t = dp_server_transaction<AUTHORIZATION_SERVER>(DP_TT_AUTHORIZATION, session_start, authorization_process);
  // With no manager the name stays all NULs.
  if (t && manager) std::memcpy(t->manager_name, manager->name, sizeof t->manager_name);
  return t;
}

// Call once at start, before any dispatch; registering again replaces the constructors.
void session_register_requests() {
  dp_register_request(DP_MSG_VERSION, version_server);
  dp_register_request(DP_MSG_AUTHORIZATION, authorization_server);
}

// Clears the shared table under its lock.
void session_login_limiter_reset() {
  LOGIN_LIMITER& l = limiter();
  std::lock_guard<std::mutex> guard(l.lock);
  l.addresses.clear();
}
