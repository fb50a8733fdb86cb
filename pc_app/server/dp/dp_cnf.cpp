// Configuration requests: the six server-side transactions and their
// database steps.
#include "server/dp/dp_cnf.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/dbapi.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "server/dp/dp_auth.h"
#include "server/dp/dp_notify.h"
#include "server/dp/dp_session.h"
#include "server/dp/tcp_client.h"

namespace {

// The longest message the link sends; longer answers are refused instead.
constexpr uint64_t MAX_MESSAGE = TCP_LINK_BUFFER_SIZE - 12;
// The smallest batch item: an 8-byte header and a 9-byte remove body.
constexpr uint32_t MIN_BATCH_ITEM = 17;

// What each single request logs.
struct REQUEST_TEXTS {
  const char* name;        // transaction type name in the info lines
  const char* error_line;  // "... trans error, reason: %s"
  const char* db_failure;  // fixed reason of a failed database step
};
// Each request's log texts. error_line takes the reason as its single %s.
constexpr REQUEST_TEXTS GETITEM = {"cnfgetitem_server", "CNF Get_item trans error, reason: %s",
                                   "not possible to execute CNF GETITEM command"};
constexpr REQUEST_TEXTS GETLIST = {"cnfgetlist_server", "CNF Get_list trans error, reason: %s",
                                   "not possible to execute CNF GETLIST command"};
constexpr REQUEST_TEXTS INSERT = {"cnfinsert_server", "CNF Insert trans error, reason: %s",
                                  "not possible to execute CNF INSERT command"};
constexpr REQUEST_TEXTS UPDATE = {"cnfupdate_server", "CNF Update trans error, reason: %s",
                                  "not possible to execute CNF UPDATE command"};
constexpr REQUEST_TEXTS REMOVE = {"cnfremove_server", "CNF Remove trans error, reason: %s",
                                  "not possible to execute CNF REMOVE command"};
constexpr const char* SAVE_NAME = "cnfsave_server";

// line is a format string, so the reason is passed as an argument and never used as a format.
void log_error_line(const char* line, const std::string& reason) {
  log_write(LOG_ERR, LOG_CAT_DATA_PROTOCOL, line, reason.c_str());
}

void log_started(const char* name, uint32_t id) {
  log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction started type: %s, id: %u", name, id);
}

void log_finished(const char* name, uint32_t id) {
  log_write(LOG_INFO, LOG_CAT_DATA_PROTOCOL, "transaction finished type: %s, id: %u", name, id);
}

// The error answer reuses the request's sequence and tunnel so the client can match it to its
// request.
DP_PACKET_PTR error_to(const DP_RX& rx, int32_t code, const std::string& text) {
  return dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
}

// out_code may be null; the text is always passed to dp_report_error.
void report(int32_t code, int32_t* out_code, std::string* out_text) {
  if (out_code) *out_code = code;
  dp_report_error(out_text, dp_error_text(code));
}

// Ends a single exchange: the transaction leaves its manager once the
// callback has returned.
DP_PACKET_PTR finish_with(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER* m, DP_PACKET_PTR answer) {
  // Only an open state becomes DONE; a state set earlier, such as FAILED, is kept.
  if (t->state == DP_TRANS_STARTED || t->state == DP_TRANS_NEW) t->state = DP_TRANS_DONE;
  dp_transaction_finish(m, t->id);
  return answer;
}

// A message of another type than the request: failed, released, no answer.
DP_PACKET_PTR stray(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER* m) {
  // No answer is sent, and the transaction is finished in the manager.
  t->state = DP_TRANS_FAILED;
  dp_transaction_finish(m, t->id);
  return nullptr;
}

// The gate; on a refusal the answer, the error line, the end.
bool gate(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m, const char* error_line,
          DP_PACKET_PTR* refusal) {
  int32_t code = 0;
  std::string text;
  // Returns true when the session passes. Otherwise the code and text are stored on the
  // transaction, logged, answered and finished, and the caller must return *refusal at once.
  if (session_check_transaction(t->session, t->type, &code, &text) == 1) return true;
  dp_transaction_set_error(t, code, text.c_str());
  log_error_line(error_line, text);
  *refusal = finish_with(t, m, error_to(rx, code, text));
  return false;
}

// A refused step: stored, logged with the request's reason, answered, ended.
DP_PACKET_PTR fail_with(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m, const char* error_line,
                        const char* reason, int32_t code, const std::string& text) {
  // The logged reason may differ from the answered text: database failures log a fixed line while
  // the client gets the text from the database step.
  dp_transaction_set_error(t, code, text.c_str());
  log_error_line(error_line, reason);
  return finish_with(t, m, error_to(rx, code, text));
}

uint32_t get_u32(const uint8_t* p) { return dp_get_u32le(p); }

// The row record of a write: the table type at type_offset, the record at
// row_offset, whole inside the message and carrying its table's row size.
bool read_record(const DP_RX& rx, uint64_t type_offset, uint64_t row_offset, uint8_t* type,
                 std::vector<uint8_t>* record) {
  // The dp_rx accessors take 32-bit offsets, so larger offsets are refused before any cast.
  if (type_offset > UINT32_MAX || row_offset > UINT32_MAX) return false;
  if (!dp_rx_u8(rx, static_cast<uint32_t>(type_offset), type)) return false;
  const int row_size = table_row_size(*type);
  // An unknown table, or a row too small for its 4-byte size and 4-byte id, is refused.
  if (row_size <= 8) return false;
  const uint8_t* row = dp_rx_body(rx, static_cast<uint32_t>(row_offset), static_cast<uint32_t>(row_size));
  // The row must lie wholly inside the message and begin with its own size. For a 120-byte table,
  // bytes 0 to 3 must hold 120.
  if (!row || get_u32(row) != static_cast<uint32_t>(row_size)) return false;
  // Copied out so dp_auth_keep_secrets can fill in stored secrets without touching the receive
  // buffer.
  record->assign(row, row + row_size);
  return true;
}

// The row id is the u32 at bytes 4 to 7 of the record.
int32_t record_id(const std::vector<uint8_t>& record) { return static_cast<int32_t>(get_u32(record.data() + 4)); }

// One write after the authorisation; 1 done, 0 with code and text.
int run_write(const DP_AUTH_SUBJECT& subject, TCP_CLIENT* session, uint16_t request, uint8_t type,
              std::vector<uint8_t>* record, int32_t id, int* new_id, int32_t* code, std::string* text) {
  // Any request other than insert or update is treated as a remove.
  const int32_t op = request == DP_MSG_CNFINSERT   ? DP_AUTH_INSERT
                     : request == DP_MSG_CNFUPDATE ? DP_AUTH_UPDATE
                                                   : DP_AUTH_REMOVE;
  // Authorisation comes before any database step; a refusal returns DP_ERR_NOT_AUTHORIZED with its
  // text.
  if (!dp_auth_check(subject, op, type, record ? record->data() : nullptr, id)) {
    report(DP_ERR_NOT_AUTHORIZED, code, text);
    return 0;
  }
  switch (request) {
    case DP_MSG_CNFINSERT: return dp_cnf_db_insert(session, type, record->data(), new_id, code, text);
    case DP_MSG_CNFUPDATE:
      // Zero-filled secrets are restored after the check passed, so the database never stores the
      // masked zeros.
      dp_auth_keep_secrets(type, record->data(), record->size());
      return dp_cnf_db_update(session, type, record->data(), code, text);
    default: return dp_cnf_db_remove(session, type, id, code, text);
  }
}

// An OK answer with an empty body.
DP_PACKET_PTR empty_ok(uint16_t seq, uint16_t tunnel) {
  DP_MESSAGE msg = dp_message_new(0);
  dp_message_set_header(msg, DP_MSG_OK, seq, tunnel);
  return dp_packet_new(std::move(msg));
}

// The body is 8 bytes: its own length (8) and the new row id.
DP_PACKET_PTR insert_answer(int new_id, uint16_t seq, uint16_t tunnel) {
  DP_MESSAGE msg = dp_message_new(8);
  dp_message_set_header(msg, DP_MSG_CNFINSERT_ANSWER, seq, tunnel);
  dp_put_u32le(dp_message_body(msg), 8);
  dp_put_u32le(dp_message_body(msg) + 4, static_cast<uint32_t>(new_id));
  return dp_packet_new(std::move(msg));
}

// No answer on start; the answer comes from the process callback.
DP_PACKET_PTR started(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  return nullptr;
}

// Insert and update have their own texts; any other type, the batch included, falls back to
// REMOVE.
const REQUEST_TEXTS& texts_of(int32_t type) {
  switch (type) {
    case DP_TT_CNFINSERT: return INSERT;
    case DP_TT_CNFUPDATE: return UPDATE;
    default: return REMOVE;
  }
}

DP_PACKET_PTR started_logged(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) {
  t->state = DP_TRANS_STARTED;
  log_started(t->type == DP_TT_CNFSAVE ? SAVE_NAME : texts_of(t->type).name, t->id);
  return nullptr;
}

// ---------------------------------------------------------------------------
// 768: one row
// ---------------------------------------------------------------------------

DP_PACKET_PTR getitem_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  // Any message type other than the request ends the transaction without an answer.
  if (dp_rx_type(rx) != DP_MSG_CNFGETITEM) return stray(t, m);
  DP_PACKET_PTR refusal;
  if (!gate(t, rx, m, GETITEM.error_line, &refusal)) return refusal;
  int32_t code = DP_ERR_DB_GET_ITEM;
  std::string text = dp_error_text(code);
  uint8_t type = 0;
  uint32_t id = 0;
  // The body holds the table type at byte 4 and the row id at bytes 5 to 8.
  if (!dp_rx_u8(rx, 4, &type) || !dp_rx_u32(rx, 5, &id))
    return fail_with(t, rx, m, GETITEM.error_line, GETITEM.db_failure, code, text);
  // The rights are taken once per request, as the session holds them now.
  const DP_AUTH_SUBJECT subject = session_rights(t->session);
  if (!dp_auth_check(subject, DP_AUTH_READ, type, nullptr, static_cast<int32_t>(id))) {
    const std::string refused = dp_error_text(DP_ERR_NOT_AUTHORIZED);
    return fail_with(t, rx, m, GETITEM.error_line, refused.c_str(), DP_ERR_NOT_AUTHORIZED, refused);
  }
  DB_ROWS row;
  if (!dp_cnf_db_get_item(t->session, type, static_cast<int>(id), &row, &code, &text))
    return fail_with(t, rx, m, GETITEM.error_line, GETITEM.db_failure, code, text);
  const uint32_t row_size = static_cast<uint32_t>(row.row_size);
  // Masked before the copy, so the answer never carries a secret this subject may not see.
  dp_auth_mask_rows(subject, type, row.row(0), 1, row_size);
  // Layout: total length, header length 13, type, id, then the row. A 64-byte row gives a 77-byte
  // body.
  DP_MESSAGE msg = dp_message_new(13 + row_size);
  dp_message_set_header(msg, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
  uint8_t* body = dp_message_body(msg);
  dp_put_u32le(body, 13 + row_size);
  dp_put_u32le(body + 4, 13);
  body[8] = type;
  dp_put_u32le(body + 9, id);
  std::memcpy(body + 13, row.row(0), row_size);
  t->progress = 100;
  return finish_with(t, m, dp_packet_new(std::move(msg)));
}

// ---------------------------------------------------------------------------
// 769: a table in chunks
// ---------------------------------------------------------------------------

struct CNFGETLIST_SERVER : DP_TRANSACTION {
  // Kept across messages until the last chunk is acknowledged or the transfer fails; every exit
  // releases it.
  DB_ROWS rows;  // the selected rows, masked for this session
  uint32_t count = 0;
  uint32_t row_size = 0;
  // Rows already sent; the next chunk starts at this row.
  uint32_t sent = 0;
  uint8_t table_type = 0;
};

DP_MESSAGE next_chunk(CNFGETLIST_SERVER* t, DP_TRANSACTION_MANAGER* m) {
  // The chunk takes as many whole rows as DP_CNF_CHUNK_ROW_BYTES holds, capped by what is left. If
  // 100 rows fit and there are 250, the chunks carry 100, 100 and 50. The caller ensures row_size
  // > 0 and sent < count.
  const uint32_t k = std::min(DP_CNF_CHUNK_ROW_BYTES / t->row_size, t->count - t->sent);
  const uint32_t bytes = k * t->row_size;
  // The chunk body is a 21-byte header (total length, header length, transaction id, type, row
  // count, row size) followed by the rows.
  DP_MESSAGE msg = dp_message_new(21 + bytes);
  dp_message_set_header(msg, DP_MSG_CNFGETLIST_CHUNK, 0, t->tunnel_id);
  uint8_t* body = dp_message_body(msg);
  dp_put_u32le(body, 21 + bytes);
  dp_put_u32le(body + 4, 21);
  dp_put_u32le(body + 8, t->id);
  body[12] = t->table_type;
  dp_put_u32le(body + 13, k);
  dp_put_u32le(body + 17, t->row_size);
  std::memcpy(body + 21, t->rows.row(static_cast<int>(t->sent)), bytes);
  // The chunk is sent with sequence 0 and then bound in the manager to this transaction's id.
  dp_manager_bind_seq(m, msg, t->id);
  t->sent += k;
  // For example, 100 of 250 rows sent gives progress 40.
  t->progress = 100.0f * static_cast<float>(t->sent) / static_cast<float>(t->count);
  return msg;
}

DP_PACKET_PTR getlist_request(CNFGETLIST_SERVER* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  DP_PACKET_PTR refusal;
  if (!gate(t, rx, m, GETLIST.error_line, &refusal)) return refusal;
  // A repeated request starts the transfer over.
  t->rows = DB_ROWS();
  // A repeated list request drops the old result, so rows, count, row size and sent start again
  // from zero.
  t->count = t->row_size = t->sent = 0;
  int32_t code = DP_ERR_DB_GET_LIST;
  const std::string text = dp_error_text(code);
  uint8_t type = 0;
  uint32_t limit = 0, offset = 0;
  // The body holds the type at byte 8, the limit at bytes 9 to 12 and the offset at bytes 13 to
  // 16.
  if (!dp_rx_u8(rx, 8, &type) || !dp_rx_u32(rx, 9, &limit) || !dp_rx_u32(rx, 13, &offset))
    return fail_with(t, rx, m, GETLIST.error_line, GETLIST.db_failure, code, text);
  const DP_AUTH_SUBJECT subject = session_rights(t->session);
  // A list read carries no row id, so it passes 0.
  if (!dp_auth_check(subject, DP_AUTH_READ, type, nullptr, 0)) {
    const std::string refused = dp_error_text(DP_ERR_NOT_AUTHORIZED);
    return fail_with(t, rx, m, GETLIST.error_line, refused.c_str(), DP_ERR_NOT_AUTHORIZED, refused);
  }
  const int lim = static_cast<int>(std::min<uint32_t>(limit, INT_MAX));
  // Both values are clamped to INT_MAX for dbapi; a limit of 0 also makes the offset 0.
  const int off = limit ? static_cast<int>(std::min<uint32_t>(offset, INT_MAX)) : 0;
  int total = 0, row_size = 0;
  // A failed query, or one without a positive row size, releases whatever rows it may have left.
  if (dbapi_get_list(type, lim, off, &t->rows, &total, &row_size) == 0 || row_size <= 0) {
    t->rows = DB_ROWS();
    return fail_with(t, rx, m, GETLIST.error_line, GETLIST.db_failure, code, text);
  }
  t->table_type = type;
  t->row_size = static_cast<uint32_t>(row_size);
  // With no data buffer the count is 0 whatever the row struct says.
  t->count = t->rows.data() ? static_cast<uint32_t>(t->rows.count) : 0;

  // The first answer is 17 bytes: length, type, total rows in the table, rows sent now, and row
  // size.
  DP_MESSAGE first = dp_message_new(17);
  dp_message_set_header(first, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
  uint8_t* body = dp_message_body(first);
  dp_put_u32le(body, 17);
  body[4] = type;
  dp_put_u32le(body + 5, static_cast<uint32_t>(total));
  dp_put_u32le(body + 9, t->count);
  dp_put_u32le(body + 13, t->row_size);
  // An empty result ends with the OK alone and no chunk.
  if (t->count == 0) {
    t->rows = DB_ROWS();
    t->progress = 100;
    return finish_with(t, m, dp_packet_new(std::move(first)));
  }
  // The whole result is masked once here, so every chunk sent later is already masked.
  dp_auth_mask_rows(subject, type, t->rows.data(), t->count, t->row_size);
  DP_PACKET_PTR packet = dp_packet_new(std::move(first));
  // The first chunk rides along with the OK answer, in the second half of the packet.
  packet->second = next_chunk(t, m);
  t->state = DP_TRANS_STARTED;
  return packet;
}

DP_PACKET_PTR getlist_process(DP_TRANSACTION* base, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<CNFGETLIST_SERVER*>(base);
  const uint16_t type = dp_rx_type(rx);
  if (type == DP_MSG_CNFGETLIST) return getlist_request(t, rx, m);
  // Each OK from the client asks for the next chunk. With count 0 no transfer is under way, so an
  // OK ends the transaction as failed below.
  if (type == DP_MSG_OK && t->count > 0) {
    // After the last chunk has been acknowledged, the rows are released and the transaction ends
    // with no answer.
    if (t->sent >= t->count) {
      t->rows = DB_ROWS();
      return finish_with(t, m, nullptr);
    }
    return dp_packet_new(next_chunk(t, m));
  }
  // The client refused a chunk or sent something else: the rows go at once.
  if (type == DP_MSG_ERROR)
    dp_transaction_take_error(t, rx);
  else
    t->state = DP_TRANS_FAILED;
  t->rows = DB_ROWS();
  dp_transaction_finish(m, t->id);
  return nullptr;
}

// ---------------------------------------------------------------------------
// 770, 771, 772: one write
// ---------------------------------------------------------------------------

DP_PACKET_PTR write_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  const REQUEST_TEXTS& texts = texts_of(t->type);
  // The expected message type follows from the transaction type; any type other than insert or
  // update expects a remove.
  const uint16_t request = t->type == DP_TT_CNFINSERT   ? DP_MSG_CNFINSERT
                           : t->type == DP_TT_CNFUPDATE ? DP_MSG_CNFUPDATE
                                                        : DP_MSG_CNFREMOVE;
  if (dp_rx_type(rx) != request) return stray(t, m);
  DP_PACKET_PTR refusal;
  if (!gate(t, rx, m, texts.error_line, &refusal)) return refusal;
  // The default code is used when the body cannot be read.
  int32_t code = request == DP_MSG_CNFINSERT   ? DP_ERR_DB_INSERT
                 : request == DP_MSG_CNFUPDATE ? DP_ERR_DB_UPDATE
                                               : DP_ERR_DB_REMOVE;
  std::string text = dp_error_text(code);
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> record;
  bool readable;
  if (request == DP_MSG_CNFREMOVE) {
    // A remove body holds the type at byte 4 and the id at bytes 5 to 8.
    readable = dp_rx_u8(rx, 4, &type) && dp_rx_u32(rx, 5, &id);
  } else {
    uint32_t row_offset = 0;
    // An insert or update body holds the record's offset at bytes 0 to 3 and the table type at
    // byte 8.
    readable = dp_rx_u32(rx, 0, &row_offset) && read_record(rx, 8, row_offset, &type, &record);
    if (readable) id = static_cast<uint32_t>(record_id(record));
  }
  if (!readable) return fail_with(t, rx, m, texts.error_line, texts.db_failure, code, text);
  const DP_AUTH_SUBJECT subject = session_rights(t->session);
  int new_id = 0;
  // A remove passes no record, so the authorisation sees nullptr.
  if (!run_write(subject, t->session, request, type, record.empty() ? nullptr : &record, static_cast<int32_t>(id),
                 &new_id, &code, &text)) {
    const bool refused = code == DP_ERR_NOT_AUTHORIZED;
    // An authorisation refusal is logged with its own text; a database failure is logged with the
    // fixed line.
    return fail_with(t, rx, m, texts.error_line, refused ? text.c_str() : texts.db_failure, code, text);
  }
  log_finished(texts.name, t->id);
  t->progress = 100;
  // An insert answers with the new id; update and remove answer with an empty OK.
  if (request == DP_MSG_CNFINSERT) return finish_with(t, m, insert_answer(new_id, dp_rx_seq(rx), dp_rx_tunnel(rx)));
  return finish_with(t, m, empty_ok(dp_rx_seq(rx), dp_rx_tunnel(rx)));
}

// ---------------------------------------------------------------------------
// 784: a batch in one configuration transaction
// ---------------------------------------------------------------------------

// The longest error sub-answer a batch item can get.
uint64_t worst_sub_answer() {
  // The bound is 30 bytes plus the longest text among the error codes a batch item can get, plus
  // one.
  size_t longest = 0;
  for (int32_t code : {DP_ERR_NOT_AUTHORIZED, DP_ERR_DB_INSERT, DP_ERR_UNKNOWN_COMMAND, DP_ERR_DB_UPDATE,
                       DP_ERR_DB_REMOVE, DP_ERR_DB_SAVE})
    longest = std::max(longest, std::strlen(dp_error_text(code)));
  return 30 + longest + 1;
}

// The 12-byte body holds its length, the header length and the item count; the sub-answers are
// appended after it.
DP_PACKET_PTR batch_answer(uint16_t type, uint32_t count, uint16_t seq, uint16_t tunnel) {
  DP_MESSAGE msg = dp_message_new(12);
  dp_message_set_header(msg, type, seq, tunnel);
  uint8_t* body = dp_message_body(msg);
  dp_put_u32le(body, 12);
  dp_put_u32le(body + 4, 12);
  dp_put_u32le(body + 8, count);
  return dp_packet_new(std::move(msg));
}

// Rewrites the message type, a u16 at byte 2 of the first message, so a batch begun as OK can be
// turned into FAILED after its sub-answers are in place.
void set_type(DP_PACKET* packet, uint16_t type) { dp_put_u16le(packet->first.data() + 2, type); }

// The answer of a batch of which nothing was written.
DP_PACKET_PTR batch_not_saved(uint32_t count, uint16_t seq, uint16_t tunnel) {
  // One DB_SAVE error per announced item, so the client gets count sub-answers even though none
  // was tried.
  DP_PACKET_PTR answer = batch_answer(DP_MSG_CNFSAVE_FAILED, count, seq, tunnel);
  DP_PACKET_PTR not_saved = dp_error_answer(dp_error_text(DP_ERR_DB_SAVE), DP_ERR_DB_SAVE, seq, tunnel);
  answer->first.reserve(answer->first.size() + static_cast<size_t>(count) * not_saved->first.size());
  for (uint32_t i = 0; i < count; ++i) dp_packet_append(answer.get(), *not_saved);
  return answer;
}

DP_PACKET_PTR save_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  if (dp_rx_type(rx) != DP_MSG_CNFSAVE) return stray(t, m);
  DP_PACKET_PTR refusal;
  if (!gate(t, rx, m, GETITEM.error_line, &refusal)) return refusal;
  const uint16_t seq = dp_rx_seq(rx), tunnel = dp_rx_tunnel(rx);
  uint32_t count = 0;
  // A count that the message cannot hold, or whose answer would not fit in
  // one message, is refused before anything is written.
  if (!dp_rx_u32(rx, 8, &count) || count > (dp_rx_body_length(rx) - 12) / MIN_BATCH_ITEM ||
      20 + static_cast<uint64_t>(count) * worst_sub_answer() > MAX_MESSAGE) {
    dp_transaction_set_error(t, DP_ERR_DB_SAVE, dp_error_text(DP_ERR_DB_SAVE));
    return finish_with(t, m, error_to(rx, DP_ERR_DB_SAVE, dp_error_text(DP_ERR_DB_SAVE)));
  }
  // One subject serves the whole batch, so a rights change that arrives during the batch does not
  // count until the next request.
  const DP_AUTH_SUBJECT subject = session_rights(t->session);
  // When the database transaction cannot begin, nothing is tried.
  if (dp_cnf_db_begin_save(t->session) != 1) {
    dp_transaction_set_error(t, DP_ERR_DB_SAVE, dp_error_text(DP_ERR_DB_SAVE));
    return finish_with(t, m, batch_not_saved(count, seq, tunnel));
  }
  DP_PACKET_PTR answer = batch_answer(DP_MSG_CNFSAVE_OK, count, seq, tunnel);
  bool failed = false;
  // Items follow one another; each one's position comes from the previous item's step.
  uint64_t item = 12;  // body offset of the item's header
  for (uint32_t i = 0; i < count; ++i) {
    // After the first failure the remaining items are not read; each gets a DB_SAVE error so the
    // count still matches.
    if (failed) {
      dp_packet_append(answer.get(), *dp_error_answer(dp_error_text(DP_ERR_DB_SAVE), DP_ERR_DB_SAVE, seq, tunnel));
      continue;
    }
    DP_PACKET_PTR sub;
    uint16_t item_type = 0;
    const uint64_t item_body = item + 8;
    // The 8-byte item header must lie inside the message, and its message type is the u16 at item
    // + 2.
    if (item <= UINT32_MAX && dp_rx_u16(rx, static_cast<uint32_t>(item) + 2, &item_type) &&
        dp_rx_body(rx, static_cast<uint32_t>(item), 8)) {
      int32_t code = 0;
      std::string text;
      uint32_t step = 0;
      // The u32 at the start of the item body is the distance from the body to the next item's
      // header.
      bool readable = item_body <= UINT32_MAX && dp_rx_u32(rx, static_cast<uint32_t>(item_body), &step);
      uint8_t type = 0;
      uint32_t id = 0;
      std::vector<uint8_t> record;
      if (item_type == DP_MSG_CNFINSERT || item_type == DP_MSG_CNFUPDATE) {
        code = item_type == DP_MSG_CNFINSERT ? DP_ERR_DB_INSERT : DP_ERR_DB_UPDATE;
        // The table type is at body + 8 and the record starts at body + 9.
        readable = readable && read_record(rx, item_body + 8, item_body + 9, &type, &record);
        if (readable) id = static_cast<uint32_t>(record_id(record));
      } else if (item_type == DP_MSG_CNFREMOVE) {
        code = DP_ERR_DB_REMOVE;
        // A remove item holds the type at body + 4 and the id at body + 5.
        readable = readable && item_body + 9 <= UINT32_MAX &&
                   dp_rx_u8(rx, static_cast<uint32_t>(item_body) + 4, &type) &&
                   dp_rx_u32(rx, static_cast<uint32_t>(item_body) + 5, &id);
      } else {
        code = DP_ERR_UNKNOWN_COMMAND;
        readable = false;
      }
      int new_id = 0;
      if (!readable) {
        // An unreadable or unknown item gets the text of its code.
        report(code, &code, &text);
        failed = true;
      } else if (!run_write(subject, t->session, item_type, type, record.empty() ? nullptr : &record,
                            static_cast<int32_t>(id), &new_id, &code, &text)) {
        failed = true;
      }
      if (failed)
        sub = dp_error_answer(text.c_str(), code, seq, tunnel);
      else if (item_type == DP_MSG_CNFINSERT)
        sub = insert_answer(new_id, seq, tunnel);
      else
        sub = empty_ok(seq, tunnel);
      // The next item starts step bytes after this item's body, so a step of 0 puts it at this
      // item's body.
      item = item_body + step;
    } else {
      // Not even an item header inside the message.
      sub = dp_error_answer(dp_error_text(DP_ERR_UNKNOWN_COMMAND), DP_ERR_UNKNOWN_COMMAND, seq, tunnel);
      // Without a header the step cannot be read, so every following item is answered with DB_SAVE
      // errors.
      failed = true;
    }
    dp_packet_append(answer.get(), *sub);
  }
  if (failed) {
    // The rollback undoes the items already written in this batch; the answer keeps their
    // sub-answers but is retyped as FAILED.
    dp_cnf_db_rollback(t->session);
    set_type(answer.get(), DP_MSG_CNFSAVE_FAILED);
    dp_transaction_set_error(t, DP_ERR_DB_SAVE, dp_error_text(DP_ERR_DB_SAVE));
    return finish_with(t, m, std::move(answer));
  }
  if (dp_cnf_db_commit(t->session) != 1) {
    // Nothing of the batch stayed, so no item may claim success.
    dp_transaction_set_error(t, DP_ERR_DB_SAVE, dp_error_text(DP_ERR_DB_SAVE));
    return finish_with(t, m, batch_not_saved(count, seq, tunnel));
  }
  // Only a committed batch logs its finish.
  log_finished(SAVE_NAME, t->id);
  t->progress = 100;
  return finish_with(t, m, std::move(answer));
}

}  // namespace

