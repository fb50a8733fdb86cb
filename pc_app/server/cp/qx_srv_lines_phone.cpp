// The phone operations of the lines layer over the real phone (qx_phone_*), with the call timer: a small
// ticker thread that posts each tick to the SIP thread, so the scan runs where the call slots are owned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/phone/phone.h"
#include "common/platform/libwrap.h"
#include "server/cp/qx_srv_lines.h"

namespace {

// One tick at a time is queued, so a busy SIP thread never gathers a backlog of scans.
class CALL_TICKER {
 public:
  int start(uint32_t period_ms, void (*fn)()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable() || fn == nullptr) {
      return 1;
    }
    stop_ = false;
    queued_.store(false);
    last_wait_ms_.store(0);
    active_ = std::make_shared<std::atomic<bool>>(true);
    auto active = active_;
    auto pending = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, period_ms, fn, active, pending] { run(period_ms, fn, active, pending); });
    return 0;
  }

  void stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      if (active_) {
        active_->store(false);  // a tick still queued does nothing
      }
      queued_.store(false);
      last_wait_ms_.store(0);
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) {
      t.join();
    }
  }

 private:
  void run(uint32_t period_ms, void (*fn)(), std::shared_ptr<std::atomic<bool>> active,
           std::shared_ptr<std::atomic<bool>> pending) {
    const auto period = std::chrono::milliseconds(period_ms);
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
      if (pending->exchange(true)) {
        continue;
      }
      const uint32_t posted_at = libwrap_ms_tick();
      posted_at_.store(posted_at);
      queued_.store(true);
      const bool posted = qx_phone_post([this, active, pending, fn, posted_at] {
        last_wait_ms_.store(libwrap_ms_tick() - posted_at);
        queued_.store(false);
        pending->store(false);
        if (active->load()) {
          fn();
        }
      });
      if (!posted) {
        queued_.store(false);
        pending->store(false);
      }
    }
  }

 public:
  // How long the SIP thread keeps a tick waiting: the last tick's wait, or the queued tick's wait so far.
  uint32_t backlog_ms() const {
    const uint32_t waiting = queued_.load() ? libwrap_ms_tick() - posted_at_.load() : 0;
    return std::max(waiting, last_wait_ms_.load());
  }

 private:
  std::atomic<bool> queued_{false};        // a tick waits on the SIP thread
  std::atomic<uint32_t> posted_at_{0};     // libwrap_ms_tick when it was posted
  std::atomic<uint32_t> last_wait_ms_{0};  // the wait of the last tick that ran
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> active_;  // of the running ticker
};

CALL_TICKER g_ticker;

int real_timer_start(uint32_t period_ms, void (*fn)()) { return g_ticker.start(period_ms, fn); }

void real_timer_stop() { g_ticker.stop(); }

bool real_post(std::function<void()> fn) { return qx_phone_post(std::move(fn)); }

bool real_on_sip_thread() { return qx_phone_on_sip_thread(); }

int real_init(PHONE_CONFIG* config) { return qx_phone_init(config); }

int real_add_line(const char* server, const char* domain, const char* registrar, const char* username,
                  const char* authname, const char* password, int32_t reg_timeout, int* line_id) {
  return qx_phone_add_line(server, domain, registrar, username, authname, password, reg_timeout, line_id);
}

int real_make_call(int line_id, const char* uri, int* call_id) { return qx_phone_make_call(line_id, uri, call_id); }

int real_build_uri(const char* domain, const char* number, std::string& out_uri, int tls) {
  return qx_phone_build_uri(domain, number, out_uri, tls);
}

const LINES_PHONE_OPS kRealOps = {
    real_init,
    qx_phone_stop,
    real_add_line,
    qx_phone_remove_line,
    qx_phone_mute_local_port,
    qx_phone_answer,
    qx_phone_hangup,
    real_make_call,
    real_build_uri,
    qx_phone_send_message,
    qx_phone_call_outgoing,
    qx_phone_max_accounts,
    qx_phone_max_calls,
    real_post,
    real_on_sip_thread,
    real_timer_start,
    real_timer_stop,
    libwrap_sleep,
};

}  // namespace

uint32_t qx_srv_lines_sip_backlog_ms() { return g_ticker.backlog_ms(); }

uint32_t qx_srv_lines_sip_rx_queue_percent() {
  uint32_t queued = 0;
  uint32_t capacity = 0;
  qx_phone_rx_backlog(&queued, &capacity);
  return capacity > 0 ? static_cast<uint32_t>(uint64_t{queued} * 100 / capacity) : 0;
}

const LINES_PHONE_OPS* qx_srv_lines_phone_ops() { return &kRealOps; }
