// Session state: the gate, the version check and the login, through whole
// frames on a connection.
#include <gtest/gtest.h>

#include "dp_test_conn.h"

namespace {

using dpw::Bytes;

// SHA-256 of "abc-123" as lower-case hex, computed independently.
const std::string DIGEST = "5942d94f524882e0f29bf0a1e5a6dcc952eea1c0c21dd3588a3fc7db9716db0c";
// Only its first 30 characters are sent, in the kind 4 lift row of the login table.
const std::string LIFT_DIGEST = "6b47a912f54f8ef6873ee871332e6404bcffb8ab097bff56169d93e33c12e8e8";
// Exactly 32 characters, so the password field is filled with no terminator.
const std::string PW32 = "0123456789abcdefghijklmnopqrstuv";

class DpSession : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // The last argument, 1, is the flags value that session_user_flags later returns for this
    // user.
    dp_db_mem_add_user(5, "tester", "abc-123", 1);
    dp_db_mem_add_user(6, "abcdefghijklmnop", "x1", 0);  // fills the 16-byte name field
    dp_db_mem_add_user(8, "long", PW32, 0);              // fills the 32-byte password field
    dp_db_mem_add_user(12, "o'brien \"x\"", "q", 0);
    dp_db_mem_add_lift(7, "SN-1", "liftpw");
    dp_db_mem_add_lift(9, "", "7q");  // created for an unknown caller
    // Two lifts share one serial, so a login by that serial cannot pick one and is refused.
    dp_db_mem_add_lift(10, "DUP", "d");
    dp_db_mem_add_lift(11, "DUP", "d");
  }
  // A connection that has passed the version check.
  static void version(TestConn& c) {
    // An ASSERT inside a helper returns only from the helper; the calling test goes on after a
    // failed version check.
    const dpw::Msg m = c.ask(DP_MSG_VERSION, 1, dpw::version_body());
    ASSERT_EQ(m.type, DP_MSG_OK);
  }
};

TEST_F(DpSession, GateByStateAndTransactionType) {
  struct Row {
    int32_t state;
    int32_t type;
    // Nonzero values are the error codes expected; they are compared against dp_error_text for the
    // text.
    int expected;  // 0 allowed, else the code
  };
  const Row rows[] = {
      {SESSION_CONNECTED, DP_TT_VERSION, 0},      {SESSION_CONNECTED, DP_TT_AUTHORIZATION, 15},
      {SESSION_CONNECTED, DP_TT_CNFINSERT, 15},   {SESSION_CONNECTED, DP_TT_TUNNEL_OPEN, 15},
      {SESSION_VERSION_OK, DP_TT_VERSION, 0},     {SESSION_VERSION_OK, DP_TT_AUTHORIZATION, 0},
      {SESSION_VERSION_OK, DP_TT_CNFGETITEM, 10}, {SESSION_VERSION_OK, DP_TT_CNFNOTIFY, 10},
      {SESSION_LOGGED_IN, DP_TT_CNFINSERT, 0},    {SESSION_LOGGED_IN, DP_TT_TUNNEL_OPEN, 0},
      {SESSION_CLOSED, DP_TT_VERSION, 14},        {99, DP_TT_VERSION, 14},
  };
  // A bare session with only its state set, attached to a client, is enough for the gate. No link
  // or manager is involved.
  for (const Row& r : rows) {
    DP_SESSION session;
    session.state = r.state;
    TCP_CLIENT c;
    c.session = &session;
    int32_t code = 0;
    std::string text;
    const int ok = session_check_transaction(&c, r.type, &code, &text);
    EXPECT_EQ(ok, r.expected == 0) << r.state << "/" << r.type;
    if (r.expected) {
      EXPECT_EQ(code, r.expected);
      EXPECT_EQ(text, dp_error_text(r.expected));
    }
  }
  // A null client is refused with DP_ERR_SESSION_CLOSED, and a null text pointer is accepted.
  int32_t code = 0;
  EXPECT_EQ(session_check_transaction(nullptr, DP_TT_VERSION, &code, nullptr), 0);
  EXPECT_EQ(code, DP_ERR_SESSION_CLOSED);
}

