// RFC 4733 event packets: header reader, decoder and encoder (see phone_dtmf.h).
#include "common/phone/phone_dtmf.h"

namespace qx_phone_dtmf {

static uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
static uint32_t rd32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool rtp_parse(const uint8_t* pkt, size_t len, RTP_HEADER& hdr) {
  if (!pkt || len < 12) return false;
  if ((pkt[0] >> 6) != 2) return false;
  const bool padding = pkt[0] & 0x20;
  const bool ext = pkt[0] & 0x10;
  const size_t cc = pkt[0] & 0x0f;
  size_t off = 12 + 4 * cc;
  if (off > len) return false;
  if (ext) {
    if (off + 4 > len) return false;
    const size_t words = rd16(pkt + off + 2);
    off += 4 + 4 * words;
    if (off > len) return false;
  }
  size_t end = len;
  if (padding) {
    const size_t pad = pkt[len - 1];
    if (pad == 0 || pad > end - off) return false;
    end -= pad;
  }
  hdr.marker = pkt[1] & 0x80;
  hdr.pt = pkt[1] & 0x7f;
  hdr.seq = rd16(pkt + 2);
  hdr.ts = rd32(pkt + 4);
  hdr.ssrc = rd32(pkt + 8);
  hdr.payload_off = off;
  hdr.payload_len = end - off;
  return true;
}

bool event_parse(const uint8_t* payload, size_t len, TELEPHONE_EVENT& ev) {
  if (!payload || len < kEventPayload) return false;
  ev.event = payload[0];
  ev.end = payload[1] & 0x80;
  ev.volume = payload[1] & 0x3f;
  ev.duration = rd16(payload + 2);
  return true;
}

void event_write(uint8_t out[kEventPayload], const TELEPHONE_EVENT& ev) {
  out[0] = ev.event;
  out[1] = uint8_t((ev.end ? 0x80 : 0) | (ev.volume & 0x3f));
  out[2] = uint8_t(ev.duration >> 8);
  out[3] = uint8_t(ev.duration);
}

char code_to_digit(int code) {
  static const char digits[] = "0123456789*#ABCD";
  return (code >= 0 && code < 16) ? digits[code] : 0;
}

int digit_to_code(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  switch (digit) {
    case '*': return 10;
    case '#': return 11;
    case 'A':
    case 'a': return 12;
    case 'B':
    case 'b': return 13;
    case 'C':
    case 'c': return 14;
    case 'D':
    case 'd': return 15;
    default: return -1;
  }
}

bool RECEIVER::seen(uint32_t ssrc, uint32_t ts) const {
  for (const KEY& k : history_)
    if (k.used && k.ssrc == ssrc && k.ts == ts) return true;
  return false;
}

void RECEIVER::remember(uint32_t ssrc, uint32_t ts) {
  history_[next_] = KEY{ssrc, ts, true};
  next_ = (next_ + 1) % history_.size();
}

// An event is named by its source and its RTP timestamp. A packet of the current event only updates
// its state; a packet of an older event (late or retransmitted) is dropped. The one case where the
// timestamp does not tell events apart is a sender that replays the same event twice: after the end
// packets, a tone packet with a newer sequence number starts a new event.
char RECEIVER::feed(uint32_t ssrc, uint16_t seq, uint32_t ts, const TELEPHONE_EVENT& ev) {
  if (ev.event > 15) return 0;
  if (have_last_ && last_.ssrc == ssrc && last_.ts == ts) {
    const bool newer = int16_t(uint16_t(seq - last_seq_)) > 0;
    if (last_ended_ && !ev.end && newer && ev.event == last_event_) {
      last_ended_ = false;
      last_seq_ = seq;
      return code_to_digit(ev.event);
    }
    if (newer) last_seq_ = seq;
    if (ev.end) last_ended_ = true;
    return 0;
  }
  if (seen(ssrc, ts)) return 0;
  remember(ssrc, ts);
  have_last_ = true;
  last_ = KEY{ssrc, ts, true};
  last_event_ = ev.event;
  last_ended_ = ev.end;
  last_seq_ = seq;
  return code_to_digit(ev.event);
}

bool SENDER::push(char digit) {
  const int code = digit_to_code(digit);
  if (code < 0) return false;
  queue_.push_back(uint8_t(code));
  return true;
}

bool SENDER::tick(uint32_t now_ts, EVENT_PACKET& out) {
  if (!active_) {
    if (queue_.empty()) return false;
    code_ = queue_.front();
    queue_.pop_front();
    active_ = true;
    start_ts_ = now_ts;
    index_ = 0;
  }
  TELEPHONE_EVENT ev;
  ev.event = code_;
  ev.volume = 10;
  const bool end = index_ >= kTonePackets;
  ev.end = end;
  ev.duration = uint16_t(end ? kTonePackets * kSamplesPerPacket : (index_ + 1) * kSamplesPerPacket);
  out.marker = index_ == 0;
  out.ts = start_ts_;
  event_write(out.payload, ev);
  if (++index_ >= kTonePackets + kEndPackets) active_ = false;
  return true;
}

}  // namespace qx_phone_dtmf
