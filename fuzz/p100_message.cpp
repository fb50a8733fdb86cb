// Fuzz target of the P100 message check and reader: any received keys (at most the 19 the processor
// buffers, and longer inputs too) are checked; a valid message is read field by field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/cp/call_records.h"
#include "server/cp/cp_p100.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string msg(reinterpret_cast<const char*>(data), size);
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
