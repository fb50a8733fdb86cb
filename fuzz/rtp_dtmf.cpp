// Fuzz target of the RFC 4733 receive path: RTP header reader, event payload reader and the digit
// decoder, fed a stream of packets cut from the input (2-byte length prefix per packet).
#include <cstddef>
#include <cstdint>

#include "common/phone/phone_dtmf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_phone_dtmf::RECEIVER rx;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = (size_t(data[pos]) << 8 | data[pos + 1]) % 1500;
    pos += 2;
    const size_t n = len < size - pos ? len : size - pos;
    qx_phone_dtmf::RTP_HEADER h;
    if (qx_phone_dtmf::rtp_parse(data + pos, n, h)) {
      if (h.payload_off + h.payload_len > n) __builtin_trap();
      qx_phone_dtmf::TELEPHONE_EVENT ev;
      if (qx_phone_dtmf::event_parse(data + pos + h.payload_off, h.payload_len, ev)) {
        const char d = rx.feed(h.ssrc, h.seq, h.ts, ev);
        if (d && qx_phone_dtmf::digit_to_code(d) != ev.event) __builtin_trap();
      }
    }
    pos += n;
  }
  return 0;
}
