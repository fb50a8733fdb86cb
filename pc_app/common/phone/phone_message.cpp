// Requests outside calls and the message trace: SIP MESSAGE in and out (an outgoing MESSAGE answers one
// digest challenge by itself), OPTIONS answered with 200, and the trace handler that sees every message
// first. The trace reads the Reason of a received CANCEL (the transaction layer answers the CANCEL
// before any handler sees it) and writes the SIP log file when asked. SIP thread only.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/phone/phone_text.h"

namespace qx_phone {

static constexpr int kMaxAuthTries = 2;

static std::string pl_str(const struct pl& pl) { return pl.p ? std::string(pl.p, pl.l) : std::string(); }

// "display" <uri> as the peer wrote it, without tag or other parameters.
static std::string addr_text(const struct sip_taddr& a) {
  std::string s;
  if (pl_isset(&a.dname)) s = "\"" + pl_str(a.dname) + "\" ";
  return s + "<" + pl_str(a.auri) + ">";
}

bool request_handler(const struct sip_msg* msg, void*) {
  if (pl_strcmp(&msg->met, "ACK") == 0) return true;  // a stray ACK gets no answer
  if (pl_strcmp(&msg->met, "OPTIONS") == 0) {
    (void)sip_replyf(g_phone.sip, msg, 200, "OK",
                     "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, INFO\r\n"
                     "Accept: application/sdp, text/plain\r\n"
                     "Content-Length: 0\r\n\r\n");
    return true;
  }
  if (pl_strcmp(&msg->met, "MESSAGE") == 0) {
    const int call_id = call_by_callid(&msg->callid);
    const std::string from = addr_text(msg->from);
    const std::string to = addr_text(msg->to);
    const std::string body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    (void)sip_reply(g_phone.sip, msg, 200, "OK");
    if (g_phone.stopping) return true;
    plog(LOG_INFO, "incoming message on {call_id : %d} from {uri : %s} to uri {uri : %s}.", call_id, from.c_str(),
         to.c_str());
    if (g_phone.cfg->on_message) g_phone.cfg->on_message(call_id, from.c_str(), to.c_str(), body.c_str());
    return true;
  }
  if (pl_strcmp(&msg->met, "CANCEL") == 0 || pl_strcmp(&msg->met, "BYE") == 0)
    (void)sip_reply(g_phone.sip, msg, 481, "Call/Transaction Does Not Exist");
  else
    (void)sip_reply(g_phone.sip, msg, 501, "Not Implemented");
  return true;
}

static void write_trace(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst, const uint8_t* pkt,
                        size_t len) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char head[256];
  re_snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %s %J -> %J\n", tm.tm_year + 1900,
              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000), tx ? "TX" : "RX",
              sip_transp_name(tp), src, dst);
  fputs(head, g_phone.trace);
  fwrite(pkt, 1, len, g_phone.trace);
  fputs("\n--\n", g_phone.trace);
  fflush(g_phone.trace);
}

void trace_handler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst, const uint8_t* pkt,
                   size_t len, void*) {
  if (g_phone.trace) write_trace(tx, tp, src, dst, pkt, len);
  if (tx || len < 7 || memcmp(pkt, "CANCEL ", 7) != 0) return;
  std::string callid;
  bool elsewhere = false;
  if (qx_phone_text::read_cancel(std::string_view(reinterpret_cast<const char*>(pkt), len), callid, elsewhere))
    call_cancel_seen(callid, elsewhere);
}

// One outgoing MESSAGE with its dialog and credentials; freed when its final answer arrived.
struct MESSAGE_REQ {
  struct sip_dialog* dlg = nullptr;
  struct sip_auth* auth = nullptr;
  struct sip_request* req = nullptr;
  std::string text;
  int tries = 0;
  ACCOUNT creds;  // a copy: the line may be removed while the request is open
  std::string target;
  explicit MESSAGE_REQ(const std::string& uri) : target(uri) { tls_message_host(target, true); }
  ~MESSAGE_REQ() {
    tls_message_host(target, false);
    mem_deref(req);
    mem_deref(auth);
    mem_deref(dlg);
  }
};

static void message_response(int err, const struct sip_msg* msg, void* arg);

static int message_send(MESSAGE_REQ* m) {
  return sip_drequestf(&m->req, g_phone.sip, true, "MESSAGE", m->dlg, 0, m->auth, nullptr, message_response, m,
                       "Content-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s", m->text.size(), m->text.c_str());
}

static void message_response(int err, const struct sip_msg* msg, void* arg) {
  MESSAGE_REQ* m = static_cast<MESSAGE_REQ*>(arg);
  if (!err && msg && msg->scode < 200) return;
  m->req = (struct sip_request*)mem_deref(m->req);
  if (!err && msg && (msg->scode == 401 || msg->scode == 407) && m->auth && m->tries < kMaxAuthTries) {
    ++m->tries;
    if (sip_auth_authenticate(m->auth, msg) == 0 && message_send(m) == 0) return;
  }
  // the outcome of a MESSAGE goes to the SIP log only. Freed after this handler returns; when the loop no longer
  // takes work (shutdown) the block is left to the process's end rather than freed under its own handler.
  (void)post([m] { delete m; });
}

}  // namespace qx_phone

using namespace qx_phone;

int qx_phone_send_message(int line_id, const char* uri, const char* text) {
  plog(LOG_INFO, "send message line_id : {%d}, uri : {%s}", line_id, uri ? uri : "");
  if (!uri || !qx_phone_verify_url(uri) || line_id < 0 || line_id >= QX_PHONE_MAX_ACCOUNTS) return 1;
  std::string target(uri), body(text ? text : "");
  return post([line_id, target, body] {
    const ACCOUNT* acc = account_get(line_id);
    if (!acc || g_phone.stopping) return;
    auto m = std::make_unique<MESSAGE_REQ>(target);
    m->text = body;
    m->creds.authname = acc->authname;
    m->creds.password = acc->password;
    int err = sip_dialog_alloc(&m->dlg, target.c_str(), target.c_str(), nullptr, acc->aor.c_str(), nullptr, 0);
    if (!err && account_may_auth(acc, target.c_str())) err = sip_auth_alloc(&m->auth, account_auth, &m->creds, false);
    if (!err) err = message_send(m.get());
    if (!err) m.release();
  })
             ? 0
             : 1;
}
