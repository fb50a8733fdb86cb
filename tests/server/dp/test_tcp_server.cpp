// The TCP server's thread ending and a new one starting, with the network
// thread's own timer reaching into the last turn.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../test_ports.h"
#include "common/timer.h"
#include "dp_test_conn.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_message.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls cond every 5 ms until it holds or `seconds` pass.
template <typename F>
bool eventually(F&& cond, double seconds = 20) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Queues an answer with a body of that many bytes on the client's link.
void queue_ok(TCP_CLIENT* c, uint32_t body) {
  DP_MESSAGE m = dp_message_new(body);
  dp_message_set_header(m, DP_MSG_OK, 1, 0);
  dp_link_queue_packet(c->link, dp_packet_new(std::move(m)));
}

// What a timer on the network thread does to the first client, step by step.
enum Step { FILL, FILLING, WATCHED, STOPPING, QUEUED };

// Runs every turn on the network thread. FILL: queues 16 MB on the client,
// which reads nothing, so its socket fills and it is watched for writing.
// STOPPING (set just before the test stops the server): queues one more
// message and holds the turn until the stop flag is surely set, so the
// message is queued in the last turn and the client is flushed by the
// thread's final write pass.
void last_turn_timer(void* argument, const TIME_VALUE*) {
  auto* step = static_cast<std::atomic<int>*>(argument);
  TCP_CLIENT* c = tcp_client_first();
  if (!c || !c->link) return;
  switch (step->load()) {
    case FILL:
      for (int i = 0; i < 256; ++i) queue_ok(c, 64 * 1024);
      *step = FILLING;
      break;
    case FILLING:
      if (c->watch_write) *step = WATCHED;
      break;
    case STOPPING:
      queue_ok(c, 16);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *step = QUEUED;
      break;
    default: break;
  }
}

// What the network thread saw of the first client: its output backed up, and
// its CONNECTION row with whether the client was backed up when it came.
struct BackedUp {
  std::atomic<bool> filled{false};
  std::atomic<bool> watched{false};
  std::atomic<int32_t> conn_id{0};
  std::atomic<bool> watched_at_row{false};
};

// Runs every turn on the network thread: queues 16 MB once on a client that
// neither logs in nor reads, then watches it.
void backed_up_timer(void* argument, const TIME_VALUE*) {
  auto* seen = static_cast<BackedUp*>(argument);
  TCP_CLIENT* c = tcp_client_first();
  if (!c || !c->link) return;
  if (!seen->filled) {
    for (int i = 0; i < 256; ++i) queue_ok(c, 64 * 1024);
    seen->filled = true;
    return;
  }
  if (c->watch_write) seen->watched = true;
  if (c->conn_id && !seen->conn_id) {
    seen->watched_at_row = c->watch_write != 0;
    seen->conn_id = c->conn_id;
  }
}

class TcpServer : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    port_ = free_port();
    ASSERT_GT(port_, 0);
    dp_db_mem_set_param("listen_port", port_);
    timer_init();
  }
  void TearDown() override {
    tcp_server_stop();
    timer_clear_all();
    DpTest::TearDown();
  }
  bool listening() {
    return eventually([&] { return tcp_server_port() == port_; });
  }
  int port_ = 0;
};

// A client flushed by the last write pass of a thread is freed with it; the
// next thread must not find it among the clients with output due.
TEST_F(TcpServer, RestartAfterOutputQueuedInTheLastTurn) {
  std::atomic<int> step{FILL};
  ASSERT_NE(timer_add(nullptr, last_turn_timer, &step, 1, 1), nullptr);
  ASSERT_EQ(tcp_server_start(), 0);
  ASSERT_TRUE(listening());

  const int peer = test_ports::connect_loopback(port_, 4096);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(eventually([&] { return step.load() == WATCHED; })) << "the client's output never backed up";

  // The peer reads again, so its socket is writable for the final pass. The
  // receive time-out ends the reader (and so the join) should the server not
  // close the peer.
  const timeval silence = {20, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence), 0);
  std::atomic<ssize_t> last_read{1};
  std::thread reader([peer, &last_read] {
    char buffer[65536];
    ssize_t n;
    while ((n = recv(peer, buffer, sizeof buffer, 0)) > 0) {
    }
    last_read = n;
  });
  step = STOPPING;
  tcp_server_stop();
  EXPECT_EQ(step.load(), QUEUED);
  reader.join();
  EXPECT_EQ(last_read.load(), 0) << "the stopped server did not close the peer";
  close(peer);

  // The next thread serves: a version request is answered.
  ASSERT_EQ(tcp_server_start(), 0);
  ASSERT_TRUE(listening());
  const int next = test_ports::connect_loopback(port_);
  ASSERT_GE(next, 0);
  const dpw::Bytes request = dpw::frame(dpw::message(DP_MSG_VERSION, 1, dpw::version_body()));
  ASSERT_EQ(send(next, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  dpw::Bytes in;
  std::vector<dpw::Msg> answers;
  ASSERT_TRUE(eventually([&] {
    pollfd p = {next, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[4096];
      const ssize_t n = recv(next, buffer, sizeof buffer, 0);
      if (n > 0) in.insert(in.end(), buffer, buffer + n);
    }
    answers = dpw::parse(in);
    return !answers.empty();
  }));
  EXPECT_EQ(answers[0].type, DP_MSG_OK);
  close(next);
}

// A connection that has not logged in gets its row once it has lived
// TCP_ROW_DELAY_MS, also when its output is backed up (it is then flushed only
// once writable, which a peer that reads nothing never is).
TEST_F(TcpServer, AQuietPeerWithOutputBackedUpGetsItsRowOnTime) {
  BackedUp seen;
  ASSERT_NE(timer_add(nullptr, backed_up_timer, &seen, 1, 1), nullptr);
  ASSERT_EQ(tcp_server_start(), 0);
  ASSERT_TRUE(listening());

  const int peer = test_ports::connect_loopback(port_, 4096);
  ASSERT_GE(peer, 0);
  const auto connected = Clock::now();
  ASSERT_TRUE(eventually([&] { return seen.watched.load(); })) << "the client's output never backed up";
  // Due at 1 s; this fixture runs no keep-alive flush, so only the idle check
  // can write it.
  EXPECT_TRUE(eventually([&] { return seen.conn_id.load() != 0; }, 5))
      << "no CONNECTION row after " << std::chrono::duration<double>(Clock::now() - connected).count() << " s";
  EXPECT_TRUE(seen.watched_at_row.load());
  close(peer);
}

}  // namespace
