// Transactions, the transaction manager and the dispatcher.
#include "server/dp/dp_transaction.h"

#include <algorithm>
#include <array>

#include "common/log.h"
#include "server/dp/dp_link.h"
#include "server/dp/dp_thread.h"

namespace {

// Request types and the server-side transaction each one creates; the
// modules that serve requests fill it in at start (dp_register_request).
struct REQUEST_ENTRY {
  uint16_t message_type;
  DP_TRANSACTION_CTOR ctor;
};

// Fixed table of 32 slots; a slot with a null ctor is free, and no type is added once every slot
// is taken.
std::array<REQUEST_ENTRY, 32> g_requests = {};

// Without events the session counts as closed, so dp_transaction_register refuses every
// transaction.
bool session_open(const DP_TRANSACTION_MANAGER* m) { return m->events && m->events->open(m->session); }

int32_t session_id(const DP_TRANSACTION_MANAGER* m) { return m->events ? m->events->id(m->session) : 0; }

// Types whose transactions take the peer's id (their messages carry it).
bool type_takes_wire_id(int32_t internal_type) {
  // Types listed here get ids without DP_LOCAL_ID_BASE; all other types get local ids above it.
  switch (internal_type) {
    case DP_TT_FILESEND:
    case DP_TT_FILERECV:
    case DP_TT_CNFGETLIST:
    case DP_TT_FILELIST:
    case DP_TT_TUNNEL_OPEN:
    case DP_TT_TUNNEL_CLOSE: return true;
    default: return false;
  }
}

// Frees the record now; no map refers to it any more.
void release_now(DP_TRANSACTION* t) {
  // destroy is cleared before the call, so a re-entry cannot run it twice.
  if (t->destroy) {
    DP_DESTROY_H destroy = t->destroy;
    t->destroy = nullptr;
    destroy(t);
  }
  delete t;
}

// Drops the seq ids the transaction bound from its owner's seq map and its
// count from the owner's.
void unbind_seqs(DP_TRANSACTION* t) {
  // owner is cleared below, so a second call returns here and each counter is decremented once.
  DP_TRANSACTION_MANAGER* m = t->owner;
  if (!m) return;
  if (t->server_side)
    --m->live_requests;
  else
    --m->live_own;
  t->owner = nullptr;
  for (uint16_t seq : t->bound_seqs) {
    auto it = m->seq_map.find(seq);
    // Only entries that still point to this id are erased; a wrapped seq id now bound to another
    // transaction stays.
    if (it != m->seq_map.end() && it->second == t->id) m->seq_map.erase(it);
  }
  t->bound_seqs.clear();
}

// Removes every guest entry of the transaction.
void drop_from_guests(DP_TRANSACTION* t) {
  for (DP_TRANSACTION_MANAGER* g : t->guests) {
    auto it = g->trans_map.find(t->id);
    // Same identity test as above: an entry replaced by another transaction with the same id is
    // left alone.
    if (it != g->trans_map.end() && it->second == t) g->trans_map.erase(it);
  }
  t->guests.clear();
}

// Removes the entry of a transaction that this manager does not own.
void drop_guest_entry(DP_TRANSACTION_MANAGER* m, DP_TRANSACTION* t) {
  auto it = m->trans_map.find(t->id);
  if (it != m->trans_map.end() && it->second == t) m->trans_map.erase(it);
  t->guests.erase(std::remove(t->guests.begin(), t->guests.end(), m), t->guests.end());
}

// Takes the transaction out of its owner's map and releases it.
void remove_and_release(DP_TRANSACTION_MANAGER* m, DP_TRANSACTION* t) {
  auto it = m->trans_map.find(t->id);
  if (it != m->trans_map.end() && it->second == t) m->trans_map.erase(it);
  dp_transaction_release(t);
}

// Runs a start or process callback with the release deferred until it returns.
template <typename F>
DP_PACKET_PTR run_callback(DP_TRANSACTION* t, F&& call) {
  // in_callback counts nesting. A release during the callback only sets release_pending, and the
  // outermost callback to return frees the record. The packet it produced is still returned after
  // the free.
  ++t->in_callback;
  DP_PACKET_PTR packet = call();
  if (--t->in_callback == 0 && t->release_pending) {
    unbind_seqs(t);
    drop_from_guests(t);
    release_now(t);
  }
  return packet;
}

// Marks every transaction of the manager closing and releases the self-freeing ones (every one with all set);
// guests of other managers only lose their entry here.
void close_each(DP_TRANSACTION_MANAGER* m, bool all) {
  // Pointers are copied first because remove_and_release erases from trans_map.
  std::vector<DP_TRANSACTION*> held;
  held.reserve(m->trans_map.size());
  for (auto& entry : m->trans_map) held.push_back(entry.second);
  for (DP_TRANSACTION* t : held) {
    if (t->owner != m) {
      drop_guest_entry(m, t);
      continue;
    }
    t->state = DP_TRANS_CLOSING;
    // Without all, transactions that do not free themselves stay in the map, marked closing.
    if (all || t->auto_free) remove_and_release(m, t);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void dp_transaction_release(DP_TRANSACTION* t) {
  if (!t) return;
  if (t->in_callback > 0) {
    t->release_pending = true;  // freed when its callback returns
    return;
  }
  // A release of a record that is already pending or being freed returns here.
  if (t->release_pending) return;  // already on its way out
  t->release_pending = true;
  unbind_seqs(t);
  drop_from_guests(t);
  release_now(t);
}

int dp_transaction_register(DP_TRANSACTION_MANAGER* m, DP_TRANSACTION* t, uint32_t id) {
  // Returns 1 for a null argument, a closed session or an id already in the map; otherwise returns
  // 0 after the start callback has run and its packet is queued.
  if (!m || !t || !session_open(m)) return 1;
  if (m->trans_map.count(id)) return 1;
  m->trans_map[id] = t;
  t->owner = m;
  if (t->server_side)
    ++m->live_requests;
  else
    ++m->live_own;
  t->id = id;
  t->session = m->session;
  DP_PACKET_PTR packet;
  t->last_activity = libwrap_ms_tick();
  // start runs once the record is in the map, so it may look itself up or finish itself.
  if (t->start) packet = run_callback(t, [&] { return t->start(t, m); });
  if (packet) dp_manager_queue_packet(m, std::move(packet));
  return 0;
}

int dp_transaction_start(DP_TRANSACTION_MANAGER* m, DP_TRANSACTION* t, uint32_t* out_id) {
  DP_THREAD_CHECK();
  // The type must lie in 1..DP_TT_MAX.
  if (!m || !t || t->type < 1 || t->type > DP_TT_MAX) return 1;
  const uint32_t id = dp_manager_new_trans_id(m, type_takes_wire_id(t->type) ? 0 : 1);
  if (dp_transaction_register(m, t, id) != 0) return 1;
  if (out_id) *out_id = id;
  return 0;
}

DP_PACKET_PTR dp_transaction_process(DP_TRANSACTION* t, const DP_RX& message, DP_TRANSACTION_MANAGER* m) {
  if (!t || !dp_rx_valid(message)) return nullptr;
  t->last_activity = libwrap_ms_tick();
  // A cancel from the peer ends the transaction without calling process.
  if (dp_rx_type(message) == DP_MSG_CANCEL) {
    dp_transaction_finish(m, t->id);
    return nullptr;
  }
  if (!t->process) return nullptr;
  return run_callback(t, [&] { return t->process(t, message, m); });
}

void dp_transaction_finish(DP_TRANSACTION_MANAGER* m, uint32_t id) {
  if (!m) return;
  auto it = m->trans_map.find(id);
  if (it == m->trans_map.end()) return;
  DP_TRANSACTION* t = it->second;
  // A guest entry is not erased here; the call goes to the owner, which also removes the guest
  // entries.
  if (t->owner && t->owner != m) {
    // A guest entry: the exchange ends in the owning connection.
    DP_TRANSACTION_MANAGER* owner = t->owner;
    dp_transaction_finish(owner, id);
    return;
  }
  // Only a client-side transaction still in progress tells the peer: a CANCEL with seq 0 and the
  // body u32 8, u32 id.
  if (!t->server_side && t->state == DP_TRANS_STARTED) {
    DP_MESSAGE cancel = dp_message_new(8);
    dp_message_set_header(cancel, DP_MSG_CANCEL, 0, t->tunnel_id);
    dp_put_u32le(dp_message_body(cancel), 8);
    dp_put_u32le(dp_message_body(cancel) + 4, id);
    dp_manager_queue_packet(m, dp_packet_new(std::move(cancel)));
  }
  // Erased before the release; inside a callback the release is deferred until the callback
  // returns.
  m->trans_map.erase(it);
  dp_transaction_release(t);
}

void dp_transaction_remove(DP_TRANSACTION_MANAGER* m, DP_TRANSACTION* t) {
  if (!m || !t) return;
  remove_and_release(m, t);
}

void dp_transaction_set_error(DP_TRANSACTION* t, int32_t code, const char* text) {
  if (!t) return;
  t->state = DP_TRANS_FAILED;
  t->error_code = code;
  t->error_text = text ? text : "";
}

void dp_transaction_take_error(DP_TRANSACTION* t, const DP_RX& message) {
  if (!t) return;
  t->state = DP_TRANS_FAILED;
  uint32_t code = 0;
  // The error code sits at body offset 8; if the message is too short the old code is kept.
  if (dp_rx_u32(message, 8, &code)) t->error_code = static_cast<int32_t>(code);
  t->error_text.clear();
  // The message says where its text lies; both places must be inside it.
  uint32_t length_field_offset = 0, text_offset = 0, text_length = 0;
  // The u32 at 4 is the offset of the text-length field and the u32 at 14 is the text offset. Any
  // read outside the message leaves the text empty.
  if (!dp_rx_u32(message, 4, &length_field_offset) || !dp_rx_u32(message, 14, &text_offset) ||
      !dp_rx_u32(message, length_field_offset, &text_length))
    return;
  const uint8_t* text = dp_rx_at(message, text_offset, text_length);
  if (!text) return;
  // The text ends at the first NUL within its stated length.
  t->error_text.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), text_length));
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------

DP_TRANSACTION_MANAGER* dp_manager_new(DP_LINK* link, TCP_CLIENT* session, const char* name,
                                       const DP_MANAGER_EVENTS* events) {
  auto* m = new (std::nothrow) DP_TRANSACTION_MANAGER();
  if (!m) return nullptr;
  m->link = link;
  m->session = session;
  m->events = events;
  // At most sizeof name - 1 bytes are copied, leaving room for the terminator.
  if (name) std::strncpy(m->name, name, sizeof m->name - 1);
  return m;
}

void dp_manager_detach_link(DP_TRANSACTION_MANAGER* m) {
  // Afterwards dp_manager_queue_packet drops every packet for this manager.
  if (m) m->link = nullptr;
}

void dp_manager_free(DP_TRANSACTION_MANAGER* m) {
  if (!m) return;
  dp_manager_drop_all(m);
  delete m;
}

void dp_manager_close_all(DP_TRANSACTION_MANAGER* m) {
  if (!m) return;
  // Only auto-free transactions are released; the others stay, marked closing, and their guest
  // entries elsewhere are untouched.
  close_each(m, false);
}

void dp_manager_drop_all(DP_TRANSACTION_MANAGER* m) {
  if (!m) return;
  close_each(m, true);
  // The seq map is cleared as well, so a late answer finds nothing.
  m->seq_map.clear();
}

void dp_manager_sweep_dead(DP_TRANSACTION_MANAGER* m) {
  if (!m) return;
  if (m->trans_map.empty()) return;
  const uint32_t now = libwrap_ms_tick();
  std::vector<DP_TRANSACTION*> due;
  for (auto& entry : m->trans_map) {
    DP_TRANSACTION* t = entry.second;
    // Guest entries are skipped; only the owning manager judges its transactions.
    if (t->owner != m || !dp_transaction_is_idle(t, now)) continue;
    // Due: idle transactions still started on either side, and idle server-side ones that ended
    // without being finished.
    if (t->state == DP_TRANS_STARTED || (t->server_side && (t->state == DP_TRANS_DONE || t->state == DP_TRANS_FAILED)))
      due.push_back(t);
  }
  for (DP_TRANSACTION* t : due) {
    if (t->state == DP_TRANS_STARTED) {
      // Idle notification (785) transactions die without a log line.
      if (t->type != DP_TT_CNFNOTIFY)
        log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Transaction (tran_id : %u, type : %d) is dead", t->id, t->type);
      dp_transaction_set_error(t, DP_ERR_TRANSACTION_DEAD, dp_error_text(DP_ERR_TRANSACTION_DEAD));
      // A transaction that is not auto-free stays, marked failed, for its holder to read and
      // release.
      if (t->auto_free) remove_and_release(m, t);
    } else {
      // A server-side exchange that ended without finishing would otherwise
      // stay until the connection closes.
      remove_and_release(m, t);
    }
  }
}

uint32_t dp_manager_new_trans_id(DP_TRANSACTION_MANAGER* m, int local) {
  if (!m) return 0;
  uint32_t id = 0;
  // A peer may have taken any id for its own transactions; skip those in use.
  for (size_t tries = 0; tries <= m->trans_map.size(); ++tries) {
    id = m->trans_counter++ % DP_TRANS_ID_MODULUS + (local ? DP_LOCAL_ID_BASE : 0);
    if (!m->trans_map.count(id)) break;
  }
  return id;
}

int dp_manager_bind_seq(DP_TRANSACTION_MANAGER* m, DP_MESSAGE& message, uint32_t transaction_id) {
  if (!m || message.size() < DP_HEADER_LENGTH) return 0;
  // Seq ids are 16 bits and wrap after 65536 messages.
  const uint16_t seq = m->seq_counter++;
  dp_put_u16le(message.data() + 4, seq);
  m->seq_map[seq] = transaction_id;  // a wrapped seq id replaces a stale entry
  auto it = m->trans_map.find(transaction_id);
  // Recorded only when this manager owns the transaction, so unbind_seqs can clean up on release.
  if (it != m->trans_map.end() && it->second->owner == m) it->second->bound_seqs.push_back(seq);
  return 1;
}

void dp_manager_queue_packet(DP_TRANSACTION_MANAGER* m, DP_PACKET_PTR packet) {
  // Packets are dropped when the manager has no link.
  if (!m || !packet || !m->link) return;
  dp_link_queue_packet(m->link, std::move(packet));
}

void dp_manager_unbind_seq(DP_TRANSACTION_MANAGER* m, uint16_t seq, uint32_t transaction_id) {
  if (!m) return;
  auto it = m->seq_map.find(seq);
  if (it != m->seq_map.end() && it->second == transaction_id) m->seq_map.erase(it);
}

int dp_manager_add_transaction(DP_TRANSACTION_MANAGER* other, DP_TRANSACTION* t) {
  if (!other || !t) return 1;
  // A manager's own transaction needs no guest entry; that counts as success.
  if (t->owner == other) return 0;
  auto it = other->trans_map.find(t->id);
  // Refused if the id is taken by a different transaction.
  if (it != other->trans_map.end() && it->second != t) return 1;
  other->trans_map[t->id] = t;
  // Listed once per guest manager, so drop_from_guests visits each only once.
  if (std::find(t->guests.begin(), t->guests.end(), other) == t->guests.end()) t->guests.push_back(other);
  return 0;
}

void dp_manager_remove_transaction(DP_TRANSACTION_MANAGER* other, DP_TRANSACTION* t) {
  // The owner's own entry cannot be removed this way.
  if (!other || !t || t->owner == other) return;
  drop_guest_entry(other, t);
}

DP_TRANSACTION* dp_manager_find(DP_TRANSACTION_MANAGER* m, uint32_t id) {
  if (!m) return nullptr;
  auto it = m->trans_map.find(id);
  return it == m->trans_map.end() ? nullptr : it->second;
}

// Live transactions that this manager owns and that are not server-side.
size_t dp_manager_own_count(const DP_TRANSACTION_MANAGER* m) { return m ? m->live_own : 0; }

// Includes guest entries owned by other managers.
size_t dp_manager_count(DP_TRANSACTION_MANAGER* m) {
  if (!m) return 0;
  return m->trans_map.size();
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

DP_TRANSACTION_CTOR dp_request_constructor(uint16_t message_type) {
  for (const REQUEST_ENTRY& e : g_requests)
    if (e.ctor && e.message_type == message_type) return e.ctor;
  return nullptr;
}

DP_TRANSACTION_CTOR dp_register_request(uint16_t message_type, DP_TRANSACTION_CTOR ctor) {
  REQUEST_ENTRY* free_slot = nullptr;
  for (REQUEST_ENTRY& e : g_requests) {
    // Replacing returns the previous constructor; a null ctor empties the slot.
    if (e.ctor && e.message_type == message_type) {
      DP_TRANSACTION_CTOR previous = e.ctor;
      e.ctor = ctor;
      return previous;
    }
    if (!e.ctor && !free_slot) free_slot = &e;
  }
  // A new type with a full table is not added; nullptr is returned, the same as for a first
  // registration.
  if (ctor && free_slot) *free_slot = {message_type, ctor};
  return nullptr;
}

void dp_dispatch(DP_TRANSACTION_MANAGER* m, const DP_RX& message) {
  DP_THREAD_CHECK();
  if (!m || !dp_rx_valid(message)) return;
  // The forward event must return 1, or the message goes no further.
  if (m->events && m->events->forward(m->session, message, m) != 1) return;

  const uint16_t type = dp_rx_type(message);
  DP_TRANSACTION* target = nullptr;
  uint32_t carried_id = 0;
  int carries = 0;
  {
    // Answers are routed by the seq id they echo; requests are routed by the transaction id their
    // type carries.
    if (type & DP_ANSWER_FLAG) {
      auto seq = m->seq_map.find(dp_rx_seq(message));
      if (seq == m->seq_map.end()) return;
      const uint32_t id = seq->second;
      m->seq_map.erase(seq);  // an answer is matched once
      auto it = m->trans_map.find(id);
      if (it == m->trans_map.end()) return;
      target = it->second;
      auto& seqs = target->bound_seqs;
      // Also removed from bound_seqs, so unbind_seqs does not look for it later.
      seqs.erase(std::remove(seqs.begin(), seqs.end(), dp_rx_seq(message)), seqs.end());
    } else {
      carries = dp_message_trans_id(message, &carried_id);
      if (carries < 0) return;  // too short to carry the id its type needs
      if (carries == 1) {
        auto it = m->trans_map.find(carried_id);
        if (it != m->trans_map.end()) target = it->second;
      }
    }
  }
  if (target) {
    dp_manager_queue_packet(m, dp_transaction_process(target, message, m));
    return;
  }
  // An answer with no waiting transaction is dropped.
  if (type & DP_ANSWER_FLAG) return;

  const DP_TRANSACTION_CTOR ctor = dp_request_constructor(type);
  if (!ctor) return;
  // Only live server-side transactions count towards the limit.
  if (m->live_requests >= DP_MANAGER_MAX_TRANSACTIONS) {
    // Logs the 1st, 1001st, 2001st and so on refused request.
    if (m->dropped_requests++ % 1000 == 0)
      log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "Too many transactions on connection %d, request %d refused",
                session_id(m), type);
    // Never silence: the peer learns that this request was not served.
    dp_manager_queue_packet(m, dp_error_answer(dp_error_text(DP_ERR_TRANSACTION_DEAD), DP_ERR_TRANSACTION_DEAD,
                                               dp_rx_seq(message), dp_rx_tunnel(message)));
    return;
  }
  DP_TRANSACTION* t = ctor(m);
  if (!t) return;
  t->tunnel_id = dp_rx_tunnel(message);
  int refused;
  // A carried id is used as it is; otherwise the transaction gets a new id.
  if (carries == 1) {
    refused = dp_transaction_register(m, t, carried_id);
  } else {
    refused = dp_transaction_start(m, t, nullptr);
  }
  if (refused) {
    // Still processed so that its gate answers (a closed session sends
    // nothing); it never entered the map, so it is released here.
    t->session = m->session;
    t->id = carries == 1 ? carried_id : dp_manager_new_trans_id(m, 1);
    // Raised so that a release inside process only marks the record pending.
    ++t->in_callback;
    DP_PACKET_PTR packet = dp_transaction_process(t, message, m);
    --t->in_callback;
    dp_manager_queue_packet(m, std::move(packet));
    // Cleared so that the release below frees the record; its owner is null, so unbind_seqs does
    // nothing.
    t->release_pending = false;
    dp_transaction_release(t);
    return;
  }
  // The process answer goes out right after registration and any start packet.
  dp_manager_queue_packet(m, dp_transaction_process(t, message, m));
}
