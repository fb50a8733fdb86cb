// Transactions and the manager: ids, routing of requests and answers, cancel,
// the dead-transaction sweep, and that every transaction is released once.
#include <gtest/gtest.h>

#include <map>

#include "dp_test_conn.h"

namespace {

using dpw::Bytes;

// Test transaction types. Every release is counted by id.
std::map<uint32_t, int> g_destroyed;
// Counts process calls per transaction id. Like g_destroyed, it is keyed by id so that a double
// release or double dispatch shows up.
std::map<uint32_t, int> g_processed;
// Counts every transaction that make built, including any that are never registered.
int g_created = 0;

void count_destroy(DP_TRANSACTION* t) { ++g_destroyed[t->id]; }

// Start callback for transactions that send nothing when started.
DP_PACKET_PTR started(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  return nullptr;
}

// Stays started and answers nothing: waits for more messages.
DP_PACKET_PTR keep_process(DP_TRANSACTION* t, const DP_RX&, DP_TRANSACTION_MANAGER*) {
  ++g_processed[t->id];
  return nullptr;
}

// Every test transaction counts its creation and its release, so the tests can check that each one
// made is freed exactly once.
DP_TRANSACTION* make(int32_t type, bool server_side, bool auto_free) {
  auto* t = new DP_TRANSACTION();
  ++g_created;
  t->type = type;
  t->server_side = server_side;
  t->auto_free = auto_free;
  t->start = started;
  t->process = keep_process;
  t->destroy = count_destroy;
  return t;
}

// Both constructors make server-side, auto-free transactions of different gate types.
DP_TRANSACTION* long_lived_ctor(DP_TRANSACTION_MANAGER*) { return make(DP_TT_CNFGETITEM, true, true); }
DP_TRANSACTION* wire_id_ctor(DP_TRANSACTION_MANAGER*) { return make(DP_TT_CNFGETLIST, true, true); }

// A request this endpoint sends: binds a seq id in its start callback.
DP_PACKET_PTR request_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER* m) {
  t->state = DP_TRANS_STARTED;
  DP_MESSAGE msg = dp_message_new(0);
  // The seq is set to 0 here. dp_manager_bind_seq then ties the message's seq to t->id in seq_map,
  // so an OK or error answer with that seq is routed back to this transaction.
  dp_message_set_header(msg, 0x7005, 0, t->tunnel_id);
  dp_manager_bind_seq(m, msg, t->id);
  return dp_packet_new(std::move(msg));
}

constexpr uint16_t LONG_TYPE = 0x7003;             // creates long-lived transactions, local ids
constexpr uint16_t WIRE_TYPE = DP_MSG_CNFGETLIST;  // carries its transaction id at body+4

class DpTransaction : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_destroyed.clear();
    g_processed.clear();
    g_created = 0;
    prev_long_ = dp_register_request(LONG_TYPE, long_lived_ctor);
    prev_wire_ = dp_register_request(WIRE_TYPE, wire_id_ctor);
  }
  void TearDown() override {
    dp_register_request(LONG_TYPE, prev_long_);
    dp_register_request(WIRE_TYPE, prev_wire_);
    DpTest::TearDown();
  }
  // The first word equals the body's total size, 17 here and 8 in cancel. The transaction id sits
  // at offset 4, as WIRE_TYPE expects.
  static Bytes with_id(uint32_t id) {
    Bytes b;
    dpw::u32(b, 17);
    dpw::u32(b, id);
    b.resize(17, 0);
    return b;
  }
  static Bytes cancel(uint32_t id) {
    Bytes b;
    dpw::u32(b, 8);
    dpw::u32(b, id);
    return b;
  }
  // Looks up without inserting, so asking about an id does not add a zero entry to g_destroyed.
  static int released(uint32_t id) { return g_destroyed.count(id) ? g_destroyed[id] : 0; }
  DP_TRANSACTION_CTOR prev_long_ = nullptr, prev_wire_ = nullptr;
};

TEST_F(DpTransaction, LocalIdsCountFromTheLocalBase) {
  dp_db_mem_add_user(5, "tester", "abc-123", 0);
  TestConn c;
  c.ask(DP_MSG_VERSION, 1, dpw::version_body());
  c.ask(DP_MSG_AUTHORIZATION, 2, dpw::login_body(1, 0, "tester", "abc-123"));
  c.send(LONG_TYPE, 3, {});
  // Only the LONG_TYPE request left a transaction; the version and login exchanges left none.
  ASSERT_EQ(dp_manager_count(c.manager()), 1u);
  EXPECT_NE(dp_manager_find(c.manager(), 2147483649u), nullptr);
}

