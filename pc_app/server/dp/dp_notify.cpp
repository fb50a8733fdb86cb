// Change notifications and the id request.
#include "server/dp/dp_notify.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "common/db/tables.h"
#include "common/log.h"
#include "server/dp/dp_auth.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_thread.h"
#include "server/dp/tcp_client.h"

namespace {

using ITEMS_PTR = std::shared_ptr<const std::vector<uint8_t>>;

void start_notifications(TCP_CLIENT* c, const ITEMS_PTR& part);

// A connection is lagging while its peer has too many 785s unacknowledged;
// then it still needs the turns from `from` on. conn_id guards against a
// later client at the same address.
struct LAG {
  int32_t conn_id = 0;
  uint64_t from = 0;
};

// The turns' changes that lagging connections have still to be sent: the
// parts of past turns, shared by all of them, numbered from base. It keeps
// what the furthest-behind connection still needs, and no more.
struct NOTIFY_LOG {
  std::deque<ITEMS_PTR> parts;
  uint64_t base = 0;  // number of parts.front()
  uint64_t end() const { return base + parts.size(); }
  std::unordered_map<const TCP_CLIENT*, LAG> lagging;  // the lagging connections
};

NOTIFY_LOG& notify_log() {
  static NOTIFY_LOG log;
  return log;
}

constexpr size_t PART_BYTES = static_cast<size_t>(DP_NOTIFY_MAX_ITEMS) * DP_NOTIFY_ITEM_SIZE;

// A lagging connection with room for more 785s gets everything it missed,
// joined into as few messages as the item limit allows.
// The lagging entry of the connection, or nullptr.
LAG* lag_of(const TCP_CLIENT* c) {
  NOTIFY_LOG& log = notify_log();
  if (log.lagging.empty()) return nullptr;
  auto it = log.lagging.find(c);
  return it != log.lagging.end() && it->second.conn_id == c->conn_id ? &it->second : nullptr;
}

void catch_up(TCP_CLIENT* c) {
  const LAG* lag = lag_of(c);
  if (!lag || !c->manager || dp_manager_own_count(c->manager) >= DP_NOTIFY_MAX_PENDING) return;
  NOTIFY_LOG& log = notify_log();
  const uint64_t from = lag->from;
  log.lagging.erase(c);
  if (from + 1 == log.end()) {  // one part: shared as it is
    start_notifications(c, log.parts.back());
    return;
  }
  std::vector<uint8_t> joined;
  for (uint64_t k = from; k < log.end(); ++k) {
    const std::vector<uint8_t>& part = *log.parts[static_cast<size_t>(k - log.base)];
    for (size_t first = 0; first < part.size();) {
      const size_t n = std::min(part.size() - first, PART_BYTES - joined.size());
      joined.insert(joined.end(), part.begin() + static_cast<std::ptrdiff_t>(first),
                    part.begin() + static_cast<std::ptrdiff_t>(first + n));
      first += n;
      if (joined.size() == PART_BYTES) {
        start_notifications(c, std::make_shared<const std::vector<uint8_t>>(std::move(joined)));
        joined.clear();
      }
    }
  }
  if (!joined.empty()) start_notifications(c, std::make_shared<const std::vector<uint8_t>>(std::move(joined)));
}

struct CNFNOTIFY_CLIENT : DP_TRANSACTION {
  uint32_t count = 0;
  uint32_t item_size = DP_NOTIFY_ITEM_SIZE;
  std::shared_ptr<const std::vector<uint8_t>> items;
};

DP_PACKET_PTR notify_start(DP_TRANSACTION* base, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<CNFNOTIFY_CLIENT*>(base);
  const uint32_t bytes = t->count * t->item_size;
  DP_MESSAGE msg = dp_message_new(12 + bytes);
  dp_message_set_header(msg, DP_MSG_CNFNOTIFY, 0, 0);
  uint8_t* body = dp_message_body(msg);
  dp_put_u32le(body, 12);
  dp_put_u32le(body + 4, 12);
  dp_put_u32le(body + 8, t->count);
  std::memcpy(body + 12, t->items->data(), bytes);
  if (!dp_manager_bind_seq(m, msg, t->id)) {  // no answer could ever reach it
    t->state = DP_TRANS_FAILED;
    return nullptr;
  }
  t->state = DP_TRANS_STARTED;
  return dp_packet_new(std::move(msg));
}

DP_PACKET_PTR notify_client_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  const uint16_t type = dp_rx_type(rx);
  if (type == DP_MSG_OK) {
    t->state = DP_TRANS_DONE;
    t->progress = 100;
  } else if (type == DP_MSG_ERROR) {
    dp_transaction_take_error(t, rx);
  } else {
    t->state = DP_TRANS_FAILED;
  }
  TCP_CLIENT* c = t->session;
  dp_transaction_finish(m, t->id);
  if (c) catch_up(c);
  return nullptr;
}

// A 785 from a client: accepted without an answer. Nothing in the server
// reads its items, so the transaction ends at once rather than holding them
// until the connection closes.
DP_PACKET_PTR notify_server_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  int32_t code = 0;
  std::string text;
  if (session_check_transaction(t->session, DP_TT_CNFNOTIFY, &code, &text) != 1) {
    dp_transaction_set_error(t, code, text.c_str());
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "CNF Notify trans error, reason: %s", text.c_str());
    dp_transaction_finish(m, t->id);
    return dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
  }
  if (dp_rx_type(rx) != DP_MSG_CNFNOTIFY) {
    t->state = DP_TRANS_FAILED;
  } else {
    t->state = DP_TRANS_DONE;
    t->progress = 100;
  }
  dp_transaction_finish(m, t->id);
  return nullptr;
}