TEST_F(DpSession, RequestsBeforeTheVersionCheckAndBeforeTheLogin) {
  TestConn c;
  dpw::Msg m = c.ask(DP_MSG_AUTHORIZATION, 4, dpw::login_body(1, 0, "tester", "abc-123"));
  // The error answer carries the request's seq, 4, and the state stays CONNECTED.
  EXPECT_EQ(m.type, DP_MSG_ERROR);
  EXPECT_EQ(m.seq, 4);
  EXPECT_EQ(m.error_code(), 15u);
  EXPECT_EQ(m.error_text(), "protocol version has not been checked");
  EXPECT_EQ(session_state(&c.client), SESSION_CONNECTED);

  // A wrong version is refused, and the state does not move on.
  m = c.ask(DP_MSG_VERSION, 5, dpw::version_body(55));
  EXPECT_EQ(m.error_code(), 37u);
  EXPECT_EQ(m.error_text(), "incompatible data protocol version");
  EXPECT_EQ(session_state(&c.client), SESSION_CONNECTED);

  // A 5-byte body is refused with the same code as a wrong version, not dropped.
  m = c.ask(DP_MSG_VERSION, 6, {6, 0, 0, 0, 56});  // too short to hold the version
  EXPECT_EQ(m.error_code(), 37u);

  m = c.ask(DP_MSG_VERSION, 7, dpw::version_body());
  EXPECT_EQ(m.type, DP_MSG_OK);
  // The OK answer carries the request's seq.
  EXPECT_EQ(m.seq, 7);
  EXPECT_EQ(m.body, (Bytes{6, 0, 0, 0, 56, 0}));
  EXPECT_EQ(session_state(&c.client), SESSION_VERSION_OK);
}

TEST_F(DpSession, LoginTable) {
  struct Row {
    const char* what;
    uint32_t kind;
    uint32_t digested;
    std::string name;
    std::string password;
    int32_t id;  // 0: refused
  };
  // The rows show the rules. Kinds 1 to 4 are accepted and 0 and 5 are refused. A digest must be
  // 30 or 32 lower-case characters. Digested must be 0 or 1. The password must match exactly,
  // neither a prefix nor a longer string. Kinds 2 and 4 look up lifts and the others users, so
  // names do not cross between the two tables. A name with quotes is looked up as given, and the
  // SQL-like name matches no user.
  const std::vector<Row> rows = {
      {"clear password", 1, 0, "tester", "abc-123", 5},
      {"digest of 30 characters", 1, 1, "tester", DIGEST.substr(0, 30), 5},
      {"digest of 32 characters", 1, 1, "tester", DIGEST.substr(0, 32), 5},
      {"communicator", 3, 0, "tester", "abc-123", 5},
      {"16-character name without a NUL", 1, 0, "abcdefghijklmnop", "x1", 6},
      {"32-character password without a NUL", 1, 0, "long", PW32, 8},
      {"lift", 2, 0, "SN-1", "liftpw", 7},
      {"lift, kind 4", 4, 1, "SN-1", LIFT_DIGEST.substr(0, 30), 7},
      {"name with quotes", 1, 0, "o'brien \"x\"", "q", 12},
      {"digest of 29 characters", 1, 1, "tester", DIGEST.substr(0, 29), 0},
      {"upper-case digest", 1, 1, "tester", "5942D94F524882E0F29BF0A1E5A6DC", 0},
      {"digested flag 2", 1, 2, "tester", "abc-123", 0},
      {"kind 0", 0, 0, "tester", "abc-123", 0},
      {"kind 5", 5, 0, "tester", "abc-123", 0},
      {"unknown user", 1, 0, "nobody", "abc-123", 0},
      {"wrong password", 1, 0, "tester", "abc-124", 0},
      {"password prefix", 1, 0, "tester", "abc-12", 0},
      {"password with more", 1, 0, "tester", "abc-1234", 0},
      {"lift by user name", 2, 0, "tester", "abc-123", 0},
      {"user by lift serial", 1, 0, "SN-1", "liftpw", 0},
      {"lift with an empty name", 2, 0, "", "7q", 0},
      {"two lifts with one serial", 2, 0, "DUP", "d", 0},
      {"SQL in the name", 1, 0, "x' OR '1'='1", "abc-123", 0},
  };
  for (const Row& r : rows) {
    // Without this reset, the refused rows would add up in the per-address limiter and pause later
    // logins from the same address.
    session_login_limiter_reset();
    TestConn c;
    version(c);
    const dpw::Msg m = c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(r.kind, r.digested, r.name, r.password));
    if (r.id) {
      EXPECT_EQ(m.type, DP_MSG_OK) << r.what;
      // A successful answer has a 40-byte body: words at offsets 0 and 4, the second being the id
      // that logged in, then the name from offset 8.
      EXPECT_EQ(m.body.size(), 40u) << r.what;
      EXPECT_EQ(m.word(0), 92u) << r.what;
      EXPECT_EQ(m.word(4), static_cast<uint32_t>(r.id)) << r.what;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body.data() + 8)), "SERVER") << r.what;
      EXPECT_EQ(session_state(&c.client), SESSION_LOGGED_IN) << r.what;
    } else {
      EXPECT_EQ(m.type, DP_MSG_ERROR) << r.what;
      EXPECT_EQ(m.error_code(), 10u) << r.what;
      EXPECT_EQ(m.error_text(), "not authorized") << r.what;
      EXPECT_EQ(session_state(&c.client), SESSION_VERSION_OK) << r.what;
      // The OR is zero only if neither a user id nor a lift id was bound.
      EXPECT_EQ(session_user_id(&c.client) | session_lift_id(&c.client), 0) << r.what;
    }
  }
}

