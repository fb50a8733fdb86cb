// RFC 4733 receiver and sender: one digit per event whatever the retransmissions, losses and orders; the
// sender's packet schedule; the RTP header reader on malformed packets.
#include <gtest/gtest.h>

#include "common/phone/phone_dtmf.h"

using namespace qx_phone_dtmf;

namespace {

struct PKT {
  uint32_t ssrc;
  uint16_t seq;
  uint32_t ts;
  int event;
  bool end;
};

std::string feed(const std::vector<PKT>& pkts) {
  RECEIVER rx;
  std::string out;
  for (const PKT& p : pkts) {
    TELEPHONE_EVENT ev;
    ev.event = uint8_t(p.event);
    ev.end = p.end;
    if (char d = rx.feed(p.ssrc, p.seq, p.ts, ev)) out.push_back(d);
  }
  return out;
}

// One digit as a sender emits it: n tone packets and three end packets, same timestamp.
void digit(std::vector<PKT>& v, uint16_t& seq, uint32_t ts, int event, int tone = 5, int ends = 3) {
  for (int i = 0; i < tone; ++i) v.push_back({7, seq++, ts, event, false});
  for (int i = 0; i < ends; ++i) v.push_back({7, seq++, ts, event, true});
}

TEST(PhoneDtmfReceiver, OneDigitPerEvent) {
  uint16_t seq = 100;
  std::vector<PKT> normal;
  digit(normal, seq, 1000, 5);
  EXPECT_EQ(feed(normal), "5");

  std::vector<PKT> retrans = normal;
  retrans.push_back({7, 102, 1000, 5, true});   // late end retransmission
  retrans.push_back({7, 101, 1000, 5, false});  // late tone packet
  EXPECT_EQ(feed(retrans), "5");

  seq = 100;
  std::vector<PKT> twice;
  digit(twice, seq, 1000, 5);
  digit(twice, seq, 3000, 5);
  EXPECT_EQ(feed(twice), "55");

  seq = 100;
  std::vector<PKT> ends_lost;  // the same digit twice, every end packet lost, new timestamp
  digit(ends_lost, seq, 1000, 5, 5, 0);
  digit(ends_lost, seq, 3000, 5, 5, 0);
  EXPECT_EQ(feed(ends_lost), "55");

  seq = 100;
  std::vector<PKT> replay;  // a sender replaying one recorded event twice (same timestamp, newer seq)
  digit(replay, seq, 1000, 5);
  digit(replay, seq, 1000, 5);
  EXPECT_EQ(feed(replay), "55");

  seq = 100;
  std::vector<PKT> late_start;  // the start packet of the first digit arrives after the second began
  digit(late_start, seq, 1000, 1);
  digit(late_start, seq, 3000, 2);
  late_start.push_back({7, 100, 1000, 1, false});
  EXPECT_EQ(feed(late_start), "12");

  std::vector<PKT> seq_jump;  // events from separately recorded files: sequence numbers step backwards
  uint16_t s1 = 5000, s2 = 10;
  digit(seq_jump, s1, 1000, 9);
  digit(seq_jump, s2, 9000, 0);
  EXPECT_EQ(feed(seq_jump), "90");

  std::vector<PKT> flash = {{7, 1, 100, 16, false}, {7, 2, 100, 16, true}, {7, 3, 200, 255, false}};
  EXPECT_EQ(feed(flash), "");

  std::vector<PKT> all;
  uint16_t s = 1;
  for (int e = 0; e < 16; ++e) digit(all, s, 1000u + 2000u * e, e);
  EXPECT_EQ(feed(all), "0123456789*#ABCD");
}

TEST(PhoneDtmfSender, PacketSchedule) {
  SENDER tx;
  EXPECT_FALSE(tx.push('x'));
  ASSERT_TRUE(tx.push('7'));
  ASSERT_TRUE(tx.push('d'));
  std::vector<EVENT_PACKET> pkts;
  uint32_t now = 5000;
  EVENT_PACKET p;
  while (tx.busy()) {
    if (tx.tick(now, p)) pkts.push_back(p);
    now += kSamplesPerPacket;
  }
  ASSERT_EQ(pkts.size(), size_t(2 * (kTonePackets + kEndPackets)));
  RECEIVER rx;
  std::string got;
  uint16_t seq = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    TELEPHONE_EVENT ev;
    ASSERT_TRUE(event_parse(pkts[i].payload, sizeof pkts[i].payload, ev));
    const size_t k = i % (kTonePackets + kEndPackets);
    EXPECT_EQ(pkts[i].marker, k == 0);
    EXPECT_EQ(pkts[i].ts, pkts[i - k].ts);
    EXPECT_EQ(ev.end, k >= size_t(kTonePackets));
    EXPECT_EQ(ev.duration, kSamplesPerPacket * std::min<size_t>(k + 1, kTonePackets));
    if (char d = rx.feed(1, seq++, pkts[i].ts, ev)) got.push_back(d);
  }
  EXPECT_EQ(got, "7D");
  EXPECT_NE(pkts[0].ts, pkts[kTonePackets + kEndPackets].ts);
}

TEST(PhoneDtmfRtp, HeaderReaderRefusesMalformed) {
  const uint8_t good[] = {0x80, 0xe5, 0x00, 0x01, 0, 0, 0x10, 0, 0xde, 0xad, 0xbe, 0xef, 5, 0x8a, 0x06, 0x40};
  RTP_HEADER h;
  ASSERT_TRUE(rtp_parse(good, sizeof good, h));
  EXPECT_EQ(h.pt, 101);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.seq, 1);
  EXPECT_EQ(h.ts, 0x1000u);
  EXPECT_EQ(h.ssrc, 0xdeadbeefu);
  EXPECT_EQ(h.payload_len, 4u);
  TELEPHONE_EVENT ev;
  ASSERT_TRUE(event_parse(good + h.payload_off, h.payload_len, ev));
  EXPECT_EQ(ev.event, 5);
  EXPECT_TRUE(ev.end);
  EXPECT_EQ(ev.volume, 10);
  EXPECT_EQ(ev.duration, 1600);

  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0},                 // short
      {0x40, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},              // version 1
      {0x8f, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},  // 15 CSRCs announced
      {0x90, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},  // extension longer than the packet
      {0xa0, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0},  // padding 0
      {0xa0, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 9},  // padding past the payload
  };
  for (const auto& b : bad) EXPECT_FALSE(rtp_parse(b.data(), b.size(), h)) << b.size();
  EXPECT_FALSE(event_parse(good, 3, ev));
}

}  // namespace
