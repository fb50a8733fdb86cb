// The phone layer against sipp over UDP and TCP on 127.0.0.1: digest registration (accepted, refused,
// registrar down), incoming calls with RFC 2833 digits, CANCEL with and without the completed-elsewhere
// Reason, an outgoing call to a challenging callee with digits sent to the test's RTP sink, and a SIP
// MESSAGE answered after a challenge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "phone_harness.h"

using namespace phone_test;

namespace {

// Each test runs the phone on a fresh port with the parameter's transport, and sipp scenarios from
// root_ act as registrar, caller or callee.
class PhoneSipp : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = make_root();
    // The scenario files and process outputs are written under root_, so without it no test can
    // run.
    ASSERT_FALSE(root_.empty());
    g_events.clear();
    g_incoming_action = 0;
    port_ = free_port();
    cfg_ = recording_config(port_, GetParam());
    ASSERT_EQ(qx_phone_init(&cfg_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qx_phone_stop(), 0);
    std::filesystem::remove_all(root_);
  }
  bool tcp() const { return GetParam() == QX_PHONE_TRANSPORT_TCP; }
  // await_port probes sipp's SIP port with this socket type, so the probe matches the transport
  // under test.
  int sip_socket() const { return tcp() ? SOCK_STREAM : SOCK_DGRAM; }
  // The phone's own SIP address, which caller scenarios target.
  std::string here() const { return "127.0.0.1:" + std::to_string(port_); }
  // The digits of the recorded dtmf events, in order.
  static std::string digits() {
    std::string d;
    for (const auto& l : g_events.lines())
      if (l.rfind("dtmf ", 0) == 0) d.push_back(l.back());
    return d;
  }
  std::string root_;
  int port_ = 0;
  PHONE_CONFIG cfg_{};
};

TEST_P(PhoneSipp, DigestRegistrationThenRemovalUnregisters) {
  const int sp = free_port();
  PROCESS sipp;
  ASSERT_TRUE(sipp.start(
      sipp_args(scenario(root_, "uas_registrar.xml", {{"USER", "lift7"}, {"PASS", "s3cret"}}), sp, free_port(), tcp()),
      root_ + "/sipp.out"));
  ASSERT_EQ(sipp.await_port(sip_socket(), sp), "") << sipp.output();
  int line = -1;
  // Only the registrar address, user and password are given; the registrar scenario challenges
  // with this user and password.
  ASSERT_EQ(qx_phone_add_line(("127.0.0.1:" + std::to_string(sp)).c_str(), "", "", "lift7", "", "s3cret", 0, &line), 0);
  EXPECT_EQ(line, 1);
  // The reg event reads line, status code, then registered flag.
  ASSERT_TRUE(g_events.wait_for("reg 1 200 1", 10)) << sipp.output();
  EXPECT_EQ(qx_phone_remove_line(line), 0);
  // The registrar scenario exits 0 only after the unregistration it expects once the line is
  // removed.
  EXPECT_EQ(sipp.wait(10), 0) << sipp.output();
}

TEST_P(PhoneSipp, RefusedRegistrationIsReported) {
  const int sp = free_port();
  PROCESS sipp;
  ASSERT_TRUE(sipp.start(sipp_args(scenario(root_, "uas_reg_403.xml", {}), sp, free_port(), tcp()), root_ + "/s.out"));
  ASSERT_EQ(sipp.await_port(sip_socket(), sp), "") << sipp.output();
  int line = -1;
  ASSERT_EQ(qx_phone_add_line("127.0.0.1", "example.org", ("127.0.0.1:" + std::to_string(sp)).c_str(), "lift", "auth",
                              "pw", 60, &line),
            0);
  // A 403 leaves the line unregistered (flag 0) and the reason text is appended.
  ASSERT_TRUE(g_events.wait_for("reg 1 403 0 Forbidden", 10)) << sipp.output();
  EXPECT_EQ(sipp.wait(10), 0);
}

