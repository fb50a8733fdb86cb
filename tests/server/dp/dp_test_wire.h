// The Data protocol as a peer sees it, written for the tests from the wire
// description alone (its own CRC, its own framing and field layout), so that
// a fault in the server's encoder cannot hide behind the same fault here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dpw {

using Bytes = std::vector<uint8_t>;

// CRC-32/ISO-HDLC, bit by bit from its definition (reflected 0xEDB88320).
inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A message: 8-byte header then the body.
inline Bytes message(uint16_t type, uint16_t seq, const Bytes& body, uint16_t tunnel = 0) {
  Bytes m;
  u16(m, 8);
  u16(m, type);
  u16(m, seq);
  u16(m, tunnel);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// "RD", u32 length + 4, message, u32 CRC of the message, "ZM".
inline Bytes frame(const Bytes& msg) {
  Bytes f = {'R', 'D'};
  u32(f, static_cast<uint32_t>(msg.size() + 4));
  f.insert(f.end(), msg.begin(), msg.end());
  u32(f, crc32(msg.data(), msg.size()));
  f.push_back('Z');
  f.push_back('M');
  return f;
}

inline Bytes keepalive() { return {'R', 'D', 0, 0, 0, 0, 'Z', 'M'}; }

inline Bytes version_body(uint16_t version = 56) {
  Bytes b;
  u32(b, 6);
  u16(b, version);
  return b;
}

// Login body: u32 60, kind, digested flag, name[16], password[32].
inline Bytes login_body(uint32_t kind, uint32_t digested, const std::string& name, const std::string& password) {
  Bytes b;
  u32(b, 60);
  u32(b, kind);
  u32(b, digested);
  Bytes n(16, 0), p(32, 0);
  std::memcpy(n.data(), name.data(), std::min<size_t>(16, name.size()));
  std::memcpy(p.data(), password.data(), std::min<size_t>(32, password.size()));
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes from_hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// One received message, decoded.
struct Msg {
  uint16_t type = 0, seq = 0, tunnel = 0;
  Bytes body;
  uint32_t word(size_t off) const { return off + 4 <= body.size() ? get32(body.data() + off) : 0xFFFFFFFFu; }
  // Code and text of a DP_MSG_ERROR body.
  uint32_t error_code() const { return word(8); }
  std::string error_text() const {
    if (body.size() < 22) return "";
    return std::string(reinterpret_cast<const char*>(body.data() + 22),
                       strnlen(reinterpret_cast<const char*>(body.data() + 22), body.size() - 22));
  }
};

// Cuts a byte stream into frames; keep-alive frames become type 0xFFFF.
// Stops at the first incomplete frame; sets bad when bytes are not a frame.
inline std::vector<Msg> parse(const Bytes& stream, bool* bad = nullptr, size_t* used = nullptr) {
  std::vector<Msg> out;
  size_t i = 0;
  if (bad) *bad = false;
  while (i + 8 <= stream.size()) {
    if (stream[i] != 'R' || stream[i + 1] != 'D') {
      if (bad) *bad = true;
      break;
    }
    const uint32_t len = get32(&stream[i + 2]);
    if (i + 8 + len > stream.size()) break;
    if (len == 0) {
      Msg m;
      m.type = 0xFFFF;
      out.push_back(m);
      i += 8;
      continue;
    }
    const uint8_t* msg = &stream[i + 6];
    const size_t mlen = len - 4;
    if (get32(msg + mlen) != crc32(msg, mlen) || stream[i + 6 + len] != 'Z' || stream[i + 7 + len] != 'M' || mlen < 8) {
      if (bad) *bad = true;
      break;
    }
    Msg m;
    m.type = get16(msg + 2);
    m.seq = get16(msg + 4);
    m.tunnel = get16(msg + 6);
    m.body.assign(msg + get16(msg), msg + mlen);
    out.push_back(m);
    i += 8 + len;
  }
  if (used) *used = i;
  return out;
}

}  // namespace dpw