DP_PACKET_PTR getid_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction started type: %s, id: %u", "getid_server", t->id);
  return nullptr;
}

DP_PACKET_PTR getid_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  int32_t code = 0;
  std::string text;
  DP_PACKET_PTR answer;
  if (session_check_transaction(t->session, DP_TT_GETID, &code, &text) != 1) {
    dp_transaction_set_error(t, code, text.c_str());
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Get trans id error, reason: %s", text.c_str());
    answer = dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
  } else if (dp_rx_type(rx) != DP_MSG_GETID) {
    t->state = DP_TRANS_FAILED;
  } else {
    // The server hands out transaction ids only to itself.
    const char* refusal = dp_error_text(DP_ERR_NOT_A_SERVER);
    dp_transaction_set_error(t, DP_ERR_NOT_A_SERVER, refusal);
    log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Get trans id error, reason: %s", refusal);
    answer = dp_error_answer(refusal, DP_ERR_NOT_A_SERVER, dp_rx_seq(rx), dp_rx_tunnel(rx));
  }
  dp_transaction_finish(m, t->id);
  return answer;
}

void start_notifications(TCP_CLIENT* c, const ITEMS_PTR& part) {
  DP_TRANSACTION* t =
      cnfnotify_client(static_cast<uint32_t>(part->size() / DP_NOTIFY_ITEM_SIZE), DP_NOTIFY_ITEM_SIZE, part);
  if (t && dp_transaction_start(c->manager, t, nullptr) != 0) dp_transaction_release(t);
}

}  // namespace

DP_TRANSACTION* cnfnotify_client(uint32_t count, uint32_t item_size,
                                 std::shared_ptr<const std::vector<uint8_t>> items) {
  if (!items || item_size != DP_NOTIFY_ITEM_SIZE || count == 0 || count > DP_NOTIFY_MAX_ITEMS ||
      items->size() < static_cast<size_t>(count) * item_size)
    return nullptr;
  auto* t = new (std::nothrow) CNFNOTIFY_CLIENT();
  if (!t) return nullptr;
  t->type = DP_TT_CNFNOTIFY;
  t->server_side = 0;
  t->auto_free = 1;
  t->start = notify_start;
  t->process = notify_client_process;
  t->count = count;
  t->item_size = item_size;
  t->items = std::move(items);
  return t;
}

DP_TRANSACTION* cnfnotify_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_CNFNOTIFY, nullptr, notify_server_process);
}

DP_TRANSACTION* getid_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_GETID, getid_start, getid_process);
}

void db_notify_send_client(const DB_NOTIFY_ITEM* items, size_t count, void*) {
  DP_THREAD_CHECK();
  if (!items || count == 0) return;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].table_type == TABLE_TYPE_USER || items[i].table_type == TABLE_TYPE_ROLE) {
      dp_auth_rights_changed();
      break;
    }
  }
  // The items in wire form, split into messages; built once for all
  // connections.
  std::vector<ITEMS_PTR> parts;
  for (size_t first = 0; first < count; first += DP_NOTIFY_MAX_ITEMS) {
    const size_t n = std::min<size_t>(DP_NOTIFY_MAX_ITEMS, count - first);
    auto part = std::make_shared<std::vector<uint8_t>>(n * DP_NOTIFY_ITEM_SIZE);
    uint8_t* p = part->data();
    for (size_t i = 0; i < n; ++i, p += DP_NOTIFY_ITEM_SIZE) {
      const DB_NOTIFY_ITEM& item = items[first + i];
      dp_put_u32le(p, DP_NOTIFY_ITEM_SIZE);
      p[4] = static_cast<uint8_t>(item.table_type);
      dp_put_u32le(p + 5, static_cast<uint32_t>(item.row_id));
      dp_put_u32le(p + 9, static_cast<uint32_t>(item.state));
    }
    parts.push_back(std::move(part));
  }
  NOTIFY_LOG& log = notify_log();
  const uint64_t turn = log.end();
  for (auto& part : parts) log.parts.push_back(std::move(part));
  uint64_t keep_from = log.end();
  for (TCP_CLIENT* c = tcp_client_first(); c; c = tcp_client_next(c)) {
    if (c->closing || session_state(c) != SESSION_LOGGED_IN || !c->manager || session_lift_id(c) != 0 ||
        (session_user_id(c) == 0 && session_communicator_id(c) == 0)) {
      if (!log.lagging.empty()) log.lagging.erase(c);  // gets no notifications (any more)
      continue;
    }
    if (!lag_of(c) && dp_manager_own_count(c->manager) >= DP_NOTIFY_MAX_PENDING) log.lagging[c] = {c->conn_id, turn};
    if (lag_of(c)) {
      catch_up(c);
    } else {
      for (uint64_t k = turn; k < log.end(); ++k) start_notifications(c, log.parts[static_cast<size_t>(k - log.base)]);
    }
    if (const LAG* lag = lag_of(c)) keep_from = std::min(keep_from, lag->from);
  }
  while (log.base < keep_from) {
    log.parts.pop_front();
    ++log.base;
  }
  if (log.parts.empty()) std::deque<ITEMS_PTR>().swap(log.parts);
}

void dp_notify_client_gone(const TCP_CLIENT* c) {
  NOTIFY_LOG& log = notify_log();
  if (c && !log.lagging.empty()) log.lagging.erase(c);
}
