// Fuzzes the Data-protocol stack from the byte stream up: the link's framing, the dispatcher, the session
// gate, the version check and the login, and every request the server registers (configuration, change
// notification, ids, tunnels, files), on a connection in the state the first byte chooses. A second
// connection logged in as the lift may stand by, so that tunnels open and messages cross them.
//
// Input: byte 0: bits 0-2 who logs in first (see DP_LOGIN_AS, 7 counts as 0), bit 3 the lift's connection stands by,
// bit 4 the peers acknowledge every request the server sends them, bit 7 framed mode. Byte 1: the link
// buffer size (128 + 256 * byte). Then, in framed mode, messages (u16 length, the message with its header)
// that get correct frames and CRCs; in raw mode the byte stream itself, cut into receive calls of
// 1 + (byte 0 >> 5) * 7 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_dp.h"

using namespace qx_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dp_world_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  dp_world_reset();
  Reader in(data, size);
  const uint8_t mode = in.u8();
  const uint32_t buffer_size = 128 + 256u * in.u8();
  const bool acknowledge = (mode & 0x10) != 0;

  std::optional<DpConn> lift;
  if (mode & 0x08) lift.emplace().log_in(AS_LIFT);
  DpConn conn(buffer_size);
  conn.log_in((mode & 7) % AS_COUNT);
  auto settle = [&] {
    conn.drain(acknowledge);
    if (lift) {
      lift->drain(acknowledge);
      conn.drain(acknowledge);
    }
  };
  if (mode & 0x80) {
    while (in.left() >= 2 && conn.open()) {
      conn.feed(dp_frame(in.bytes(in.u16())));
      settle();
    }
  } else {
    const size_t chunk = 1 + (mode >> 5) * 7u;
    while (!in.empty() && conn.open()) {
      conn.feed(in.bytes(chunk));
      settle();
    }
  }
  if (lift) {
    // The requester leaves first, so the lift hears of its tunnels' end.
    conn.close();
    lift->drain(acknowledge);
  }
  dp_close_all();
  return 0;
}
