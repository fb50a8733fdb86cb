// Calls: incoming calls (account choice, 180, the 50 ms hand-over, the 500 ms ring poll, answer), outgoing
// calls, hang-up with its status codes, the one report of each call's end, and the "completed elsewhere"
// flag from the caller's CANCEL. Runs on the SIP thread; the public functions post to it.
//
// Every call ends through end_call() exactly once: a confirmed call is reported through on_call_ended,
// any other through on_call_not_accepted; a call released by the owner (reject) or refused at arrival
// is not reported. The library objects of an ended call are freed from the queue, never inside a
// library handler.
#include <cstring>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/phone/phone_text.h"

namespace qx_phone {

static constexpr uint64_t kDeliverMs = 50;    // an incoming call reaches the owner after its 180
static constexpr uint64_t kRingPollMs = 500;  // ringing calls are looked at this often

static std::string pl_str(const struct pl& pl) { return pl.p ? std::string(pl.p, pl.l) : std::string(); }

static std::string contact_text(const struct sip_msg* msg) {
  const struct sip_hdr* h = msg ? sip_msg_hdr(msg, SIP_HDR_CONTACT) : nullptr;
  return h ? pl_str(h->val) : std::string();
}

int call_by_callid(const struct pl* callid) {
  for (int i = 0; i < g_phone.max_calls; ++i) {
    const CALL* c = g_phone.slots[i].call;
    if (c && !c->freeing && pl_strcmp(callid, c->callid.c_str()) == 0) return i;
  }
  return -1;
}

// Frees the library objects of a call and its id (from the queue, outside any library handler).
static void free_call(CALL* c) {
  tmr_cancel(&c->t_deliver);
  tmr_cancel(&c->t_ring);
  for (auto& d : c->delayed) tmr_cancel(&d->tmr);
  c->delayed.clear();
  media_release(c);
  c->sess = (struct sipsess*)mem_deref(c->sess);  // BYE, CANCEL or (unanswered) 486 when still open
  const int id = c->id;
  g_phone.slots[id].call = nullptr;
  delete c;
  call_free_id(id);
}

static void schedule_free(CALL* c) {
  if (c->freeing) return;
  c->freeing = true;
  if (!post([c] { free_call(c); })) free_call(c);
}

// Pending delayed digits die with their call: each is logged as not sent and its completion runs, before
// the end is reported, so nothing reaches a later call on the same id.
static void drop_delayed(CALL* c) {
  auto pending = std::move(c->delayed);
  c->delayed.clear();
  for (auto& d : pending) {
    tmr_cancel(&d->tmr);
    plog(LOG_ERR, "outgoing dtmf {digit : %c} on call {call_id : %d} cannot be sent, call is not confirmed.", d->digit,
         c->id);
    if (d->done && !g_phone.stopping) d->done(c->id);
  }
}

// The one end of a call. report=false: released by the owner or at arrival, nobody is told.
static void end_call(CALL* c, bool report) {
  if (c->reported) return;
  c->reported = true;
  c->state = CALL_STATE::DISCONNECTED;
  c->tx.clear();
  c->media_active = false;
  CALL_SLOT& s = g_phone.slots[c->id];
  const int line = s.line;
  if (report && line >= 0 && !g_phone.stopping) {
    drop_delayed(c);
    const int ae = s.answered_elsewhere;
    if (s.confirmed) {
      slot_reset(c->id);
      if (g_phone.cfg->on_call_ended) g_phone.cfg->on_call_ended(line, c->id, ae);
    } else {
      plog(LOG_ERR, "call {call_id : %d} was not accepted.", c->id);
      slot_reset(c->id);
      if (g_phone.cfg->on_call_not_accepted) g_phone.cfg->on_call_not_accepted(line, c->id, ae);
    }
  } else {
    for (auto& d : c->delayed) tmr_cancel(&d->tmr);
    c->delayed.clear();
    slot_reset(c->id);
  }
}

// A local hang-up: a ringing incoming call is declined with 603, an unanswered outgoing call cancelled,
// an answered one ended with BYE (the library picks CANCEL or BYE when the session is let go).
static void hangup_now(CALL* c, bool report) {
  if (c->sess && !c->outgoing && !c->answered_200 && c->state != CALL_STATE::DISCONNECTED)
    (void)sipsess_reject(c->sess, 603, "Decline", nullptr);
  end_call(c, report);
  schedule_free(c);
}

// ---- session handlers ----

static void close_handler(int err, const struct sip_msg* msg, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  (void)err;
  (void)msg;
  end_call(c, true);
  schedule_free(c);
}

static void estab_handler(const struct sip_msg* msg, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  if (c->reported) return;
  c->state = CALL_STATE::CONFIRMED;
  CALL_SLOT& s = g_phone.slots[c->id];
  if (s.line < 0) return;
  s.confirmed = 1;
  const std::string contact = contact_text(msg);
  if (!contact.empty()) c->remote_contact = contact;
  if (g_phone.cfg->on_call_confirmed && !g_phone.stopping) {
    std::string number;
    if (!qx_phone_text::parse_clip(c->remote_contact, number)) number = c->remote_contact;
    g_phone.cfg->on_call_confirmed(s.line, c->id, number.c_str());
  }
}

static void progress_handler(const struct sip_msg* msg, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  if (c->reported) return;
  if (msg && msg->scode >= 180) c->state = CALL_STATE::EARLY;
  // an early answer in a 183 sets up the media; ringback would start here with audio
  if (msg && mbuf_get_left(msg->mb) > 0) (void)media_update(c, msg->mb, false, nullptr);
}

static int offer_handler(struct mbuf** descp, const struct sip_msg* msg, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  return media_update(c, msg->mb, true, descp);
}

static int answer_handler(const struct sip_msg* msg, void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  return media_update(c, msg->mb, false, nullptr);
}

// ---- incoming ----

static void ring_poll(void* arg);

static void arm_ring_poll(CALL* c) { tmr_start(&c->t_ring, kRingPollMs, ring_poll, c); }

static void ring_poll(void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  CALL_SLOT& s = g_phone.slots[c->id];
  if (s.line < 0 || s.confirmed) return;
  switch (c->state) {
    case CALL_STATE::INCOMING:
    case CALL_STATE::EARLY: arm_ring_poll(c); break;
    case CALL_STATE::DISCONNECTED:
    case CALL_STATE::NONE:
      end_call(c, true);
      schedule_free(c);
      break;
    default: break;
  }
}

static void answer_now(CALL* c) {
  if (c->reported || !c->sess || c->answered_200) return;
  struct mbuf* desc = nullptr;
  int err = media_answer(c, nullptr, &desc);
  if (!err) err = sipsess_answer(c->sess, 200, "OK", desc, nullptr);
  mem_deref(desc);
  if (err) {
    hangup_now(c, false);
    return;
  }
  c->answered_200 = true;
  c->state = CALL_STATE::CONNECTING;
  g_phone.slots[c->id].confirmed = 1;
}

static void deliver(void* arg) {
  CALL* c = static_cast<CALL*>(arg);
  CALL_SLOT& s = g_phone.slots[c->id];
  if (c->reported || s.line < 0 || g_phone.stopping) return;  // ended within the 50 ms
  if (g_phone.cfg->on_incoming_call) g_phone.cfg->on_incoming_call(s.line, c->id, c->number.c_str());
}

void call_incoming(const struct sip_msg* msg) {
  if (g_phone.stopping) {
    (void)sip_treply(nullptr, g_phone.sip, msg, 503, "Service Unavailable");
    return;
  }
  const int line = account_for_request(msg);
  const int id = call_alloc(line, false);
  if (id < 0) {
    (void)sip_treply(nullptr, g_phone.sip, msg, 486, "Busy Here");
    return;
  }
  CALL* c = new CALL();
  c->id = id;
  c->gen = g_phone.slots[id].gen;
  c->line = line;
  c->state = CALL_STATE::INCOMING;
  c->callid = pl_str(msg->callid);
  c->remote_contact = contact_text(msg);
  tmr_init(&c->t_deliver);
  tmr_init(&c->t_ring);
  g_phone.slots[id].call = c;

  struct mbuf* offer = mbuf_get_left(msg->mb) > 0 ? msg->mb : nullptr;
  int err = media_create(c);
  if (!err && offer) err = media_update(c, offer, true, nullptr);
  if (err) {
    (void)sip_treply(nullptr, g_phone.sip, msg, err == EPROTO ? 488 : 500,
                     err == EPROTO ? "Not Acceptable Here" : "Server Internal Error");
    end_call(c, false);
    schedule_free(c);
    return;
  }
  const ACCOUNT* acc = account_get(line);
  err = sipsess_accept(&c->sess, g_phone.sess_sock, msg, 180, "Ringing",
                       acc && !acc->user.empty() ? acc->user.c_str() : "quorvex", "application/sdp", nullptr, nullptr,
                       nullptr, false, offer_handler, answer_handler, estab_handler, nullptr, nullptr, close_handler, c,
                       nullptr);
  if (err) {
    (void)sip_treply(nullptr, g_phone.sip, msg, 500, "Server Internal Error");
    end_call(c, false);
    schedule_free(c);
    return;
  }
  arm_ring_poll(c);
  const std::string from = pl_str(msg->from.auri);
  if (!qx_phone_text::parse_clip(from, c->number)) {
    plog(LOG_ERR, "incoming clip {clip: %s} was not parsed", c->remote_contact.c_str());
    hangup_now(c, false);
    return;
  }
  if (g_phone.cfg->on_incoming_call)
    tmr_start(&c->t_deliver, kDeliverMs, deliver, c);
  else
    answer_now(c);
}

void call_cancel_seen(const std::string& callid, bool completed_elsewhere) {
  if (!completed_elsewhere) return;
  struct pl pl;
  pl_set_str(&pl, callid.c_str());
  const int id = call_by_callid(&pl);
  if (id >= 0 && g_phone.slots[id].line >= 0) g_phone.slots[id].answered_elsewhere = 1;
}

void call_close_all() {
  for (int i = 0; i < QX_PHONE_MAX_CALLS; ++i) {
    CALL* c = g_phone.slots[i].call;
    if (!c || c->freeing) continue;  // a queued release frees it
    if (c->sess && !c->outgoing && !c->answered_200 && c->state != CALL_STATE::DISCONNECTED)
      (void)sipsess_reject(c->sess, 603, "Decline", nullptr);
    end_call(c, false);
    free_call(c);
  }
}

// ---- outgoing ----

static void connect_now(CALL* c) {
  const ACCOUNT* acc = account_get(c->line);
  struct mbuf* offer = nullptr;
  int err = acc ? media_create(c) : ENOENT;
  if (!err) err = media_offer(c, &offer);
  if (!err) {
    const bool auth = account_may_auth(acc, c->target.c_str());
    err = sipsess_connect(&c->sess, g_phone.sess_sock, c->target.c_str(), nullptr, acc->aor.c_str(),
                          acc->user.empty() ? "quorvex" : acc->user.c_str(), nullptr, 0, "application/sdp", offer,
                          auth ? account_auth : nullptr, auth ? (void*)acc : nullptr, false, offer_handler,
                          answer_handler, progress_handler, estab_handler, nullptr, nullptr, close_handler, c, nullptr);
  }
  mem_deref(offer);
  if (err) {
    // the call could not start: it ends unanswered, as a refused INVITE would
    end_call(c, true);
    schedule_free(c);
    return;
  }
  if (const struct sip_dialog* dlg = sipsess_dialog(c->sess)) c->callid = sip_dialog_callid(dlg);
  c->state = CALL_STATE::CALLING;
}

}  // namespace qx_phone

