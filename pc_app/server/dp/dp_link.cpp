// Link framing: the frame parser, frame production, keep-alive and receive
// time-out of one connection.
#include "server/dp/dp_link.h"

#include <cstring>
#include <new>

#include "common/crc32.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "server/dp/dp_thread.h"

namespace {

enum PARSE_OUTCOME { PARSE_COMPLETE, PARSE_DISCARDED, PARSE_NEED_MORE };

bool closed(const DP_LINK* l) { return l->events && l->events->closed(l->session); }

// Consumes the bytes up to and including position p of the remaining input.
void consume(DP_LINK* l, uint32_t p) {
  // p is an index into the remaining input, so p + 1 bytes go: with p = 0 one byte is dropped.
  l->input += p + 1;
  l->remaining -= p + 1;
}

// Drops a buffer that one large frame made big, so idle links stay small.
void trim(std::vector<uint8_t>& buffer) {
  // Swapping with an empty vector releases the memory, which clear() alone would keep.
  if (buffer.capacity() > DP_LINK_KEEP_BUFFER) std::vector<uint8_t>().swap(buffer);
}

// One step of the frame parser over the remaining input.
PARSE_OUTCOME dp_link_parse(DP_LINK* l) {
  static const uint8_t START[2] = {'R', 'D'};
  static const uint8_t END[2] = {'Z', 'M'};
  uint32_t pos = 0;

  // Outside a frame and not mid-search, memchr jumps to the next 'R'. With none, the whole rest of
  // the input is dropped.
  if (!l->in_frame && !l->searching) {
    const void* r = std::memchr(l->input, 'R', l->remaining);
    if (!r) {
      l->input += l->remaining;
      l->remaining = 0;
      return PARSE_DISCARDED;
    }
    pos = static_cast<uint32_t>(static_cast<const uint8_t*>(r) - l->input);
    l->match = 0;
    l->searching = 1;
  }

  // match counts the bytes of "RD" already seen and survives between calls, so an 'R' ending one
  // chunk and a 'D' starting the next still open a frame.
  if (!l->in_frame) {
    for (; pos < l->remaining; ++pos) {
      // On a mismatch the differing byte is dropped together with everything before it.
      if (l->input[pos] != START[l->match]) {
        l->match = 0;
        l->searching = 0;
        consume(l, pos);  // the search resumes behind the differing byte
        return PARSE_DISCARDED;
      }
      if (++l->match == 2) {
        l->in_frame = 1;
        l->searching = 0;
        l->match = 0;
        l->copied = 0;
        l->length_bytes = 0;
        l->frame_length = 0;
        consume(l, pos);
        pos = 0;
        break;
      }
    }
    // Input ran out after a matched 'R'; searching stays set, so the next call goes on at its
    // first byte.
    if (!l->in_frame) {
      l->input += l->remaining;
      l->remaining = 0;
      return PARSE_NEED_MORE;
    }
  }

  // The length is four little-endian bytes, gathered one at a time so that it may be split across
  // calls: 0x08, 0, 0, 0 gives 8.
  while (l->length_bytes < 4 && l->remaining > 0) {
    l->frame_length |= static_cast<uint32_t>(*l->input) << (8 * l->length_bytes);
    ++l->length_bytes;
    ++l->input;
    --l->remaining;
  }
  if (l->length_bytes < 4) return PARSE_NEED_MORE;

  if (l->copied < l->frame_length) {
    if (l->remaining == 0) return PARSE_NEED_MORE;
    const uint32_t n = std::min(l->frame_length - l->copied, l->remaining);
    // The sum is taken in 64 bits so copied + n cannot wrap. A frame longer than buffer_size loses
    // the rest of this call's input, and parsing starts over with a search.
    if (static_cast<uint64_t>(l->copied) + n > l->buffer_size) {
      // Longer than the buffer: the frame and the rest of this call go.
      l->match = 0;
      l->in_frame = 0;
      l->input += l->remaining;
      l->remaining = 0;
      trim(l->receive_buffer);
      return PARSE_DISCARDED;
    }
    // The receive buffer grows only as far as the frame needs.
    if (l->receive_buffer.size() < static_cast<size_t>(l->copied) + n)
      l->receive_buffer.resize(static_cast<size_t>(l->copied) + n);
    std::memcpy(l->receive_buffer.data() + l->copied, l->input, n);
    l->copied += n;
    l->input += n;
    l->remaining -= n;
    if (l->copied < l->frame_length) return PARSE_NEED_MORE;
  }

  // Exactly frame_length bytes must be followed by "ZM". A partial match carries over to the next
  // call.
  for (pos = 0; pos < l->remaining; ++pos) {
    if (l->input[pos] != END[l->match]) {
      l->match = 0;
      l->in_frame = 0;
      consume(l, pos);  // the frame is lost
      return PARSE_DISCARDED;
    }
    if (++l->match == 2) {
      l->match = 0;
      l->in_frame = 0;
      consume(l, pos);
      return PARSE_COMPLETE;
    }
  }
  l->input += l->remaining;
  l->remaining = 0;
  return PARSE_NEED_MORE;
}

// A complete frame: liveness, CRC check, up to the connection.
void frame_complete(DP_LINK* l) {
  // Any complete frame counts as liveness, even one that later fails its CRC.
  l->last_receive = libwrap_ms_tick();
  l->peer_seen = 1;
  const uint32_t length = l->frame_length;
  // A zero-length frame is a keep-alive and answers the one this side sent.
  if (length == 0) {
    l->keepalive_outstanding = 0;
    return;
  }
  if (length < 4) return;  // no room for a CRC
  // The length covers the message plus its 4-byte CRC: length 10 leaves 6 message bytes, with the
  // CRC at data + 6. A frame whose CRC does not match is dropped silently.
  const uint32_t message_length = length - 4;
  const uint8_t* data = l->receive_buffer.data();
  if (crc32_compute(data, message_length, 0) == dp_get_u32le(data + message_length) && l->events) {
    DP_RX rx;
    rx.data = data;
    rx.length = message_length;
    l->events->frame(l->session, rx);
  }
  trim(l->receive_buffer);
}

}  // namespace

