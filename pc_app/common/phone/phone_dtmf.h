// RFC 4733 telephone events: the RTP header reader, the event decoder that turns a packet stream into
// digits, and the encoder that turns digits into a packet schedule. Pure code with no SIP objects, so it
// is unit-tested and fuzzed on its own; the SIP thread owns one receiver and one sender per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace qx_phone_dtmf {

constexpr int kSampleRate = 8000;
constexpr int kPacketMs = 20;
constexpr uint32_t kSamplesPerPacket = kSampleRate * kPacketMs / 1000;  // 160
constexpr int kToneMs = 200;                                            // duration of one digit
constexpr int kTonePackets = kToneMs / kPacketMs;                       // 10 packets with the tone
constexpr int kEndPackets = 3;                                          // the end packet, sent three times
constexpr size_t kEventPayload = 4;

struct RTP_HEADER {
  uint8_t pt = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  size_t payload_off = 0;  // payload position in the packet
  size_t payload_len = 0;  // without padding
};

struct TELEPHONE_EVENT {
  uint8_t event = 0;
  bool end = false;
  uint8_t volume = 0;
  uint16_t duration = 0;
};

// Reads an RTP version 2 header with its CSRC list, extension and padding. false: not a valid packet.
[[nodiscard]] bool rtp_parse(const uint8_t* pkt, size_t len, RTP_HEADER& hdr);
// Reads the 4-byte event payload. false: too short.
[[nodiscard]] bool event_parse(const uint8_t* payload, size_t len, TELEPHONE_EVENT& ev);
// Writes the 4-byte event payload.
void event_write(uint8_t out[kEventPayload], const TELEPHONE_EVENT& ev);

// Event code (0..15) to digit, or 0 for any other code.
char code_to_digit(int code);
// Digit ("0123456789*#ABCD", a-d too) to event code, or -1.
int digit_to_code(char digit);

// Turns received event packets into digits: one digit per event, whatever the retransmissions, the
// repeated end packets, the packet order or the sequence-number jumps between events.
class RECEIVER {
 public:
  // Returns the digit when this packet starts a new event, else 0.
  char feed(uint32_t ssrc, uint16_t seq, uint32_t ts, const TELEPHONE_EVENT& ev);
  void reset() { *this = RECEIVER(); }

 private:
  struct KEY {
    uint32_t ssrc = 0;
    uint32_t ts = 0;
    bool used = false;
  };
  bool seen(uint32_t ssrc, uint32_t ts) const;
  void remember(uint32_t ssrc, uint32_t ts);
  std::array<KEY, 16> history_{};  // recent events, so late packets of older events are dropped
  size_t next_ = 0;
  bool have_last_ = false;
  KEY last_;
  uint8_t last_event_ = 0;
  bool last_ended_ = false;
  uint16_t last_seq_ = 0;  // highest sequence number seen for the last event
};

// One packet to send: marker, timestamp and payload. The RTP clock is the caller's.
struct EVENT_PACKET {
  bool marker = false;
  uint32_t ts = 0;
  uint8_t payload[kEventPayload] = {};
};

// Plays queued digits as event packets, one packet per 20 ms tick: 10 packets of a growing duration
// (200 ms of tone) and then the end packet three times; the next digit starts on the following tick.
class SENDER {
 public:
  // Queues a digit; false when it is not a DTMF digit.
  bool push(char digit);
  // Called every 20 ms with the RTP timestamp of this tick; true when a packet is due (written to out).
  bool tick(uint32_t now_ts, EVENT_PACKET& out);
  bool busy() const { return active_ || !queue_.empty(); }
  void clear() {
    queue_.clear();
    active_ = false;
  }

 private:
  std::deque<uint8_t> queue_;
  bool active_ = false;
  uint8_t code_ = 0;
  uint32_t start_ts_ = 0;
  int index_ = 0;  // packets already sent for the current event
};

}  // namespace qx_phone_dtmf