using namespace qx_phone;

// Posts fn(call) for the live call (id, generation) on the SIP thread.
static bool with_call(int call_id, std::function<void(CALL*)> fn) {
  if (!call_valid(call_id)) return false;
  const uint32_t gen = g_phone.slots[call_id].gen;
  return post([call_id, gen, fn = std::move(fn)] {
    if (CALL* c = call_get(call_id, gen)) fn(c);
  });
}

int qx_phone_answer(int call_id, int accept) {
  if (!call_valid(call_id) || g_phone.slots[call_id].line < 0) return 1;
  CALL_SLOT& s = g_phone.slots[call_id];
  if (accept == 1) {
    // the owner may send digits right after answering, so the call counts as answered from here on
    if (!with_call(call_id, [](CALL* c) { answer_now(c); })) return 1;
    s.confirmed = 1;
    return 0;
  }
  slot_reset(call_id);
  if (accept == QX_PHONE_ANSWER_OVERLOADED) {
    return with_call(call_id,
                     [](CALL* c) {
                       if (c->sess && !c->outgoing && !c->answered_200 && c->state != CALL_STATE::DISCONNECTED) {
                         (void)sipsess_reject(c->sess, 503, "Service Unavailable", "Retry-After: %d\r\n",
                                              QX_PHONE_RETRY_AFTER_S);
                         c->state = CALL_STATE::DISCONNECTED;  // answered: the release sends nothing more
                       }
                       hangup_now(c, false);
                     })
               ? 0
               : 1;
  }
  return with_call(call_id, [](CALL* c) { hangup_now(c, false); }) ? 0 : 1;
}

