// Internal state of the phone layer, shared by its source files.
//
// DESIGN
// One SIP thread runs the SIP library's loop and owns every library object (transport, registrations,
// sessions, RTP sockets, timers); the library is neither thread-safe nor re-entrant from other threads.
// Every public function posts a command (a closure) to a mutex-guarded queue and wakes the loop through
// the library's mqueue (one wake-up per non-empty queue, so its pipe never fills). Commands run in FIFO
// order, also when posted from the SIP thread itself: an owner that hangs up inside a callback never
// frees an object that the library is still using up the stack.
//
// What callers need synchronously lives in small thread-safe tables: the call slots (atomics, ids
// allocated under ids_mu) and the account ids (under ids_mu). A call id is allocated round robin and
// carries a generation number; every deferred action names (call id, generation), so a reused id never
// receives another call's digits or events.
//
// Lock order: q_mu and ids_mu are leaves; neither is held while calling an owner callback or the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <re.h>

#include "common/phone/phone.h"
#include "common/phone/phone_dtmf.h"

namespace qx_phone {

enum class CALL_STATE { NONE, CALLING, INCOMING, EARLY, CONNECTING, CONFIRMED, DISCONNECTED };

struct CALL;

// A digit waiting for its delay; owned by its call.
struct DELAYED_DIGIT {
  struct tmr tmr;
  CALL* call = nullptr;
  char digit = 0;
  qx_phone_dtmf_done_h done = nullptr;
};

// The SIP-thread half of a call.
struct CALL {
  int id = -1;
  uint32_t gen = 0;
  int line = -1;
  bool outgoing = false;
  CALL_STATE state = CALL_STATE::NONE;
  bool answered_200 = false;  // a 200 was sent (incoming)
  bool reported = false;      // the end was reported (or the call was released without report)
  bool freeing = false;       // release is queued
  struct sipsess* sess = nullptr;
  std::string callid;
  std::string number;          // caller number, handed over after 50 ms
  std::string remote_contact;  // Contact header value of the peer
  std::string target;          // outgoing: the dialled URI
  // media
  struct rtp_sock* rtp = nullptr;
  struct sdp_session* sdp = nullptr;
  struct sdp_media* sdpm = nullptr;
  bool media_active = false;
  bool remote_offer = false;  // the INVITE carried an offer (our 200 answers it)
  struct sa rtp_remote;
  int pt_event_tx = -1;  // telephone-event payload type of the peer
  int pt_event_rx = -1;  // the one we declared (peers may send either)
  int pt_audio = -1;     // codec for keep-alive frames, -1 none
  bool silence_pcma = false;
  // SRTP with SDES keys
  struct srtp* srtp_tx = nullptr;
  struct srtp* srtp_rx = nullptr;
  struct udp_helper* uh_rtp = nullptr;
  struct udp_helper* uh_rtcp = nullptr;
  std::string local_key;  // base64 of our 30-byte master key and salt
  bool srtp_on = false;
  uint32_t rtp_ts = 0;
  uint64_t next_keepalive = 0;
  qx_phone_dtmf::RECEIVER rx;
  qx_phone_dtmf::SENDER tx;
  // timers
  struct tmr t_deliver;
  struct tmr t_ring;
  std::vector<std::unique_ptr<DELAYED_DIGIT>> delayed;
};

// The thread-safe half of a call id.
struct CALL_SLOT {
  std::atomic<int> line{-1};               // account of the call, -1 free
  std::atomic<int> confirmed{0};           // answered with 200 or confirmed
  std::atomic<int> mic_held{0};            // dormant audio flag
  std::atomic<int> answered_elsewhere{0};  // the caller's CANCEL said completed elsewhere
  std::atomic<int> outgoing{0};            // placed by this side
  std::atomic<uint32_t> gen{0};            // generation of the current (or last) call on this id
  bool in_use = false;                     // guarded by ids_mu: allocated until the SIP thread let go
  CALL* call = nullptr;                    // SIP thread only
};

// A registered line (or the local account 0). Built by the caller of qx_phone_add_line, then owned by
// the SIP thread.
struct ACCOUNT {
  int id = -1;
  std::string user;                     // user part of the account URI and of the Contact
  std::string authname;                 // digest user name
  std::string password;                 // digest password (never logged)
  std::string host;                     // domain, else server: the host of the account URI
  std::string aor;                      // sip:user@host
  std::string reg_uri;                  // empty for the local account
  std::vector<std::string> auth_hosts;  // hosts our credentials may answer
  uint32_t expires = 0;
  struct sipreg* reg = nullptr;
  struct tmr t_retry;
  bool removed = false;
};

struct PHONE {
  // ---- fixed while running ----
  PHONE_CONFIG* cfg = nullptr;
  std::thread thread;
  std::thread::id sip_tid;
  std::atomic<bool> running{false};
  int max_calls = QX_PHONE_MAX_CALLS;

