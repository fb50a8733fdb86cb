// SIP over TLS against real peers: kamailio (with its TLS module) as the registrar and proxy, baresip as
// a lift that calls over TLS with SDES-keyed SRTP. Certificates are made for each test by a CA of its own.
// The phone registers only with a registrar whose certificate chains to the trusted CA and names the
// registrar's host, and says why it refused one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/platform/settings.h"
#include "phone_harness.h"

using namespace phone_test;

namespace {

// The program's path (PATH, then /usr/sbin, where kamailio lives but which a user's PATH may lack); "" none.
std::string find_program(const char* name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return std::string();
}

// True once the output holds text; false after the time-out or as soon as it holds fail (when given).
bool wait_output(PROCESS& p, const std::string& text, double seconds, const char* fail = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const std::string out = p.output();
    if (out.find(text) != std::string::npos) return true;
    if (fail && out.find(fail) != std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True once a TCP connection to 127.0.0.1:port succeeds.
bool wait_listening(int port, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PhoneTls : public ::testing::Test {
 protected:
  void SetUp() override {
    kamailio_ = find_program("kamailio");
    if (kamailio_.empty()) GTEST_SKIP() << "kamailio is not installed (scripts/install-deps.sh installs it)";
    root_ = make_root();
    certs_ = root_ + "/certs";
    std::filesystem::create_directories(certs_);
    PROCESS mk;
    ASSERT_TRUE(
        mk.start({"/usr/bin/python3", std::string(QX_SOURCE_DIR) + "/tests/common/phone/tls/make_certs.py", certs_},
                 root_ + "/make_certs.out"));
    ASSERT_EQ(mk.wait(30), 0) << mk.output();
    g_events.clear();
    g_incoming_action = 0;
  }
  void TearDown() override {
    if (phone_started_) {
      EXPECT_EQ(qx_phone_stop(), 0);
    }
    if (registrar_started_) stop_registrar();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // kamailio on a free TLS port of 127.0.0.1 with the certificate certs/<cert>.crt.
  void start_registrar(const std::string& cert) {
    registrar_port_ = free_port();
    const std::string cfg = fill_template("tls/kamailio.cfg", root_,
                                          {{"PORT", std::to_string(registrar_port_)},
                                           {"CERT", certs_ + "/" + cert + ".crt"},
                                           {"KEY", certs_ + "/" + cert + ".key"}});
    std::filesystem::create_directories(root_ + "/kamailio");
    ASSERT_TRUE(registrar_.start({kamailio_, "-f", cfg, "-DD", "-E", "-m", "32", "-M", "8", "-Y", root_ + "/kamailio"},
                                 root_ + "/kamailio.out"));
    registrar_started_ = true;
    ASSERT_TRUE(wait_listening(registrar_port_, 10)) << registrar_.output();
  }

  // kamailio's exit status is not looked at: it sometimes hangs on SIGTERM soon after its start, and is
  // then killed with its process group.
  void stop_registrar() {
    (void)registrar_.stop(5);
    registrar_started_ = false;
  }

  // The phone on TLS, serving with certs/phone.pem.
  void start_phone(int srtp) {
    cfg_ = recording_config(free_port(), QX_PHONE_TRANSPORT_TLS);
    cfg_.srtp_use = srtp;
    snprintf(cfg_.tls_cert_file, sizeof cfg_.tls_cert_file, "%s/phone.pem", certs_.c_str());
    trace_ = root_ + "/sip.trace";
    cfg_.pjsip_log_to_file = 1;
    cfg_.pjsip_log_file = trace_.c_str();
    ASSERT_EQ(qx_phone_init(&cfg_), 0);
    phone_started_ = true;
  }

  int add_line(const std::string& user, const std::string& registrar_host) {
    int line = -1;
    const std::string server = registrar_host + ":" + std::to_string(registrar_port_);
    EXPECT_EQ(qx_phone_add_line(server.c_str(), "", "", user.c_str(), "", "", 300, &line), 0);
    return line;
  }

  std::string kamailio_, root_, certs_, trace_;
  PROCESS registrar_;
  bool registrar_started_ = false, phone_started_ = false;
  int registrar_port_ = 0;
  PHONE_CONFIG cfg_{};
};

TEST_F(PhoneTls, RegistersOnlyWithARegistrarItCanTrust) {
  struct Case {
    const char* what;
    const char* registrar_cert;
    const char* ca_file;  // sip_ca_file, a file of the certificate folder; "": the system bundle
    const char* expect;   // start of the "reg" event: line, code, registered
    const char* reason;   // in the reason text
  } cases[] = {
      {"trusted CA, names the host", "registrar", "ca.pem", "reg 1 200 1 ", "OK"},
      {"unknown CA", "unknown", "ca.pem", "reg 1 503 0 ", "unable to get local issuer certificate"},
      {"trusted CA, another host name", "otherhost", "ca.pem", "reg 1 503 0 ", "names none of the hosts"},
      {"system bundle, test CA not in it", "registrar", "", "reg 1 503 0 ", "unable to get local issuer certificate"},
      {"CA file missing", "registrar", "missing.pem", "reg 1 503 0 ", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(settings_set(SETTINGS_SIP_CA_FILE, *c.ca_file ? (certs_ + "/" + c.ca_file).c_str() : ""), 0);
    start_registrar(c.registrar_cert);
    start_phone(QX_PHONE_SRTP_OFF);
    g_events.clear();
    ASSERT_EQ(add_line("line1", "127.0.0.1"), 1);
    ASSERT_TRUE(g_events.wait_for("reg 1 ", 15)) << registrar_.output();
    const std::string ev = g_events.find("reg 1 ");
    EXPECT_EQ(ev.rfind(c.expect, 0), 0u) << ev;
    EXPECT_NE(ev.find(c.reason), std::string::npos) << ev;
    const std::string kam = registrar_.output();
    EXPECT_EQ(kam.find("REQUEST REGISTER") != std::string::npos, std::string(c.expect) == "reg 1 200 1 ") << kam;
    EXPECT_EQ(qx_phone_stop(), 0);
    phone_started_ = false;
    stop_registrar();
  }
}

TEST_F(PhoneTls, LiftCallsOverTlsWithSrtpThroughTheRegistrar) {
  const std::string baresip = find_program("baresip");
  if (baresip.empty()) GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh installs it)";
  ASSERT_EQ(settings_set(SETTINGS_SIP_CA_FILE, (certs_ + "/ca.pem").c_str()), 0);
  start_registrar("registrar");
  start_phone(QX_PHONE_SRTP_MANDATORY);
  const int line = add_line("line1", "127.0.0.1");
  ASSERT_TRUE(g_events.wait_for("reg " + std::to_string(line) + " 200 1", 15)) << registrar_.output();

  // the lift: baresip with SDES-keyed SRTP required, calling the line through the registrar
  const std::string dir = root_ + "/baresip";
  std::filesystem::create_directories(dir);
  fill_template("tls/baresip.accounts", dir, {});
  std::filesystem::rename(dir + "/baresip.accounts", dir + "/accounts");
  // baresip takes its SIP port and the next one (TLS): a port that another program took meanwhile
  // makes it give up at start, and it is started again on other ports
  PROCESS lift;
  bool ready = false;
  for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
    const int rtp = free_port();
    fill_template("tls/baresip.conf", dir,
                  {{"SIP_PORT", std::to_string(free_port())},
                   {"CERTS", certs_},
                   {"RTP_PORT", std::to_string(rtp)},
                   {"RTP_PORT_END", std::to_string(rtp + 2)}});
    std::filesystem::rename(dir + "/baresip.conf", dir + "/config");
    ASSERT_TRUE(lift.start({baresip, "-f", dir}, root_ + "/baresip.out"));
    ready = wait_output(lift, "baresip is ready", 10, "init failed");
    if (!ready) (void)lift.stop(5);
  }
  ASSERT_TRUE(ready) << lift.output();
  ASSERT_TRUE(lift.write_line("/dial sip:line1@127.0.0.1:" + std::to_string(registrar_port_)));

  ASSERT_TRUE(g_events.wait_for("confirmed " + std::to_string(line) + " ", 15)) << lift.output();
  const std::string incoming = g_events.find("incoming " + std::to_string(line) + " ");
  EXPECT_NE(incoming.find(" lift"), std::string::npos) << incoming;
  std::istringstream confirmed(g_events.find("confirmed "));
  std::string word;
  int confirmed_line = -1, call = -1;
  confirmed >> word >> confirmed_line >> call;
  ASSERT_TRUE(wait_output(lift, "established", 10)) << lift.output();
  // digits keyed on the lift arrive decrypted, once each and in order
  for (const char* d : {"1", "2", "#"}) {
    ASSERT_TRUE(lift.write_line(d));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ASSERT_TRUE(g_events.wait(
      [](const auto& l) {
        size_t n = 0;
        for (const auto& e : l) n += e.rfind("dtmf ", 0) == 0;
        return n >= 3;
      },
      10))
      << lift.output();
  std::string digits;
  for (const auto& e : g_events.lines())
    if (e.rfind("dtmf ", 0) == 0) digits.push_back(e.back());
  EXPECT_EQ(digits, "12#");

  EXPECT_EQ(qx_phone_hangup(call), 0);
  ASSERT_TRUE(g_events.wait_for("ended " + std::to_string(line) + " " + std::to_string(call), 10));
  EXPECT_TRUE(wait_output(lift, "session closed", 10)) << lift.output();
  lift.write_line("/quit");
  EXPECT_EQ(lift.stop(10), 0) << lift.output();

  // what went over the wire: the call came through the registrar, the media were SRTP with SDES keys
  const std::string t = file_text(trace_);
  EXPECT_NE(t.find("RX TLS"), std::string::npos);
  EXPECT_EQ(t.find("RX UDP"), std::string::npos);
  EXPECT_NE(t.find("m=audio "), std::string::npos);
  EXPECT_NE(t.find(" RTP/SAVP "), std::string::npos);
  EXPECT_NE(t.find("a=crypto:"), std::string::npos);
  EXPECT_NE(registrar_.output().find("RELAY INVITE"), std::string::npos) << registrar_.output();
}

}  // namespace
