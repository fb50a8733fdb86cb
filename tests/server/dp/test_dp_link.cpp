// Link framing: cutting frames from any split of the stream, what is dropped,
// frame production, keep-alive and receive time-out.
#include <gtest/gtest.h>

#include <thread>

#include "dp_test_conn.h"
#include "server/dp/dp_thread.h"

namespace {

using dpw::Bytes;

// A request type of its own whose transactions record what reached them.
constexpr uint16_t RECORD_TYPE = 0x7001;
// Global because the request constructor and process callback are plain function pointers with no
// context to carry a result; each test clears it before feeding anything, so it holds only the
// messages dispatched since then.
std::vector<Bytes> g_recorded;

// rx spans the whole message, header included, so a recorded entry compares equal to the rec(...)
// bytes that were framed. Finishing the transaction at once keeps it out of the manager, and
// returning nullptr sends no answer, so drain output stays free of anything from this type.
DP_PACKET_PTR record_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  g_recorded.emplace_back(rx.data, rx.data + rx.length);
  dp_transaction_finish(m, t->id);
  return nullptr;
}

// The transaction takes the gate rules of DP_TT_CNFGETITEM, so a message of RECORD_TYPE is
// dispatched only in a session state that lets that type through. auto_free lets the manager
// release it after record_process finishes it.
DP_TRANSACTION* record_ctor(DP_TRANSACTION_MANAGER*) {
  auto* t = new DP_TRANSACTION();
  t->type = DP_TT_CNFGETITEM;
  t->server_side = 1;
  t->auto_free = 1;
  t->process = record_process;
  return t;
}

class DpLink : public DpTest {
 protected:
  // The base SetUp runs first. The constructor that dp_register_request returns for RECORD_TYPE is
  // kept so TearDown can put it back.
  void SetUp() override {
    DpTest::SetUp();
    g_recorded.clear();
    previous_ = dp_register_request(RECORD_TYPE, record_ctor);
  }
  // The previous constructor is restored before the base TearDown, so later tests see the registry
  // as it was.
  void TearDown() override {
    dp_register_request(RECORD_TYPE, previous_);
    DpTest::TearDown();
  }
  // Builds an unframed message; tests wrap it with dpw::frame only where they need wire bytes.
  static Bytes rec(uint16_t seq, const Bytes& body) { return dpw::message(RECORD_TYPE, seq, body); }
  DP_TRANSACTION_CTOR previous_ = nullptr;
};

TEST_F(DpLink, GoldenVersionAndLoginExchange) {
  dp_db_mem_add_user(5, "tester", "abc-123", 0);
  TestConn c;
  // Frames computed independently from the wire description.
  c.feed(dpw::from_hex("5244120000000800010001000000060000003800461f43575a4d"));
  EXPECT_EQ(c.drain_bytes(), dpw::from_hex("524412000000080001800100000006000000380"
                                           "0d92aa2205a4d"));
  c.feed(
      dpw::from_hex("52444800000008000200020000003c0000000100000000000000746573746572000000000000000000006162"
                    "632d31323300000000000000000000000000000000000000000000000000c0dfd85a5a4d"));
  EXPECT_EQ(c.drain_bytes(), dpw::from_hex("52443400000008000180020000005c0000000500000053455256455200000000000000"
                                           "00000000000000000000000000000000000000aad3d5cd5a4d"));
  // The logged-in state is reached only after both the version answer and the login answer were
  // produced.
  EXPECT_EQ(session_state(&c.client), SESSION_LOGGED_IN);
  // A refused login to seq 7: error 10 "not authorized", 45 bytes of message.
  c.send(DP_MSG_AUTHORIZATION, 7, dpw::login_body(1, 0, "tester", "wrong"));
  EXPECT_EQ(c.drain_bytes(), dpw::from_hex("524431000000080003800700000025000000120000000a00000001001e0000000f000000"
                                           "6e6f7420617574686f72697a656400"
                                           "54941d5f5a4d"));
}

