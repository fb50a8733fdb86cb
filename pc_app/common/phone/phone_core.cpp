// Phone layer core: start and stop of the SIP thread, the SIP transport, the command queue, the call-id
// table and the build limits. The SIP thread owns every library object (see phone_int.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>

#include <pthread.h>

#include "common/log.h"
#include "common/phone/phone_int.h"
#include "common/platform/settings.h"

namespace qx_phone {

// The one instance every source file of the layer works on; qx_phone_init resets its call slots,
// account ids and round-robin position before each start.
PHONE g_phone;

// Armed by begin_stop; when it fires, stop_timeout force-closes the SIP stack and ends the loop
// even if transactions are still open.
static constexpr uint64_t kStopGraceMs = 3000;  // open transactions (un-REGISTER, BYE) may finish
static constexpr int kMinFdTable = 8192;        // the library indexes its fd table by fd number

void plog(const char* level, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // texts from the network must not start lines of their own in the log
  for (char* p = buf; *p; ++p)
    if ((unsigned char)*p < 0x20) *p = '?';
  log_both(level, LOG_CAT_PHONE, "%s", buf);
}

// sip_tid is set by sip_thread before setup runs, so code reached from setup already counts as on
// the SIP thread.
bool on_sip_thread() { return std::this_thread::get_id() == g_phone.sip_tid; }

// The mqueue is pushed only when the queue goes from empty to non-empty: wake_pending stays set
// until queue_handler swaps the queue out, so a burst of posts costs one wake-up. Before setup
// finishes, or once teardown has begun, accepting is false and fn is dropped unrun.
bool post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(g_phone.q_mu);
  if (!g_phone.accepting) return false;
  g_phone.queue.push_back(std::move(fn));
  if (!g_phone.wake_pending) {
    g_phone.wake_pending = true;
    mqueue_push(g_phone.mq, 0, nullptr);
  }
  return true;
}

// Runs on the SIP thread for each mqueue message. It takes the whole batch and clears wake_pending
// under the lock, then runs the closures unlocked. A closure that posts again therefore schedules
// a fresh wake-up, and its command runs in a later turn, after the current batch.
static void queue_handler(int, void*, void*) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lk(g_phone.q_mu);
    work.swap(g_phone.queue);
    g_phone.wake_pending = false;
  }
  for (auto& fn : work) fn();
}

// ---- call ids ----

int call_alloc(int line, bool outgoing) {
  // Tries the first max_calls ids round robin from next_call: with max_calls 4 and next_call 3 the
  // order is 3, 0, 1, 2. The generation bump makes pairs (id, gen) held for an earlier call on
  // this id stop matching in call_get. Returns -1 when all max_calls slots are in use.
  std::lock_guard<std::mutex> lk(g_phone.ids_mu);
  const int n = g_phone.max_calls;
  for (int i = 0; i < n; ++i) {
    const int id = (g_phone.next_call + i) % n;
    CALL_SLOT& s = g_phone.slots[id];
    if (s.in_use) continue;
    s.in_use = true;
    s.gen.fetch_add(1);
    s.confirmed = 0;
    s.answered_elsewhere = 0;
    s.outgoing = outgoing ? 1 : 0;
    s.mic_held = g_phone.cfg ? g_phone.cfg->call_slot_default : 0;
    s.line = line;
    // The search resumes after the id just taken, so a freed id is not handed out again at once.
    g_phone.next_call = (id + 1) % n;
    return id;
  }
  return -1;
}

// Only clears in_use; the atomics keep their values until the next call_alloc or slot_reset.
// Expects an id that call_alloc returned.
void call_free_id(int call_id) {
  std::lock_guard<std::mutex> lk(g_phone.ids_mu);
  g_phone.slots[call_id].in_use = false;
}

// Bounds the id against the table size, not against the configured max_calls; it guards the array
// index.
bool call_valid(int call_id) { return call_id >= 0 && call_id < QX_PHONE_MAX_CALLS; }

// Leaves in_use, gen, outgoing and call untouched. With line at -1, qx_phone_call_line reports -1
// and qx_phone_call_confirmed reports 0.
void slot_reset(int call_id) {
  CALL_SLOT& s = g_phone.slots[call_id];
  s.line = -1;
  s.confirmed = 0;
  s.answered_elsewhere = 0;
  s.mic_held = g_phone.cfg ? g_phone.cfg->call_slot_default : 0;
}

