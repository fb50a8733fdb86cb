// Fuzzes the configuration, change-notification and id requests: the first
// byte chooses the request type, the rest is its body, dispatched on a
// logged-in admin connection (its own row in an in-memory configuration
// database, so the authorisation and the database steps run too). Every
// offset, count and length in the body comes from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "fuzz_env.h"
#include "server/dp/dp_cnf.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_session_int.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/tcp_client.h"
#include "server/dp/tcp_server.h"

namespace {

constexpr uint16_t TYPES[] = {DP_MSG_CNFGETITEM, DP_MSG_CNFGETLIST, DP_MSG_CNFINSERT, DP_MSG_CNFUPDATE,
                              DP_MSG_CNFREMOVE,  DP_MSG_CNFSAVE,    DP_MSG_CNFNOTIFY, DP_MSG_GETID};

int32_t g_admin = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx_fuzz::silence_console();
  qx_fuzz::open_databases();
  tcp_clients_set_events(tcp_server_client_events());
  dp_cnf_register_requests();
  USER_S user;
  std::memset(&user, 0, sizeof user);
  user.size = sizeof user;
  std::strcpy(user.username, "Admin");
  std::strcpy(user.password, "7q");
  user.user_flags = 1;
  if (cnf_insert(TABLE_TYPE_USER, &user, &g_admin) != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DP_SESSION session;
  session.state = SESSION_LOGGED_IN;
  session.user_id = g_admin;
  session.user_flags = 1;
  TCP_CLIENT client;
  client.socket = -1;
  client.session = &session;
  client.manager = dp_manager_new(nullptr, &client, "SERVER", tcp_client_manager_events());

  std::vector<uint8_t> msg(8 + size - 1);
  dp_put_u16le(msg.data(), 8);
  dp_put_u16le(msg.data() + 2, TYPES[data[0] % (sizeof TYPES / sizeof TYPES[0])]);
  dp_put_u16le(msg.data() + 4, 1);
  if (size > 1) std::memcpy(msg.data() + 8, data + 1, size - 1);
  dp_dispatch(client.manager, DP_RX{msg.data(), static_cast<uint32_t>(msg.size())});
  // A table read waits for its chunk's acknowledgement; give it one.
  const uint8_t ok[] = {8, 0, 0x01, 0x80, 0, 0, 0, 0};
  for (uint16_t seq = 0; seq < 2; ++seq) {
    std::vector<uint8_t> ack(ok, ok + sizeof ok);
    dp_put_u16le(ack.data() + 4, seq);
    dp_dispatch(client.manager, DP_RX{ack.data(), static_cast<uint32_t>(ack.size())});
  }
  dp_manager_free(client.manager);
  return 0;
}
