// Data-protocol transactions and the per-connection transaction manager.
//
// A transaction is one exchange of messages on a connection (a login, a
// configuration read, a change notification). Every connection has one
// DP_TRANSACTION_MANAGER that owns its live transactions, numbers its outgoing
// requests (seq ids), routes every received message to the transaction it
// belongs to or creates the transaction a new request asks for (dp_dispatch),
// sweeps transactions that wait too long, and frees them.
//
// Ownership and lifetime:
//  - A transaction registered with a manager is owned by it (its "owner").
//    It may also be entered into other connections' managers ("guests",
//    dp_manager_add_transaction) so that their messages reach it; a guest only
//    drops its entry, the owner releases the transaction, and releasing it
//    drops it from every guest first.
//  - A transaction may be finished (and so released) from inside its own
//    start or process callback; the release is then deferred until the
//    callback has returned, so the record stays valid for the callback.
//  - Seq ids bound for a transaction leave the seq map when it is released.
//
// Thread: only the network thread enters this layer (its entry points check
// it), so it takes no lock.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/libwrap.h"
#include "server/dp/dp_message.h"

struct DP_LINK;
struct TCP_CLIENT;
struct DP_TRANSACTION;
struct DP_TRANSACTION_MANAGER;

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// A started transaction that has seen no message for longer than this is dead.
constexpr uint32_t DP_TRANSACTION_IDLE_MS = 120000;
// Local ids start here; ids below it may appear on the wire.
constexpr uint32_t DP_LOCAL_ID_BASE = 0x7FFFFFFF;
constexpr uint32_t DP_TRANS_ID_MODULUS = 0x3FFFFFFF;
// Live transactions that the peer's own requests may hold on one connection;
// a further new request is refused with 38 "transaction is dead" (normal
// clients keep a handful in flight). Transactions this endpoint started (the
// change notifications) do not count: they have their own bound.
constexpr size_t DP_MANAGER_MAX_TRANSACTIONS = 1024;

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

enum DP_TRANSACTION_STATE : int32_t {
  DP_TRANS_NEW = 0,
  DP_TRANS_STARTED = 1,
  DP_TRANS_DONE = 2,
  DP_TRANS_FAILED = 3,
  DP_TRANS_CLOSING = 4,
};

// Internal transaction types (the gate's argument).
enum DP_TRANSACTION_TYPE : int32_t {
  DP_TT_VERSION = 1,
  DP_TT_AUTHORIZATION = 2,
  DP_TT_FILESEND = 3,
  DP_TT_FILERECV = 4,
  DP_TT_CNFINSERT = 5,
  DP_TT_CNFGETLIST = 6,
  DP_TT_CNFGETITEM = 7,
  DP_TT_CNFUPDATE = 8,
  DP_TT_CNFREMOVE = 9,
  DP_TT_UPGRADEFW = 10,
  DP_TT_FILELIST = 11,
  DP_TT_GETID = 12,
  DP_TT_CNFSAVE = 13,
  DP_TT_CNFNOTIFY = 14,
  DP_TT_FILEOP = 15,
  DP_TT_TUNNEL_OPEN = 17,
  DP_TT_TUNNEL_CLOSE = 18,
  DP_TT_MAX = 19,
};

// Handles every message that reaches the transaction; returns the packet to
// send or nullptr. The message is valid only during the call.
using DP_PROCESS_H = DP_PACKET_PTR (*)(DP_TRANSACTION* transaction, const DP_RX& message,
                                       DP_TRANSACTION_MANAGER* manager);
// Runs once at registration; its packet is the first one sent.
using DP_START_H = DP_PACKET_PTR (*)(DP_TRANSACTION* transaction, DP_TRANSACTION_MANAGER* manager);
// Frees the type's own resources; runs once when the transaction is released.
using DP_DESTROY_H = void (*)(DP_TRANSACTION* transaction);

// The common head of every transaction; a type derives from it and adds its
// own fields. Records are created with new and released only through
// dp_transaction_release (directly or through the manager).
struct DP_TRANSACTION {
  virtual ~DP_TRANSACTION() = default;

