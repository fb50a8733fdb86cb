// A connection without a socket for the protocol tests: a TCP_CLIENT with
// its link and manager, fed with bytes and drained of frames directly.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/platform/libwrap.h"
#include "dp_mem_db.h"
#include "dp_test_wire.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_file.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_session_int.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

struct TestConn {
  TCP_CLIENT client;

  explicit TestConn(int32_t state = SESSION_CONNECTED, uint32_t buffer_size = TCP_LINK_BUFFER_SIZE,
                    uint32_t keepalive_ms = TCP_LINK_KEEPALIVE_MS, uint32_t rx_timeout_ms = TCP_LINK_RX_TIMEOUT_MS,
                    const char* peer = "127.0.0.1") {
    tcp_clients_set_events(tcp_server_client_events());
    session_register_requests();
    client.session = session_new(state);
    client.socket = -1;
    inet_pton(AF_INET, peer, &client.peer.sin_addr);
    client.peer.sin_port = htons(40000);
    std::strncpy(client.peer_text, peer, sizeof client.peer_text - 1);
    client.conn_id = dp_db_connection_add(peer, 0, 40000);
    client.accepted_at = libwrap_ms_tick();
    client.link = dp_link_new(buffer_size, keepalive_ms, rx_timeout_ms, &client, tcp_client_link_events());
    client.manager = dp_manager_new(client.link, &client, "SERVER", tcp_client_manager_events());
  }
  ~TestConn() {
    dp_db_connection_delete(client.conn_id);
    dp_link_free(client.link);
    dp_manager_detach_link(client.manager);
    dp_manager_close_all(client.manager);
    dp_manager_free(client.manager);
    session_free(client.session);
  }
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  DP_LINK* link() { return client.link; }
  DP_TRANSACTION_MANAGER* manager() { return client.manager; }

  void feed(const dpw::Bytes& bytes) {
    dp_link_receive(client.link, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  void send(uint16_t type, uint16_t seq, const dpw::Bytes& body, uint16_t tunnel = 0) {
    feed(dpw::frame(dpw::message(type, seq, body, tunnel)));
  }

  // Every frame the link produces now, as bytes (CRCs in progress are
  // completed first, as the network thread's turns would).
  dpw::Bytes drain_bytes() {
    for (int turn = 0; turn < 1000 && dp_file_work_pending(); ++turn) dp_file_work();
    dpw::Bytes all;
    uint32_t n = 0;
    while (const uint8_t* f = dp_link_next_frame(client.link, &n)) all.insert(all.end(), f, f + n);
    return all;
  }
  std::vector<dpw::Msg> drain() {
    bool bad = false;
    auto msgs = dpw::parse(drain_bytes(), &bad);
    EXPECT_FALSE(bad);
    return msgs;
  }
  // Sends one request and returns the single answer it produced.
  dpw::Msg ask(uint16_t type, uint16_t seq, const dpw::Bytes& body) {
    send(type, seq, body);
    auto msgs = drain();
    EXPECT_EQ(msgs.size(), 1u);
    return msgs.empty() ? dpw::Msg{} : msgs[0];
  }
};

// Resets the process-wide state the protocol tests touch.
class DpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dp_db_mem_reset();
    session_login_limiter_reset();
  }
  void TearDown() override {
    libwrap_ms_tick_test_release();
    libwrap_ms_tick_test_shift(0);
  }
  // Freezes the clock at t.
  static void at(uint32_t t) { libwrap_ms_tick_test_freeze(t); }
};
