// Data-protocol messages: the shared vocabulary (message types, error codes
// and their texts), the message and packet buffers, the generic error answer
// and bounds-checked reading of received messages.
//
// Message layout (little-endian, packed):
//   0  u16 header length (8 in every message this server builds; the body
//          starts at message + header length)
//   2  u16 type (bit 15, DP_ANSWER_FLAG, marks an answer)
//   4  u16 seq id (a request: the number the sender expects the answer under;
//          an answer: the seq id of the request it answers)
//   6  u16 tunnel id (0: meant for this endpoint)
//   8  body
// Every read of a received message goes through the DP_RX accessors, which
// refuse any field that would lie outside the message.
//
// Thread: used only on the network thread (messages are plain buffers).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Vocabulary
// ---------------------------------------------------------------------------

constexpr uint16_t DP_HEADER_LENGTH = 8;
constexpr uint16_t DP_ANSWER_FLAG = 0x8000;

enum : uint16_t {
  DP_MSG_VERSION = 1,
  DP_MSG_AUTHORIZATION = 2,
  DP_MSG_TUNNEL_ACCEPTED = 4,
  DP_MSG_TUNNEL_REFUSED = 5,
  DP_MSG_UPGRADEFW = 6,
  DP_MSG_GETID = 7,
  DP_MSG_FILELIST = 256,
  DP_MSG_FILERECV = 257,
  DP_MSG_FILESEND = 258,
  DP_MSG_FILE_DATA = 259,
  DP_MSG_FILE_END = 260,
  DP_MSG_FILEREMOVE = 261,
  DP_MSG_FILECREATEDIR = 262,
  DP_MSG_FILELIST_ENTRY = 264,
  DP_MSG_FILECRC = 265,
  DP_MSG_FILEREMOVEDIR = 266,
  DP_MSG_TUNNEL_OPEN = 512,
  DP_MSG_TUNNEL_CLOSE = 513,
  DP_MSG_CNFGETITEM = 768,
  DP_MSG_CNFGETLIST = 769,
  DP_MSG_CNFINSERT = 770,
  DP_MSG_CNFUPDATE = 771,
  DP_MSG_CNFREMOVE = 772,
  DP_MSG_CNFSAVE = 784,
  DP_MSG_CNFNOTIFY = 785,
  DP_MSG_CNFGETLIST_CHUNK = 786,
  DP_MSG_CANCEL = 1024,
  DP_MSG_OK = 0x8001,
  DP_MSG_ERROR = 0x8003,
  DP_MSG_FILELIST_ANSWER = 0x8100,
  DP_MSG_FILERECV_ANSWER = 0x8101,
  DP_MSG_FILECRC_ANSWER = 0x8103,
  DP_MSG_TUNNEL_OPEN_ANSWER = 0x8200,
  DP_MSG_TUNNEL_CLOSE_ANSWER = 0x8201,
  DP_MSG_CNFINSERT_ANSWER = 0x8302,
  DP_MSG_CNFSAVE_OK = 0x8310,
  DP_MSG_CNFSAVE_FAILED = 0x8311,
};

// Error codes sent in DP_MSG_ERROR; dp_error_text gives each one's text.
enum : int32_t {
  DP_ERR_NOT_AUTHORIZED = 10,
  DP_ERR_PACKET_ORDER = 11,
  DP_ERR_FILE_NOT_FOUND = 12,
  DP_ERR_CANNOT_OPEN_FILE = 13,
  DP_ERR_SESSION_CLOSED = 14,
  DP_ERR_VERSION_NOT_CHECKED = 15,
  DP_ERR_DB_INSERT = 16,
  DP_ERR_UNKNOWN_COMMAND = 17,
  DP_ERR_DB_GET_ITEM = 18,
  DP_ERR_DB_GET_LIST = 19,
  DP_ERR_DB_UPDATE = 20,
  DP_ERR_DB_REMOVE = 21,
  DP_ERR_DIR_NOT_FOUND = 23,
  DP_ERR_NOT_A_SERVER = 24,
  DP_ERR_DB_SAVE = 25,
  DP_ERR_FILE_REMOVE = 31,
  DP_ERR_STORAGE = 32,  // carries the storage's own texts
  DP_ERR_UNKNOWN_TUNNEL = 33,
  DP_ERR_CLIENT_NOT_CONNECTED = 35,
  DP_ERR_INCOMPATIBLE_VERSION = 37,
  DP_ERR_TRANSACTION_DEAD = 38,  // stored in the transaction, never sent
};

