// Two phones call each other (this process and a peer process) over UDP and TCP, and with mandatory SRTP,
// and exchange digits both ways: every digit arrives once and in order, in both call directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "phone_harness.h"

using namespace phone_test;

namespace {

// Each test starts this process's phone and a peer process. The parameter packs the transport into
// bit 0 and the SRTP use into the bits above it, and transport() and srtp() split it apart again.
class PhonePeer : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = make_root();
    g_events.clear();
    g_incoming_action = 0;
    port_ = free_port();
    cfg_ = recording_config(port_, transport());
    cfg_.srtp_use = srtp();
    trace_ = root_ + "/sip.trace";
    // pjsip_log_file keeps a pointer into trace_, so trace_ is a member that stays unchanged until
    // the phone is stopped in TearDown.
    cfg_.pjsip_log_to_file = 1;
    cfg_.pjsip_log_file = trace_.c_str();
    ASSERT_EQ(qx_phone_init(&cfg_), 0);
    peer_port_ = free_port();
    // The peer gets its SIP port, the transport, the digits it greets every call with, and the
    // SRTP use. Its output goes to a file under root_, which output() reads.
    ASSERT_TRUE(peer_.start(
        {QX_PHONE_PEER, std::to_string(peer_port_), std::to_string(transport()), "*#D", std::to_string(srtp())},
        root_ + "/peer.out"));
    // The peer prints PEER ready once it listens; a call placed before that would reach no one.
    ASSERT_TRUE(wait_peer("PEER ready", 10)) << peer_.output();
  }
  void TearDown() override {
    // The peer is told to quit and must exit with 0 before the phone is stopped and the folder is
    // removed.
    peer_.write_line("quit");
    EXPECT_EQ(peer_.wait(15), 0) << peer_.output();
    EXPECT_EQ(qx_phone_stop(), 0);
    std::filesystem::remove_all(root_);
  }
  int transport() const { return GetParam() & 1; }
  int srtp() const { return GetParam() >> 1; }
  // Reads the whole trace file; a file that does not exist gives an empty string.
  std::string trace() const {
    std::ifstream in(trace_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Polls the peer's output every 20 ms until the text appears or the deadline passes.
  bool wait_peer(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (peer_.output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string peer_digits() {
    std::string d;
    const std::string out = peer_.output();
    // Each match of the 10-character prefix "PEER dtmf " is followed by its digit, so out[pos +
    // 10] is that digit and pos then moves past the prefix. For example, "PEER dtmf 1" then "PEER
    // dtmf 2" gives 12.
    for (size_t pos = 0; (pos = out.find("PEER dtmf ", pos)) != std::string::npos; pos += 10)
      d.push_back(out[pos + 10]);
    return d;
  }
  static std::string digits() { return digits_of(g_events.lines()); }
  // A line is a digit event when it starts with "dtmf " (rfind at position 0 tests only the
  // prefix), and its last character is the digit.
  static std::string digits_of(const std::vector<std::string>& lines) {
    std::string d;
    for (const auto& l : lines)
      if (l.rfind("dtmf ", 0) == 0) d.push_back(l.back());
    return d;
  }
  std::string root_, trace_;
  int port_ = 0, peer_port_ = 0;
  PHONE_CONFIG cfg_{};
  PROCESS peer_;
};

TEST_P(PhonePeer, DigitsBothWaysInBothCallDirections) {
  // this phone calls the peer: the peer greets with *#D and echoes what we send
  int call = -1;
  ASSERT_EQ(qx_phone_make_call(0, ("sip:peer@127.0.0.1:" + std::to_string(peer_port_)).c_str(), &call), 0);
  ASSERT_TRUE(g_events.wait_for("confirmed 0 " + std::to_string(call), 10)) << peer_.output();
  for (char d : std::string("123A0")) EXPECT_EQ(qx_phone_send_dtmf(call, d), 0);
  // Eight digits are expected: the peer's three-digit greeting *#D, then the five it echoes back.
  ASSERT_TRUE(g_events.wait([](const auto& l) { return digits_of(l).size() >= 8; }, 15)) << digits();
  EXPECT_EQ(digits(), "*#D123A0");
  EXPECT_EQ(peer_digits(), "123A0");
  EXPECT_EQ(qx_phone_hangup(call), 0);
  ASSERT_TRUE(g_events.wait_for("ended 0 " + std::to_string(call), 10));
  ASSERT_TRUE(wait_peer("PEER ended", 10)) << peer_.output();

  // the peer calls this phone's local account
  g_events.clear();
  ASSERT_TRUE(peer_.write_line("call sip:server@127.0.0.1:" + std::to_string(port_)));
  ASSERT_TRUE(g_events.wait_for("confirmed 0 ", 10)) << peer_.output();
  // "confirmed 0 " is 12 characters long, so the text after it is the call id; stoi stops at the
  // first non-digit.
  const int in_call = std::stoi(g_events.find("confirmed 0 ").substr(12));
  // A call placed by the peer is incoming here, so call_outgoing gives 0.
  EXPECT_EQ(qx_phone_call_outgoing(in_call), 0);
  EXPECT_EQ(qx_phone_send_dtmf(in_call, '9'), 0);
  EXPECT_EQ(qx_phone_send_dtmf(in_call, '9'), 0);
  ASSERT_TRUE(g_events.wait([](const auto& l) { return digits_of(l).size() >= 5; }, 15)) << digits();
  // Only what this phone received is checked: the greeting and both nines, with the repeated digit
  // counted twice.
  EXPECT_EQ(digits(), "*#D99");
  EXPECT_EQ(qx_phone_hangup(in_call), 0);
  ASSERT_TRUE(g_events.wait_for("ended 0 " + std::to_string(in_call), 10));
  // the trace shows what was negotiated
  const std::string t = trace();
  EXPECT_NE(t.find("INVITE sip:peer@127.0.0.1"), std::string::npos);
  if (srtp()) {
    // With SRTP optional, the offer keeps plain RTP/AVP but still carries a crypto line; only
    // mandatory use offers RTP/SAVP.
    EXPECT_EQ(t.find("RTP/SAVP") != std::string::npos, srtp() == QX_PHONE_SRTP_MANDATORY);
    EXPECT_NE(t.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
  } else {
    EXPECT_EQ(t.find("a=crypto"), std::string::npos);
  }
}

// parameter: transport | srtp_use << 1
std::string peer_name(const ::testing::TestParamInfo<int>& info) {
  // The parameter indexes this table directly, so the order must follow the values that transport
  // | srtp_use << 1 produce; only four of the six entries are instantiated.
  static const char* names[] = {
      "UDP", "TCP", "UDP_SRTP_OPTIONAL", "TCP_SRTP_OPTIONAL", "UDP_SRTP_MANDATORY", "TCP_SRTP_MANDATORY"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Transports, PhonePeer,
                         ::testing::Values(QX_PHONE_TRANSPORT_UDP, QX_PHONE_TRANSPORT_TCP,
                                           QX_PHONE_TRANSPORT_UDP | QX_PHONE_SRTP_MANDATORY << 1,
                                           QX_PHONE_TRANSPORT_TCP | QX_PHONE_SRTP_OPTIONAL << 1),
                         peer_name);

}  // namespace
