// SIP text helpers (see phone_text.h).
#include "common/phone/phone_text.h"

#include <cctype>
#include <cstring>

#include "common/phone/phone.h"

namespace qx_phone_text {

// Letter case is ignored only for ASCII letters, and a difference in length fails before any
// character is compared.
static bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// Only spaces and tabs are stripped, at both ends; other whitespace stays.
static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

static bool is_unreserved(char c) { return std::isalnum((unsigned char)c) || std::strchr("-_.!~*'()", c) != nullptr; }

// user / password characters of RFC 3261 (escapes checked by the caller)
static bool is_user_char(char c) { return is_unreserved(c) || std::strchr("&=+$,;?/:%", c) != nullptr; }
static bool is_param_char(char c) { return is_unreserved(c) || std::strchr("[]/:&+$=;%", c) != nullptr; }

// Every '%' must be followed by two hex digits: "%41" passes, while "%4" fails because i + 2
// reaches the size.
static bool escapes_ok(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit((unsigned char)s[i + 1]) || !std::isxdigit((unsigned char)s[i + 2]))
      return false;
  }
  return true;
}

// A bracketed host needs at least four characters, e.g. "[::]", and holds only hex digits, ':' and
// '.'. Other hosts may have up to 253 letters, digits, hyphens and dots, and may not start with a
// dot or hyphen.
static bool host_ok(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 4 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!std::isxdigit((unsigned char)c) && c != ':' && c != '.') return false;
    return true;
  }
  if (h.size() > 253 || h.front() == '.' || h.front() == '-') return false;
  for (char c : h)
    if (!std::isalnum((unsigned char)c) && c != '-' && c != '.') return false;
  return true;
}

// Fills a local SIP_URI and assigns out only on success, so out keeps its old value when the text
// is refused.
bool parse_sip_uri(std::string_view text, SIP_URI& out) {
  SIP_URI u;
  for (char c : text)
    if ((unsigned char)c <= 0x20 || (unsigned char)c >= 0x7f || std::strchr("<>\"\\{}|^`", c)) return false;
  // The strict '>' refuses a bare "sip:" or "sips:" with nothing after it.
  if (text.size() > 4 && ieq(text.substr(0, 4), "sip:")) {
    text.remove_prefix(4);
  } else if (text.size() > 5 && ieq(text.substr(0, 5), "sips:")) {
    u.sips = true;
    text.remove_prefix(5);
  } else {
    return false;
  }
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    if (user.empty() || user.find('@') != std::string_view::npos || !escapes_ok(user)) return false;
    for (char c : user)
      if (!is_user_char(c)) return false;
    // A password after the first ':' is checked but not kept, and "sip::pw@host" fails because its
    // user is empty.
    const size_t colon = user.find(':');
    u.user = std::string(colon == std::string_view::npos ? user : user.substr(0, colon));
    if (u.user.empty()) return false;
    text.remove_prefix(at + 1);
  }
  if (text.find('?') != std::string_view::npos) return false;  // no URI headers
  // The parameters begin at the first ';' and are kept with that ';', e.g. ";transport=tls".
  const size_t semi = text.find(';');
  std::string_view hostport = text.substr(0, semi);
  if (semi != std::string_view::npos) {
    std::string_view params = text.substr(semi);
    if (!escapes_ok(params)) return false;
    for (char c : params)
      if (!is_param_char(c)) return false;
    u.params = std::string(params);
  }
  std::string_view host = hostport;
  size_t pcolon = std::string_view::npos;
  // A bracketed IPv6 host keeps its brackets. After ']' only ':' and a port may follow:
  // "[::1]:5061" gives port 5061, while "[::1]x" fails.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return false;
      pcolon = close + 1;
    }
  } else {
    pcolon = hostport.find(':');
    if (pcolon != std::string_view::npos) host = hostport.substr(0, pcolon);
  }
  if (!host_ok(host)) return false;
  if (pcolon != std::string_view::npos) {
    std::string_view port = hostport.substr(pcolon + 1);
    // The five-digit limit keeps p within int, and the range check refuses "0" and "65536".
    if (port.empty() || port.size() > 5) return false;
    int p = 0;
    for (char c : port) {
      if (!std::isdigit((unsigned char)c)) return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    u.port = p;
  }
  u.host = std::string(host);
  out = std::move(u);
  return true;
}

// The "sip:" scheme is looked for before "sips:", both with exact letter case. The number is the
// text between the scheme and '@', e.g. "<sip:1234@host>" gives "1234".
bool parse_clip(std::string_view text, std::string& number) {
  size_t pos = text.find("sip:");
  size_t skip = 4;
  if (pos == std::string_view::npos) {
    pos = text.find("sips:");
    skip = 5;
  }
  if (pos == std::string_view::npos) return false;
  std::string_view rest = text.substr(pos + skip);
  const size_t at = rest.find('@');
  std::string_view num;
  if (at != std::string_view::npos) {
    num = rest.substr(0, at);
  } else {
    if (text.find('.') == std::string_view::npos) return false;
    size_t n = 0;
    while (n < rest.size() && (std::isdigit((unsigned char)rest[n]) || rest[n] == '.')) ++n;
    num = rest.substr(0, n);
  }
  if (num.size() > 255) num = num.substr(0, 255);
  number.assign(num);
  return true;
}

