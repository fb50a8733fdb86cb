// Fuzzes the SIP texts the phone layer reads from peers and from stored settings: the strict URI reader
// that guards every URI built from them, the caller number taken from a From address, the raw CANCEL with
// its Reason header, header lookup, SDES crypto attributes and the account choice for a request.
//
// Input: byte 0 chooses the reader, the rest is the text. An accepted URI must hold nothing a header line
// could be split with, and must read back the same from its own parts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/phone/phone_text.h"

using namespace qx_phone_text;

namespace {

bool splits_a_line(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || std::strchr("<>\"\\", c) != nullptr) return true;
  return false;
}

std::string rebuild(const SIP_URI& u) {
  std::string s = u.sips ? "sips:" : "sip:";
  if (!u.user.empty()) s += u.user + "@";
  s += u.host;
  if (u.port != 0) s += ":" + std::to_string(u.port);
  return s + u.params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      SIP_URI u;
      if (!parse_sip_uri(text, u)) break;
      // A '?' may stand in the user part only: behind the host it would start URI headers.
      const size_t at = text.rfind('@');
      if (splits_a_line(text) || text.find('?', at == std::string_view::npos ? 0 : at) != std::string_view::npos ||
          u.host.empty())
        __builtin_trap();
      if (u.port < 0 || u.port > 65535) __builtin_trap();
      SIP_URI again;
      if (!parse_sip_uri(rebuild(u), again)) __builtin_trap();
      if (again.user != u.user || again.host != u.host || again.port != u.port || again.params != u.params ||
          again.sips != u.sips)
        __builtin_trap();
      break;
    }
    case 1: {
      std::string number;
      if (parse_clip(text, number) && number.size() > 255) __builtin_trap();
      break;
    }
    case 2: {
      std::string call_id;
      bool elsewhere = false;
      // Lines end at CRLF only (libre has parsed the message before), so a lone CR or LF may stay in it.
      if (read_cancel(text, call_id, elsewhere) && text.find(call_id) == std::string_view::npos) __builtin_trap();
      break;
    }
    case 3: {
      // Byte 1 is the compact form; the header name is "Reason".
      if (text.empty()) break;
      std::string_view value;
      const std::string_view packet = text.substr(1);
      if (header_value(packet, "Reason", text[0], value) &&
          (value.data() < packet.data() || value.data() + value.size() > packet.data() + packet.size()))
        __builtin_trap();
      break;
    }
    case 4: {
      SDES_CRYPTO c;
      if (parse_crypto(text, c) && (c.tag < 0 || c.key_b64.size() > text.size())) __builtin_trap();
      break;
    }
    case 5: {
      // Accounts "user@host" separated by '\n', then the request's user and host after a '\0'.
      const size_t end = text.find('\0');
      const std::string_view list = text.substr(0, end);
      const std::string_view to = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      std::vector<ACCOUNT_MATCH> accounts;
      size_t start = 0;
      while (start <= list.size() && accounts.size() < 16) {
        const size_t nl = std::min(list.find('\n', start), list.size());
        const std::string_view entry = list.substr(start, nl - start);
        const size_t at = entry.find('@');
        ACCOUNT_MATCH a;
        a.id = static_cast<int>(accounts.size()) * 3 + 1;
        a.user = std::string(entry.substr(0, at));
        if (at != std::string_view::npos) a.host = std::string(entry.substr(at + 1));
        accounts.push_back(std::move(a));
        start = nl + 1;
      }
      const size_t at = to.find('@');
      const int id = choose_account(accounts, to.substr(0, at), at == std::string_view::npos ? "" : to.substr(at + 1));
      if (id != -1 && (id % 3 != 1 || id / 3 >= static_cast<int>(accounts.size()))) __builtin_trap();
      break;
    }
  }
  return 0;
}
