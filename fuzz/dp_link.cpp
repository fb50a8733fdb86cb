// Fuzzes the Data-protocol link and dispatcher: one connection per input, in
// the session state the first byte chooses. In raw mode the input is the
// byte stream itself, cut into receive calls; in framed mode it is a list of
// messages (u16 length, bytes) that get correct frames and CRCs, so the
// dispatcher, the gate, the version check and the login see them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "server/dp/dp_db.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/tcp_client.h"

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> frame(const uint8_t* msg, size_t n) {
  std::vector<uint8_t> f = {'R', 'D'};
  put32(f, static_cast<uint32_t>(n + 4));
  f.insert(f.end(), msg, msg + n);
  put32(f, crc32_compute(msg, static_cast<uint32_t>(n), 0));
  f.push_back('Z');
  f.push_back('M');
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);  // the console log sink
  dp_db_mem_add_user(5, "tester", "abc-123", 1);
  dp_db_mem_add_lift(7, "SN-1", "liftpw");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  session_login_limiter_reset();
  TCP_CLIENT client;
  client.state = data[0] & 3;
  client.socket = -1;
  client.conn_id = dp_db_connection_add("127.0.0.1", 0, 1);
  client.link = dp_link_new(4096 + data[1] * 64u, 10000, 120000, &client);
  client.manager = dp_manager_new(client.link, &client, "SERVER");
  dp_link_set_manager(client.link, client.manager);
  dp_link_set_queue_cap(client.link, 1 << 20);

  const uint8_t* p = data + 2;
  size_t left = size - 2;
  if (data[0] & 0x80) {
    while (left >= 2) {
      size_t n = static_cast<size_t>(p[0] | p[1] << 8);
      p += 2;
      left -= 2;
      n = n < left ? n : left;
      const std::vector<uint8_t> f = frame(p, n);
      dp_link_receive(client.link, f.data(), static_cast<uint32_t>(f.size()));
      p += n;
      left -= n;
    }
  } else {
    const size_t chunk = 1 + (data[0] >> 2 & 0x1f);
    while (left > 0) {
      const size_t n = chunk < left ? chunk : left;
      dp_link_receive(client.link, p, static_cast<uint32_t>(n));
      p += n;
      left -= n;
    }
  }
  uint32_t length = 0;
  while (dp_link_next_frame(client.link, &length)) {
  }

  dp_db_connection_delete(client.conn_id);
  dp_link_free(client.link);
  client.manager->link = nullptr;
  dp_manager_close_all(client.manager);
  dp_manager_free(client.manager);
  return 0;
}
