// Outgoing checking calls over the real call server and SIP phone, with sipp as the lifts called and as the
// desk that receives the failure MESSAGE: one lift answers and is hung up by the server, one is busy and
// its failure is recorded and reported, and texts that make no valid URI are never dialed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/settings.h"
#include "cp_sipp_fixture.h"
#include "fake_cp_db.h"
#include "server/cp/call_records.h"
#include "server/cp/outgoing_calls.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/cp/qx_srv_lines.h"

namespace {

using fake_cp::blank;
using fake_cp::rows_of;
using fake_cp::set;

using fake_cp::free_port;
using fake_cp::wait_until;

const char kReply[] =
    "      [last_Via:]\n"
    "      [last_From:]\n"
    "      [last_To:];tag=[pid]SIPpTag01[call_number]\n"
    "      [last_Call-ID:]\n"
    "      [last_CSeq:]\n";

// A lift that answers, then waits for the server's BYE.
std::string answering_lift() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
             "<scenario name=\"lift answers\">\n"
             "  <recv request=\"INVITE\" crlf=\"true\"/>\n"
             "  <send retrans=\"500\">\n"
             "    <![CDATA[\n"
             "      SIP/2.0 200 OK\n") +
         kReply +
         "      Contact: <sip:lift@[local_ip]:[local_port];transport=[transport]>\n"
         "      Content-Type: application/sdp\n"
         "      Content-Length: [len]\n"
         "\n"
         "      v=0\n"
         "      o=lift 1 1 IN IP[local_ip_type] [local_ip]\n"
         "      s=-\n"
         "      c=IN IP[media_ip_type] [media_ip]\n"
         "      t=0 0\n"
         "      m=audio [media_port] RTP/AVP 0 101\n"
         "      a=rtpmap:0 PCMU/8000\n"
         "      a=rtpmap:101 telephone-event/8000\n"
         "\n"
         "    ]]>\n"
         "  </send>\n"
         "  <recv request=\"ACK\" crlf=\"true\"/>\n"
         "  <recv request=\"BYE\"/>\n"
         "  <send>\n"
         "    <![CDATA[\n"
         "      SIP/2.0 200 OK\n" +
         kReply +
         "      Content-Length: 0\n"
         "\n"
         "    ]]>\n"
         "  </send>\n"
         "</scenario>\n";
}

// A lift that is busy.
std::string busy_lift() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
             "<scenario name=\"lift busy\">\n"
             "  <recv request=\"INVITE\" crlf=\"true\"/>\n"
             "  <send>\n"
             "    <![CDATA[\n"
             "      SIP/2.0 486 Busy Here\n") +
         kReply +
         "      Content-Length: 0\n"
         "\n"
         "    ]]>\n"
         "  </send>\n"
         "  <recv request=\"ACK\"/>\n"
         "</scenario>\n";
}

// The desk that receives the failure MESSAGE; its body is checked.
std::string desk() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
             "<scenario name=\"desk\">\n"
             "  <recv request=\"MESSAGE\">\n"
             "    <action>\n"
             "      <ereg regexp=\"Checking call on sip:busy@[^ ]* was not successfull\" search_in=\"body\"\n"
             "            check_it=\"true\" assign_to=\"text\"/>\n"
             "    </action>\n"
             "  </recv>\n"
             "  <Reference variables=\"text\"/>\n"
             "  <send>\n"
             "    <![CDATA[\n"
             "      SIP/2.0 200 OK\n") +
         kReply +
         "      Content-Length: 0\n"
         "\n"
         "    ]]>\n"
         "  </send>\n"
         "</scenario>\n";
}

// One sipp server (answering side) as a child process, its output in a file.
class SippServer {
 public:
  SippServer(const std::string& dir, const std::string& name, const std::string& scenario)
      : port_(free_port()),
        file_(write(dir + "/" + std::to_string(port_) + "-" + name + ".xml", scenario)),
        sipp_(file_ + ".out", fake_cp::Sipp::options(file_, port_)) {}
  int port() const { return port_; }
  // "" once it has bound its port; else why not.
  std::string await_port() const { return sipp_.await_port(port_); }
  // sipp's exit code (0: the scenario passed), or -1 when it ran past the limit.
  int wait(int limit_ms) { return sipp_.wait(limit_ms); }
  std::string output() const { return sipp_.output(); }

 private:
  static std::string write(const std::string& file, const std::string& scenario) {
    std::ofstream(file) << scenario;
    return file;
  }

  int port_;
  std::string file_;
  fake_cp::Sipp sipp_;
};

