// Session state of a Data-protocol connection: the version check, the login
// of users, communicators and lifts, and the gate every server-side
// transaction passes before it serves anything.
//
//   SESSION_CONNECTED  --version 56-->  SESSION_VERSION_OK  --login-->  SESSION_LOGGED_IN
//   (a version request with 56 returns any state to SESSION_VERSION_OK)
//   SESSION_CLOSED is final (connection lost or closing).
//
// Login request (type 2), body of 60 bytes:
//   0 u32 60 (not checked)   4 u32 kind: 1 user, 2 lift, 3 communicator, 4 lift
//   8 u32 digested flag: 0 clear password, 1 the first 30 lower-case hex
//     characters of the SHA-256 of the password
//   12 name[16] (NUL-terminated unless full)   28 password or digest[32]
// Login answer DP_MSG_OK, body of 40 bytes: u32 92, u32 row id, "SERVER"
// padded with NULs to 32 bytes.
//
// Each connection holds one session (DP_SESSION, private to this module; the
// connection keeps only its handle): state, login ids and flags, refused
// logins, the login deadline and the rights last read. Only this module
// writes them; the others ask the queries below, which take the connection.
//
// Guessing is held back: passwords are compared in constant time, a
// connection is closed after DP_LOGIN_MAX_FAILURES refused logins, and an
// address with many recent failures is refused without a check for a
// growing pause. Names are logged, passwords and digests never.
//
// Thread: network thread only (inside dp_dispatch and the connection's events).
#pragma once

#include <cstdint>
#include <string>

#include "server/dp/dp_transaction.h"

struct TCP_CLIENT;
struct DP_SESSION;
struct DP_AUTH_SUBJECT;

constexpr uint16_t DP_VERSION = 56;

enum SESSION_STATE : int32_t {
  SESSION_CLOSED = 0,
  SESSION_CONNECTED = 1,
  SESSION_VERSION_OK = 2,
  SESSION_LOGGED_IN = 3,
};

enum DP_LOGIN_KIND : uint32_t {
  DP_LOGIN_USER = 1,
  DP_LOGIN_LIFT = 2,
  DP_LOGIN_COMMUNICATOR = 3,
  DP_LOGIN_LIFT2 = 4,
};

constexpr uint32_t DP_LOGIN_BODY_LENGTH = 60;
constexpr uint32_t DP_LOGIN_ANSWER_WORD = 92;
constexpr size_t DP_DIGEST_COMPARED = 30;  // leading hex characters of the digest compared

// Keep-alive interval and receive time-out that a user login attempt sets.
constexpr uint32_t DP_USER_KEEPALIVE_MS = 120000;
constexpr uint32_t DP_USER_RX_TIMEOUT_MS = 1800000;

// Refused logins after which a connection is closed.
constexpr int DP_LOGIN_MAX_FAILURES = 5;
// Per address: failures within DP_LOGIN_WINDOW_MS after which every further
// login from it is refused unchecked for a pause that doubles with each
// failure, from 1 s up to DP_LOGIN_MAX_PAUSE_MS.
constexpr int DP_LOGIN_ADDRESS_FAILURES = 10;
constexpr uint32_t DP_LOGIN_WINDOW_MS = 600000;
constexpr uint32_t DP_LOGIN_MAX_PAUSE_MS = 60000;

// ---------------------------------------------------------------------------
// Lifecycle (the connection module asks for these through its events)
// ---------------------------------------------------------------------------

// A new session in state; the login deadline runs from now. nullptr when
// memory is short. session_free takes nullptr.
DP_SESSION* session_new(int32_t state);
void session_free(DP_SESSION* session);

// Closes the client when it has not logged in within the login deadline of
// the client limits (logged).
void session_check_deadline(TCP_CLIENT* session);

// Logs the departure of a closed client and how many of its kind remain.
void session_departed(const TCP_CLIENT* session);

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

// The session's state; SESSION_CLOSED for no session or a closing client.
int32_t session_state(const TCP_CLIENT* session);

// 1 when the session exists and its state is not closed.
int session_is_open(const TCP_CLIENT* session);

// Its CONNECTION row's id; 0 for no session or no row yet.
int32_t session_conn_id(const TCP_CLIENT* session);

// The login's ids (0 when none) and its USER.user_flags.
int32_t session_user_id(const TCP_CLIENT* session);
int32_t session_lift_id(const TCP_CLIENT* session);
int32_t session_communicator_id(const TCP_CLIENT* session);
uint32_t session_user_flags(const TCP_CLIENT* session);

// The rights of the login, read once and again after a USER or ROLE change
// (dp_auth_load); nobody's for no session.
const DP_AUTH_SUBJECT& session_rights(TCP_CLIENT* session);

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// The gate: 1 allowed; 0 refused with a DP_ERR_* code and its text.
int session_check_transaction(const TCP_CLIENT* session, int32_t internal_type, int32_t* code, std::string* text);

// Accepts the peer's protocol version: for DP_VERSION the session moves (back)
// to SESSION_VERSION_OK and 1; otherwise 0 with DP_ERR_INCOMPATIBLE_VERSION.
int session_check_version(TCP_CLIENT* session, uint16_t version, int32_t* code, std::string* text);

// Checks a login and, when it holds, binds the session to the account: 1
// logged in (*out_id the USER or LIFT row id), 0 refused with
// DP_ERR_NOT_AUTHORIZED. name points to the 16-byte field, password to the
// 32-byte one. Refusals count towards the connection's and the address's
// failures (logged).
int session_login(TCP_CLIENT* session, uint32_t kind, uint32_t digested, const uint8_t* name, const uint8_t* password,
                  int32_t* out_id, int32_t* code, std::string* text);

// Constructors of the server-side transactions for requests 1 and 2.
DP_TRANSACTION* version_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* authorization_server(DP_TRANSACTION_MANAGER* manager);
// Registers both with the dispatcher (at start).
void session_register_requests();

// Forgets every address's login failures (tests, and a fresh server).
void session_login_limiter_reset();