TEST_P(PhoneSipp, RegistrarDownIsReported) {
  if (!tcp()) GTEST_SKIP() << "a silent UDP registrar takes the 32 s transaction time-out";
  int line = -1;
  ASSERT_EQ(
      qx_phone_add_line(("127.0.0.1:" + std::to_string(free_port())).c_str(), "", "", "lift", "", "pw", 60, &line), 0);
  // Nothing listens on the free port. Over TCP the connection is refused at once, so an event
  // arrives well within 10 s.
  ASSERT_TRUE(g_events.wait_for("reg 1 ", 10));
  // Only the registered flag 0 is pinned; the status code depends on how the failure is reported.
  EXPECT_NE(g_events.find("reg 1 ").find(" 0 "), std::string::npos) << g_events.find("reg 1 ");
}

TEST_P(PhoneSipp, IncomingCallReceivesEveryDigitOnce) {
  const std::string pcap = root_ + "/digits.pcap";
  // All 16 events, plus a repeated 5 to show that two presses of the same digit stay two digits.
  const std::string sent = "0123456789*#ABCD55";
  write_dtmf_pcap(pcap, sent);
  PROCESS sipp;
  auto args = sipp_args(scenario(root_, "uac_dtmf.xml", {{"CLIP", "+4930123456"}, {"PCAP", pcap}, {"PAUSE", "5000"}}),
                        free_port(), free_port(), tcp(), here());
  // sipp's -s sets the user part of the request URI the scenario calls.
  args.insert(args.end(), {"-s", "100"});
  ASSERT_TRUE(sipp.start(args, root_ + "/sipp.out"));
  ASSERT_TRUE(g_events.wait_for("incoming 0 ", 10)) << sipp.output();
  // The caller number from the From header is part of the incoming event.
  EXPECT_NE(g_events.find("incoming 0 ").find(" +4930123456"), std::string::npos);
  ASSERT_TRUE(g_events.wait_for("ended 0 ", 15)) << sipp.output();
  EXPECT_EQ(digits(), sent);
  EXPECT_NE(g_events.find("confirmed 0 "), "");
  EXPECT_EQ(g_events.find("ended 0 ").back(), '0');
  EXPECT_EQ(sipp.wait(10), 0) << sipp.output();
}

TEST_P(PhoneSipp, CancelCarriesCompletedElsewhere) {
  struct {
    const char* reason;
    char flag;
  } cases[] = {
      {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"", '1'},
      {"reason: sip;CAUSE=200", '1'},
      {"X-Note: none", '0'},
      {"Reason: Q.850;cause=16", '0'},
  };
  // g_incoming_action stays 2 for every case, so each call is still ringing when the CANCEL
  // arrives.
  g_incoming_action = 2;  // leave it ringing
  for (const auto& c : cases) {
    g_events.clear();
    PROCESS sipp;
    auto args = sipp_args(scenario(root_, "uac_cancel.xml", {{"CLIP", "555"}, {"REASON", c.reason}, {"PAUSE", "200"}}),
                          free_port(), free_port(), tcp(), here());
    args.insert(args.end(), {"-s", "100"});
    ASSERT_TRUE(sipp.start(args, root_ + "/sipp.out"));
    ASSERT_TRUE(g_events.wait_for("notacc 0 ", 10)) << sipp.output();
    // The notacc event ends with the completed-elsewhere flag. Header and parameter names match
    // regardless of case, while a Q.850 cause or another header gives 0.
    EXPECT_EQ(g_events.find("notacc 0 ").back(), c.flag) << c.reason;
    EXPECT_NE(g_events.find("incoming 0 "), "");
    // A call that was cancelled before answer is reported as not accepted, never as ended.
    EXPECT_EQ(g_events.find("ended "), "");
    EXPECT_EQ(sipp.wait(10), 0) << sipp.output();
  }
}