class OutgoingCallsSipp : public fake_cp::CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    ASSERT_EQ(settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1"), 0);
    qx_srv_lines_set_phone_ops(nullptr);
  }
  void TearDown() override {
    if (started_) {
      outgoing_calls_deinit();
      qx_srv_cpm_stop();
    }
    CpDbTest::TearDown();
  }

  // The call server with one active outgoing line (its registrar answers nothing; calls to a full SIP URI
  // go straight to it) and the failure MESSAGE addressed to dest.
  void start(const std::string& dest) {
    auto lines = blank<LINES_CFG>();
    lines.active = 1;
    lines.local_port = free_port();
    lines.clip_length = 9;
    lines.outgoing_calls_repeat_cnt = 3;
    lines.outgoing_calls_repeat_sec_interval = 1;
    lines.outgoing_calls_hangup_sec_interval = 1;
    lines.outgoing_calls_max_simultaneous_calls = 8;
    set(lines.outgoing_calls_message_format, "Checking call on %TEL_NUM was not successfull");
    set(lines.outgoing_calls_message_dest, dest);
    int id = 0;
    ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, &id), 1);
    for (int i = 0; i < 8; ++i) {
      auto cfg = blank<LINE_CFG>();
      cfg.max_inactivity_duration_ms = 120000;
      cfg.active = i == 0 ? 1 : 0;
      cfg.outgoing_calls = i == 0 ? 1 : 0;
      cfg.is_local = i == 7 ? 1 : 0;
      cfg.is_communicator = i == 6 ? 1 : 0;
      if (i == 0) {
        set(cfg.server, "127.0.0.1:" + std::to_string(free_port()));
        set(cfg.username, "checker");
      }
      ASSERT_EQ(cnf_insert(TABLE_TYPE_LINE_CFG, &cfg, &id), 1);
    }
    ASSERT_EQ(qx_srv_cpm_start((dir_ + "/pjsip.log").c_str(), dir_.c_str()), 0);
    outgoing_calls_init();
    started_ = true;
  }

  bool started_ = false;
};

TEST_F(OutgoingCallsSipp, AnsweredBusyAndUndialableRequests) {
  SippServer answering(dir_, "answering", answering_lift());
  SippServer busy(dir_, "busy", busy_lift());
  SippServer desk_peer(dir_, "desk", desk());
  for (const SippServer* peer : {&answering, &busy, &desk_peer}) ASSERT_EQ(peer->await_port(), "") << peer->output();
  const int tel_answering = add_tel_num("lift-answering");
  const int tel_busy = add_tel_num("lift-busy");
  start("sip:desk@127.0.0.1:" + std::to_string(desk_peer.port()));
  const std::string answering_uri = "sip:lift@127.0.0.1:" + std::to_string(answering.port());
  const std::string busy_uri = "sip:busy@127.0.0.1:" + std::to_string(busy.port());

  testing::internal::CaptureStdout();
  outgoing_calls_add_request(tel_answering, answering_uri.c_str(), 0);
  outgoing_calls_add_request(tel_busy, busy_uri.c_str(), 0);
  outgoing_calls_add_request(7, "sip:x@127.0.0.1\r\nX-Evil: 1", 0);  // header injection
  outgoing_calls_add_request(8, "not a number", 0);                  // no URI can be built from it

  EXPECT_EQ(answering.wait(30000), 0) << answering.output();
  EXPECT_EQ(busy.wait(30000), 0) << busy.output();
  EXPECT_EQ(desk_peer.wait(30000), 0) << desk_peer.output();
  ASSERT_TRUE(wait_until([] { return rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size() == 2; }, 10000));
  EXPECT_TRUE(wait_until([] { return outgoing_calls_active_count() == 0; }, 10000));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("request cannot be handled {p_clip : 'not a number'}, {telnum_id : 8}."), std::string::npos);
  EXPECT_NE(log.find("}, {telnum_id : 7}."), std::string::npos);
  EXPECT_EQ(log.find("\nX-Evil"), std::string::npos);  // logged only with its line break made harmless

  for (const auto& r : rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL)) {
    EXPECT_EQ(r.type, CHECKING_CALL_OUTGOING);
    if (r.tel_num == answering_uri) {
      EXPECT_EQ(r.result, 1);
      EXPECT_STREQ(r.result_string, "SUCCESS");
    } else {
      EXPECT_EQ(r.tel_num, busy_uri);
      EXPECT_EQ(r.result, 0);
      EXPECT_STREQ(r.result_string, "BUSY_OR_NOT_HANDLED");
    }
  }
  EXPECT_EQ(outgoing_calls_queue_count(), 0);
}

}  // namespace