TEST_F(DpTransaction, CarriedIdReachesTheRunningTransaction) {
  TestConn c(SESSION_LOGGED_IN);
  c.send(WIRE_TYPE, 1, with_id(77));
  c.send(WIRE_TYPE, 2, with_id(77));
  EXPECT_EQ(g_created, 1);
  EXPECT_EQ(g_processed[77], 2);
  // A 5-byte body cannot hold the 4-byte id at offset 4. The message is dropped without a new
  // transaction or a process call.
  c.send(WIRE_TYPE, 3, {17, 0, 0, 0, 77});  // too short to carry its id: dropped
  EXPECT_EQ(g_created, 1);
  EXPECT_EQ(g_processed[77], 2);
}

TEST_F(DpTransaction, UnknownRequestTypesAndAnswersAreDropped) {
  TestConn c(SESSION_LOGGED_IN);
  // Type 3 has no registered constructor. Answers whose seq 9 was never bound match nothing. None
  // of these creates a transaction or an answer.
  c.send(3, 1, {});
  c.send(DP_MSG_OK, 9, {});
  c.send(DP_MSG_ERROR, 9, {});
  EXPECT_EQ(dp_manager_count(c.manager()), 0u);
  EXPECT_TRUE(c.drain().empty());
}

TEST_F(DpTransaction, AnAnswerIsMatchedOnce) {
  TestConn c(SESSION_LOGGED_IN);
  DP_TRANSACTION* t = make(DP_TT_GETID, false, true);
  t->start = request_start;
  uint32_t id = 0;
  ASSERT_EQ(dp_transaction_start(c.manager(), t, &id), 0);
  auto out = c.drain();
  ASSERT_EQ(out.size(), 1u);
  c.send(DP_MSG_OK, out[0].seq, {});
  // The first answer removes the seq binding, so the duplicate finds nothing to route to.
  c.send(DP_MSG_OK, out[0].seq, {});
  EXPECT_EQ(g_processed[id], 1);
  EXPECT_TRUE(c.manager()->seq_map.empty());
}

TEST_F(DpTransaction, CancelEndsTheAddressedTransaction) {
  TestConn c(SESSION_LOGGED_IN);
  c.send(WIRE_TYPE, 1, with_id(77));
  // A cancel for an id the manager does not hold is ignored, and 77 keeps running.
  c.send(DP_MSG_CANCEL, 2, cancel(12345));  // unknown: ignored
  EXPECT_EQ(dp_manager_count(c.manager()), 1u);
  c.send(DP_MSG_CANCEL, 3, cancel(77));
  EXPECT_EQ(dp_manager_count(c.manager()), 0u);
  EXPECT_EQ(released(77), 1);
  EXPECT_TRUE(c.drain().empty());  // a server-side exchange sends nothing back

  // A transaction this endpoint started is told off with a cancel of its own.
  DP_TRANSACTION* mine = make(DP_TT_TUNNEL_CLOSE, false, false);
  uint32_t id = 0;
  ASSERT_EQ(dp_transaction_start(c.manager(), mine, &id), 0);
  c.send(DP_MSG_CANCEL, 4, cancel(id));
  auto out = c.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, DP_MSG_CANCEL);
  EXPECT_EQ(out[0].word(0), 8u);
  EXPECT_EQ(out[0].word(4), id);
  EXPECT_EQ(released(id), 1);
}

TEST_F(DpTransaction, ClosingReleasesEveryTransactionOnceAndSendsNothing) {
  auto c = std::make_unique<TestConn>(SESSION_LOGGED_IN);
  std::vector<uint32_t> ids;
  // All four combinations of side and auto-free, to show that none is leaked or freed twice.
  for (auto [server_side, auto_free] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
    uint32_t id = 0;
    ASSERT_EQ(dp_transaction_start(c->manager(), make(DP_TT_CNFNOTIFY, server_side, auto_free), &id), 0);
    ids.push_back(id);
  }
  // The link pointer is taken now because the connection is destroyed below.
  DP_LINK* link = c->link();
  dp_manager_close_all(c->manager());
  // Closing queues nothing for the peer, not even cancels for this endpoint's own requests.
  EXPECT_EQ(dp_link_queued_count(link), 0u);
  c.reset();
  // Release happens by the time the connection is destroyed, once per transaction whatever its
  // flags.
  for (uint32_t id : ids) EXPECT_EQ(released(id), 1) << id;
}