// The host match ignores letter case and the user match does not, and an empty field never scores.
// Because the comparison is a strict '>', the first candidate wins a tie. With any candidate
// present the result is one of their ids, since score 0 beats -1; an empty list gives -1.
int choose_account(const std::vector<ACCOUNT_MATCH>& accounts, std::string_view to_user, std::string_view to_host) {
  int best = -1, best_score = -1;
  for (const ACCOUNT_MATCH& a : accounts) {
    int score = 0;
    if (!a.host.empty() && ieq(a.host, to_host)) score += 2;
    if (!a.user.empty() && a.user == to_user) score += 1;
    if (score > best_score) {
      best_score = score;
      best = a.id;
    }
  }
  return best;
}

// Walks the header lines of a raw message head; h(name, value) returns false to stop.
template <class H>
static void for_each_header(std::string_view packet, H h) {
  // The walk starts after the first CRLF, skipping the request or status line. Lines without a
  // colon are passed over.
  size_t pos = packet.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const size_t eol = packet.find("\r\n", pos);
    // Stops at the blank line that ends the head; a last line with no CRLF after it is not
    // visited.
    if (eol == std::string_view::npos || eol == pos) return;  // end of the head
    std::string_view line = packet.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && !h(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
    pos = eol;
  }
}

// The value is a view into packet, so it is valid only while packet is. The compact letter is
// compared with the lowercased name, so it must be given in lowercase, as with 'i' for Call-ID.
bool header_value(std::string_view packet, std::string_view name, char compact, std::string_view& value) {
  bool found = false;
  for_each_header(packet, [&](std::string_view n, std::string_view v) {
    if (ieq(n, name) || (compact && n.size() == 1 && std::tolower((unsigned char)n[0]) == compact)) {
      value = v;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// One Reason value: protocol *(";" param). true when the protocol is SIP and a cause parameter is 200.
static bool reason_is_elsewhere(std::string_view value) {
  // Text before the first ';' must be "SIP". Each later parameter is checked for cause=200, e.g.
  // "SIP;cause=200;text=\"Call completed elsewhere\"".
  size_t semi = value.find(';');
  if (!ieq(trim(value.substr(0, semi)), "SIP")) return false;
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = trim(value.substr(0, semi));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && ieq(trim(param.substr(0, eq)), "cause") && trim(param.substr(eq + 1)) == "200")
      return true;
  }
  return false;
}

bool read_cancel(std::string_view packet, std::string& call_id, bool& completed_elsewhere) {
  // The method name is compared with exact letter case, as in the trace handler's check.
  if (packet.substr(0, 7) != "CANCEL ") return false;
  std::string_view cid;
  // A CANCEL without a Call-ID counts as unreadable, and call_id is left untouched.
  if (!header_value(packet, "Call-ID", 'i', cid)) return false;
  call_id.assign(cid);
  completed_elsewhere = false;
  for_each_header(packet, [&](std::string_view n, std::string_view v) {
    if (!ieq(n, "Reason")) return true;
    // a header may list several values; a quoted text may hold commas, so split outside quotes
    bool quoted = false;
    size_t start = 0;
    // Running i up to v.size() ends the last piece; in "Q.850;cause=16, SIP;cause=200" the second
    // piece sets the flag.
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] == '"') quoted = !quoted;
      if (i == v.size() || (v[i] == ',' && !quoted)) {
        if (reason_is_elsewhere(v.substr(start, i - start))) completed_elsewhere = true;
        start = i + 1;
      }
    }
    // Returning false stops the header walk once one Reason value has matched.
    return !completed_elsewhere;
  });
  return true;
}

bool parse_crypto(std::string_view value, SDES_CRYPTO& out) {
  value = trim(value);
  const size_t sp1 = value.find(' ');
  // The tag must be one to nine digits, which keeps tag * 10 within int.
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > 9) return false;
  int tag = 0;
  for (char c : value.substr(0, sp1)) {
    if (!std::isdigit((unsigned char)c)) return false;
    tag = tag * 10 + (c - '0');
  }
  value.remove_prefix(sp1 + 1);
  const size_t sp2 = value.find(' ');
  if (sp2 == std::string_view::npos) return false;
  std::string_view suite = value.substr(0, sp2);
  if (suite != "AES_CM_128_HMAC_SHA1_80" && suite != "AES_CM_128_HMAC_SHA1_32") return false;
  std::string_view params = trim(value.substr(sp2 + 1));
  if (params.substr(0, 7) != "inline:") return false;
  params.remove_prefix(7);
  // The key ends at the first '|', ';' or space, so a lifetime or MKI after it is not kept.
  const size_t end = params.find_first_of("|; ");
  std::string_view key = params.substr(0, end);
  if (key.size() != 40) return false;  // 30 bytes in base64
  for (char c : key)
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '/' && c != '=') return false;
  out.tag = tag;
  out.suite.assign(suite);
  out.key_b64.assign(key);
  return true;
}

}  // namespace qx_phone_text

// Returns 0 on success and 1 for null or unparsable text, the opposite sense of
// qx_phone_verify_url.
int qx_phone_parse_clip(const char* text, std::string& number) {
  if (!text) return 1;
  return qx_phone_text::parse_clip(text, number) ? 0 : 1;
}

// Returns 1 for a valid URI and 0 otherwise; the parsed fields are thrown away.
int qx_phone_verify_url(const char* text) {
  qx_phone_text::SIP_URI u;
  return text && qx_phone_text::parse_sip_uri(text, u) ? 1 : 0;
}
