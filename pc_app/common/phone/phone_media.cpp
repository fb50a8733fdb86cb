// Media of a call: the SDP offer and answer (PCMU, PCMA and telephone-event), one RTP socket per call,
// the RFC 4733 receiver and sender, and keep-alive frames of silence. One shared 20 ms tick drives every
// call's sending (a timer per call would cost a sorted-list insert per call and tick). SIP thread only.
#include <cstring>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/phone/phone_text.h"

namespace qx_phone {

static constexpr uint64_t kTickMs = 20;
static constexpr uint64_t kKeepAliveMs = 5000;  // silence is suppressed; one frame keeps NAT and peers alive
// rtp_listen picks each call's RTP port from this range.
static constexpr uint16_t kRtpPortMin = 10000;
static constexpr uint16_t kRtpPortMax = 60000;
// The payload type of the telephone-event format that media_create declares as "101", and that
// rtp_recv accepts as pt_event_rx.
static constexpr int kEventPt = 101;

// Only the SIP thread calls this, so the one shared media_mb is reused for every packet. The first
// RTP_HEADER_SIZE bytes are left free for rtp_send to fill in. If the payload write fails the
// packet is dropped, and any error from rtp_send is ignored.
static void send_rtp(CALL* c, bool marker, int pt, uint32_t ts, const uint8_t* payload, size_t len) {
  struct mbuf* mb = g_phone.media_mb;
  mbuf_rewind(mb);
  mb->pos = mb->end = RTP_HEADER_SIZE;
  if (mbuf_write_mem(mb, payload, len)) return;
  mb->pos = RTP_HEADER_SIZE;
  (void)rtp_send(c->rtp, &c->rtp_remote, false, marker, uint8_t(pt), ts, mb);
}

static void rtp_recv(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  if (!c->media_active || c->reported) return;
  if (!sa_cmp(src, &c->rtp_remote, SA_ALL)) return;  // only the negotiated peer may send us digits
  // Accepts the payload type we declared as well as the one the peer declared.
  if (hdr->pt != c->pt_event_rx && hdr->pt != c->pt_event_tx) return;
  qx_phone_dtmf::TELEPHONE_EVENT ev;
  if (!qx_phone_dtmf::event_parse(mbuf_buf(mb), mbuf_get_left(mb), ev)) return;
  // feed returns a digit only for the first packet of an event, so retransmitted and end packets
  // add nothing.
  const char digit = c->rx.feed(hdr->ssrc, hdr->seq, hdr->ts, ev);
  if (!digit) return;
  CALL_SLOT& s = g_phone.slots[c->id];
  const int line = s.line;
  // A digit is reported only while the slot still has a line, the call is confirmed and no stop is
  // running.
  if (line < 0 || !s.confirmed || g_phone.stopping) return;
  plog(LOG_INFO, "incoming dtmf {digit : %c} on line {call_id : %d}", digit, c->id);
  if (g_phone.cfg->on_dtmf) g_phone.cfg->on_dtmf(line, c->id, digit);
}

// RTCP that arrives is ignored.
static void rtcp_recv(const struct sa*, struct rtcp_msg*, void*) {}

// ---- SRTP (SDES keys in the SDP crypto attribute) ----

static constexpr int kSrtpLayer = 20;  // udp helper layer of the cipher
// A 16-byte AES key followed by a 14-byte salt, the SRTP master key length for both suites used
// here.
static constexpr size_t kSrtpKeyLen = 30;

// 0 when there is no config.
static int srtp_mode() { return g_phone.cfg ? g_phone.cfg->srtp_use : 0; }

// Without a send context the packet goes out unchanged. An encryption error returns true with err
// set.
static bool srtp_send_rtp(int* err, struct sa*, struct mbuf* mb, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  if (!c->srtp_tx) return false;
  *err = srtp_encrypt(c->srtp_tx, mb);
  return *err != 0;
}
static bool srtp_recv_rtp(struct sa*, struct mbuf* mb, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  return c->srtp_rx ? srtp_decrypt(c->srtp_rx, mb) != 0 : false;  // true drops the packet
}
static bool srtp_send_rtcp(int* err, struct sa*, struct mbuf* mb, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  if (!c->srtp_tx) return false;
  *err = srtcp_encrypt(c->srtp_tx, mb);
  return *err != 0;
}
static bool srtp_recv_rtcp(struct sa*, struct mbuf* mb, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  return c->srtp_rx ? srtcp_decrypt(c->srtp_rx, mb) != 0 : false;
}

// Any suite name other than the 32-bit tag maps to the 80-bit suite.
static enum srtp_suite suite_of(const std::string& name) {
  return name == "AES_CM_128_HMAC_SHA1_32" ? SRTP_AES_CM_128_HMAC_SHA1_32 : SRTP_AES_CM_128_HMAC_SHA1_80;
}

static int srtp_start(CALL* c, const qx_phone_text::SDES_CRYPTO& remote) {
  uint8_t rkey[64], lkey[64];
  size_t rlen = sizeof rkey, llen = sizeof lkey;
  // A peer key that is not exactly 30 bytes gives EPROTO, while a bad local key gives EINVAL.
  if (base64_decode(remote.key_b64.data(), remote.key_b64.size(), rkey, &rlen) || rlen != kSrtpKeyLen) return EPROTO;
  if (base64_decode(c->local_key.data(), c->local_key.size(), lkey, &llen) || llen != kSrtpKeyLen) return EINVAL;
  // Old contexts are dropped first, so a renegotiation rekeys both directions.
  c->srtp_tx = (struct srtp*)mem_deref(c->srtp_tx);
  c->srtp_rx = (struct srtp*)mem_deref(c->srtp_rx);
  // Both directions use the peer's suite: send is keyed with our key, receive with the peer's key.
  int err = srtp_alloc(&c->srtp_tx, suite_of(remote.suite), lkey, llen, 0);
  if (!err) err = srtp_alloc(&c->srtp_rx, suite_of(remote.suite), rkey, rlen, 0);
  // The helpers are registered once per call; they read srtp_tx and srtp_rx at packet time, so a
  // rekey takes effect without registering again.
  if (!err && !c->uh_rtp)
    err = udp_register_helper(&c->uh_rtp, (struct udp_sock*)rtp_sock(c->rtp), kSrtpLayer, srtp_send_rtp, srtp_recv_rtp,
                              c);
  // The RTCP helper is registered only when the RTP socket has an RTCP socket.
  if (!err && !c->uh_rtcp && rtcp_sock(c->rtp))
    err = udp_register_helper(&c->uh_rtcp, (struct udp_sock*)rtcp_sock(c->rtp), kSrtpLayer, srtp_send_rtcp,
                              srtp_recv_rtcp, c);
  c->srtp_on = !err;
  return err;
}

// The search stops at the first crypto attribute that parse_crypto accepts.
static bool find_crypto(const char*, const char* value, void* arg) {
  return qx_phone_text::parse_crypto(value ? value : "", *static_cast<qx_phone_text::SDES_CRYPTO*>(arg));
}

// Reads the peer's crypto attribute after a decode. For an offer our answer names the same tag and suite
// with our own key. EPROTO when SRTP is mandatory and the peer offers none.
static int srtp_negotiate(CALL* c, bool offer) {
  if (srtp_mode() == QX_PHONE_SRTP_OFF) return 0;
  qx_phone_text::SDES_CRYPTO remote;
  const bool found = sdp_media_rattr_apply(c->sdpm, "crypto", find_crypto, &remote) != nullptr;
  if (!found) {
    // For an offer without keys our own crypto line is removed, so the answer carries none.
    if (offer) sdp_media_del_lattr(c->sdpm, "crypto");
    // EPROTO when SRTP is mandatory; otherwise the call goes on with plain RTP.
    return srtp_mode() == QX_PHONE_SRTP_MANDATORY ? EPROTO : 0;
  }
  if (offer) {
    int err = sdp_media_set_lattr(c->sdpm, true, "crypto", "%d %s inline:%s", remote.tag, remote.suite.c_str(),
                                  c->local_key.c_str());
    if (err) return err;
  }
  return srtp_start(c, remote);
}

int media_create(CALL* c) {
  // Uses the SIP transport's address with port 0, so rtp_listen picks the port.
  struct sa ip = g_phone.laddr;
  sa_set_port(&ip, 0);
  int err = rtp_listen(&c->rtp, IPPROTO_UDP, &ip, kRtpPortMin, kRtpPortMax, true, rtp_recv, rtcp_recv, c);
  if (!err) err = sdp_session_alloc(&c->sdp, &ip);
  const int srtp = srtp_mode();
  if (!err)
    err = sdp_media_add(&c->sdpm, c->sdp, sdp_media_audio, sa_port(rtp_local(c->rtp)),
                        srtp == QX_PHONE_SRTP_MANDATORY ? sdp_proto_rtpsavp : sdp_proto_rtpavp);
  if (!err && srtp != QX_PHONE_SRTP_OFF) {
    // a peer may offer either profile; the answer takes the offer's
    sdp_media_set_alt_protos(c->sdpm, 2, sdp_proto_rtpavp, sdp_proto_rtpsavp);
    uint8_t key[kSrtpKeyLen];
    char b64[64];
    size_t len = sizeof b64 - 1;
    // Each call gets a fresh random key, offered with tag 1 and the 80-bit suite.
    rand_bytes(key, sizeof key);
    err = base64_encode(key, sizeof key, b64, &len);
    if (!err) {
      c->local_key.assign(b64, len);
      err = sdp_media_set_lattr(c->sdpm, true, "crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:%s", c->local_key.c_str());
    }
  }
  if (!err)
    err = sdp_format_add(nullptr, c->sdpm, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
  if (!err)
    err = sdp_format_add(nullptr, c->sdpm, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
  if (!err)
    err =
        sdp_format_add(nullptr, c->sdpm, false, "101", telev_rtpfmt, 8000, 1, nullptr, nullptr, nullptr, false, "0-15");
  if (!err) err = sdp_media_set_lattr(c->sdpm, true, sdp_attr_ptime, "20");
  // Set even when an earlier step failed.
  c->pt_event_rx = kEventPt;
  return err;
}

int media_offer(CALL* c, struct mbuf** mb) { return sdp_encode(mb, c->sdp, true); }

int media_answer(CALL* c, struct mbuf*, struct mbuf** answer) {
  // with the caller's offer decoded this is the answer; without one our 200 carries the offer
  return sdp_encode(answer, c->sdp, !c->remote_offer);
}

static void apply(CALL* c) {
  const struct sdp_media* m = c->sdpm;
  const struct sa* raddr = sdp_media_raddr(m);
  const struct sdp_format* te = sdp_media_rformat(m, telev_rtpfmt);
  c->pt_event_tx = te ? te->pt : -1;
  // For keep-alive frames PCMU is preferred over PCMA; with neither format, pt_audio is -1 and no
  // keep-alive is sent.
  if (const struct sdp_format* pcmu = sdp_media_rformat(m, "PCMU")) {
    c->pt_audio = pcmu->pt;
    c->silence_pcma = false;
  } else if (const struct sdp_format* pcma = sdp_media_rformat(m, "PCMA")) {
    c->pt_audio = pcma->pt;
    c->silence_pcma = true;
  } else {
    c->pt_audio = -1;
  }
  // Media needs an address that is set, a non-zero port, a media line that is not disabled and a
  // direction other than inactive. Otherwise media_active goes false and media_tick skips the
  // call.
  const bool usable = raddr && sa_isset(raddr, SA_ALL) && sdp_media_rport(m) != 0 && !sdp_media_disabled(c->sdpm) &&
                      sdp_media_dir(m) != SDP_INACTIVE;
  if (!usable) {
    c->media_active = false;
    return;
  }
  const bool was = c->media_active;
  c->rtp_remote = *raddr;
  c->media_active = true;
  // RTCP is started, and keep-alive reset, only when media turns from inactive to active.
  // next_keepalive 0 makes the first tick send a frame at once.
  if (!was) {
    struct sa rtcp;
    sdp_media_raddr_rtcp(m, &rtcp);
    rtcp_start(c->rtp, "quorvex", &rtcp);
    c->next_keepalive = 0;
  }
}

int media_update(CALL* c, struct mbuf* sdp, bool offer, struct mbuf** answer) {
  if (!c->sdp) return EINVAL;
  // The body position is restored so that the caller can read the SDP again.
  const size_t pos = sdp->pos;
  int err = sdp_decode(c->sdp, sdp, offer);
  sdp->pos = pos;
  if (err) return EPROTO;
  if (offer) {
    c->remote_offer = true;
    // An offer that shares no format with ours is refused.
    if (!sdp_media_rformat(c->sdpm, nullptr)) return EPROTO;  // nothing in common
  }
  err = srtp_negotiate(c, offer);
  // For an offer, EPROTO is passed on to the caller.
  if (err == EPROTO && !offer) {
    c->media_active = false;  // SRTP is required and the answer has no key: no media at all
    return 0;
  }
  if (err) return err;
  if (offer && answer) {
    // The answer is encoded after srtp_negotiate, so it carries our crypto line.
    err = sdp_encode(answer, c->sdp, false);
    if (err) return err;
  }
  apply(c);
  return 0;
}

// The SRTP helpers and contexts go before the RTP socket they are attached to. sdpm is only
// cleared here and is not released on its own.
void media_release(CALL* c) {
  c->media_active = false;
  c->uh_rtp = (struct udp_helper*)mem_deref(c->uh_rtp);
  c->uh_rtcp = (struct udp_helper*)mem_deref(c->uh_rtcp);
  c->srtp_tx = (struct srtp*)mem_deref(c->srtp_tx);
  c->srtp_rx = (struct srtp*)mem_deref(c->srtp_rx);
  c->rtp = (struct rtp_sock*)mem_deref(c->rtp);
  c->sdpm = nullptr;
  c->sdp = (struct sdp_session*)mem_deref(c->sdp);
}

// Ignored once the call's end has been reported; push itself drops anything that is not a DTMF
// digit.
void media_send_digit(CALL* c, char digit) {
  if (c->reported) return;
  (void)c->tx.push(digit);
}

static void media_tick(void*) {
  const uint64_t now = tmr_jiffies();
  // 160 bytes, one 20 ms frame at 8000 samples per second.
  static const uint8_t silence_pcmu[160] = {
#define X16 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
      X16, X16, X16, X16, X16, X16,
      X16, X16, X16, X16
#undef X16
  };
  uint8_t silence_pcma[160];
  memset(silence_pcma, 0xD5, sizeof silence_pcma);
  for (int i = 0; i < g_phone.max_calls; ++i) {
    CALL* c = g_phone.slots[i].call;
    if (!c || !c->media_active || c->reported) continue;
    // The timestamp advances by 160 on every tick of an active call, event or not, so event
    // packets follow the call's own clock.
    c->rtp_ts += qx_phone_dtmf::kSamplesPerPacket;
    // While a digit is playing, its event packet takes the tick instead of a keep-alive.
    if (c->tx.busy() && c->pt_event_tx >= 0) {
      qx_phone_dtmf::EVENT_PACKET p;
      if (c->tx.tick(c->rtp_ts, p)) send_rtp(c, p.marker, c->pt_event_tx, p.ts, p.payload, sizeof p.payload);
      continue;
    }
    if (c->tx.busy()) c->tx.clear();  // the peer takes no telephone events
    // At most one frame every 5000 ms: a frame sent at jiffies 12000 sets the next one for 17000.
    if (c->pt_audio >= 0 && now >= c->next_keepalive) {
      send_rtp(c, false, c->pt_audio, c->rtp_ts, c->silence_pcma ? silence_pcma : silence_pcmu, 160);
      c->next_keepalive = now + kKeepAliveMs;
    }
  }
  // Restarted from inside the handler, so each period is 20 ms plus the time the handler ran.
  tmr_start(&g_phone.t_media, kTickMs, media_tick, nullptr);
}

void media_tick_start() {
  // teardown cancels this timer.
  tmr_init(&g_phone.t_media);
  tmr_start(&g_phone.t_media, kTickMs, media_tick, nullptr);
}

}  // namespace qx_phone