TEST_F(DpTransaction, ErrorAnswerLayout) {
  auto p = dp_error_answer("unknown tunnel", 33, 0x1234, 9);
  // 45 bytes: an 8-byte header and a 37-byte body, which word 0 reports.
  ASSERT_EQ(p->first.size(), 45u);
  const auto msgs = dpw::parse(dpw::frame(p->first));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, DP_MSG_ERROR);
  EXPECT_EQ(msgs[0].seq, 0x1234);
  EXPECT_EQ(msgs[0].tunnel, 9);
  EXPECT_EQ(msgs[0].word(0), 37u);
  EXPECT_EQ(msgs[0].word(4), 18u);
  EXPECT_EQ(msgs[0].error_code(), 33u);
  // Word 14 is the text position counted from the message start: 8 header bytes plus 22 body bytes
  // give 30. Word 18 is the text length with its NUL: 14 characters plus 1 give 15.
  EXPECT_EQ(msgs[0].word(14), 30u);
  EXPECT_EQ(msgs[0].word(18), 15u);
  EXPECT_EQ(msgs[0].error_text(), "unknown tunnel");
}

TEST_F(DpTransaction, AppendGrowsTheFirstMessageAndItsLengthWord) {
  // An 8-byte header and a 12-byte body whose first word, at message offset 8, holds the body size
  // 12.
  DP_MESSAGE head = dp_message_new(12);
  dp_message_set_header(head, DP_MSG_CNFSAVE_OK, 3, 0);
  dp_put_u32le(dp_message_body(head), 12);
  auto packet = dp_packet_new(head);
  const auto item = dp_error_answer("unknown command", 17, 3, 0);
  // The appended message is placed after the head, and the head's size word grows by its length.
  // dp_packet_append returns the packet it was given.
  ASSERT_EQ(dp_packet_append(packet.get(), *item), packet.get());
  EXPECT_EQ(packet->first.size(), 20u + item->first.size());
  EXPECT_EQ(dpw::get32(packet->first.data() + 8), 12u + item->first.size());
  EXPECT_TRUE(std::equal(item->first.begin(), item->first.end(), packet->first.begin() + 20));
  EXPECT_EQ(dp_packet_append(nullptr, *item), nullptr);
}

TEST_F(DpTransaction, TakeErrorStaysInsideTheMessage) {
  DP_TRANSACTION t;
  const auto good = dp_error_answer("file was not found", 12, 1, 0);
  DP_RX rx{good->first.data(), static_cast<uint32_t>(good->first.size())};
  dp_transaction_take_error(&t, rx);
  EXPECT_EQ(t.state, DP_TRANS_FAILED);
  EXPECT_EQ(t.error_code, 12);
  EXPECT_EQ(t.error_text, "file was not found");

  Bytes evil = good->first;
  dpw::Bytes far;
  dpw::u32(far, 0x7FFFFFF0u);
  // Overwrites the text position (body offset 14, as in ErrorAnswerLayout) with a value far past
  // the message end.
  std::copy(far.begin(), far.end(), evil.begin() + 8 + 14);  // text offset far outside
  DP_TRANSACTION t2;
  dp_transaction_take_error(&t2, DP_RX{evil.data(), static_cast<uint32_t>(evil.size())});
  EXPECT_EQ(t2.error_code, 12);
  // An out-of-range text position yields an empty text, while the code read before it is kept.
  EXPECT_EQ(t2.error_text, "");
  // 12 bytes hold the header and only one body word, with no code. The transaction is still marked
  // failed.
  Bytes cut(good->first.begin(), good->first.begin() + 12);  // no code at all
  DP_TRANSACTION t3;
  dp_transaction_take_error(&t3, DP_RX{cut.data(), static_cast<uint32_t>(cut.size())});
  EXPECT_EQ(t3.state, DP_TRANS_FAILED);
}