// ---------------------------------------------------------------------------
// Database steps
// ---------------------------------------------------------------------------

int dp_cnf_db_get_item(TCP_CLIENT*, int type, int id, DB_ROWS* row, int32_t* code, std::string* text) {
  DB_ROWS rows;
  int row_size = 0;
  // Exactly one row is accepted, and the size dbapi reports must match the row size the DB_ROWS
  // holds.
  if (dbapi_get_item(type, id, &rows, &row_size) == 0 || rows.count != 1 || row_size <= 0 ||
      rows.row_size != row_size) {
    report(DP_ERR_DB_GET_ITEM, code, text);
    return 0;
  }
  *row = std::move(rows);
  return 1;
}

int dp_cnf_db_insert(TCP_CLIENT*, int type, uint8_t* record, int* new_id, int32_t* code, std::string* text) {
  // A null record is reported as an insert failure without calling the database.
  if (!record || dbapi_insert(type, record, new_id) == 0) {
    report(DP_ERR_DB_INSERT, code, text);
    return 0;
  }
  return 1;
}

int dp_cnf_db_update(TCP_CLIENT*, int type, uint8_t* record, int32_t* code, std::string* text) {
  if (!record || dbapi_update(type, record) == 0) {
    report(DP_ERR_DB_UPDATE, code, text);
    return 0;
  }
  return 1;
}