// Null for an id out of range, an empty slot, a call of another generation (the id was reused) or
// a call whose release is already queued. A deferred action for an ended call therefore finds
// nothing to act on.
CALL* call_get(int call_id, uint32_t gen) {
  if (!call_valid(call_id)) return nullptr;
  CALL* c = g_phone.slots[call_id].call;
  return (c && c->gen == gen && !c->freeing) ? c : nullptr;
}

// ---- start ----

static void exit_handler(void*) { re_cancel(); }

// Fires kStopGraceMs after begin_stop, which closed the stack without force. Here it is closed
// with force and re_main ends, after which sip_thread runs teardown.
static void stop_timeout(void*) {
  if (g_phone.sip) sip_close(g_phone.sip, true);
  re_cancel();
}

// Order of choice: the configured bind address, then the default IPv4 source address, then
// loopback. The port is left at 0 and set later by add_transport. A configured string that fails
// to parse is returned as an error with no fallback.
static int bind_address(struct sa* ip) {
  const std::string configured = settings_get(SETTINGS_SIP_BIND_ADDRESS);
  if (!configured.empty()) return sa_set_str(ip, configured.c_str(), 0);
  int err = net_default_source_addr_get(AF_INET, ip);
  if (err) err = sa_set_str(ip, "127.0.0.1", 0);
  return err;
}

// Tracing is on only when pjsip_log_to_file is exactly 1 and a non-empty path is set. If fdopen
// fails the descriptor is closed, trace stays null and nothing is traced.
static void open_trace(const PHONE_CONFIG* cfg) {
  if (cfg->pjsip_log_to_file != 1 || !cfg->pjsip_log_file || !*cfg->pjsip_log_file) return;
  const int fd = open(cfg->pjsip_log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd >= 0) g_phone.trace = fdopen(fd, "a");
  if (fd >= 0 && !g_phone.trace) close(fd);
}

// Receive queue asked for the UDP transport's socket (the kernel counts its own overhead in it too).
constexpr int SIP_UDP_RCVBUF = 4 * 1024 * 1024;

// The socket of the UDP transport: the one of our datagram sockets bound to its address. libre keeps it to
// itself; its receive queue tells how far the SIP thread is behind the lifts.
static int find_udp_socket(const struct sa* laddr) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  // Probes every open descriptor of the process; descriptors that are not sockets fail getsockopt
  // and are skipped.
  while (dirent* e = readdir(d)) {
    const int fd = atoi(e->d_name);
    // atoi gives 0 for "." and "..", so those entries are skipped by name, and the directory's own
    // descriptor is skipped as well.
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    struct sa a;
    sa_init(&a, AF_UNSPEC);
    // len starts at the size of the whole address union, so getsockname may fill in either an IPv4
    // or an IPv6 address.
    a.len = sizeof a.u;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, &a.u.sa, &a.len) != 0) continue;
    // SA_ALL compares both address and port, so an RTP socket on the same IP but another port is
    // not taken.
    if (sa_cmp(&a, laddr, SA_ALL)) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

