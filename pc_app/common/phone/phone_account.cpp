// Accounts: the local account 0 for peer-to-peer calls and one registered account per line, with digest
// registration, refresh before expiry (the library's), a fixed 20 s retry after every failed attempt,
// and the choice of the account for an incoming request. Account state is owned by the SIP thread; the
// ids are allocated by the caller under ids_mu.
#include <cstring>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/phone/phone_text.h"

namespace qx_phone {

static constexpr uint64_t kRetryMs = 20000;       // a failed registration is tried again after this
static constexpr uint32_t kDefaultExpires = 300;  // a registration time of 0 asks for the usual 300 s

ACCOUNT* account_get(int line_id) {
  if (line_id < 0 || line_id >= QX_PHONE_MAX_ACCOUNTS) return nullptr;
  ACCOUNT* a = g_phone.accounts[line_id].get();
  return (a && !a->removed) ? a : nullptr;
}

int account_auth(char** username, char** password, const char*, void* arg) {
  const ACCOUNT* a = static_cast<const ACCOUNT*>(arg);
  int err = str_dup(username, a->authname.c_str());
  if (!err) err = str_dup(password, a->password.c_str());
  return err;
}

// Our credentials answer a challenge only on requests to the line's own hosts, so that a call or
// MESSAGE to an outside URI cannot collect a digest of the line's password.
bool account_may_auth(const ACCOUNT* acc, const char* uri) {
  if (!acc || acc->password.empty()) return false;
  qx_phone_text::SIP_URI u;
  if (!qx_phone_text::parse_sip_uri(uri, u)) return false;
  for (const std::string& h : acc->auth_hosts)
    if (strcasecmp(h.c_str(), u.host.c_str()) == 0) return true;
  return false;
}

int account_add_local() {
  auto a = std::make_unique<ACCOUNT>();
  a->id = QX_PHONE_LOCAL_ACCOUNT;
  char host[64];
  if (re_snprintf(host, sizeof host, "%j:%u", &g_phone.laddr, sa_port(&g_phone.laddr)) < 0) return 1;
  a->host = host;
  a->aor = std::string("sip:") + host;
  tmr_init(&a->t_retry);
  {
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    g_phone.account_used[0] = true;
  }
  g_phone.accounts[0] = std::move(a);
  return 0;
}

static void do_register(ACCOUNT* a);

static void retry_timer(void* arg) {
  ACCOUNT* a = static_cast<ACCOUNT*>(arg);
  a->reg = (struct sipreg*)mem_deref(a->reg);
  do_register(a);
}

static void report(ACCOUNT* a, int code, const char* reason, bool ok) {
  if (ok)
    plog(LOG_INFO, "line {%d} register {state:%s, code:%d, reason:%s}", a->id, "successfull", code, reason);
  else
    plog(LOG_ERR, "line {%d} register {state : %s, code %d, reason : %s}", a->id, "unsuccessfull", code, reason);
  if (!ok) tmr_start(&a->t_retry, kRetryMs, retry_timer, a);
  if (!g_phone.stopping && g_phone.cfg->on_reg_state) g_phone.cfg->on_reg_state(a->id, reason, code, ok ? 1 : 0);
}

static void reg_response(int err, const struct sip_msg* msg, void* arg) {
  ACCOUNT* a = static_cast<ACCOUNT*>(arg);
  if (a->removed) return;
  if (msg && msg->scode < 200) return;
  if (!err && msg) {
    char reason[256];
    pl_strcpy(&msg->reason, reason, sizeof reason);
    report(a, msg->scode, reason, msg->scode >= 200 && msg->scode <= 299);
    return;
  }
  if (msg) {
    char reason[256];
    pl_strcpy(&msg->reason, reason, sizeof reason);
    report(a, msg->scode, reason, false);
  } else if (!tls_refusal_reason().empty()) {
    report(a, 503, tls_refusal_reason().c_str(), false);
  } else if (err == ETIMEDOUT) {
    report(a, 408, "Request Timeout", false);
  } else {
    report(a, 503, strerror(err), false);
  }
}

static void do_register(ACCOUNT* a) {
  const int err =
      sipreg_register(&a->reg, g_phone.sip, a->reg_uri.c_str(), a->aor.c_str(), nullptr, a->aor.c_str(), a->expires,
                      a->user.c_str(), nullptr, 0, 0, account_auth, a, false, reg_response, a, nullptr, nullptr);
  if (err) report(a, 503, strerror(err), false);
}

// Account choice for an incoming request by its To URI (the request URI when To is not a SIP URI).
int account_for_request(const struct sip_msg* msg) {
  std::vector<qx_phone_text::ACCOUNT_MATCH> cands;
  for (const auto& a : g_phone.accounts)
    if (a && !a->removed) cands.push_back({a->id, a->user, a->host});
  const struct uri* u = &msg->to.uri;
  if (!pl_isset(&u->host)) u = &msg->uri;
  std::string user(u->user.p ? u->user.p : "", u->user.l);
  std::string host(u->host.p ? u->host.p : "", u->host.l);
  if (u->port) {
    // the local account's host includes its port
    char hp[300];
    re_snprintf(hp, sizeof hp, "%s:%u", host.c_str(), u->port);
    for (auto& c : cands)
      if (c.id == QX_PHONE_LOCAL_ACCOUNT && strcasecmp(c.host.c_str(), hp) == 0) c.host = host;
  }
  const int id = qx_phone_text::choose_account(cands, user, host);
  return id < 0 ? QX_PHONE_LOCAL_ACCOUNT : id;
}

void account_close_all() {
  for (auto& a : g_phone.accounts) {
    if (!a) continue;
    a->removed = true;
    tmr_cancel(&a->t_retry);
    a->reg = (struct sipreg*)mem_deref(a->reg);  // un-REGISTERs a registered line
  }
}

}  // namespace qx_phone