TEST_F(DpTransaction, SweepFailsIdleTransactionsAndFreesTheAutoFreeOnes) {
  at(5000);
  TestConn c(SESSION_LOGGED_IN);
  uint32_t auto_id = 0, kept_id = 0;
  DP_TRANSACTION* kept = make(DP_TT_TUNNEL_CLOSE, false, false);
  // Its seq is bound and never answered, so it stays idle until the sweep.
  kept->start = request_start;  // binds a seq id that nobody answers
  ASSERT_EQ(dp_transaction_start(c.manager(), make(DP_TT_CNFNOTIFY, false, true), &auto_id), 0);
  ASSERT_EQ(dp_transaction_start(c.manager(), kept, &kept_id), 0);
  c.send(WIRE_TYPE, 1, with_id(77));  // server side, started
  c.drain_bytes();

  // Exactly 120000 ms idle is not yet dead; all three transactions survive.
  at(5000 + 120000);
  dp_manager_sweep_dead(c.manager());
  EXPECT_EQ(dp_manager_count(c.manager()), 3u);

  // One millisecond later all three are dead. The two auto-free ones are released; the other is
  // kept but marked failed, so its owner can read the error.
  at(5000 + 120001);
  dp_manager_sweep_dead(c.manager());
  EXPECT_EQ(released(auto_id), 1);
  EXPECT_EQ(released(77), 1);
  ASSERT_EQ(dp_manager_count(c.manager()), 1u);  // not auto free: stays, failed
  EXPECT_EQ(kept->state, DP_TRANS_FAILED);
  EXPECT_EQ(kept->error_code, DP_ERR_TRANSACTION_DEAD);
  EXPECT_EQ(kept->error_text, "transaction is dead");
  EXPECT_TRUE(c.drain().empty());  // the peer is not told
}

TEST_F(DpTransaction, TheLinkRunsTheSweep) {
  at(1000);
  TestConn c(SESSION_LOGGED_IN);
  c.send(WIRE_TYPE, 1, with_id(77));
  at(1000 + 110000);
  // The keep-alive keeps the link alive but does not touch the transaction's idle time. At 120001
  // ms the transaction is swept even though the link is not timed out.
  c.feed(dpw::keepalive());  // the peer is alive, its transaction is not
  at(1000 + 120001);
  c.drain_bytes();  // the link's sweep
  EXPECT_EQ(released(77), 1);
}

TEST_F(DpTransaction, FinishedServerExchangesDoNotLingerUntilDisconnect) {
  at(1000);
  TestConn c(SESSION_LOGGED_IN);
  c.send(WIRE_TYPE, 1, with_id(77));
  // A server-side transaction left in DONE without dp_transaction_finish is released by the sweep
  // once idle, not kept until the connection closes.
  dp_manager_find(c.manager(), 77)->state = DP_TRANS_DONE;  // ended without finishing
  at(1000 + 120001);
  dp_manager_sweep_dead(c.manager());
  EXPECT_EQ(released(77), 1);
}

TEST_F(DpTransaction, ReleasedTransactionsLeaveNoSeqIds) {
  TestConn c(SESSION_LOGGED_IN);
  DP_TRANSACTION* t = make(DP_TT_GETID, false, true);
  t->start = request_start;
  uint32_t id = 0;
  ASSERT_EQ(dp_transaction_start(c.manager(), t, &id), 0);
  EXPECT_EQ(c.manager()->seq_map.size(), 1u);
  // Finishing removes the transaction's seq binding along with the transaction itself.
  dp_transaction_finish(c.manager(), id);
  EXPECT_TRUE(c.manager()->seq_map.empty());
}

TEST_F(DpTransaction, RefusedRegistrationIsStillAnsweredAndReleased) {
  TestConn c(SESSION_CLOSED);
  c.send(LONG_TYPE, 1, {});
  c.send(WIRE_TYPE, 2, with_id(77));
  // The requests still construct and run their transactions in a closed session. They are
  // processed once each and released, and none stays in the manager.
  EXPECT_EQ(g_created, 2);
  EXPECT_EQ(g_processed.size(), 2u);
  size_t total = 0;
  for (auto& [id, n] : g_destroyed) total += n;
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(dp_manager_count(c.manager()), 0u);
}

TEST_F(DpTransaction, PeerIdsNeverCollideWithLocalIds) {
  TestConn c(SESSION_LOGGED_IN);
  // The peer uses the value of DP_LOCAL_ID_BASE as its own id for a WIRE_TYPE request.
  c.send(WIRE_TYPE, 1, with_id(DP_LOCAL_ID_BASE));  // the peer takes the first local id
  uint32_t id = 0;
  ASSERT_EQ(dp_transaction_start(c.manager(), make(DP_TT_CNFNOTIFY, false, true), &id), 0);
  EXPECT_EQ(id, DP_LOCAL_ID_BASE + 1);
  // The peer's transaction at the base and the local one at the base plus one are both held, with
  // no collision.
  EXPECT_EQ(dp_manager_count(c.manager()), 2u);
}