  uint32_t id = 0;
  float progress = 0;  // 0..100, informational
  int32_t state = DP_TRANS_NEW;
  int32_t type = 0;  // DP_TRANSACTION_TYPE
  DP_PROCESS_H process = nullptr;
  DP_START_H start = nullptr;
  DP_DESTROY_H destroy = nullptr;
  int32_t error_code = 0;
  std::string error_text;
  TCP_CLIENT* session = nullptr;
  std::vector<uint8_t> attached;  // data a type keeps after its end
  uint8_t server_side = 0;        // 1: answers the peer's request
  uint8_t auto_free = 0;          // 1: the sweep and closing free it on their own
  uint16_t tunnel_id = 0;         // stamped on the messages it sends
  uint32_t last_activity = 0;     // libwrap_ms_tick of the last start or process call

  // Bookkeeping of the manager (not for transaction types).
  DP_TRANSACTION_MANAGER* owner = nullptr;
  std::vector<DP_TRANSACTION_MANAGER*> guests;
  std::vector<uint16_t> bound_seqs;
  int in_callback = 0;
  bool release_pending = false;
};

// The one way to make the server side of a peer's request: a new record of
// type T (DP_TRANSACTION or a type derived from it) that answers the peer
// and is freed by the sweep and by closing on its own. nullptr when memory is
// short.
template <typename T = DP_TRANSACTION>
T* dp_server_transaction(int32_t type, DP_START_H start, DP_PROCESS_H process, DP_DESTROY_H destroy = nullptr) {
  auto* t = new (std::nothrow) T();
  if (!t) return nullptr;
  t->type = type;
  t->server_side = 1;
  t->auto_free = 1;
  t->start = start;
  t->process = process;
  t->destroy = destroy;
  return t;
}

// Runs the destroy callback once and frees the record (deferred while one of
// its callbacks runs). The transaction must no longer be in any map.
void dp_transaction_release(DP_TRANSACTION* transaction);

// Starts a transaction this endpoint creates: a new id (local except for the
// types whose messages carry their id), registration, start callback, its
// packet queued. 0 started (the manager owns it, *out_id set); 1 refused (the
// caller still owns it and must release it).
int dp_transaction_start(DP_TRANSACTION_MANAGER* manager, DP_TRANSACTION* transaction, uint32_t* out_id);

// Enters the transaction under id and runs its start callback. 0 registered;
// 1 refused (missing manager or transaction, closed session, id already in
// use).
int dp_transaction_register(DP_TRANSACTION_MANAGER* manager, DP_TRANSACTION* transaction, uint32_t id);

// last activity := now; a DP_MSG_CANCEL finishes the transaction, any other
// message goes to its process callback. Returns the packet to send.
DP_PACKET_PTR dp_transaction_process(DP_TRANSACTION* transaction, const DP_RX& message,
                                     DP_TRANSACTION_MANAGER* manager);

// Ends the exchange of the transaction with this id: one this endpoint
// started and that is still started first sends the peer a DP_MSG_CANCEL;
// then it leaves the map and is released. Unknown ids are ignored.
void dp_transaction_finish(DP_TRANSACTION_MANAGER* manager, uint32_t id);

// Removes the transaction from the manager's map and releases it.
void dp_transaction_remove(DP_TRANSACTION_MANAGER* manager, DP_TRANSACTION* transaction);

// State failed, the code and a copy of the text.
void dp_transaction_set_error(DP_TRANSACTION* transaction, int32_t code, const char* text);
// State failed with the code and text of a received DP_MSG_ERROR (an empty
// text when the message's own offsets point outside it).
void dp_transaction_take_error(DP_TRANSACTION* transaction, const DP_RX& error_message);