TEST_P(PhoneSipp, OutgoingCallSendsDigitsThenMessage) {
  // the line's registrar is silent; the line still places calls with its credentials
  int line = -1;
  // The registrar port has no listener, yet the line is still usable for calls with its user and
  // password.
  ASSERT_EQ(qx_phone_add_line("127.0.0.1", "", ("127.0.0.1:" + std::to_string(free_port())).c_str(), "lift", "", "pw9",
                              60, &line),
            0);
  RTP_SINK sink;
  ASSERT_GT(sink.port(), 0);
  const int callee_port = free_port();
  PROCESS sipp;
  ASSERT_TRUE(
      sipp.start(sipp_args(scenario(root_, "uas_callee.xml",
                                    {{"USER", "lift"}, {"PASS", "pw9"}, {"SINKPORT", std::to_string(sink.port())}}),
                           callee_port, free_port(), tcp()),
                 root_ + "/callee.out"));
  ASSERT_EQ(sipp.await_port(sip_socket(), callee_port), "") << sipp.output();
  int call = -1;
  ASSERT_EQ(qx_phone_make_call(line, ("sip:lift@127.0.0.1:" + std::to_string(callee_port)).c_str(), &call), 0);
  // A call this phone placed reports 1 from call_outgoing.
  EXPECT_EQ(qx_phone_call_outgoing(call), 1);
  ASSERT_TRUE(g_events.wait_for("confirmed 1 " + std::to_string(call), 10)) << sipp.output();
  const std::string sent = "19*#AD55";
  for (char d : sent) EXPECT_EQ(qx_phone_send_dtmf(call, d), 0);
  // A captureless lambda is needed for the callback, so the result lives in static storage. It is
  // reset because the value survives from the UDP run into the TCP run.
  static std::atomic<int> done_call{-2};
  done_call = -2;
  EXPECT_EQ(qx_phone_send_dtmf_delayed(call, 300, '7', [](int id) { done_call = id; }), 0);
  // The delayed 7 must arrive after the eight immediate digits. The sink reads telephone events
  // from the callee's media port.
  EXPECT_EQ(sink.collect(sent.size() + 1, 10), sent + "7");
  // The delayed-send callback receives the id of the call it was sent on.
  EXPECT_EQ(done_call.load(), call);
  EXPECT_EQ(qx_phone_hangup(call), 0);
  ASSERT_TRUE(g_events.wait_for("ended 1 " + std::to_string(call), 10));
  EXPECT_EQ(sipp.wait(10), 0) << sipp.output();

  const int msg_port = free_port();
  PROCESS msipp;
  ASSERT_TRUE(msipp.start(sipp_args(scenario(root_, "uas_message.xml",
                                             {{"USER", "lift"}, {"PASS", "pw9"}, {"BODY", "Checking call on 123"}}),
                                    msg_port, free_port(), tcp()),
                          root_ + "/msg.out"));
  ASSERT_EQ(msipp.await_port(sip_socket(), msg_port), "") << msipp.output();
  // The MESSAGE scenario challenges first, so this also shows that the line's credentials answer a
  // challenge on MESSAGE.
  EXPECT_EQ(qx_phone_send_message(line, ("sip:lift@127.0.0.1:" + std::to_string(msg_port)).c_str(),
                                  "Checking call on 123 was not successfull"),
            0);
  EXPECT_EQ(msipp.wait(10), 0) << msipp.output();
}

TEST_P(PhoneSipp, RefusedUrisAndUnknownIds) {
  int call = -1;
  // A CR LF in the URI would add a header line, so the call is refused.
  EXPECT_EQ(qx_phone_make_call(0, "sip:1@h\r\nX-Injected: 1", &call), 1);
  EXPECT_EQ(qx_phone_make_call(7, "sip:1@127.0.0.1", &call), 1);  // no such line
  EXPECT_EQ(qx_phone_send_message(0, "sip:a b@h", "x"), 1);
  EXPECT_EQ(qx_phone_remove_line(5), 1);
  EXPECT_EQ(qx_phone_hangup(600), 1);
  EXPECT_EQ(qx_phone_send_dtmf(3, '1'), 1);
  EXPECT_EQ(qx_phone_send_dtmf_delayed(3, 10, '1', nullptr), 1);
  int line = -1;
  // An empty registrar or a user containing > is refused, and line keeps -1 because a failed add
  // does not write it.
  EXPECT_EQ(qx_phone_add_line("", "d", "", "u", "", "p", 60, &line), 1);
  EXPECT_EQ(qx_phone_add_line("h", "d", "", "u>x", "", "p", 60, &line), 1);
  EXPECT_EQ(line, -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, PhoneSipp, ::testing::Values(QX_PHONE_TRANSPORT_UDP, QX_PHONE_TRANSPORT_TCP),
                         [](const auto& info) { return info.param == QX_PHONE_TRANSPORT_TCP ? "TCP" : "UDP"; });

}  // namespace

