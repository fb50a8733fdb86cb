// Data-protocol messages: vocabulary texts, message and packet building, the
// generic error answer and bounds-checked reads of received messages.
#include "server/dp/dp_message.h"

// Code 32 (DP_ERR_STORAGE) has no case here, so it falls to the default and gets "", like any
// unlisted number.
const char* dp_error_text(int32_t code) {
  switch (code) {
    case DP_ERR_NOT_AUTHORIZED: return "not authorized";
    case DP_ERR_PACKET_ORDER: return "packet ordering error";
    case DP_ERR_FILE_NOT_FOUND: return "file was not found";
    case DP_ERR_CANNOT_OPEN_FILE: return "cannot open the file";
    case DP_ERR_SESSION_CLOSED: return "session is closed";
    case DP_ERR_VERSION_NOT_CHECKED: return "protocol version has not been checked";
    case DP_ERR_DB_INSERT: return "cannot insert into DB";
    case DP_ERR_UNKNOWN_COMMAND: return "unknown command";
    case DP_ERR_DB_GET_ITEM: return "cannot get item from DB";
    case DP_ERR_DB_GET_LIST: return "cannot get list from DB";
    case DP_ERR_DB_UPDATE: return "cannot update item in DB";
    case DP_ERR_DB_REMOVE: return "cannot remove from DB";
    case DP_ERR_DIR_NOT_FOUND: return "directory was not found";
    case DP_ERR_NOT_A_SERVER: return "this endpoint is not a server";
    case DP_ERR_DB_SAVE: return "SAVE error in DB";
    case DP_ERR_FILE_REMOVE: return "file remove error";
    case DP_ERR_UNKNOWN_TUNNEL: return "unknown tunnel";
    case DP_ERR_CLIENT_NOT_CONNECTED: return "client not connected";
    case DP_ERR_INCOMPATIBLE_VERSION: return "incompatible data protocol version";
    case DP_ERR_TRANSACTION_DEAD: return "transaction is dead";
    default: return "";
  }
}

DP_MESSAGE dp_message_new(uint32_t body_length) {
  // The vector is zero-filled, so type, seq id, tunnel id and the whole body start at 0. The size
  // is computed in size_t, so a large body_length cannot wrap the 32-bit sum.
  DP_MESSAGE message(DP_HEADER_LENGTH + static_cast<size_t>(body_length), 0);
  dp_put_u16le(message.data(), DP_HEADER_LENGTH);
  return message;
}

void dp_message_set_header(DP_MESSAGE& message, uint16_t type, uint16_t seq_id, uint16_t tunnel_id) {
  // A shorter message has no room for the fields at offsets 2..7, so it is left untouched.
  if (message.size() < DP_HEADER_LENGTH) return;
  dp_put_u16le(message.data() + 2, type);
  dp_put_u16le(message.data() + 4, seq_id);
  dp_put_u16le(message.data() + 6, tunnel_id);
}

DP_PACKET_PTR dp_packet_new(DP_MESSAGE message) {
  auto packet = std::make_unique<DP_PACKET>();
  packet->first = std::move(message);
  return packet;
}

DP_PACKET* dp_packet_append(DP_PACKET* packet, const DP_PACKET& other) {
  // The first message needs 8 header bytes plus the 4-byte body word that is incremented below.
  if (!packet || packet->first.size() < DP_HEADER_LENGTH + 4u) return nullptr;
  const size_t added = other.first.size();
  // Only other.first is used; other.second is ignored. Example: a 20-byte first message whose word
  // is 12, plus a 30-byte other, gives a 50-byte message whose word is 42.
  packet->first.insert(packet->first.end(), other.first.begin(), other.first.end());
  uint8_t* word = packet->first.data() + DP_HEADER_LENGTH;
  dp_put_u32le(word, dp_get_u32le(word) + static_cast<uint32_t>(added));
  return packet;
}