  // ---- command queue ----
  std::mutex q_mu;
  std::vector<std::function<void()>> queue;  // guarded by q_mu
  bool wake_pending = false;                 // guarded by q_mu
  bool accepting = false;                    // guarded by q_mu
  struct mqueue* mq = nullptr;               // pushed under q_mu while accepting

  // ---- ids ----
  std::mutex ids_mu;
  bool account_used[QX_PHONE_MAX_ACCOUNTS] = {};  // guarded by ids_mu
  int next_call = 0;                              // guarded by ids_mu (round robin)
  CALL_SLOT slots[QX_PHONE_MAX_CALLS];

  // ---- SIP thread only ----
  bool stopping = false;  // no callbacks once set
  struct dnsc* dnsc = nullptr;
  struct sip* sip = nullptr;
  struct tls* tls = nullptr;
  struct sipsess_sock* sess_sock = nullptr;
  struct sip_lsnr* lsnr = nullptr;
  enum sip_transp tp = SIP_TRANSP_UDP;
  struct sa laddr;  // bound address and port of the SIP transport
  int udp_fd = -1;  // the UDP transport's socket (found by its address; its receive queue is the SIP backlog)
  std::unique_ptr<ACCOUNT> accounts[QX_PHONE_MAX_ACCOUNTS];
  std::vector<std::unique_ptr<ACCOUNT>> retired;  // removed lines whose un-REGISTER may still need credentials
  struct tmr t_media;
  struct tmr t_stop;
  struct mbuf* media_mb = nullptr;
  FILE* trace = nullptr;
  std::string tls_refusal;                     // why a TLS peer was refused in this turn of the loop
  struct tmr t_tls_refusal;                    // ends that turn
  std::vector<std::string> tls_message_hosts;  // hosts of open MESSAGE requests (TLS peer names)
  int video_w = 600, video_h = 400, video_x = 10, video_y = 10;
};

extern PHONE g_phone;

// ---- logging (category "pjSIP phone", both sinks) ----
void plog(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- command queue ----
// Posts fn to the SIP thread. false when the phone is not running.
[[nodiscard]] bool post(std::function<void()> fn);
bool on_sip_thread();

// ---- ids ----
[[nodiscard]] int call_alloc(int line, bool outgoing);  // -1 when the table is full
void call_free_id(int call_id);
bool call_valid(int call_id);
CALL* call_get(int call_id, uint32_t gen);  // SIP thread: the live call of (id, gen) or null
void slot_reset(int call_id);

// ---- accounts (phone_account.cpp) ----
int account_add_local();
void account_close_all();
int account_for_request(const struct sip_msg* msg);
ACCOUNT* account_get(int line_id);
int account_auth(char** username, char** password, const char* realm, void* arg);
bool account_may_auth(const ACCOUNT* acc, const char* uri);

// ---- calls (phone_call.cpp) ----
void call_incoming(const struct sip_msg* msg);
void call_cancel_seen(const std::string& callid, bool completed_elsewhere);
void call_close_all();
int call_by_callid(const struct pl* callid);

// ---- media (phone_media.cpp) ----
[[nodiscard]] int media_create(CALL* c);
[[nodiscard]] int media_offer(CALL* c, struct mbuf** mb);
[[nodiscard]] int media_answer(CALL* c, struct mbuf* offer, struct mbuf** answer);
[[nodiscard]] int media_update(CALL* c, struct mbuf* sdp, bool offer, struct mbuf** answer);
void media_release(CALL* c);
void media_tick_start();
void media_send_digit(CALL* c, char digit);

// ---- TLS trust (phone_tls.cpp) ----
// Verification of the peers of the connections this side opens: CA file or system bundle, peer names.
[[nodiscard]] int tls_trust_setup(struct tls* tls);
void tls_trust_close();
// Why a TLS peer was refused in the current turn of the loop; empty when none was.
const std::string& tls_refusal_reason();
// An open MESSAGE request to uri (add) or its end: its host may name a TLS peer meanwhile.
void tls_message_host(const std::string& uri, bool add);

// ---- messages (phone_message.cpp) ----
bool request_handler(const struct sip_msg* msg, void* arg);
void trace_handler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst, const uint8_t* pkt,
                   size_t len, void* arg);

}  // namespace qx_phone
