// Configuration requests of the Data protocol: read one row (768), read a
// table in chunks (769 with its 786 chunks), insert (770), update (771),
// delete (772) and a batch of writes in one configuration transaction (784).
//
// Layouts (little-endian, offsets in the body):
//   768  u32 len, u8 table @4, u32 id @5
//        -> OK {u32 13+n, u32 13, u8 table, u32 id, row record (n bytes)}
//   769  u32 len, u32 transaction id @4, u8 table @8, u32 limit @9 (0: all),
//        u32 offset @13 (only with a limit)
//        -> OK {u32 17, u8 table, u32 total, u32 count, u32 row size}, then
//           786 {u32 21+k*rs, u32 21, u32 transaction id, u8 table, u32 k,
//           u32 rs, k rows} one at a time, each answered by the client's OK
//   770/771  u32 row offset r @0, u32 @4, u8 table @8, row record @r
//        -> 770: 0x8302 {u32 8, u32 new id}; 771: OK (empty)
//   772  u32 9, u8 table @4, u32 id @5 -> OK (empty)
//   784  u32 len, u32, u32 item count @8, items @12 (each a whole message:
//        8-byte header, body as 770/771 with the row at 9, or as 772; the
//        next item starts at item body + its first word)
//        -> 0x8310 (committed) or 0x8311 (rolled back) {u32 12+sum, u32 12,
//           u32 count, one whole answer message per item}
// Every step passes the session gate, then the authorisation (dp_auth); a
// refused right answers 10 "not authorized" and changes nothing. Fields that
// point outside the request answer the request's database error; a batch
// that cannot fit its answer in one message is refused with 25 before
// anything is written.
//
// Thread: network thread (inside dp_dispatch).
#pragma once

#include <cstdint>

#include "server/dp/dp_transaction.h"

class DB_ROWS;

// Rows of one 786 chunk: at most this many bytes of rows.
constexpr uint32_t DP_CNF_CHUNK_ROW_BYTES = 0x9FFF00;

// Constructors used by dp_dispatch.
DP_TRANSACTION* cnfgetitem_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* cnfgetlist_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* cnfinsert_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* cnfupdate_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* cnfremove_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* cnfsave_server(DP_TRANSACTION_MANAGER* manager);

// Database steps: 1 done; 0 with the code and text of the failure. A read
// hands back exactly one row record (row_size its table's row size).
int dp_cnf_db_get_item(TCP_CLIENT* session, int type, int id, DB_ROWS* row, int32_t* code, std::string* text);
int dp_cnf_db_insert(TCP_CLIENT* session, int type, uint8_t* record, int* new_id, int32_t* code, std::string* text);
int dp_cnf_db_update(TCP_CLIENT* session, int type, uint8_t* record, int32_t* code, std::string* text);
int dp_cnf_db_remove(TCP_CLIENT* session, int type, int id, int32_t* code, std::string* text);
int dp_cnf_db_begin_save(TCP_CLIENT* session);
int dp_cnf_db_commit(TCP_CLIENT* session);
int dp_cnf_db_rollback(TCP_CLIENT* session);

// Registers the configuration, change-notification and id requests with the
// dispatcher and installs the change-notification sink of the connections.
// Called when the TCP server starts.
void dp_cnf_register_requests();
