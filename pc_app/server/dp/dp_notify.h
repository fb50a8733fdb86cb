// Change notifications to the clients (785), the server side of a 785 that a
// client sends, and the answer to the transaction-id request (7).
//
// 785 body: u32 12, u32 12 (offset of the first item), u32 count, then count
// items of 13 bytes {u32 13, u8 table type, u32 row id, u32 state}. The
// client acknowledges it under the same seq id with DP_MSG_OK (or refuses it
// with DP_MSG_ERROR). The changes of one turn go to every logged-in user and
// communicator connection; more than DP_NOTIFY_MAX_ITEMS of them are split
// over several messages, in order, so that no message outgrows the link.
//
// A peer that leaves DP_NOTIFY_MAX_PENDING 785s unacknowledged gets no new
// one until it acknowledges: later changes wait (kept once for all such
// peers) and go out joined, in order, with its next acknowledgement or the
// next turn with room. So a slow peer holds a bounded number of
// transactions and its own requests are still served.
//
// Thread: network thread (the sink runs inside db_notify_dispatch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/db/db_notify.h"
#include "server/dp/dp_transaction.h"

struct TCP_CLIENT;

constexpr uint32_t DP_NOTIFY_ITEM_SIZE = 13;
// Items per 785: keeps each message near 850 KB.
constexpr uint32_t DP_NOTIFY_MAX_ITEMS = 65535;
// Unacknowledged 785s per connection before changes wait in its backlog.
constexpr size_t DP_NOTIFY_MAX_PENDING = 16;

// The transaction that sends one 785 and waits for its acknowledgement
// (client side, auto free, local id); nullptr when the items are missing.
// items holds count * item_size bytes in wire form; it is shared, not copied,
// between the connections of one turn.
DP_TRANSACTION* cnfnotify_client(uint32_t count, uint32_t item_size, std::shared_ptr<const std::vector<uint8_t>> items);

// Constructors used by dp_dispatch for requests 785 and 7.
DP_TRANSACTION* cnfnotify_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* getid_server(DP_TRANSACTION_MANAGER* manager);

// The client sink of the notification layer: one turn's changes to every
// logged-in user and communicator connection.
void db_notify_send_client(const DB_NOTIFY_ITEM* items, size_t count, void* arg);

// The client is being closed: what it still had to catch up on is dropped.
void dp_notify_client_gone(const TCP_CLIENT* client);