// The cap counts the peer's own requests only: requests this endpoint sent
// and the peer has not answered take none of its places, and a request past
// the cap is answered with an error, never dropped in silence.
TEST_F(DpTransaction, TooManyLiveRequestsAreRefusedWithAnAnswer) {
  TestConn c(SESSION_LOGGED_IN);
  // 2000 requests this endpoint sends count as its own, not against the peer's cap.
  for (int i = 0; i < 2000; ++i) {
    DP_TRANSACTION* t = make(DP_TT_CNFNOTIFY, false, true);
    t->start = request_start;
    ASSERT_EQ(dp_transaction_start(c.manager(), t, nullptr), 0);
  }
  EXPECT_EQ(dp_manager_own_count(c.manager()), 2000u);
  // Discards the 2000 outgoing requests, so the later drain holds only answers to the peer.
  c.drain();
  for (size_t i = 0; i < DP_MANAGER_MAX_TRANSACTIONS + 5; ++i) c.send(LONG_TYPE, static_cast<uint16_t>(i), {});
  EXPECT_EQ(dp_manager_count(c.manager()), DP_MANAGER_MAX_TRANSACTIONS + 2000);
  // Created equals the cap plus 2000, so the five requests past the cap were refused before their
  // constructor ran.
  EXPECT_EQ(static_cast<size_t>(g_created), DP_MANAGER_MAX_TRANSACTIONS + 2000);
  auto answers = c.drain();
  ASSERT_EQ(answers.size(), 5u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].type, DP_MSG_ERROR);
    // Each refusal carries the seq of the request it answers, so the five sit at the cap and the
    // four seqs after it.
    EXPECT_EQ(answers[i].seq, DP_MANAGER_MAX_TRANSACTIONS + i);
    EXPECT_EQ(answers[i].error_code(), static_cast<uint32_t>(DP_ERR_TRANSACTION_DEAD));
  }
}

// A transaction of one connection entered into another's manager: either
// side may go first, the transaction is released once, by its owner.
TEST_F(DpTransaction, GuestEntriesNeverOutliveOrFreeTheTransaction) {
  for (bool owner_first : {false, true}) {
    g_destroyed.clear();
    g_processed.clear();
    auto owner = std::make_unique<TestConn>(SESSION_LOGGED_IN);
    auto guest = std::make_unique<TestConn>(SESSION_LOGGED_IN);
    uint32_t id = 0;
    DP_TRANSACTION* t = make(DP_TT_TUNNEL_OPEN, true, true);
    ASSERT_EQ(dp_transaction_start(owner->manager(), t, &id), 0);
    // The same transaction is also entered into the guest's manager. Only the owner releases it.
    ASSERT_EQ(dp_manager_add_transaction(guest->manager(), t), 0);
    guest->send(DP_MSG_TUNNEL_OPEN, 5, with_id(id));  // reaches it through the guest
    EXPECT_EQ(g_processed[id], 1);
    if (owner_first) {
      // Destroying the owner releases the transaction and removes the guest's entry, so the guest
      // is not left holding a freed pointer.
      owner.reset();
      EXPECT_EQ(released(id), 1);
      EXPECT_EQ(dp_manager_count(guest->manager()), 0u);
      guest.reset();
    } else {
      // Destroying the guest only drops its entry; the owner still holds the same pointer.
      guest.reset();
      EXPECT_EQ(released(id), 0);
      EXPECT_EQ(dp_manager_find(owner->manager(), id), t);
      owner.reset();
    }
    EXPECT_EQ(released(id), 1);
  }
}

TEST_F(DpTransaction, CancelThroughAGuestEndsItAtItsOwner) {
  TestConn owner(SESSION_LOGGED_IN), guest(SESSION_LOGGED_IN);
  uint32_t id = 0;
  DP_TRANSACTION* t = make(DP_TT_TUNNEL_OPEN, true, true);
  ASSERT_EQ(dp_transaction_start(owner.manager(), t, &id), 0);
  ASSERT_EQ(dp_manager_add_transaction(guest.manager(), t), 0);
  // A cancel that reaches the transaction through the guest ends it at its owner, and both
  // managers drop it.
  guest.send(DP_MSG_CANCEL, 1, cancel(id));
  EXPECT_EQ(released(id), 1);
  EXPECT_EQ(dp_manager_count(owner.manager()), 0u);
  EXPECT_EQ(dp_manager_count(guest.manager()), 0u);
}

}  // namespace