DP_PACKET_PTR dp_error_answer(const char* text, int32_t code, uint16_t seq_id, uint16_t tunnel_id) {
  if (!text) return nullptr;
  // Example: "unknown command" has 15 characters, so text_length is 16, the body is 38 bytes and
  // the message is 46 bytes (30 + 16).
  const uint32_t text_length = static_cast<uint32_t>(std::strlen(text)) + 1;  // with its NUL
  DP_MESSAGE message = dp_message_new(22 + text_length);
  dp_message_set_header(message, DP_MSG_ERROR, seq_id, tunnel_id);
  uint8_t* body = dp_message_body(message);
  dp_put_u32le(body + 0, 22 + text_length);
  dp_put_u32le(body + 4, 18);
  dp_put_u32le(body + 8, static_cast<uint32_t>(code));
  dp_put_u16le(body + 12, 1);
  dp_put_u32le(body + 14, 30);
  dp_put_u32le(body + 18, text_length);
  std::memcpy(body + 22, text, text_length);
  return dp_packet_new(std::move(message));
}

void dp_report_error(std::string* out, const char* text) {
  // A nullptr out is ignored, and a nullptr text becomes "".
  if (out) *out = text ? text : "";
}

bool dp_rx_valid(const DP_RX& rx) {
  // The length is checked before the header length is read, so that u16 read stays inside the
  // message.
  if (!rx.data || rx.length < DP_HEADER_LENGTH) return false;
  const uint16_t header_length = dp_rx_header_length(rx);
  return header_length >= DP_HEADER_LENGTH && header_length <= rx.length;
}

const uint8_t* dp_rx_at(const DP_RX& rx, uint32_t offset, uint32_t n) {
  // Comparing n with length - offset after offset is checked avoids offset + n overflowing.
  // Example: offset 4 with n 0xFFFFFFFF would wrap if added.
  if (!rx.data || offset > rx.length || n > rx.length - offset) return nullptr;
  return rx.data + offset;
}

const uint8_t* dp_rx_body(const DP_RX& rx, uint32_t offset, uint32_t n) {
  if (!dp_rx_valid(rx)) return nullptr;
  // This cannot underflow, because dp_rx_valid guaranteed header length <= length.
  const uint32_t body_length = dp_rx_body_length(rx);
  if (offset > body_length || n > body_length - offset) return nullptr;
  return rx.data + dp_rx_header_length(rx) + offset;
}

bool dp_rx_u8(const DP_RX& rx, uint32_t offset, uint8_t* out) {
  // A body pointer is always obtained first, so out is written only when the whole field is in
  // range.
  const uint8_t* p = dp_rx_body(rx, offset, 1);
  if (!p) return false;
  *out = *p;
  return true;
}

bool dp_rx_u16(const DP_RX& rx, uint32_t offset, uint16_t* out) {
  const uint8_t* p = dp_rx_body(rx, offset, 2);
  if (!p) return false;
  *out = dp_get_u16le(p);
  return true;
}

bool dp_rx_u32(const DP_RX& rx, uint32_t offset, uint32_t* out) {
  const uint8_t* p = dp_rx_body(rx, offset, 4);
  if (!p) return false;
  *out = dp_get_u32le(p);
  return true;
}

int dp_message_trans_id_offset(uint16_t type) {
  // Types that are not listed, answers included, fall to -1 and are treated as carrying no
  // transaction id.
  switch (type) {
    case DP_MSG_TUNNEL_ACCEPTED:
    case DP_MSG_FILELIST:
    case DP_MSG_FILERECV:
    case DP_MSG_FILESEND:
    case DP_MSG_FILE_END:
    case DP_MSG_FILELIST_ENTRY:
    case DP_MSG_TUNNEL_OPEN:
    case DP_MSG_TUNNEL_CLOSE:
    case DP_MSG_CNFGETLIST:
    case DP_MSG_CANCEL: return 4;
    case DP_MSG_TUNNEL_REFUSED:
    case DP_MSG_FILE_DATA:
    case DP_MSG_CNFGETLIST_CHUNK: return 8;
    default: return -1;
  }
}

int dp_message_trans_id(const DP_RX& rx, uint32_t* id) {
  // An invalid message gives -1 even when its type carries no id.
  if (!dp_rx_valid(rx)) return -1;
  const int offset = dp_message_trans_id_offset(dp_rx_type(rx));
  if (offset < 0) return 0;
  uint32_t value = 0;
  // Example: DP_MSG_FILE_DATA with a 10-byte body needs bytes 8..11, so it returns -1. A nullptr
  // id still gets the 1 result.
  if (!dp_rx_u32(rx, static_cast<uint32_t>(offset), &value)) return -1;
  if (id) *id = value;
  return 1;
}
