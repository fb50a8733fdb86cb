// Configuration reads and change notifications on a connection without a
// socket, over real SQLite databases in a temporary directory, with the clock
// under the test's control: the 120-s sweep of a table read whose chunk is
// never acknowledged, and the 785 messages the notification sink sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "dp_test_conn.h"
#include "server/dp/dp_cnf.h"
#include "server/dp/dp_notify.h"

namespace {

using dpw::Bytes;

// Connections whose link outlives the jumps of the clock.
constexpr uint32_t LONG_MS = 100000000;

// Each test runs in a new temporary directory that is both QUORVEX_ROOT and the working directory.
// That directory holds a file-backed configuration database with one user, Admin, with flag 1.
// log_in copies that user's id into a session without a login exchange.
class DpCnf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-dp-cnf-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in templ's own buffer; string::data() is writable since C++17.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    char cwd[4096];
    // If getcwd fails, TearDown still has a directory to return to.
    old_cwd_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    ::setenv("QUORVEX_ROOT", dir_.c_str(), 1);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Called only after QUORVEX_ROOT and the working directory point at the new directory.
    db_pwd_key_reload();
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
    session_login_limiter_reset();
    dp_cnf_register_requests();
    USER_S user;
    std::memset(&user, 0, sizeof user);
    user.size = sizeof user;
    std::strcpy(user.username, "Admin");
    std::strcpy(user.password, "7q");
    user.user_flags = 1;
    int id = 0;
    // cnf_insert answers 1 here and writes the new row's id into id, which log_in later puts into
    // sessions.
    ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, &user, &id), 1);
    admin_id_ = id;
  }
  void TearDown() override {
    // Undoes the freeze that at() sets, so the next test starts with the real clock.
    libwrap_ms_tick_test_release();
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
    (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void at(uint32_t t) { libwrap_ms_tick_test_freeze(t); }
  void log_in(TestConn& c) const {
    c.client.session->user_id = admin_id_;
    c.client.session->user_flags = 1;
  }

  std::string dir_, old_cwd_;
  int32_t admin_id_ = 0;
};

// Keeps a connection in the client list for the test's scope.
struct LISTED {
  TCP_CLIENT* client;
  // tcp_client_add must succeed so that the notification sink finds the connection. The destructor
  // unlinks it, and LISTED objects are declared after their TestConn so they are destroyed first.
  explicit LISTED(TestConn& c) : client(&c.client) { EXPECT_EQ(tcp_client_add(client), 0); }
  ~LISTED() { tcp_client_unlink(client); }
};

// The first word, 17, is the body's own size: 4 + 4 + 1 + 4 + 4 bytes.
Bytes getlist(uint32_t trans_id, uint8_t table) {
  Bytes b;
  dpw::u32(b, 17);
  dpw::u32(b, trans_id);
  b.push_back(table);
  dpw::u32(b, 0);
  dpw::u32(b, 0);
  return b;
}

// The request leaves one transaction open while its first chunk waits for an acknowledgement.
// Freezing the clock at 1000 and moving it to 121001 puts the sweep 1 ms past 120 s. The second
// read shows that a DP_MSG_ERROR answering the chunk's sequence ends the transaction at once,
// without any reply.
TEST_F(DpCnf, TableReadWhoseChunkIsNeverAcknowledgedIsSweptAndOneRefusedGoesAtOnce) {
  at(1000);
  TestConn c(SESSION_LOGGED_IN, TCP_LINK_BUFFER_SIZE, LONG_MS, LONG_MS);
  log_in(c);
  c.send(DP_MSG_CNFGETLIST, 1, getlist(77, TABLE_TYPE_USER));
  auto msgs = c.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, DP_MSG_OK);
  EXPECT_EQ(msgs[1].type, DP_MSG_CNFGETLIST_CHUNK);
  EXPECT_EQ(dp_manager_count(c.manager()), 1u);
  at(1000 + 120001);
  dp_manager_sweep_dead(c.manager());
  EXPECT_EQ(dp_manager_count(c.manager()), 0u);  // its rows went with it (the sanitizer checks)
  EXPECT_TRUE(c.drain().empty());

  // A client that refuses a chunk does not keep the rows until it leaves.
  c.send(DP_MSG_CNFGETLIST, 2, getlist(78, TABLE_TYPE_USER));
  msgs = c.drain();
  ASSERT_EQ(msgs.size(), 2u);
  c.send(DP_MSG_ERROR, msgs[1].seq, Bytes(8, 0));
  EXPECT_EQ(dp_manager_count(c.manager()), 0u);
  EXPECT_TRUE(c.drain().empty());
}