inline bool dp_transaction_is_idle(const DP_TRANSACTION* t, uint32_t now) {
  return static_cast<uint32_t>(now - t->last_activity) > DP_TRANSACTION_IDLE_MS;
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------

// What the manager asks of the connection above it (the connection module
// provides the table). This layer includes no header above it: the session
// and the tunnels reach it only through here and through the request
// constructors they register (dp_register_request).
struct DP_MANAGER_EVENTS {
  // 1 while the session takes transactions (not closed or closing).
  int (*open)(const TCP_CLIENT* session);
  // The connection's id for log lines.
  int32_t (*id)(const TCP_CLIENT* session);
  // Runs first for every received message: 1 when routing goes on, 0 when
  // the message was taken here (tunnel forwarding).
  int (*forward)(TCP_CLIENT* session, const DP_RX& message, DP_TRANSACTION_MANAGER* manager);
};

struct DP_TRANSACTION_MANAGER {
  DP_LINK* link = nullptr;                                  // not owned
  TCP_CLIENT* session = nullptr;                            // not owned
  const DP_MANAGER_EVENTS* events = nullptr;                // not owned; none: never open
  uint16_t seq_counter = 0;                                 // next seq id
  uint32_t trans_counter = 0;                               // next local id counter
  std::unordered_map<uint16_t, uint32_t> seq_map;           // seq id -> transaction id
  std::unordered_map<uint32_t, DP_TRANSACTION*> trans_map;  // id -> transaction
  char name[32] = {};
  uint32_t dropped_requests = 0;  // new requests refused by the transaction cap
  size_t live_requests = 0;       // owned server-side transactions (the peer's requests)
  size_t live_own = 0;            // owned transactions this endpoint started
};

// A manager for one connection (name cut to 31 characters), asking events
// about its session.
DP_TRANSACTION_MANAGER* dp_manager_new(DP_LINK* link, TCP_CLIENT* session, const char* name,
                                       const DP_MANAGER_EVENTS* events);
// The link was freed before the manager: packets queued from now on are
// dropped.
void dp_manager_detach_link(DP_TRANSACTION_MANAGER* manager);
// dp_manager_drop_all, then frees the manager.
void dp_manager_free(DP_TRANSACTION_MANAGER* manager);
// Every transaction becomes closing; auto-free ones are released. Nothing is sent.
void dp_manager_close_all(DP_TRANSACTION_MANAGER* manager);
// Every remaining transaction becomes closing and is released. Nothing is sent.
void dp_manager_drop_all(DP_TRANSACTION_MANAGER* manager);
// Fails started transactions idle for more than DP_TRANSACTION_IDLE_MS with 38
// "transaction is dead" and releases the auto-free ones; server-side
// transactions that are done or failed and idle as long are released too.
void dp_manager_sweep_dead(DP_TRANSACTION_MANAGER* manager);
// The next transaction id: c mod 0x3FFFFFFF (+ 0x7FFFFFFF when local), skipping
// ids in use.
uint32_t dp_manager_new_trans_id(DP_TRANSACTION_MANAGER* manager, int local);
// Gives the message the next seq id and remembers seq id -> transaction id.
int dp_manager_bind_seq(DP_TRANSACTION_MANAGER* manager, DP_MESSAGE& message, uint32_t transaction_id);
// Queues a packet on the manager's link (dropped when there is none).
void dp_manager_queue_packet(DP_TRANSACTION_MANAGER* manager, DP_PACKET_PTR packet);
// Forgets seq id -> transaction id when the seq id still names that
// transaction (an exchange relayed through this manager ended).
void dp_manager_unbind_seq(DP_TRANSACTION_MANAGER* manager, uint16_t seq, uint32_t transaction_id);
// Enters another connection's transaction into this manager under its id, or
// removes it again; the transaction stays owned by its own manager.
int dp_manager_add_transaction(DP_TRANSACTION_MANAGER* other, DP_TRANSACTION* transaction);
void dp_manager_remove_transaction(DP_TRANSACTION_MANAGER* other, DP_TRANSACTION* transaction);
// The live transaction with this id, or nullptr.
DP_TRANSACTION* dp_manager_find(DP_TRANSACTION_MANAGER* manager, uint32_t id);
size_t dp_manager_count(DP_TRANSACTION_MANAGER* manager);
// Live transactions this endpoint started and owns (its own requests to the peer).
size_t dp_manager_own_count(const DP_TRANSACTION_MANAGER* manager);

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

// Creates the server-side transaction for a new request (nullptr: none).
using DP_TRANSACTION_CTOR = DP_TRANSACTION* (*)(DP_TRANSACTION_MANAGER* manager);

// Routes one received message (called by the link for every good frame):
// tunnel forwarding first; answers by seq id; requests that carry the id of a
// live transaction to it; any other request to a new transaction of its type.
// Malformed messages (shorter than a header, bad header length) are dropped.
void dp_dispatch(DP_TRANSACTION_MANAGER* manager, const DP_RX& message);

// The constructor for a request type, or nullptr.
DP_TRANSACTION_CTOR dp_request_constructor(uint16_t message_type);
// Sets the constructor of a request type (the request handlers of each module
// register here at start; nullptr removes it). Returns the previous one.
DP_TRANSACTION_CTOR dp_register_request(uint16_t message_type, DP_TRANSACTION_CTOR ctor);
