// Trust of the SIP TLS transport: whom the phone talks to over TLS.
//
// The SIP library opens its TLS connections from one OpenSSL context and hands out no connection, so the
// checks hang on that context. Every connection this side opens (the client role) verifies the peer's
// chain against the system CA bundle or the file of the sip_ca_file setting, and its leaf certificate
// must name one of the hosts the phone deals with right now: the lines' servers, domains and registrars,
// the targets and contacts of live calls and the targets of open MESSAGE requests. Which of them a
// connection was opened for is not known here (see the README's limits). Connections that peers open to
// this side are not checked: lifts present no certificate the server could judge.
//
// A refusal ends the handshake; the library then fails every request that waited for the connection in
// the same turn of the loop, so the reason is kept until that turn is over and the registration report
// of each line carries it.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/phone/phone_text.h"
#include "common/platform/settings.h"

// Declared by the library's header only when the library's own build flags are set.
extern "C" struct ssl_ctx_st* tls_openssl_context(const struct tls* tls);

namespace qx_phone {

namespace {

// A URI's host as a certificate names it: an IPv6 address without its brackets.
std::string cert_name(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Host of a URI as a certificate names it; empty when the URI does not parse.
std::string uri_host(const std::string& uri) {
  qx_phone_text::SIP_URI u;
  return qx_phone_text::parse_sip_uri(uri, u) ? cert_name(u.host) : std::string();
}

// The URI inside a Contact value ("name" <uri>;params or uri;params).
std::string contact_uri(const std::string& contact) {
  const size_t lt = contact.find('<');
  if (lt != std::string::npos) {
    const size_t gt = contact.find('>', lt);
    return gt == std::string::npos ? std::string() : contact.substr(lt + 1, gt - lt - 1);
  }
  return contact.substr(0, contact.find(';'));
}

void add_account_hosts(std::vector<std::string>& names, const ACCOUNT* a) {
  if (!a) return;
  for (const std::string& h : a->auth_hosts) names.push_back(cert_name(h));
}

// Every host the phone deals with right now (SIP thread).
std::vector<std::string> peer_names() {
  std::vector<std::string> names;
  for (const auto& a : g_phone.accounts) add_account_hosts(names, a.get());
  for (const auto& a : g_phone.retired) add_account_hosts(names, a.get());
  for (int i = 0; i < g_phone.max_calls; ++i) {
    const CALL* c = g_phone.slots[i].call;
    if (!c) continue;
    if (!c->target.empty()) names.push_back(uri_host(c->target));
    if (!c->remote_contact.empty()) names.push_back(uri_host(contact_uri(c->remote_contact)));
  }
  names.insert(names.end(), g_phone.tls_message_hosts.begin(), g_phone.tls_message_hosts.end());
  return names;
}

bool names_host(X509* cert, const std::string& host) {
  if (host.empty()) return false;
  unsigned char buf[16];
  const bool ip = inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (ip) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  return X509_check_host(cert, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

void refusal_over(void*) { g_phone.tls_refusal.clear(); }

void refuse(const char* reason) {
  if (!g_phone.tls_refusal.empty()) return;  // the first reason of the turn is the cause
  g_phone.tls_refusal = std::string("TLS certificate of the peer refused: ") + reason;
  tmr_start(&g_phone.t_tls_refusal, 0, refusal_over, nullptr);
}

int verify_peer(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    refuse(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  for (const std::string& name : peer_names())
    if (names_host(leaf, name)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  refuse("it names none of the hosts of the lines, calls and messages");
  return 0;
}

// Our own connections verify their peer; connections that peers open to us do not ask for a certificate.
void on_handshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) && !SSL_is_server(ssl))
    SSL_set_verify(const_cast<SSL*>(ssl), SSL_VERIFY_PEER, verify_peer);
}

}  // namespace

int tls_trust_setup(struct tls* tls) {
  SSL_CTX* ctx = tls_openssl_context(tls);
  X509_STORE* store = X509_STORE_new();
  if (!ctx || !store) {
    X509_STORE_free(store);
    return ENOMEM;
  }
  // Only the named file is trusted when there is one, not the system bundle besides it.
  const std::string ca_file = settings_get(SETTINGS_SIP_CA_FILE);
  const int loaded =
      ca_file.empty() ? X509_STORE_set_default_paths(store) : X509_STORE_load_file(store, ca_file.c_str());
  if (loaded != 1)
    plog(LOG_ERR, "CA certificates of TLS peers not loaded from {%s}: every TLS peer will be refused",
         ca_file.empty() ? "the system bundle" : ca_file.c_str());
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_info_callback(ctx, on_handshake);
  tmr_init(&g_phone.t_tls_refusal);
  return 0;
}

const std::string& tls_refusal_reason() { return g_phone.tls_refusal; }

void tls_trust_close() {
  tmr_cancel(&g_phone.t_tls_refusal);
  g_phone.tls_refusal.clear();
  g_phone.tls_message_hosts.clear();
}

void tls_message_host(const std::string& uri, bool add) {
  const std::string host = uri_host(uri);
  if (add) {
    g_phone.tls_message_hosts.push_back(host);
    return;
  }
  for (auto it = g_phone.tls_message_hosts.begin(); it != g_phone.tls_message_hosts.end(); ++it)
    if (*it == host) {
      g_phone.tls_message_hosts.erase(it);
      return;
    }
}

}  // namespace qx_phone