TEST_F(DpSession, LoginBindsTheIdentityAndTheConnectionRow) {
  {
    TestConn c;
    version(c);
    // Kind 3 binds the user both as user and as communicator, and the connection row gets state 1.
    c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(3, 0, "tester", "abc-123"));
    EXPECT_EQ(session_user_id(&c.client), 5);
    EXPECT_EQ(session_communicator_id(&c.client), 5);
    EXPECT_EQ(session_lift_id(&c.client), 0);
    EXPECT_EQ(session_user_flags(&c.client), 1u);
    bool found = false;
    for (const auto& row : dp_db_mem_connections()) {
      if (row.id != c.client.conn_id) continue;
      found = true;
      EXPECT_EQ(row.state, 1);
      EXPECT_EQ(row.user_id, 5);
      EXPECT_EQ(row.communicator_id, 5);
    }
    EXPECT_TRUE(found);
    // A refused second login keeps the first identity.
    c.ask(DP_MSG_AUTHORIZATION, 3, dpw::login_body(2, 0, "SN-1", "nope"));
    EXPECT_EQ(session_state(&c.client), SESSION_LOGGED_IN);
    EXPECT_EQ(session_user_id(&c.client), 5);
    // A successful one replaces it.
    c.ask(DP_MSG_AUTHORIZATION, 4, dpw::login_body(2, 0, "SN-1", "liftpw"));
    EXPECT_EQ(session_lift_id(&c.client), 7);
    EXPECT_EQ(session_user_id(&c.client), 0);
    EXPECT_EQ(session_user_flags(&c.client), 0u);
  }
}

// A connection gets its CONNECTION row (announced to every logged-in client)
// at its login, not at its version request or a refused login; one whose row
// cannot be written is refused and closed.
TEST_F(DpSession, TheConnectionRowIsWrittenAtTheLogin) {
  for (const bool row_fails : {false, true}) {
    TestConn c;
    // Removes the row made when the test connection was built and clears the id, so the connection
    // looks freshly accepted, with no row yet.
    dp_db_connection_delete(c.client.conn_id);
    c.client.conn_id = 0;  // as accepted
    version(c);
    // A refused login must leave no connection row behind.
    EXPECT_EQ(c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(3, 0, "tester", "wrong")).type, DP_MSG_ERROR);
    EXPECT_TRUE(dp_db_mem_connections().empty());
    dp_db_mem_fail_connection_add(row_fails);
    c.send(DP_MSG_AUTHORIZATION, 3, dpw::login_body(3, 0, "tester", "abc-123"));
    const auto answers = c.drain();
    // Cleared right after the drain, so the failing mode cannot reach the next iteration or test.
    dp_db_mem_fail_connection_add(false);
    const auto rows = dp_db_mem_connections();
    if (row_fails) {  // closed unanswered, nobody logged in
      EXPECT_TRUE(answers.empty());
      EXPECT_TRUE(c.client.closing);
      EXPECT_EQ(session_user_id(&c.client), 0);
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, DP_MSG_OK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, c.client.conn_id);
    EXPECT_EQ(rows[0].user_id, 5);
    EXPECT_EQ(rows[0].communicator_id, 5);
  }
}

TEST_F(DpSession, UserLoginAttemptSwitchesTheLinkTiming) {
  TestConn c;
  version(c);
  // Even a refused user login switches the link to 120000 ms keep-alive and 1800000 ms receive
  // time-out.
  c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(1, 0, "tester", "wrong"));
  EXPECT_EQ(c.link()->keepalive_ms, 120000u);
  EXPECT_EQ(c.link()->rx_timeout_ms, 1800000u);
  TestConn lift;
  version(lift);
  lift.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(2, 0, "SN-1", "liftpw"));
  // After a lift login, this user login leaves the default link timing in place.
  lift.ask(DP_MSG_AUTHORIZATION, 3, dpw::login_body(3, 0, "tester", "abc-123"));
  EXPECT_EQ(lift.link()->keepalive_ms, TCP_LINK_KEEPALIVE_MS);
  EXPECT_EQ(lift.link()->rx_timeout_ms, TCP_LINK_RX_TIMEOUT_MS);
}