TEST_F(DpCnf, NotificationsGoToLoggedInUsersAndCommunicatorsAndAreAcknowledgedOrSwept) {
  at(1000);
  TestConn user(SESSION_LOGGED_IN, TCP_LINK_BUFFER_SIZE, LONG_MS, LONG_MS), comm(SESSION_LOGGED_IN),
      lift(SESSION_LOGGED_IN), early(SESSION_VERSION_OK);
  log_in(user);
  // Only user and comm carry a user_id. lift has only a lift_id and early is not logged in, so
  // both must receive nothing.
  comm.client.session->user_id = comm.client.session->communicator_id = admin_id_;
  lift.client.session->lift_id = 5;
  LISTED listed[] = {LISTED(user), LISTED(comm), LISTED(lift), LISTED(early)};

  const DB_NOTIFY_ITEM items[] = {{TABLE_TYPE_LIFT, 7, DB_ROW_INSERTED},
                                  {TABLE_TYPE_USER, 2, DB_ROW_UPDATED},
                                  {TABLE_TYPE_MAP, 0x01020304, DB_ROW_REMOVED}};
  db_notify_send_client(items, 3, nullptr);
  const Bytes expected_body = dpw::from_hex(
      "0c0000000c00000003000000"
      "0d000000080700000002000000"
      "0d000000020200000001000000"
      "0d000000280403020100000000");
  for (TestConn* c : {&user, &comm}) {
    const Bytes raw = c->drain_bytes();
    // 59 is the 8-byte message header plus a 12-byte body head plus 13 bytes for each of the 3
    // items.
    ASSERT_EQ(raw.size(), 59u + 12u);  // the message plus the frame's 12 bytes
    auto msgs = dpw::parse(raw);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, DP_MSG_CNFNOTIFY);
    EXPECT_EQ(msgs[0].tunnel, 0);
    EXPECT_EQ(msgs[0].body, expected_body);
    // The notification stays open as one transaction until the client's OK with the same sequence
    // arrives.
    EXPECT_EQ(dp_manager_count(c->manager()), 1u);
    c->send(DP_MSG_OK, msgs[0].seq, {});
    EXPECT_EQ(dp_manager_count(c->manager()), 0u);  // nothing kept between notifications
    EXPECT_TRUE(c->drain().empty());                // no cancel either
  }
  EXPECT_TRUE(lift.drain().empty());
  EXPECT_TRUE(early.drain().empty());

  // Unanswered: dropped silently after 120 s; the next one goes out as usual.
  db_notify_send_client(items, 1, nullptr);
  ASSERT_EQ(user.drain().size(), 1u);
  at(1000 + 120001);
  dp_manager_sweep_dead(user.manager());
  EXPECT_EQ(dp_manager_count(user.manager()), 0u);
  EXPECT_TRUE(user.drain().empty());
  db_notify_send_client(items, 2, nullptr);
  auto msgs = user.drain();
  ASSERT_EQ(msgs.size(), 1u);
  // Word 8 of the body is the item count; 2 shows the new message carries only the second call's
  // items and nothing left from the swept one.
  EXPECT_EQ(msgs[0].word(8), 2u);
}

// 2·DP_NOTIFY_MAX_ITEMS + 5 items cannot fit into two messages of at most DP_NOTIFY_MAX_ITEMS
// each, so three is the expected count. The row id sits 5 bytes into each 13-byte item, after its
// size word and table byte.
TEST_F(DpCnf, ManyChangesAreSplitOverSeveralMessagesInOrder) {
  TestConn user(SESSION_LOGGED_IN);
  log_in(user);
  LISTED listed(user);
  std::vector<DB_NOTIFY_ITEM> items;
  for (int i = 1; i <= static_cast<int>(DP_NOTIFY_MAX_ITEMS) * 2 + 5; ++i) items.push_back({TABLE_TYPE_LIFT, i, 1});
  db_notify_send_client(items.data(), items.size(), nullptr);
  auto msgs = user.drain();
  ASSERT_EQ(msgs.size(), 3u);
  int next = 1;
  for (const auto& m : msgs) {
    const uint32_t count = m.word(8);
    EXPECT_LE(count, DP_NOTIFY_MAX_ITEMS);
    ASSERT_EQ(m.body.size(), 12 + 13 * static_cast<size_t>(count));
    for (uint32_t k = 0; k < count; ++k)
      EXPECT_EQ(dpw::get32(m.body.data() + 12 + 13 * k + 5), static_cast<uint32_t>(next++));
  }
  // Ending at items.size() + 1 proves every row id appeared exactly once and in order across the
  // messages.
  EXPECT_EQ(next, static_cast<int>(items.size()) + 1);
}

}  // namespace