int qx_phone_hangup(int call_id) {
  plog(LOG_INFO, "hanged up call {call_id %d}", call_id);
  if (!call_valid(call_id)) return 1;
  return with_call(call_id, [](CALL* c) { hangup_now(c, true); }) ? 0 : 1;
}

int qx_phone_make_call(int line_id, const char* uri, int* call_id) {
  if (!uri || !qx_phone_verify_url(uri)) {
    plog(LOG_ERR, "uri {p_uri : %s} is not valid sip uri", uri ? uri : "");
    return 1;
  }
  if (!call_id || !g_phone.running || line_id < 0 || line_id >= QX_PHONE_MAX_ACCOUNTS) return 1;
  {
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    if (!g_phone.account_used[line_id]) return 1;
  }
  const int id = call_alloc(line_id, true);
  if (id < 0) return 1;
  const uint32_t gen = g_phone.slots[id].gen;
  std::string target(uri);
  if (!post([id, gen, line_id, target] {
        CALL* c = new CALL();
        c->id = id;
        c->gen = gen;
        c->line = line_id;
        c->outgoing = true;
        c->target = target;
        tmr_init(&c->t_deliver);
        tmr_init(&c->t_ring);
        g_phone.slots[id].call = c;
        if (g_phone.stopping) {
          end_call(c, false);
          schedule_free(c);
          return;
        }
        connect_now(c);
      })) {
    slot_reset(id);
    call_free_id(id);
    return 1;
  }
  *call_id = id;
  return 0;
}