DP_LINK* dp_link_new(uint32_t buffer_size, uint32_t keepalive_ms, uint32_t rx_timeout_ms, TCP_CLIENT* session,
                     const DP_LINK_EVENTS* events) {
  auto* l = new (std::nothrow) DP_LINK();
  if (!l) return nullptr;
  l->events = events;
  l->buffer_size = buffer_size;
  l->keepalive_ms = keepalive_ms;
  l->rx_timeout_ms = rx_timeout_ms;
  l->session = session;
  const uint32_t now = libwrap_ms_tick();
  // peer_seen starts at 0, so neither the receive time-out nor keep-alives run until the first
  // frame arrives.
  l->last_receive = l->last_send = l->last_sweep = now;
  return l;
}

void dp_link_set_timing(DP_LINK* l, uint32_t keepalive_ms, uint32_t rx_timeout_ms) {
  if (!l) return;
  l->keepalive_ms = keepalive_ms;
  l->rx_timeout_ms = rx_timeout_ms;
}

void dp_link_set_queue_cap(DP_LINK* l, size_t max_queued) {
  if (l) l->max_queued = max_queued;
}

void dp_link_receive(DP_LINK* l, const uint8_t* bytes, uint32_t count) {
  DP_THREAD_CHECK();
  if (!l || !bytes) return;
  l->input = bytes;
  l->remaining = count;
  // Every parser step either consumes bytes or returns PARSE_NEED_MORE with nothing left, so the
  // loop ends.
  while (l->remaining > 0) {
    if (dp_link_parse(l) == PARSE_COMPLETE) frame_complete(l);
  }
  // input points into the caller's bytes, so it is cleared before returning.
  l->input = nullptr;
}

uint32_t dp_link_keepalive_frame(DP_LINK* l) {
  // An empty frame: the length is 0 and there is no CRC.
  static const uint8_t KEEPALIVE[8] = {'R', 'D', 0, 0, 0, 0, 'Z', 'M'};
  l->send_buffer.assign(KEEPALIVE, KEEPALIVE + 8);
  return 8;
}

void dp_link_sweep_transactions(DP_LINK* l) {
  const uint32_t now = libwrap_ms_tick();
  // Unsigned subtraction keeps the interval right across a wrap of the tick counter.
  if (static_cast<uint32_t>(now - l->last_sweep) > DP_SWEEP_INTERVAL_MS) {
    l->last_sweep = now;
    if (l->events) l->events->sweep(l->session);
  }
}