namespace {

using namespace phone_test;

// These tests configure the phone themselves: start() for the usual UDP setup, or their own init
// when the config differs.
class PhoneSippRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root();
    g_events.clear();
    // With action 1 from here, an offered call draws a 603, as the first test's scenario expects.
    g_incoming_action = 1;
    port_ = free_port();
  }
  void start(int max_calls, bool with_owner = true) {
    cfg_ = recording_config(port_, QX_PHONE_TRANSPORT_UDP);
    cfg_.max_calls = max_calls;
    // Without an on_incoming_call handler, the phone answers incoming calls itself.
    if (!with_owner) cfg_.on_incoming_call = nullptr;
    ASSERT_EQ(qx_phone_init(&cfg_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qx_phone_stop(), 0);
    std::filesystem::remove_all(root_);
  }
  // Runs a UAC scenario against the phone over UDP. It returns sipp's exit status, or -2 when sipp
  // could not start, and a non-zero status logs sipp's output as a failure.
  int run(const std::string& file, const std::vector<std::pair<std::string, std::string>>& keys) {
    PROCESS sipp;
    auto args =
        sipp_args(scenario(root_, file, keys), free_port(), free_port(), false, "127.0.0.1:" + std::to_string(port_));
    args.insert(args.end(), {"-s", "100"});
    if (!sipp.start(args, root_ + "/sipp.out")) return -2;
    const int rc = sipp.wait(15);
    if (rc != 0) ADD_FAILURE() << sipp.output();
    return rc;
  }
  std::string root_;
  int port_ = 0;
  PHONE_CONFIG cfg_{};
};

TEST_F(PhoneSippRefusals, RejectedCallGets603WithoutEndReport) {
  start(512);
  EXPECT_EQ(run("uac_final.xml", {{"FROM", "sip:777@127.0.0.1"}, {"CODE", "603"}, {"RING_OPTIONAL", "false"}}), 0);
  EXPECT_NE(g_events.find("incoming 0 "), "");
  EXPECT_EQ(g_events.find("notacc"), "");
  EXPECT_EQ(g_events.find("ended"), "");
}

TEST_F(PhoneSippRefusals, UnparsableCallerIsHungUpAfterRinging) {
  start(512);
  // A From of sip:hostnodot yields no caller number, so no event at all is recorded even though
  // the call is refused.
  EXPECT_EQ(run("uac_final.xml", {{"FROM", "sip:hostnodot"}, {"CODE", "603"}, {"RING_OPTIONAL", "false"}}), 0);
  EXPECT_TRUE(g_events.lines().empty());
}

TEST_F(PhoneSippRefusals, BusyCalleeEndsOutgoingCallUnanswered) {
  start(512);
  const int sp = free_port();
  PROCESS sipp;
  ASSERT_TRUE(sipp.start(sipp_args(scenario(root_, "uas_busy.xml", {}), sp, free_port(), false), root_ + "/b.out"));
  ASSERT_EQ(sipp.await_port(SOCK_DGRAM, sp), "") << sipp.output();
  int call = -1;
  ASSERT_EQ(qx_phone_make_call(0, ("sip:lift@127.0.0.1:" + std::to_string(sp)).c_str(), &call), 0);
  // The trailing 0 is the completed-elsewhere flag; a busy callee is not an answer elsewhere.
  ASSERT_TRUE(g_events.wait_for("notacc 0 " + std::to_string(call) + " 0", 10)) << sipp.output();
  // Once the call has ended, its id belongs to no line, so -1 is returned.
  EXPECT_EQ(qx_phone_call_line(call), -1);
  EXPECT_EQ(sipp.wait(10), 0) << sipp.output();
}

TEST_F(PhoneSippRefusals, TransportTypes) {
  // TLS without a certificate still starts, transport value 7 is refused, and a second init while
  // one phone runs is refused too. TearDown stops the remaining UDP phone.
  cfg_ = recording_config(port_, QX_PHONE_TRANSPORT_TLS);  // no certificate: the transport serves as a client
  ASSERT_EQ(qx_phone_init(&cfg_), 0);
  EXPECT_EQ(qx_phone_stop(), 0);
  cfg_ = recording_config(port_, 7);
  EXPECT_NE(qx_phone_init(&cfg_), 0);
  cfg_ = recording_config(port_, QX_PHONE_TRANSPORT_UDP);
  ASSERT_EQ(qx_phone_init(&cfg_), 0);
  PHONE_CONFIG second = recording_config(free_port(), QX_PHONE_TRANSPORT_UDP);
  EXPECT_NE(qx_phone_init(&second), 0);  // one user agent per process
}

