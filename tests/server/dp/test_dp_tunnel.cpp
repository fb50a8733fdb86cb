// Tunnel rows on a real runtime database: the two cross-linked ends, the
// owner check of a close, refusals that leave no row behind, and ids that a
// message header could not carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_session_int.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/dp_tunnel.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

namespace {

// A listed connection without a socket: enough for the tunnel module to find
// it by its CONNECTION id and reach its manager.
struct FAKE_CONNECTION {
  TCP_CLIENT client;

  FAKE_CONNECTION(int32_t user_id, int32_t lift_id, int32_t state) {
    tcp_clients_set_events(tcp_server_client_events());
    client.session = session_new(state);
    client.session->user_id = user_id;
    client.session->lift_id = lift_id;
    client.conn_id = rtdb_connection_add(user_id, lift_id, 0, "127.0.0.1", 0, 0);
    client.link = dp_link_new(64 * 1024, 10000, 120000, &client, tcp_client_link_events());
    client.manager = dp_manager_new(client.link, &client, "SERVER", tcp_client_manager_events());
    EXPECT_EQ(tcp_client_add(&client), 0);
  }
  ~FAKE_CONNECTION() {
    tcp_client_unlink(&client);
    dp_manager_free(client.manager);
    dp_link_free(client.link);
    (void)rtdb_connection_delete(client.conn_id);  // a destructor: the test has its result already
    session_free(client.session);
  }
};

std::vector<TUNNEL> tunnel_rows() {
  DB_ROWS rows;
  rtdb_select(TABLE_TYPE_TUNNEL, 0, 0, &rows, nullptr, nullptr);
  std::vector<TUNNEL> out(static_cast<size_t>(rows.count));
  for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(TUNNEL));
  return out;
}

class TunnelRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rtdb_init(), 0); }
  void TearDown() override { rtdb_close(); }
};

TEST_F(TunnelRows, OpenLinksTwoEndsAndCloseRemovesBoth) {
  FAKE_CONNECTION user(5, 0, SESSION_LOGGED_IN), lift(0, 7, SESSION_LOGGED_IN);
  int32_t a = 0, b = 0, lift_conn = 0, code = 0;
  std::string text;
  ASSERT_EQ(tunnel_open_to_lift(&user.client, 7, &a, &b, &lift_conn, &code, &text), 0);
  EXPECT_EQ(lift_conn, lift.client.conn_id);
  std::vector<TUNNEL> rows = tunnel_rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const TUNNEL& row : rows) {
    const bool is_a = row.id == a;
    EXPECT_EQ(row.conn_id, is_a ? user.client.conn_id : lift.client.conn_id);
    EXPECT_EQ(row.itunnel_id, is_a ? b : a);
  }

  // Only the owner of an end may close it.
  int32_t other = 0, other_conn = 0;
  EXPECT_EQ(tunnel_close(&user.client, b, &other, &other_conn, &code, &text), 1);
  EXPECT_EQ(code, DP_ERR_UNKNOWN_TUNNEL);
  EXPECT_EQ(text, "unknown tunnel");
  EXPECT_EQ(tunnel_rows().size(), 2u);

  ASSERT_EQ(tunnel_close(&lift.client, b, &other, &other_conn, &code, &text), 0);
  EXPECT_EQ(other, a);
  EXPECT_EQ(other_conn, user.client.conn_id);
  EXPECT_TRUE(tunnel_rows().empty());
  EXPECT_EQ(tunnel_close(&user.client, a, &other, &other_conn, &code, &text), 1);
}

TEST_F(TunnelRows, RefusedOpensLeaveNoRow) {
  FAKE_CONNECTION user(5, 0, SESSION_LOGGED_IN);
  FAKE_CONNECTION not_logged_in(0, 7, SESSION_VERSION_OK);
  struct CASE {
    int32_t lift_id;
    const char* why;
  } cases[] = {{0, "lift id 0 names no lift"},
               {-3, "negative lift id"},
               {7, "the only connection of lift 7 is not logged in"},
               {9, "lift 9 is not connected"}};
  for (const CASE& c : cases) {
    int32_t a = 0, b = 0, conn = 0, code = 0;
    std::string text;
    EXPECT_EQ(tunnel_open_to_lift(&user.client, c.lift_id, &a, &b, &conn, &code, &text), 1) << c.why;
    EXPECT_EQ(code, DP_ERR_CLIENT_NOT_CONNECTED) << c.why;
    EXPECT_EQ(text, "client not connected") << c.why;
  }
  EXPECT_TRUE(tunnel_rows().empty());
}

TEST_F(TunnelRows, IdsBeyondSixteenBitsAreNotHandedOut) {
  FAKE_CONNECTION user(5, 0, SESSION_LOGGED_IN), lift(0, 7, SESSION_LOGGED_IN);
  // A row at the top of the range makes the next ids 65535 and 65536.
  ASSERT_EQ(db_exec_bound(rtdb_context(),
                          "INSERT INTO TUNNEL (id, conn_id, itunnel_id, timestamp, state) "
                          "VALUES (65534, 0, 0, 0, 0)",
                          {}),
            0);
  int32_t a = 0, b = 0, conn = 0, code = 0;
  std::string text;
  EXPECT_EQ(tunnel_open_to_lift(&user.client, 7, &a, &b, &conn, &code, &text), 1);
  EXPECT_EQ(code, DP_ERR_CLIENT_NOT_CONNECTED);
  ASSERT_EQ(tunnel_rows().size(), 1u);  // only the row put there
  ASSERT_EQ(rtdb_delete(TABLE_TYPE_TUNNEL, 65534), 1);
  EXPECT_EQ(tunnel_open_to_lift(&user.client, 7, &a, &b, &conn, &code, &text), 0);
  EXPECT_LE(b, TUNNEL_MAX_ID);
}

}  // namespace