int qx_phone_build_uri(const char* domain, const char* number, std::string& out_uri, int tls) {
  std::string uri = std::string("sip:") + (number ? number : "");
  if (domain && *domain) uri += std::string("@") + domain;
  if (tls == 1) uri += ";transport=tls";
  if (!qx_phone_verify_url(uri.c_str())) {
    plog(LOG_ERR, "phone_number {p_phone_number : %s} is not valid sip uri", number ? number : "");
    return 1;
  }
  out_uri = std::move(uri);
  return 0;
}

int qx_phone_send_dtmf(int call_id, char digit) {
  const bool confirmed = call_valid(call_id) && g_phone.slots[call_id].line >= 0 && g_phone.slots[call_id].confirmed;
  if (!confirmed) {
    plog(LOG_ERR, "outgoing dtmf {digit : %c} on call {call_id : %d} cannot be sent, call is not confirmed.", digit,
         call_id);
    return 1;
  }
  const bool ok =
      qx_phone_dtmf::digit_to_code(digit) >= 0 && with_call(call_id, [digit](CALL* c) { media_send_digit(c, digit); });
  plog(LOG_INFO, "outgoing dtmf {digit : %c} on call {call_id : %d}", digit, call_id);
  return ok ? 0 : 1;
}

static void delayed_fire(void* arg) {
  DELAYED_DIGIT* d = static_cast<DELAYED_DIGIT*>(arg);
  CALL* c = d->call;
  const char digit = d->digit;
  const qx_phone_dtmf_done_h done = d->done;
  for (auto it = c->delayed.begin(); it != c->delayed.end(); ++it)
    if (it->get() == d) {
      c->delayed.erase(it);  // frees d
      break;
    }
  const int id = c->id;
  (void)qx_phone_send_dtmf(id, digit);
  if (done && !g_phone.stopping) done(id);
}

int qx_phone_send_dtmf_delayed(int call_id, int delay_ms, char digit, qx_phone_dtmf_done_h done) {
  const bool confirmed = call_valid(call_id) && g_phone.slots[call_id].line >= 0 && g_phone.slots[call_id].confirmed;
  if (!confirmed) {
    plog(LOG_ERR, "delayed outgoing dtmf {digit : %c} on call {call_id : %d} cannot be sent, call is not confirmed.",
         digit, call_id);
    return 1;
  }
  const uint64_t delay = delay_ms > 0 ? uint64_t(delay_ms) : 0;
  if (!with_call(call_id, [delay, digit, done](CALL* c) {
        auto d = std::make_unique<DELAYED_DIGIT>();
        tmr_init(&d->tmr);
        d->call = c;
        d->digit = digit;
        d->done = done;
        tmr_start(&d->tmr, delay, delayed_fire, d.get());
        c->delayed.push_back(std::move(d));
      })) {
    plog(LOG_ERR, "delayed outgoing dtmf {digit : %c} on call {call_id : %d} - schedule timer error", digit, call_id);
    return 1;
  }
  return 0;
}