static int add_transport(const PHONE_CONFIG* cfg) {
  static const char* names[] = {"UDP", "TCP", "TLS"};
  const int type = cfg->transport_type;
  // The log line is written only for types 0 to 2; any other type skips it and ends in
  // EPROTONOSUPPORT.
  if (type >= 0 && type <= 2)
    plog(LOG_INFO, "pjsua transport layer (%s) starting on local port %d", names[type], cfg->local_port);
  int err = bind_address(&g_phone.laddr);
  if (!err) {
    sa_set_port(&g_phone.laddr, uint16_t(cfg->local_port));
    switch (type) {
      case QX_PHONE_TRANSPORT_UDP:
        g_phone.tp = SIP_TRANSP_UDP;
        err = sip_transp_add(g_phone.sip, SIP_TRANSP_UDP, &g_phone.laddr);
        break;
      case QX_PHONE_TRANSPORT_TCP:
        g_phone.tp = SIP_TRANSP_TCP;
        err = sip_transp_add(g_phone.sip, SIP_TRANSP_TCP, &g_phone.laddr);
        break;
      case QX_PHONE_TRANSPORT_TLS:
        g_phone.tp = SIP_TRANSP_TLS;
        // The PEM file holds the certificate and its key; without a usable pair the transport still
        // serves as a client.
        err = tls_alloc(&g_phone.tls, TLS_METHOD_SSLV23, cfg->tls_cert_file[0] ? cfg->tls_cert_file : nullptr, nullptr);
        // The retry without a certificate is made only when a file was named; with no file, the
        // first error stands.
        if (err && cfg->tls_cert_file[0]) err = tls_alloc(&g_phone.tls, TLS_METHOD_SSLV23, nullptr, nullptr);
        if (!err) err = tls_trust_setup(g_phone.tls);
        if (!err) err = sip_transp_add(g_phone.sip, SIP_TRANSP_TLS, &g_phone.laddr, g_phone.tls);
        break;
      default: err = EPROTONOSUPPORT;
    }
  }
  // Overwrites laddr with the transport's local address, which media_create and find_udp_socket
  // use afterwards.
  if (!err) err = sip_transp_laddr(g_phone.sip, &g_phone.laddr, g_phone.tp, nullptr);
  if (err) {
    plog(LOG_ERR, "pjsua transport layer not started {status : %d}", err);
    return err;
  }
  // Only a UDP transport gets a socket here. TCP and TLS leave -1, so qx_phone_rx_backlog reports
  // zeros for them.
  g_phone.udp_fd = type == QX_PHONE_TRANSPORT_UDP ? find_udp_socket(&g_phone.laddr) : -1;
  if (g_phone.udp_fd >= 0) {
    // Lifts call in bursts (after a power cut, all at once): a deeper queue holds a burst the SIP thread
    // works off within the callers' retransmission time instead of refusing or dropping it. The forced
    // size needs CAP_NET_ADMIN; without it the kernel caps the request at net.core.rmem_max.
    const int bytes = SIP_UDP_RCVBUF;
    if (setsockopt(g_phone.udp_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      (void)setsockopt(g_phone.udp_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  plog(LOG_INFO, "pjsua transport layer started, transport id:%d", 0);
  return 0;
}

static int dns_client() {
  struct sa nsv[8];
  uint32_t nsn = 8;
  char domain[256] = "";
  if (dns_srv_get(domain, sizeof domain, nsv, &nsn) || nsn == 0) {
    sa_set_str(&nsv[0], "127.0.0.1", 53);
    nsn = 1;
  }
  return dnsc_alloc(&g_phone.dnsc, nullptr, nsv, nsn);
}

// At least kMinFdTable; a larger finite soft limit wins, capped at 1 << 20. For example, a limit
// of 65536 gives 65536, while 4096 or unlimited gives 8192.
static int fd_table_size() {
  struct rlimit rl {};
  int n = kMinFdTable;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > rlim_t(n))
    n = int(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  return n;
}

// Everything the SIP thread sets up before its loop; on failure the caller unwinds with teardown().
static int setup(PHONE_CONFIG* cfg) {
  // Any error returns at once, leaving whatever was already built for teardown to release.
  int err = libre_init();
  if (err) {
    plog(LOG_ERR, "Error in pjsua_create() {status : %d}", err);
    return err;
  }
  fd_setsize(fd_table_size());
  err = dns_client();
  if (!err)
    err = sip_alloc(&g_phone.sip, g_phone.dnsc, 32, 32, 32, cfg->user_agent[0] ? cfg->user_agent : nullptr,
                    exit_handler, nullptr);
  if (err) {
    plog(LOG_ERR, "Error in pjsua_init() {status : %d}", err);
    return err;
  }
  sip_set_trace_handler(g_phone.sip, trace_handler);
  plog(LOG_INFO, "pjsua_init() started");
  err = add_transport(cfg);
  if (err) return err;
  // A failed local account is logged and start goes on without it.
  if (account_add_local())
    plog(LOG_ERR, "local account not added {status : %d}", ENOMEM);
  else
    plog(LOG_INFO, "local account for P2P calls added");
  // Incoming INVITEs go to call_incoming.
  err = sipsess_listen(
      &g_phone.sess_sock, g_phone.sip, 512, [](const struct sip_msg* msg, void*) { call_incoming(msg); }, nullptr);
  // All other requests are handed to request_handler.
  if (!err) err = sip_listen(&g_phone.lsnr, g_phone.sip, true, request_handler, nullptr);
  if (!err) err = mqueue_alloc(&g_phone.mq, queue_handler, nullptr);
  // One buffer is shared by every outgoing RTP packet: room for the header plus 512 payload bytes.
  // send_rtp writes at most 160 bytes of payload.
  if (!err) g_phone.media_mb = mbuf_alloc(RTP_HEADER_SIZE + 512);
  if (!err && !g_phone.media_mb) err = ENOMEM;
  if (err) {
    plog(LOG_ERR, "pjsua not started {status : %d}", err);
    return err;
  }
  // The trace file and the media tick start only after every other step has succeeded.
  open_trace(cfg);
  media_tick_start();
  return 0;
}

// Clearing accepting first makes every later post return false. The leftover commands then run
// with stopping already set.
static void teardown() {
  // commands still queued (releases of calls among them) run before the objects go
  std::vector<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> lk(g_phone.q_mu);
    g_phone.accepting = false;
    rest.swap(g_phone.queue);
    g_phone.wake_pending = false;
  }
  g_phone.stopping = true;
  for (auto& fn : rest) fn();
  call_close_all();
  tmr_cancel(&g_phone.t_media);
  tmr_cancel(&g_phone.t_stop);
  // The SIP stack is closed with force before the registrations of the accounts are released.
  if (g_phone.sip) sip_close(g_phone.sip, true);
  for (auto& a : g_phone.accounts) {
    if (!a) continue;
    tmr_cancel(&a->t_retry);
    a->reg = (struct sipreg*)mem_deref(a->reg);
    a.reset();
  }
  // Retired lines are dropped only now, after the stack is closed and no un-REGISTER can still ask
  // them for credentials.
  g_phone.retired.clear();
  g_phone.lsnr = (struct sip_lsnr*)mem_deref(g_phone.lsnr);
  g_phone.sess_sock = (struct sipsess_sock*)mem_deref(g_phone.sess_sock);
  // The listeners and the session socket go before the sip object, the TLS context and the DNS
  // client after it, and libre_close comes last.
  g_phone.sip = (struct sip*)mem_deref(g_phone.sip);
  g_phone.tls = (struct tls*)mem_deref(g_phone.tls);
  tls_trust_close();
  g_phone.dnsc = (struct dnsc*)mem_deref(g_phone.dnsc);
  g_phone.media_mb = (struct mbuf*)mem_deref(g_phone.media_mb);
  g_phone.mq = (struct mqueue*)mem_deref(g_phone.mq);
  if (g_phone.trace) fclose(g_phone.trace);
  g_phone.trace = nullptr;
  libre_close();
}

static void sip_thread(PHONE_CONFIG* cfg, std::promise<int>* started) {
  // Set before setup, so that on_sip_thread is true for code that setup reaches.
  g_phone.sip_tid = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), "qx_sip");  // found by name in /proc (operators, benchmarks)
  const int err = setup(cfg);
  if (err) {
    // Teardown runs on this thread before the promise is set, so qx_phone_init joins a thread that
    // has already cleaned up.
    teardown();
    started->set_value(err);
    return;
  }
  {
    // The queue opens only after setup, so by the time qx_phone_init returns, posts succeed.
    std::lock_guard<std::mutex> lk(g_phone.q_mu);
    g_phone.accepting = true;
  }
  started->set_value(0);
  // Runs until re_cancel, called from exit_handler or stop_timeout.
  re_main(nullptr);
  teardown();
}

// The stop command: every call and registration is let go (BYE, CANCEL, 603, un-REGISTER), then the
// loop runs until the open transactions are done or the grace time is over.
static void begin_stop() {
  g_phone.stopping = true;
  // From here on qx_phone_rx_backlog reads zeros instead of the socket.
  g_phone.udp_fd = -1;
  call_close_all();
  account_close_all();
  // Releasing the listeners means no new INVITE or request is taken while the stop is running.
  g_phone.lsnr = (struct sip_lsnr*)mem_deref(g_phone.lsnr);
  g_phone.sess_sock = (struct sipsess_sock*)mem_deref(g_phone.sess_sock);
  tmr_start(&g_phone.t_stop, kStopGraceMs, stop_timeout, nullptr);
  // Without force, open transactions may finish; exit_handler or stop_timeout, whichever comes
  // first, ends re_main.
  sip_close(g_phone.sip, false);
}

}  // namespace qx_phone