TEST_F(PhoneSippRefusals, MandatorySrtpRefusesPlainOffer) {
  cfg_ = recording_config(port_, QX_PHONE_TRANSPORT_UDP);
  cfg_.srtp_use = QX_PHONE_SRTP_MANDATORY;
  ASSERT_EQ(qx_phone_init(&cfg_), 0);
  // The plain offer is refused with 488 under mandatory SRTP, and no event is reported.
  EXPECT_EQ(run("uac_final.xml", {{"FROM", "sip:777@127.0.0.1"}, {"CODE", "488"}, {"RING_OPTIONAL", "true"}}), 0);
  EXPECT_TRUE(g_events.lines().empty());
}

TEST_F(PhoneSippRefusals, FullCallTableAnswers486) {
  start(1);
  g_incoming_action = 2;  // the first call keeps ringing and holds the only call id
  PROCESS first;
  auto args = sipp_args(scenario(root_, "uac_cancel.xml", {{"CLIP", "1"}, {"REASON", "X-A: b"}, {"PAUSE", "3000"}}),
                        free_port(), free_port(), false, "127.0.0.1:" + std::to_string(port_));
  args.insert(args.end(), {"-s", "100"});
  ASSERT_TRUE(first.start(args, root_ + "/first.out"));
  ASSERT_TRUE(g_events.wait_for("incoming 0 0", 10));
  EXPECT_EQ(run("uac_final.xml", {{"FROM", "sip:2@127.0.0.1"}, {"CODE", "486"}, {"RING_OPTIONAL", "true"}}), 0);
  // The first scenario then cancels after its 3000 pause and must end cleanly.
  EXPECT_EQ(first.wait(15), 0) << first.output();
}

TEST_F(PhoneSippRefusals, WithoutOwnerTheCallIsAnsweredAtOnce) {
  start(512, false);
  const std::string pcap = root_ + "/d.pcap";
  write_dtmf_pcap(pcap, "42");
  EXPECT_EQ(run("uac_dtmf.xml", {{"CLIP", "9"}, {"PCAP", pcap}, {"PAUSE", "1000"}}), 0);
  EXPECT_TRUE(g_events.wait_for("ended 0 ", 5));
  // The call is confirmed with no handler, showing it was answered at once.
  EXPECT_NE(g_events.find("confirmed 0 "), "");
}

TEST_F(PhoneSippRefusals, GarbageThenOptionsAndMessage) {
  start(512);
  // malformed datagrams are dropped; the transport keeps serving
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port_));
  for (const char* junk :
       {"\x01\x02\x03", "INVITE\r\n\r\n", "SIP/2.0 200\r\nVia: x\r\n\r\n", "MESSAGE sip:a SIP/2.0\r\n"})
    sendto(fd, junk, strlen(junk), 0, (sockaddr*)&a, sizeof a);
  close(fd);
  // The EXPECT value is a pattern: the Allow header of the OPTIONS answer has to list MESSAGE.
  EXPECT_EQ(run("uac_request.xml", {{"METHOD", "OPTIONS"}, {"BODY", ""}, {"EXPECT", "Allow: .*MESSAGE"}}), 0);
  EXPECT_EQ(run("uac_request.xml", {{"METHOD", "MESSAGE"}, {"BODY", "alarm text"}, {"EXPECT", "200 OK"}}), 0);
  ASSERT_TRUE(g_events.wait_for("msg -1 ", 5));
  // An out-of-dialog MESSAGE is reported with -1 in place of a line id, followed by the sender's
  // display name and URI, then the body after ">".
  EXPECT_EQ(g_events.find("msg -1 ").rfind("msg -1 \"Lift\" <sip:lift@127.0.0.1:", 0), 0u) << g_events.find("msg");
  EXPECT_NE(g_events.find("msg -1 ").find("> alarm text"), std::string::npos);
}

}  // namespace