TEST_F(DpSession, CommunicatorAdmissionCountsLoggedInUsers) {
  TestConn a, b, comm;
  for (TestConn* c : {&a, &b}) {
    version(*c);
    // Two users are logged in before the communicator tries.
    ASSERT_EQ(c->ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(1, 0, "tester", "abc-123")).type, DP_MSG_OK);
  }
  version(comm);
  dpw::Msg m = comm.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(3, 0, "tester", "abc-123"));
  // With two users in, the communicator login is refused with 10. Direct admission reports -1 with
  // code 7.
  EXPECT_EQ(m.error_code(), 10u);
  int code = -1;
  EXPECT_EQ(tcp_client_admit_communicator(&code), -1);
  EXPECT_EQ(code, 7);
  // Raising the limit to 3 lets the same communicator login through.
  dp_db_mem_set_param("max_user_tcp_con", 3);
  m = comm.ask(DP_MSG_AUTHORIZATION, 3, dpw::login_body(3, 0, "tester", "abc-123"));
  EXPECT_EQ(m.type, DP_MSG_OK);
}

TEST_F(DpSession, VersionRequestAfterLoginAsksForANewLogin) {
  TestConn c;
  version(c);
  c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(1, 0, "tester", "abc-123"));
  ASSERT_EQ(session_state(&c.client), SESSION_LOGGED_IN);
  // A version request after login drops the state back to VERSION_OK but keeps the bound ids. The
  // gate then refuses logged-in requests until a new login.
  version(c);
  EXPECT_EQ(session_state(&c.client), SESSION_VERSION_OK);
  EXPECT_EQ(session_user_id(&c.client), 5);  // the ids stay
  int32_t code = 0;
  EXPECT_EQ(session_check_transaction(&c.client, DP_TT_CNFGETITEM, &code, nullptr), 0);
  EXPECT_EQ(code, DP_ERR_NOT_AUTHORIZED);
}

TEST_F(DpSession, ShortLoginIsRefused) {
  TestConn c;
  version(c);
  Bytes body = dpw::login_body(1, 0, "tester", "abc-123");
  // A login body cut to 59 bytes is answered as "not authorized" and leaves the state unchanged.
  body.resize(59);
  const dpw::Msg m = c.ask(DP_MSG_AUTHORIZATION, 2, body);
  EXPECT_EQ(m.error_code(), 10u);
  EXPECT_EQ(session_state(&c.client), SESSION_VERSION_OK);
}

TEST_F(DpSession, FifthFailedLoginClosesTheConnectionOnceAnswered) {
  TestConn c;
  version(c);
  for (int i = 1; i <= DP_LOGIN_MAX_FAILURES; ++i) {
    // The flag is still clear before each attempt, so every failure is answered normally.
    EXPECT_EQ(c.client.close_when_sent, 0) << i;
    EXPECT_EQ(
        c.ask(DP_MSG_AUTHORIZATION, static_cast<uint16_t>(i), dpw::login_body(1, 0, "tester", "bad")).error_code(),
        10u);
  }
  // After the DP_LOGIN_MAX_FAILURES-th failure, the connection is only marked to close once its
  // answer has been sent. The answer itself still arrived.
  EXPECT_EQ(c.client.close_when_sent, 1);
  // A success before the fifth failure starts the count again.
  TestConn d;
  version(d);
  for (int i = 0; i < DP_LOGIN_MAX_FAILURES - 1; ++i)
    d.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "bad"));
  // A success before the limit resets the count, so the next failure does not mark the connection.
  d.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "abc-123"));
  d.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "bad"));
  EXPECT_EQ(d.client.close_when_sent, 0);
}

TEST_F(DpSession, RepeatedFailuresFromOneAddressPauseItsLogins) {
  at(100000);
  int failures = 0;
  // At most three guesses go to each connection, so any per-connection counter stays below its
  // limit. Only a count kept per address can reach DP_LOGIN_ADDRESS_FAILURES.
  while (failures < DP_LOGIN_ADDRESS_FAILURES) {  // spread over connections, as a guesser would
    TestConn c(SESSION_VERSION_OK);
    for (int i = 0; i < 3 && failures < DP_LOGIN_ADDRESS_FAILURES; ++i, ++failures)
      c.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "guess"));
  }
  TestConn right(SESSION_VERSION_OK);
  // During the pause even the right password is refused with 10.
  EXPECT_EQ(right.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "abc-123")).error_code(), 10u);
  // A connection from another address is not affected by the pause.
  TestConn other(SESSION_VERSION_OK, TCP_LINK_BUFFER_SIZE, TCP_LINK_KEEPALIVE_MS, TCP_LINK_RX_TIMEOUT_MS, "10.0.0.9");
  EXPECT_EQ(other.ask(DP_MSG_AUTHORIZATION, 1, dpw::login_body(1, 0, "tester", "abc-123")).type, DP_MSG_OK);
  at(100000 + 1001);  // the first pause is one second
  EXPECT_EQ(right.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(1, 0, "tester", "abc-123")).type, DP_MSG_OK);
}

}  // namespace