TEST_F(DpLink, EverySplitOfTheStreamGivesTheSameFrames) {
  const Bytes a = rec(1, {1, 2, 3});
  const Bytes b = rec(2, {});
  const Bytes c3 = rec(3, Bytes(40, 'R'));  // payload full of start-marker bytes
  // The keep-alive is never dispatched and the stray 'x', 'R', 'Z' bytes must be skipped, so only
  // a, b and c3 may reach g_recorded. The 'R' bytes inside c3 must not restart the search for a
  // frame start.
  const Bytes stream = dpw::cat({dpw::frame(a), dpw::keepalive(), dpw::frame(b), {'x', 'R', 'Z'}, dpw::frame(c3)});
  const std::vector<Bytes> expected = {a, b, c3};
  // i covers every cut point from 0 to the full size, so the first and last pieces may be empty.
  for (size_t i = 0; i <= stream.size(); ++i) {
    // The step is 1 when i is a multiple of 7 and 5 otherwise. This keeps the double loop small
    // while some rows still try every j: i = 7 tries 7, 8, 9 and so on, and i = 3 tries 3, 8, 13
    // and so on.
    for (size_t j = i; j <= stream.size(); j += (i % 7 == 0 ? 1 : 5)) {
      g_recorded.clear();
      // A fresh connection for each split, so no half frame is left over from the previous split.
      TestConn conn;
      conn.feed(Bytes(stream.begin(), stream.begin() + i));
      conn.feed(Bytes(stream.begin() + i, stream.begin() + j));
      conn.feed(Bytes(stream.begin() + j, stream.end()));
      // ASSERT stops at the first failing split instead of reporting every later one.
      ASSERT_EQ(g_recorded, expected) << "split at " << i << " and " << j;
    }
  }
}

// One input of the drop table, fed in up to two receive calls.
struct DropCase {
  const char* name;
  Bytes first;                 // one receive call
  Bytes second;                // the next one
  std::vector<uint16_t> seqs;  // seq ids of the recorded messages, in order
  bool peer_seen;
};