int dp_cnf_db_remove(TCP_CLIENT*, int type, int id, int32_t* code, std::string* text) {
  if (dbapi_remove(type, id) == 0) {
    report(DP_ERR_DB_REMOVE, code, text);
    return 0;
  }
  return 1;
}

// The dbapi calls return 0 on success; these steps turn that into 1 for success and 0 for failure.
int dp_cnf_db_begin_save(TCP_CLIENT*) { return dbapi_begin(0) == 0 ? 1 : 0; }
int dp_cnf_db_commit(TCP_CLIENT*) { return dbapi_commit() == 0 ? 1 : 0; }
int dp_cnf_db_rollback(TCP_CLIENT*) { return dbapi_rollback() == 0 ? 1 : 0; }

// ---------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------

DP_TRANSACTION* cnfgetitem_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_CNFGETITEM, started, getitem_process);
}
DP_TRANSACTION* cnfgetlist_server(DP_TRANSACTION_MANAGER*) {
  // The list transaction uses CNFGETLIST_SERVER so its rows and progress survive between the
  // client's messages.
  return dp_server_transaction<CNFGETLIST_SERVER>(DP_TT_CNFGETLIST, started, getlist_process);
}
DP_TRANSACTION* cnfinsert_server(DP_TRANSACTION_MANAGER*) {
  // The three writes share write_process, which picks its message type from the transaction type.
  return dp_server_transaction(DP_TT_CNFINSERT, started_logged, write_process);
}
DP_TRANSACTION* cnfupdate_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_CNFUPDATE, started_logged, write_process);
}
DP_TRANSACTION* cnfremove_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_CNFREMOVE, started_logged, write_process);
}
DP_TRANSACTION* cnfsave_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction(DP_TT_CNFSAVE, started_logged, save_process);
}

// Each request message type is tied to the constructor of its server transaction.
void dp_cnf_register_requests() {
  dp_register_request(DP_MSG_CNFGETITEM, cnfgetitem_server);
  dp_register_request(DP_MSG_CNFGETLIST, cnfgetlist_server);
  dp_register_request(DP_MSG_CNFINSERT, cnfinsert_server);
  dp_register_request(DP_MSG_CNFUPDATE, cnfupdate_server);
  dp_register_request(DP_MSG_CNFREMOVE, cnfremove_server);
  dp_register_request(DP_MSG_CNFSAVE, cnfsave_server);
  dp_register_request(DP_MSG_CNFNOTIFY, cnfnotify_server);
  dp_register_request(DP_MSG_GETID, getid_server);
  // Changes the database reports are passed to db_notify_send_client, with no context pointer.
  db_notify_set_client_sink(db_notify_send_client, nullptr);
}