// The standard text of an error code; "" for a code without one (32 and
// unused numbers).
const char* dp_error_text(int32_t code);

// ---------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------

inline void dp_put_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void dp_put_u32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t dp_get_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t dp_get_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------------------
// Outgoing messages and packets
// ---------------------------------------------------------------------------

// One whole message, header included; its size is the message length.
using DP_MESSAGE = std::vector<uint8_t>;

// A message with a zeroed body of body_length bytes: header length 8, type,
// seq id and tunnel id 0.
DP_MESSAGE dp_message_new(uint32_t body_length);
// Sets type, seq id and tunnel id of a message built by dp_message_new.
void dp_message_set_header(DP_MESSAGE& message, uint16_t type, uint16_t seq_id, uint16_t tunnel_id);
// The body (message + 8) of a message built here.
inline uint8_t* dp_message_body(DP_MESSAGE& message) { return message.data() + DP_HEADER_LENGTH; }

// The unit handed over for sending: one or two messages, each sent as its own
// frame, the first one first. A packet handed to a manager or link belongs to
// it from then on.
struct DP_PACKET {
  DP_MESSAGE first;
  DP_MESSAGE second;  // empty when the packet holds one message
};
using DP_PACKET_PTR = std::unique_ptr<DP_PACKET>;

DP_PACKET_PTR dp_packet_new(DP_MESSAGE message);
// Grows the packet's first message by the bytes of the other packet's first
// message and adds their number to the first u32 of the body. Returns packet
// (nullptr when packet is nullptr or its first message has no u32 body word).
DP_PACKET* dp_packet_append(DP_PACKET* packet, const DP_PACKET& other);

// A DP_MSG_ERROR answer echoing seq id and tunnel id; nullptr for a nullptr
// text. Body: u32 22 + n, u32 18, u32 code, u16 1, u32 30, u32 n, the text
// and its NUL (n counts the NUL); the message is 30 + n bytes.
DP_PACKET_PTR dp_error_answer(const char* text, int32_t code, uint16_t seq_id, uint16_t tunnel_id);

// Gives the caller its own copy of an error text.
void dp_report_error(std::string* out, const char* text);

// ---------------------------------------------------------------------------
// Received messages
// ---------------------------------------------------------------------------

// A received message: a read-only view valid for the duration of the call
// that receives it.
struct DP_RX {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// 1 when the message has a whole header whose header length lies within
// 8..length; every other accessor assumes this.
bool dp_rx_valid(const DP_RX& rx);
inline uint16_t dp_rx_header_length(const DP_RX& rx) { return dp_get_u16le(rx.data); }
inline uint16_t dp_rx_type(const DP_RX& rx) { return dp_get_u16le(rx.data + 2); }
inline uint16_t dp_rx_seq(const DP_RX& rx) { return dp_get_u16le(rx.data + 4); }
inline uint16_t dp_rx_tunnel(const DP_RX& rx) { return dp_get_u16le(rx.data + 6); }
inline uint32_t dp_rx_body_length(const DP_RX& rx) { return rx.length - dp_rx_header_length(rx); }

// Pointer to n bytes of the body at offset, or nullptr when they do not lie
// wholly inside the message.
const uint8_t* dp_rx_body(const DP_RX& rx, uint32_t offset, uint32_t n);
// Pointer to n bytes at offset from the message start, or nullptr.
const uint8_t* dp_rx_at(const DP_RX& rx, uint32_t offset, uint32_t n);
// Body fields; false (out untouched) when the field lies outside the message.
bool dp_rx_u8(const DP_RX& rx, uint32_t offset, uint8_t* out);
bool dp_rx_u16(const DP_RX& rx, uint32_t offset, uint16_t* out);
bool dp_rx_u32(const DP_RX& rx, uint32_t offset, uint32_t* out);

// Where a message type carries a transaction id: its body offset, or -1.
int dp_message_trans_id_offset(uint16_t type);
// 1 and the carried transaction id for a type that carries one; 0 for a type
// that carries none; -1 for a type that carries one in a message too short to
// hold it.
int dp_message_trans_id(const DP_RX& rx, uint32_t* id);