using namespace qx_phone;

static std::string text_or(const char* s, const char* fallback) {
  return std::string((s && *s) ? s : (fallback ? fallback : ""));
}

int qx_phone_add_line(const char* server, const char* domain, const char* registrar, const char* username,
                      const char* authname, const char* password, int32_t reg_timeout, int* line_id) {
  if (!server || !*server || !line_id || !g_phone.running) return 1;
  auto a = std::make_unique<ACCOUNT>();
  a->user = text_or(username, nullptr);
  a->host = text_or(domain, server);
  a->aor = "sip:" + a->user + "@" + a->host;
  if (!qx_phone_verify_url(a->aor.c_str())) return 1;
  const std::string reg_host = text_or(registrar, server);
  a->reg_uri = "sip:" + reg_host;
  if (g_phone.cfg->transport_type == QX_PHONE_TRANSPORT_TLS) a->reg_uri += ";transport=tls";
  if (!qx_phone_verify_url(a->reg_uri.c_str())) return 1;
  a->authname = text_or(authname, username);
  a->password = text_or(password, nullptr);
  a->expires = reg_timeout > 0 ? uint32_t(reg_timeout) : kDefaultExpires;
  for (const std::string& h : {std::string(server), a->host, reg_host}) {
    qx_phone_text::SIP_URI u;
    if (qx_phone_text::parse_sip_uri("sip:" + h, u)) a->auth_hosts.push_back(u.host);
  }
  tmr_init(&a->t_retry);
  int id = -1;
  {
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    for (int i = 1; i < QX_PHONE_MAX_ACCOUNTS; ++i)
      if (!g_phone.account_used[i]) {
        id = i;
        g_phone.account_used[i] = true;
        break;
      }
  }
  if (id < 0) return 1;
  a->id = id;
  ACCOUNT* raw = a.release();
  if (!post([raw] {
        std::unique_ptr<ACCOUNT> acc(raw);
        ACCOUNT* p = acc.get();
        g_phone.accounts[p->id] = std::move(acc);
        if (!g_phone.stopping) do_register(p);
      })) {
    delete raw;
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    g_phone.account_used[id] = false;
    return 1;
  }
  *line_id = id;
  return 0;
}

int qx_phone_remove_line(int line_id) {
  bool known = false;
  if (line_id > 0 && line_id < QX_PHONE_MAX_ACCOUNTS) {
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    known = g_phone.account_used[line_id];
  }
  if (!known || !post([line_id] {
        std::unique_ptr<ACCOUNT>& a = g_phone.accounts[line_id];
        if (a) {
          a->removed = true;
          tmr_cancel(&a->t_retry);
          a->reg = (struct sipreg*)mem_deref(a->reg);  // sends the un-REGISTER when registered
          g_phone.retired.push_back(std::move(a));
        }
        std::lock_guard<std::mutex> lk(g_phone.ids_mu);
        g_phone.account_used[line_id] = false;
      })) {
    plog(LOG_ERR, "line {%d} unregister error %d", line_id, ENOENT);
    return 1;
  }
  plog(LOG_INFO, "line {%d} unregistered successfully", line_id);
  return 0;
}
