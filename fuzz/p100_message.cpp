// Fuzz target of the P100 message check and reader. Byte 0 chooses how the rest is used: as received keys
// as they stand (most of them fail the check), or as kind and payload keys that the target completes with
// the length key and the two check keys, so that the field reader sees nearly every input. Any message
// that passes the check is read field by field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/cp/call_records.h"
#include "server/cp/cp_p100.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string msg(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && !msg.empty()) {
    static const char KEY[] = "0123456789ABCD*#";
    std::string framed(1, msg[0]);
    const std::string payload = msg.substr(1, 15);
    framed += KEY[payload.size() & 15];
    framed += payload;
    int sum = 0;
    for (char c : framed) sum += dtmf_msg_p100_char_value(c);
    framed += KEY[(sum / 16) & 15];
    framed += KEY[sum & 15];
    msg = framed;
  }
  if (!dtmf_msg_p100_check(msg.data(), msg.size())) return 0;
  if (msg.size() < 4 || msg.size() > 19) __builtin_trap();  // n + 4 with n at most 15
  P100_MESSAGE m;
  cp_p100_parse(msg.data(), msg.size(), &m);
  if (std::strlen(m.ident) > P100_IDENT_LEN) __builtin_trap();
  if (m.shaft < -1 || m.shaft > 9 || m.unit < -1 || m.unit > 9) __builtin_trap();
  if (m.error_type < ERROR_CALL_TYPE_RESCUE_ACTION || m.error_type > ERROR_CALL_TYPE_AUDIO) __builtin_trap();
  if (m.error_state != 0 && m.error_state != 1) __builtin_trap();
  return 0;
}