// Yields at most one frame per call, in this order: the receive time-out, the sweep, the next
// queued message, then a keep-alive. The pointer stays valid until send_buffer is next changed.
const uint8_t* dp_link_next_frame(DP_LINK* l, uint32_t* frame_length) {
  if (frame_length) *frame_length = 0;
  if (!l || closed(l)) return nullptr;
  uint32_t now = libwrap_ms_tick();
  if (l->peer_seen && static_cast<uint32_t>(now - l->last_receive) > l->rx_timeout_ms) {
    if (l->events) l->events->connection_lost(l->session);
    return nullptr;
  }
  dp_link_sweep_transactions(l);
  // The sweep callback may have closed the connection.
  if (closed(l)) return nullptr;

  for (;;) {
    DP_MESSAGE message;
    if (l->queue.empty()) break;
    message = std::move(l->queue.front());
    l->queue.pop_front();
    l->queued_bytes -= message.size();
    now = libwrap_ms_tick();
    l->last_send = now;
    const size_t n = message.size();
    // If buffer_size is smaller than the overhead, the subtraction wraps to a huge value. The
    // second test catches that case. A dropped message moves the loop on to the next one in the
    // queue.
    if (n > l->buffer_size - DP_FRAME_OVERHEAD || l->buffer_size < DP_FRAME_OVERHEAD) {
      // Never cut a message: the peer would take a truncated one as whole.
      log_both(LOG_ERR, LOG_CAT_TCP, "message too long (%zu) for connection %d, dropped", n,
               l->events ? l->events->id(l->session) : 0);
      continue;
    }
    if (l->send_buffer.capacity() > DP_LINK_KEEP_BUFFER && n + DP_FRAME_OVERHEAD <= DP_LINK_KEEP_BUFFER)
      trim(l->send_buffer);
    l->send_buffer.resize(n + DP_FRAME_OVERHEAD);
    uint8_t* out = l->send_buffer.data();
    out[0] = 'R';
    out[1] = 'D';
    // The length field counts message plus CRC. A 100-byte message has length field 104 and fills
    // indices 0 to 111.
    dp_put_u32le(out + 2, static_cast<uint32_t>(n + 4));
    std::memcpy(out + 6, message.data(), n);
    dp_put_u32le(out + 6 + n, crc32_compute(message.data(), static_cast<uint32_t>(n), 0));
    out[10 + n] = 'Z';
    out[11 + n] = 'M';
    if (frame_length) *frame_length = static_cast<uint32_t>(n + DP_FRAME_OVERHEAD);
    return out;
  }

  // Only one keep-alive is outstanding at a time. Setting last_receive restarts the receive
  // time-out from the probe.
  if (!l->keepalive_outstanding && l->peer_seen && static_cast<uint32_t>(now - l->last_send) > l->keepalive_ms) {
    l->keepalive_outstanding = 1;
    l->last_send = now;
    const uint32_t n = dp_link_keepalive_frame(l);
    l->last_receive = now;
    if (frame_length) *frame_length = n;
    return l->send_buffer.data();
  }
  return nullptr;
}

void dp_link_queue_packet(DP_LINK* l, DP_PACKET_PTR packet) {
  if (!l || !packet) return;
  DP_THREAD_CHECK();
  bool exceeded = false;
  const size_t added = packet->first.size() + packet->second.size();
  // max_queued 0 means no cap. Both halves of a packet are queued or neither is, and an over-cap
  // packet is dropped whole.
  if (l->max_queued && l->queued_bytes + added > l->max_queued) {
    exceeded = true;
  } else {
    l->queued_bytes += added;
    if (!packet->first.empty()) l->queue.push_back(std::move(packet->first));
    if (!packet->second.empty()) l->queue.push_back(std::move(packet->second));
  }
  if (!l->events) return;
  if (exceeded)
    l->events->output_exceeded(l->session);
  else
    l->events->output_queued(l->session);
}

size_t dp_link_queued_count(DP_LINK* l) { return l ? l->queue.size() : 0; }

// Drops queued output and parser state. Timers, timing settings and buffers are kept.
void dp_link_reset(DP_LINK* l) {
  if (!l) return;
  l->queue.clear();
  l->queued_bytes = 0;
  l->in_frame = l->searching = l->length_bytes = l->match = 0;
  l->copied = l->frame_length = 0;
  l->peer_seen = 0;
  l->keepalive_outstanding = 0;
}

void dp_link_free(DP_LINK* l) {
  if (!l) return;
  dp_link_reset(l);
  delete l;
}