TEST_F(DpLink, MalformedInputIsDroppedAndParsingResumes) {
  const Bytes good1 = dpw::frame(rec(1, {}));
  const Bytes good2 = dpw::frame(rec(2, {}));
  Bytes bad_crc = good1;
  // Flips one bit in the byte just before the two end-marker bytes. The CRC check then fails,
  // while the start marker, L and end marker stay intact.
  bad_crc[bad_crc.size() - 3] ^= 1;
  Bytes bad_end = good1;
  bad_end[bad_end.size() - 1] = 'X';
  auto raw_frame = [](const Bytes& payload) {  // any L, no CRC added
    Bytes f = {'R', 'D'};
    dpw::u32(f, static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back('Z');
    f.push_back('M');
    return f;
  };
  // The CRC is valid, so only the message parser can reject these bytes.
  auto framed_raw = [](const Bytes& msg) { return dpw::frame(msg); };  // good CRC over whatever bytes
  Bytes long_header = rec(3, {});
  // Byte 0 of a message is its header length.
  long_header[0] = 200;  // header length beyond the message
  Bytes short_header = rec(3, {});
  short_header[0] = 4;
  const Bytes fits = dpw::frame(rec(4, Bytes(64 - 12, 0)));     // L = 64, the buffer size
  const Bytes too_big = dpw::frame(rec(4, Bytes(64 - 11, 0)));  // L = 65

  const std::vector<DropCase> cases = {
      {"bad CRC", dpw::cat({bad_crc, good2}), {}, {2}, true},
      {"L of 1", dpw::cat({raw_frame({1}), good2}), {}, {2}, true},
      {"L of 3", dpw::cat({raw_frame({1, 2, 3}), good2}), {}, {2}, true},
      {"message shorter than a header", dpw::cat({framed_raw({8, 0, 1, 0x70}), good2}), {}, {2}, true},
      {"header length beyond the message", dpw::cat({framed_raw(long_header), good2}), {}, {2}, true},
      {"header length below 8", dpw::cat({framed_raw(short_header), good2}), {}, {2}, true},
      {"R R D loses the frame", dpw::cat({{'R'}, good1, good2}), {}, {2}, true},
      {"broken end marker", dpw::cat({bad_end, good2}), {}, {2}, false},
      {"garbage between frames", dpw::cat({{'Z', 'M', 0, 'R', 'x'}, good1, {'D', 'Z', 'M'}, good2}), {}, {1, 2}, true},
      {"frame of the buffer size", fits, {}, {4}, true},
      {"frame past the buffer size drops the rest of the call", dpw::cat({too_big, good1}), good2, {2}, true},
      {"keep-alive is not dispatched", dpw::keepalive(), {}, {}, true},
  };
  for (const DropCase& k : cases) {
    g_recorded.clear();
    // 64 is the receive buffer size that the "fits" and "too big" cases measure against.
    TestConn conn(SESSION_LOGGED_IN, 64);
    conn.feed(k.first);
    if (!k.second.empty()) conn.feed(k.second);
    std::vector<uint16_t> seqs;
    // Each recorded message holds its 16-bit seq id at offset 4.
    for (const Bytes& m : g_recorded) seqs.push_back(dpw::get16(m.data() + 4));
    EXPECT_EQ(seqs, k.seqs) << k.name;
    // Whenever a case records a message, the right side is true whatever k.peer_seen says. Only
    // the keep-alive case, which records nothing, checks that a valid frame alone marks the peer
    // as seen.
    EXPECT_EQ(conn.link()->peer_seen != 0, k.peer_seen || !k.seqs.empty()) << k.name;
  }
}

TEST_F(DpLink, BrokenEndMarkerDoesNotCountAsAFrame) {
  Bytes bad_end = dpw::frame(rec(1, {}));
  bad_end.back() = 'X';
  TestConn conn;
  conn.feed(bad_end);
  // A frame counts as seen only once its end marker matches; without that, peer_seen stays 0 and
  // nothing is dispatched.
  EXPECT_EQ(conn.link()->peer_seen, 0);
  EXPECT_TRUE(g_recorded.empty());
}

TEST_F(DpLink, FramesOutInOrderAndNeverCut) {
  TestConn conn(SESSION_LOGGED_IN, 64);
  auto packet = dp_packet_new(dpw::message(0x7002, 1, {1}));
  // A packet may carry a second message in `second`; both go out in order as separate frames.
  packet->second = dpw::message(0x7002, 2, {2});
  dp_link_queue_packet(conn.link(), std::move(packet));
  // Together with 12 bytes of framing, this message would not fit the 64-byte buffer. It is left
  // out whole, never split across writes, and the next packet still follows.
  dp_link_queue_packet(conn.link(), dp_packet_new(dpw::message(0x7002, 3, Bytes(53, 0))));  // 61 > 64 - 12
  dp_link_queue_packet(conn.link(), dp_packet_new(dpw::message(0x7002, 4, Bytes(44, 7))));  // 52: fits exactly
  const Bytes out = conn.drain_bytes();
  EXPECT_EQ(out, dpw::cat({dpw::frame(dpw::message(0x7002, 1, {1})), dpw::frame(dpw::message(0x7002, 2, {2})),
                           dpw::frame(dpw::message(0x7002, 4, Bytes(44, 7)))}));
}

TEST_F(DpLink, ClosedSessionSendsNothingAndKeepsTheQueue) {
  TestConn conn(SESSION_CLOSED);
  dp_link_queue_packet(conn.link(), dp_packet_new(dpw::message(0x7002, 1, {})));
  // Nothing is written while the session is closed, but the packet stays queued.
  EXPECT_TRUE(conn.drain_bytes().empty());
  EXPECT_EQ(dp_link_queued_count(conn.link()), 1u);
}

TEST_F(DpLink, QueuedOutputPastTheCapClosesTheConnection) {
  TestConn conn(SESSION_LOGGED_IN);
  dp_link_set_queue_cap(conn.link(), 100);
  // 60 bytes stay under the cap of 100.
  dp_link_queue_packet(conn.link(), dp_packet_new(Bytes(60, 0)));
  EXPECT_EQ(conn.client.closing, 0);
  // The total would reach 120, over the cap. The connection is marked closing, and the count stays
  // 1, so the packet that crossed the cap is not queued.
  dp_link_queue_packet(conn.link(), dp_packet_new(Bytes(60, 0)));
  EXPECT_EQ(conn.client.closing, 1);
  EXPECT_EQ(session_state(&conn.client), SESSION_CLOSED);
  EXPECT_EQ(dp_link_queued_count(conn.link()), 1u);
}

// Keep-alive and receive time-out on a frozen clock, also across the 32-bit wrap.
TEST_F(DpLink, KeepAliveAndReceiveTimeout) {
  // From 0xFFFFF000, which is 4096 short of 2^32, adding 500000 wraps to 495904. Every deadline
  // below must then be computed modulo 2^32.
  for (uint32_t t0 : {1000u, 0xFFFFF000u}) {
    at(t0);
    TestConn conn(SESSION_VERSION_OK);
    at(t0 + 500000);  // no frame seen yet: no keep-alive, no time-out
    EXPECT_TRUE(conn.drain_bytes().empty());
    EXPECT_EQ(conn.client.closing, 0);

    // The first frame: nothing was sent for long, so a keep-alive goes at once.
    const uint32_t t1 = t0 + 500000;
    // A frame was last seen at connection time, and nothing has been sent since t0. So the first
    // frame, at t1, brings an immediate keep-alive.
    conn.feed(dpw::keepalive());
    EXPECT_EQ(conn.drain_bytes(), dpw::keepalive());
    at(t1 + 30000);  // one outstanding: no second one
    EXPECT_TRUE(conn.drain_bytes().empty());

    // The peer answers; the next keep-alive follows an interval after that.
    conn.feed(dpw::keepalive());
    // The answer clears the outstanding keep-alive. More than an interval has passed since the one
    // sent at t1, so another goes at once.
    EXPECT_EQ(conn.drain_bytes(), dpw::keepalive());
    const uint32_t t2 = t1 + 30000;
    // Answers the second keep-alive at t2; the interval for the next one counts from here.
    conn.feed(dpw::keepalive());
    at(t2 + 10000);
    EXPECT_TRUE(conn.drain_bytes().empty());
    // At exactly 10000 ms nothing is sent; at 10001 a keep-alive goes, so the interval must be
    // strictly exceeded.
    at(t2 + 10001);
    EXPECT_EQ(conn.drain_bytes(), dpw::keepalive());

    // Silent from now on: lost one receive time-out after that keep-alive.
    const uint32_t t3 = t2 + 10001;
    at(t3 + 120000);
    EXPECT_TRUE(conn.drain_bytes().empty());
    EXPECT_EQ(conn.client.closing, 0);
    // As with the keep-alive, the time-out of 120000 ms fires only once strictly exceeded. The
    // connection is then closed without sending anything.
    at(t3 + 120001);
    EXPECT_TRUE(conn.drain_bytes().empty());
    EXPECT_EQ(conn.client.closing, 1);
    EXPECT_EQ(session_state(&conn.client), SESSION_CLOSED);
  }
}

TEST_F(DpLink, BadCrcStillCountsAsSignOfLife) {
  at(1000);
  TestConn conn(SESSION_VERSION_OK);
  Bytes f = dpw::frame(rec(1, {}));
  // Flips a bit inside the message, so the CRC check fails and the frame is not dispatched.
  f[8] ^= 0x40;
  conn.feed(f);
  EXPECT_TRUE(g_recorded.empty());
  at(1000 + 10000);
  // A frame arrived at 1000 and nothing was due yet, so nothing is sent.
  EXPECT_TRUE(conn.drain_bytes().empty());
  at(1000 + 10001);
  EXPECT_EQ(conn.drain_bytes(), dpw::keepalive());
}

TEST_F(DpLink, LargeFrameBuffersAreReleasedAfterUse) {
  TestConn conn(SESSION_LOGGED_IN);
  // A 1 MiB body, far above DP_LINK_KEEP_BUFFER, makes both buffers grow.
  const Bytes big = rec(1, Bytes(1 << 20, 0x5a));
  conn.feed(dpw::frame(big));
  ASSERT_EQ(g_recorded.size(), 1u);
  EXPECT_EQ(g_recorded[0], big);
  // After dispatch the receive buffer is shrunk back, not kept at the size of the largest frame.
  EXPECT_LE(conn.link()->receive_buffer.capacity(), DP_LINK_KEEP_BUFFER);
  dp_link_queue_packet(conn.link(), dp_packet_new(big));
  EXPECT_EQ(conn.drain_bytes(), dpw::frame(big));
  dp_link_queue_packet(conn.link(), dp_packet_new(rec(2, {})));
  // A later small send is what brings the send buffer back under DP_LINK_KEEP_BUFFER.
  conn.drain_bytes();
  EXPECT_LE(conn.link()->send_buffer.capacity(), DP_LINK_KEEP_BUFFER);
}

}  // namespace

// Only the network thread may enter the stack once it is bound to it.
TEST(DpThreadDeathTest, AnEntryPointCalledOffTheNetworkThreadAborts) {
#ifdef NDEBUG
  // GTEST_SKIP returns from the test body, so nothing below runs in a release build.
  GTEST_SKIP() << "a release build logs instead";
#endif
  // The threadsafe style re-runs the test binary for the death statement, so starting a thread
  // inside it is allowed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The binding is made on a thread that has already ended. The later dp_link_receive on the main
  // thread is therefore off the bound thread and must abort with that message.
  EXPECT_DEATH(
      {
        std::thread network([] { dp_thread_bind(true); });
        network.join();
        DP_LINK* link = dp_link_new(1024, 1000, 1000, nullptr, nullptr);
        const uint8_t byte = 'x';
        dp_link_receive(link, &byte, 1);
      },
      "dp_link_receive called off the network thread");
  // The bound thread itself passes, and unbound every thread does.
  dp_thread_bind(true);
  // Runs on the thread that was just bound, so it must pass.
  dp_thread_check("here");
  dp_thread_bind(false);
  // After unbinding, a call from any thread passes.
  std::thread other([] { dp_thread_check("there"); });
  other.join();
}