using namespace qx_phone;

// Reads the kernel's counters of the UDP transport socket: bytes waiting in its receive queue and
// the size of its buffer. Either output may be null. Both are 0 when there is no UDP socket or the
// query fails.
void qx_phone_rx_backlog(uint32_t* queued, uint32_t* capacity) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  const int fd = g_phone.udp_fd;
  const bool ok = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0;
  if (queued) *queued = ok ? mem[SK_MEMINFO_RMEM_ALLOC] : 0;
  if (capacity) *capacity = ok ? mem[SK_MEMINFO_RCVBUF] : 0;
}

int qx_phone_init(PHONE_CONFIG* config) {
  if (!config) return EINVAL;
  // EALREADY while running, or while an earlier thread has not yet been joined.
  if (g_phone.running || g_phone.thread.joinable()) return EALREADY;
  g_phone.cfg = config;
  // A configured value from 1 to QX_PHONE_MAX_CALLS - 1 is used as it stands; 0, a negative value
  // or the table size itself gives the full table.
  g_phone.max_calls =
      (config->max_calls > 0 && config->max_calls < QX_PHONE_MAX_CALLS) ? config->max_calls : QX_PHONE_MAX_CALLS;
  g_phone.stopping = false;
  {
    std::lock_guard<std::mutex> lk(g_phone.ids_mu);
    // Every slot of the table is reset, not only the first max_calls.
    for (int i = 0; i < QX_PHONE_MAX_CALLS; ++i) {
      g_phone.slots[i].in_use = false;
      g_phone.slots[i].call = nullptr;
      g_phone.slots[i].outgoing = 0;
      slot_reset(i);
    }
    for (bool& u : g_phone.account_used) u = false;
    g_phone.next_call = 0;
  }
  std::promise<int> started;
  std::future<int> result = started.get_future();
  // The thread gets the address of a local promise; result.get() blocks until the thread sets it,
  // so it is not used after this function returns.
  g_phone.thread = std::thread(sip_thread, config, &started);
  const int err = result.get();
  if (err) {
    // On failure the thread has already torn down and returned, so the join does not block for
    // long.
    g_phone.thread.join();
    g_phone.cfg = nullptr;
    return err;
  }
  g_phone.running = true;
  plog(LOG_INFO, "pjsua started");
  return 0;
}

