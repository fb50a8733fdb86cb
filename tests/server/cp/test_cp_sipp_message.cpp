// The P100 and CPC dialogues over the real SIP phone: sipp calls the local (peer-to-peer) account as a lift
// and plays its messages as RFC 4733 key events written by the test (the keys include the letters A-D,
// which no stock recording carries); the records must hold what they said. sipp cannot listen, so the lift
// keeps to a timetable that fits the server's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/phone/phone_dtmf.h"
#include "common/platform/settings.h"
#include "cp_sipp_fixture.h"
#include "fake_cp_db.h"
#include "server/cp/call_records.h"
#include "server/cp/qx_srv_call_processor_manager.h"
#include "server/cp/qx_srv_lines.h"

namespace fake_cp {
namespace {

// ---- a pcap of RFC 4733 key events (payload type 101), for sipp's play_pcap_audio ----

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Each key: tone_packets 20 ms packets, three end packets, then gap_packets of silence; ' ' is 500 ms of
// silence.
void write_keys_pcap(const std::string& path, const std::string& keys, int tone_packets = 5, int gap_packets = 5) {
  std::string f;
  put32le(f, 0xa1b2c3d4);
  f += std::string("\x02\x00\x04\x00", 4);
  put32le(f, 0);
  put32le(f, 0);
  put32le(f, 65535);
  put32le(f, 1);  // Ethernet
  uint16_t seq = 2000;
  uint32_t ts = 32000;
  uint32_t t_us = 0;
  for (char k : keys) {
    if (k == ' ') {  // half a second of silence
      ts += 4000;
      t_us += 500000;
      continue;
    }
    const int code = qx_phone_dtmf::digit_to_code(k);
    const int total = tone_packets + 3;
    for (int i = 0; i < total; ++i) {
      const bool end = i >= tone_packets;
      std::string rtp;
      rtp.push_back(static_cast<char>(0x80));
      rtp.push_back(static_cast<char>((i == 0 ? 0x80 : 0) | 101));
      put16(rtp, seq++);
      put32(rtp, ts);
      put32(rtp, 0x6b7c8d9e);
      rtp.push_back(static_cast<char>(code));
      rtp.push_back(static_cast<char>((end ? 0x80 : 0) | 10));
      put16(rtp, static_cast<uint16_t>(160 * (end ? tone_packets : i + 1)));
      std::string udp;
      put16(udp, 4000);
      put16(udp, 5000);
      put16(udp, static_cast<uint16_t>(8 + rtp.size()));
      put16(udp, 0);
      udp += rtp;
      std::string ip;
      ip.push_back(0x45);
      ip.push_back(0);
      put16(ip, static_cast<uint16_t>(20 + udp.size()));
      put16(ip, 0);
      put16(ip, 0x4000);
      ip.push_back(64);
      ip.push_back(17);
      put16(ip, 0);
      put32(ip, 0x7f000001);
      put32(ip, 0x7f000001);
      uint32_t sum = 0;
      for (size_t b = 0; b < 20; b += 2)
        sum += (static_cast<uint32_t>(static_cast<uint8_t>(ip[b])) << 8) | static_cast<uint8_t>(ip[b + 1]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      ip[10] = static_cast<char>(~sum >> 8);
      ip[11] = static_cast<char>(~sum);
      std::string frame(12, '\0');
      frame += std::string("\x08\x00", 2);
      frame += ip + udp;
      put32le(f, t_us / 1000000);
      put32le(f, t_us % 1000000);
      put32le(f, static_cast<uint32_t>(frame.size()));
      put32le(f, static_cast<uint32_t>(frame.size()));
      f += frame;
      t_us += 20000;
    }
    ts += 160 * static_cast<uint32_t>(total + gap_packets);
    t_us += 20000 * static_cast<uint32_t>(gap_packets);
  }
  std::ofstream(path, std::ios::binary) << f;
}

class CpSippMessage : public CpSippFixture {};

TEST_F(CpSippMessage, P100MessagesFromSippAreRecorded) {
  add_lines(false);
  const int checking = add_tel_num("0604444444", "DB_P100");
  add_lift(checking, "12345678");
  const int failing = add_tel_num("0605555555", "DB_P100");
  const int lift = add_lift(failing, "87654321");
  start();

  // A checking message and, from another lift, a battery report that ended (shaft 2, unit 3).
  write_keys_pcap(dir_ + "/check.pcap", "38123456782#");
  write_keys_pcap(dir_ + "/report.pcap", "2*87654321801A234C");
  Sipp check(dir_, "fake_cp_uac_message.xml",
             {{"@CLIP@", "0604444444"}, {"@WAIT@", "2500"}, {"@PCAP@", dir_ + "/check.pcap"}, {"@HOLD@", "6000"}},
             port_);
  Sipp report(dir_, "fake_cp_uac_message.xml",
              {{"@CLIP@", "0605555555"}, {"@WAIT@", "2500"}, {"@PCAP@", dir_ + "/report.pcap"}, {"@HOLD@", "7500"}},
              port_);
  EXPECT_EQ(check.wait(40000), 0) << check.output();
  EXPECT_EQ(report.wait(40000), 0) << report.output();
  ASSERT_TRUE(wait_until(
      [] {
        return rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size() == 1 &&
               rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL).size() == 1;
      },
      10000));
  const auto c = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL)[0];
  EXPECT_EQ(c.result, 1);
  EXPECT_STREQ(c.result_string, "SUCCESS");
  EXPECT_STREQ(c.lift_id, "12345678");
  EXPECT_EQ(c.lift_tel_num, checking);
  const auto e = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL)[0];
  EXPECT_EQ(e.type, ERROR_CALL_TYPE_BATTERY_FAILED);
  EXPECT_EQ(e.call_state, 1);
  EXPECT_EQ(e.shaft_number, 2);
  EXPECT_EQ(e.audio_unit_position, 3);
  EXPECT_STREQ(e.lift_id, "87654321");
  EXPECT_EQ(e.lift, lift);
  EXPECT_TRUE(wait_until([] { return qx_srv_cpm_instance_count() == 0; }, 10000));
}

// A CPC lift's whole side of the dialogue, each frame 3 s after the one before ("02", identification,
// "01"): every frame is decoded on its own and moves the dialogue on.
TEST_F(CpSippMessage, CpcDialogueFromSippIsRecorded) {
  add_lines(false);
  const int tel_num = add_tel_num("0606666666", "DB_CPC_ANTENNA");
  const int lift = add_lift(tel_num, "12345678");
  start();
  write_keys_pcap(dir_ + "/cpc.pcap", "C024D      C0421B23456785D      C013D");
  Sipp lift_call(dir_, "fake_cp_uac_message.xml",
                 {{"@CLIP@", "0606666666"}, {"@WAIT@", "4500"}, {"@PCAP@", dir_ + "/cpc.pcap"}, {"@HOLD@", "15000"}},
                 port_);
  EXPECT_EQ(lift_call.wait(45000), 0) << lift_call.output();
  ASSERT_TRUE(wait_until([] { return rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size() == 1; }, 10000));
  const auto c = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL)[0];
  EXPECT_EQ(c.result, 1);
  EXPECT_STREQ(c.result_string, "SUCCESS");
  EXPECT_STREQ(c.lift_id, "12345678");
  EXPECT_EQ(c.lift, lift);
  EXPECT_TRUE(wait_until([] { return qx_srv_cpm_instance_count() == 0; }, 10000));
}

}  // namespace
}  // namespace fake_cp
