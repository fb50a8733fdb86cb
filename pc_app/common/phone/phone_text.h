// Text helpers of the phone layer with no SIP objects: the strict SIP URI reader that guards every URI
// built from stored or received text, the caller-number rule, the account choice for an incoming call
// and the reading of a received CANCEL. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx_phone_text {

struct SIP_URI {
  bool sips = false;
  std::string user;    // may be empty
  std::string host;    // hostname, IPv4 or [IPv6] with brackets
  int port = 0;        // 0: none
  std::string params;  // ";..." as written, or empty
};

// Reads "sip:" / "sips:" [user[:password] "@"] host [":" port] *(";" param). Refuses control characters,
// whitespace, '<', '>', '"', '\\', URI headers ('?') and anything else a header line could be split with.
[[nodiscard]] bool parse_sip_uri(std::string_view text, SIP_URI& out);

// The caller number of a SIP address text (see qx_phone_parse_clip).
[[nodiscard]] bool parse_clip(std::string_view text, std::string& number);

// One candidate for an incoming request: an account's user and host (domain, else server).
struct ACCOUNT_MATCH {
  int id = -1;
  std::string user;
  std::string host;
};
// The account for a request to to_user@to_host: a host match counts 2, a user match 1 (both compared
// without letter case for the host); the best score wins, a tie goes to the first candidate in the list.
int choose_account(const std::vector<ACCOUNT_MATCH>& accounts, std::string_view to_user, std::string_view to_host);

// From a raw CANCEL: its Call-ID, and whether a Reason header with protocol SIP carries cause=200
// ("completed elsewhere"; names and values compared without letter case). false: not a CANCEL.
[[nodiscard]] bool read_cancel(std::string_view packet, std::string& call_id, bool& completed_elsewhere);

// The value of the first header with this name (or its compact form, may be 0) in a raw message head.
[[nodiscard]] bool header_value(std::string_view packet, std::string_view name, char compact, std::string_view& value);

// One SDP crypto attribute value: "<tag> <suite> inline:<base64 key>[|lifetime][|mki]" (SDES). The key
// of the two supported suites (AES_CM_128_HMAC_SHA1_80 and _32) is 30 bytes of master key and salt.
struct SDES_CRYPTO {
  int tag = 0;
  std::string suite;
  std::string key_b64;  // without lifetime and MKI
};
[[nodiscard]] bool parse_crypto(std::string_view value, SDES_CRYPTO& out);

}  // namespace qx_phone_text