int qx_phone_stop() {
  // Returns 1 when the phone was never started or has already been stopped.
  if (!g_phone.thread.joinable()) return 1;
  g_phone.running = false;
  // If the queue is already closed, the thread is past its loop; it is still joined.
  if (!post(begin_stop)) {
    g_phone.thread.join();
    return 1;
  }
  g_phone.thread.join();
  // cfg is cleared only after the join, because teardown and the last callbacks may read it until
  // then.
  g_phone.cfg = nullptr;
  plog(LOG_INFO, "phone was stopped.");
  return 0;
}

int qx_phone_thread_register(const char*) { return 0; }

bool qx_phone_post(std::function<void()> fn) { return qx_phone::post(std::move(fn)); }

bool qx_phone_on_sip_thread() { return qx_phone::on_sip_thread(); }

int qx_phone_max_accounts() { return QX_PHONE_MAX_ACCOUNTS; }
int qx_phone_max_calls() { return QX_PHONE_MAX_CALLS; }
int qx_phone_ioq_max_handlers() { return QX_PHONE_IOQ_MAX_HANDLERS; }
// Reports 1 because setup sizes the fd table itself through fd_setsize.
int qx_phone_fd_setsize_setable() { return 1; }
int qx_phone_dtmf_base_delay() { return QX_PHONE_DTMF_BASE_DELAY_MS; }

void qx_phone_mute_local_port() {}

// Only clears the slot's mic_held flag; ids out of range are ignored, and the result is always 0.
int qx_phone_connect_call_audio(int call_id) {
  if (call_valid(call_id)) g_phone.slots[call_id].mic_held = 0;
  return 0;
}
int qx_phone_set_player(int) { return 0; }
int qx_phone_reconnect_player() { return 0; }
// The video position and size are only stored here.
int qx_phone_set_video_window_pos(int x, int y) {
  g_phone.video_x = x;
  g_phone.video_y = y;
  return 0;
}
int qx_phone_set_video_window_size(int width, int height) {
  g_phone.video_w = width;
  g_phone.video_h = height;
  return 0;
}

int qx_phone_call_line(int call_id) { return call_valid(call_id) ? g_phone.slots[call_id].line.load() : -1; }
// Reports confirmed only while the slot still has a line; a reset slot reads 0.
int qx_phone_call_confirmed(int call_id) {
  return call_valid(call_id) && g_phone.slots[call_id].line >= 0 ? g_phone.slots[call_id].confirmed.load() : 0;
}
int qx_phone_call_outgoing(int call_id) { return call_valid(call_id) ? g_phone.slots[call_id].outgoing.load() : 0; }
