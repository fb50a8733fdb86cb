// Link framing of the Data protocol: one DP_LINK per connection.
//
// Frame (little-endian):
//   0      "RD"
//   2      u32 L = message length + 4 (0 in the keep-alive frame)
//   6      the message (L - 4 bytes)
//   2 + L  u32 CRC-32 of the message bytes
//   6 + L  "ZM"
// The keep-alive frame is the 8 bytes "RD" 00 00 00 00 "ZM".
//
// Receiving: the parser cuts the byte stream into frames, across any split
// of the stream into receive calls; a frame with a good CRC goes to the
// connection above (DP_LINK_EVENTS::frame) straight from the receive buffer. Garbage, bad CRCs and broken
// end markers are dropped silently and the parser resynchronises on the next
// "RD". A frame longer than the buffer size is dropped with the rest of that
// receive call's bytes.
//
// Sending: transactions queue packets; dp_link_next_frame frames one queued
// message at a time into the send buffer. A message too long for the buffer
// is never cut: it is dropped and logged. The queued bytes are capped; a
// connection whose peer does not read is closed past the cap.
//
// Liveness: keep-alive and receive time-out start with the peer's first
// complete frame. After an idle send interval one keep-alive frame goes out,
// and no other until the peer sends one; a peer silent for longer than the
// receive time-out is lost. At most once a second the connection is asked to
// sweep its dead transactions.
//
// Memory: the receive and send buffers grow with the frames actually seen,
// up to the buffer size, and shrink again after a large frame.
//
// Thread: network thread only (checked where frames come in and packets are
// queued).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "server/dp/dp_message.h"

struct TCP_CLIENT;

// What the link reports to the connection above it (the connection module
// provides the table; a link without one reports nothing and never counts as
// closed). The link knows nothing of transactions: frames and sweeps go up
// through this table.
struct DP_LINK_EVENTS {
  // A good frame (the message without its framing, valid during the call).
  void (*frame)(TCP_CLIENT* session, const DP_RX& message);
  // Time for the session's sweep of dead transactions (at most once a second).
  void (*sweep)(TCP_CLIENT* session);
  // The session is closed: the link sends nothing more.
  bool (*closed)(const TCP_CLIENT* session);
  // The peer was silent past the receive time-out.
  void (*connection_lost)(TCP_CLIENT* session);
  // Output was queued; output past the cap was refused.
  void (*output_queued)(TCP_CLIENT* session);
  void (*output_exceeded)(TCP_CLIENT* session);
  // The connection's id for log lines.
  int32_t (*id)(const TCP_CLIENT* session);
};

constexpr uint32_t DP_FRAME_OVERHEAD = 12;  // "RD", length, CRC, "ZM"
constexpr uint32_t DP_SWEEP_INTERVAL_MS = 1000;
// Buffers larger than this are released once their frame is done.
constexpr size_t DP_LINK_KEEP_BUFFER = 64 * 1024;

struct DP_LINK {
  // Send side.
  std::deque<DP_MESSAGE> queue;  // one message per entry
  size_t queued_bytes = 0;
  size_t max_queued = 0;  // 0: no cap
  std::vector<uint8_t> send_buffer;

  // Receive side.
  std::vector<uint8_t> receive_buffer;
  const uint8_t* input = nullptr;  // bytes of the current receive call not yet parsed
  uint32_t remaining = 0;
  uint32_t buffer_size = 0;
  uint32_t frame_length = 0;  // L
  uint8_t in_frame = 0;       // "RD" matched
  uint8_t searching = 0;      // a candidate 'R' was found
  uint8_t length_bytes = 0;   // 0..4
  uint8_t match = 0;          // bytes of "RD" or "ZM" matched
  uint32_t copied = 0;        // payload bytes copied

  // Liveness (libwrap_ms_tick, compared by unsigned differences).
  uint32_t last_receive = 0;
  uint32_t last_send = 0;
  uint32_t last_sweep = 0;
  uint32_t keepalive_ms = 0;
  uint32_t rx_timeout_ms = 0;
  uint8_t peer_seen = 0;
  uint8_t keepalive_outstanding = 0;

  TCP_CLIENT* session = nullptr;           // not owned; handed to the events
  const DP_LINK_EVENTS* events = nullptr;  // not owned
};

// A new link reporting to events about session, or nullptr when memory is
// short.
DP_LINK* dp_link_new(uint32_t buffer_size, uint32_t keepalive_ms, uint32_t rx_timeout_ms, TCP_CLIENT* session,
                     const DP_LINK_EVENTS* events);
void dp_link_set_timing(DP_LINK* link, uint32_t keepalive_ms, uint32_t rx_timeout_ms);
// Caps the bytes queued for sending; past it the session's output limit is
// reported (output_exceeded) and the message is dropped.
void dp_link_set_queue_cap(DP_LINK* link, size_t max_queued);

// Feeds the bytes of one receive call; dispatches every complete good frame.
void dp_link_receive(DP_LINK* link, const uint8_t* bytes, uint32_t count);

// The next outgoing frame (keep-alive or one queued message) in the link's
// send buffer, valid until the next call; nullptr (length 0) when there is
// nothing to send. Also runs the receive time-out and the transaction sweep.
const uint8_t* dp_link_next_frame(DP_LINK* link, uint32_t* frame_length);

// Takes the packet and queues its one or two messages.
void dp_link_queue_packet(DP_LINK* link, DP_PACKET_PTR packet);
size_t dp_link_queued_count(DP_LINK* link);

// Frees every queued message and clears the parser and both flags.
void dp_link_reset(DP_LINK* link);
void dp_link_free(DP_LINK* link);

// Writes the 8-byte keep-alive frame into the send buffer and returns 8.
uint32_t dp_link_keepalive_frame(DP_LINK* link);
// Reports a sweep (DP_LINK_EVENTS::sweep) when the last one is more than a
// second ago.
void dp_link_sweep_transactions(DP_LINK* link);
