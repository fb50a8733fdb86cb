// Fuzz target of the CPC message codec: any received keys are decoded with both check-digit variants; a
// valid frame's digits are encoded again and decoded back, and the report layouts read them in every mode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/cp/call_records.h"
#include "server/cp/cp_cpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string msg(reinterpret_cast<const char*>(data), size);
  for (int variant = 0; variant < 2; ++variant) {
    for (int star = 0; star < 2; ++star) {
      char digits[CPC_DIGITS_MAX + 1];
      std::memset(digits, 0x5a, sizeof digits);
      const int valid = dtmf_msg_cpc_decode(digits, msg.data(), msg.size(), variant, star);
      if (std::strlen(digits) > CPC_DIGITS_MAX) __builtin_trap();
      if (!valid) {
        if (digits[0] != '\0') __builtin_trap();
        continue;
      }
      if (std::strlen(digits) < 2) __builtin_trap();
      char frame[CPC_MSG_MAX + 1];
      dtmf_msg_cpc_encode(frame, digits, variant);
      if (std::strlen(frame) != std::strlen(digits) + 3) __builtin_trap();
      // Frames the server makes always decode to what it framed (a leading 'B' is a lift's oddity).
      if (digits[0] != 'B' && std::strpbrk(digits, "B*#") == nullptr) {
        char back[CPC_DIGITS_MAX + 1];
        if (dtmf_msg_cpc_decode(back, frame, std::strlen(frame), variant, 0) != 1) __builtin_trap();
        if (std::strcmp(back, digits) != 0) __builtin_trap();
      }
      for (int mode = 0; mode < 3; ++mode) {
        char ident[CPC_IDENT_MAX + 1];
        cp_cpc_parse_ident(digits, mode, ident);
        if (std::strlen(ident) > CPC_IDENT_MAX) __builtin_trap();
        for (int type = ERROR_CALL_TYPE_RESCUE_ACTION; type <= ERROR_CALL_TYPE_AUDIO; ++type) {
          CPC_ERROR_REPORT r;
          cp_cpc_parse_report(digits, mode, type, &r);
          if (std::strlen(r.ident) > CPC_IDENT_MAX) __builtin_trap();
          if (r.shaft < -1 || r.shaft > 9 || r.unit < -1 || r.unit > 9) __builtin_trap();
          if (r.error_state != 0 && r.error_state != 1) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
