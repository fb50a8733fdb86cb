// A virtual-time phone for the call processor manager's tests.
//
// It installs itself as the processors' services (clocks, timers, digits, hang-up) and plays the lines
// layer towards the manager: it delivers incoming calls, confirmations, the caller's digits, the caller's
// hang-up or CANCEL, inactivity time-outs and lost registrations, exactly through the callbacks the lines
// layer calls. Time moves only in advance(): timers and the ends of calls the server hung up run in time
// order, so a dialogue of many seconds runs in microseconds and every digit has an exact instant.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/libwrap.h"
#include "server/cp/cp_services.h"
#include "server/cp/qx_srv_call_processor_manager.h"

namespace fake_cp {

// A digit the server sent: virtual time (ms since the phone was made), call id, digit.
struct SENT_DIGIT {
  uint32_t t;
  int call_id;
  char digit;
  bool operator==(const SENT_DIGIT& o) const { return t == o.t && call_id == o.call_id && digit == o.digit; }
};

class FakeCpPhone {
 public:
  explicit FakeCpPhone(int64_t wall_base_s = 1700000000) : wall_base_s_(wall_base_s) {
    instance_ = this;
    services_ = CP_SERVICES{now_ms_s, now_s_s, timer_start_s, timer_cancel_s, send_dtmf_s, hangup_s, confirmed_s};
    cp_services_set(&services_);
    libwrap_ms_tick_test_freeze(now_);  // time-outs on the millisecond tick follow the virtual clock
  }
  ~FakeCpPhone() {
    libwrap_ms_tick_test_release();
    cp_services_set(nullptr);
    instance_ = nullptr;
  }
  FakeCpPhone(const FakeCpPhone&) = delete;
  FakeCpPhone& operator=(const FakeCpPhone&) = delete;

  uint32_t now() const { return now_; }
  int64_t wall_now() const { return wall_base_s_ + now_ / 1000; }
  size_t pending_timers() const { return timers_.size(); }

  // ---- the lines layer's part ----

  // A new call from number on the line: the manager's decision; 0 answers the call (confirm() follows),
  // 1 refuses it, 2 leaves it ringing.
  int incoming(int line, int call, const std::string& number) {
    calls_[call] = CALL{line, number, false, true};
    int tel_num_id = -1;
    const int decision = qx_srv_cpm_on_incoming_call(line, call, number.c_str(), &tel_num_id);
    last_tel_num_id = tel_num_id;
    if (decision == CP_REJECT) calls_.erase(call);
    return decision;
  }
  // The ACK of the 200 arrived.
  void confirm(int call) {
    CALL& c = calls_.at(call);
    c.confirmed = true;
    qx_srv_cpm_on_call_started(c.line, call, c.number.c_str());
  }
  // The caller sent a digit.
  void digit(int call, char d) { qx_srv_cpm_on_dtmf(calls_.at(call).line, call, d); }
  // The caller hung up (BYE when answered, else CANCEL with the answered-elsewhere flag).
  void caller_ends(int call, int answered_elsewhere = 0) { end(call, answered_elsewhere); }
  // The line's inactivity limit passed: the time-out, then the server's hang-up.
  void inactivity_timeout(int call) {
    const int line = calls_.at(call).line;
    qx_srv_cpm_on_call_timeout(line, call);
    hangup_s(call);
  }
  // The line's registration failed: the error reaches the calls, then the line's answered calls are hung
  // up (a ringing call has no running slot in the lines layer and goes on ringing).
  void registration_lost(int line) {
    qx_srv_cpm_on_line_reg_state(line, 0);
    for (auto& [id, c] : calls_)
      if (c.line == line && c.alive && c.confirmed) hangup_s(id);
  }
  bool alive(int call) const { return calls_.count(call) != 0; }

  // Runs every timer and queued call end due within ms, in time order, and moves the clock on.
  void advance(uint32_t ms) {
    const uint32_t until = now_ + ms;
    for (;;) {
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > until) break;
      set_now(it->first.first);
      std::unique_ptr<TIMER> t = std::move(it->second);
      timers_.erase(it);
      ++fired;
      if (t->fn != nullptr)
        t->fn(t->arg);
      else
        end(t->end_call, 0);
    }
    set_now(until);
  }

  std::vector<SENT_DIGIT> sent;  // digits the server sent
  std::vector<int> hangups;      // calls the server hung up
  size_t fired = 0;              // timers (and queued call ends) run so far
  int last_tel_num_id = -1;      // the out value of the last incoming call

 private:
  struct CALL {
    int line;
    std::string number;
    bool confirmed;
    bool alive;
  };
  struct TIMER {
    cp_timer_h fn;  // null: the end of end_call, which the server hung up
    void* arg;
    int end_call;
    std::pair<uint32_t, uint64_t> key;
  };

  void set_now(uint32_t t) {
    now_ = t;
    libwrap_ms_tick_test_freeze(t);
  }

  void end(int call, int answered_elsewhere) {
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    const CALL c = it->second;
    calls_.erase(it);
    if (c.confirmed)
      qx_srv_cpm_on_call_ended(c.line, call);
    else
      qx_srv_cpm_on_call_not_accepted(c.line, call, answered_elsewhere);
  }

  static uint32_t now_ms_s() { return instance_->now_; }
  static int64_t now_s_s() { return instance_->wall_now(); }
  static CP_TIMER* timer_start_s(uint32_t ms, cp_timer_h fn, void* arg) {
    if (fn == nullptr) return nullptr;
    return instance_->add_timer(ms, fn, arg, -1);
  }
  CP_TIMER* add_timer(uint32_t ms, cp_timer_h fn, void* arg, int end_call) {
    FakeCpPhone* p = this;
    auto t = std::make_unique<TIMER>();
    t->fn = fn;
    t->arg = arg;
    t->end_call = end_call;
    t->key = {p->now_ + ms, p->seq_++};
    TIMER* raw = t.get();
    p->timers_.emplace(t->key, std::move(t));
    return reinterpret_cast<CP_TIMER*>(raw);  // an opaque handle, never dereferenced as CP_TIMER
  }
  static void timer_cancel_s(CP_TIMER* handle) {
    if (handle == nullptr) return;
    TIMER* t = reinterpret_cast<TIMER*>(handle);
    instance_->timers_.erase(t->key);
  }
  static int send_dtmf_s(int call_id, char digit) {
    FakeCpPhone* p = instance_;
    auto it = p->calls_.find(call_id);
    if (it == p->calls_.end() || !it->second.confirmed) return 1;
    p->sent.push_back(SENT_DIGIT{p->now_, call_id, digit});
    return 0;
  }
  static int hangup_s(int call_id) {
    FakeCpPhone* p = instance_;
    auto it = p->calls_.find(call_id);
    if (it == p->calls_.end() || !it->second.alive) return 1;
    it->second.alive = false;
    p->hangups.push_back(call_id);
    // The end arrives later from the SIP stack, as on the real phone.
    p->add_timer(0, nullptr, nullptr, call_id);
    return 0;
  }
  static int confirmed_s(int call_id) {
    auto it = instance_->calls_.find(call_id);
    return it != instance_->calls_.end() && it->second.confirmed ? 1 : 0;
  }

  static inline FakeCpPhone* instance_ = nullptr;
  CP_SERVICES services_{};
  int64_t wall_base_s_;
  uint32_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<int, CALL> calls_;
  std::map<std::pair<uint32_t, uint64_t>, std::unique_ptr<TIMER>> timers_;
};

// The manager's lines layer in these tests: nothing starts (no SIP thread); FakeCpPhone plays the layer and
// fake_sip_backlog_ms stands for the SIP thread's backlog.
inline uint32_t fake_sip_backlog_ms = 0;
inline uint32_t fake_sip_rx_queue_percent = 0;
inline int no_lines_start(const LINES_CALLBACKS*, int, const char*, const char*) { return 0; }
inline int no_lines_shutdown() { return 0; }
inline void no_lines_wait_removed(int) {}
inline void no_lines_free() {}
inline uint32_t no_lines_backlog_ms() { return fake_sip_backlog_ms; }
inline uint32_t no_lines_rx_queue_percent() { return fake_sip_rx_queue_percent; }
inline constexpr CPM_LINES_OPS kNoLines = {no_lines_start, no_lines_shutdown,   no_lines_wait_removed,
                                           no_lines_free,  no_lines_backlog_ms, no_lines_rx_queue_percent};

// The manager started as the server starts it (processors, record writer), over no lines layer.
inline void start_manager() {
  fake_sip_backlog_ms = 0;
  fake_sip_rx_queue_percent = 0;
  qx_srv_cpm_set_lines_ops(&kNoLines);
  (void)qx_srv_cpm_start("", ".");
}
// Stops it: every instance ended, every record written.
inline void stop_manager() {
  qx_srv_cpm_stop();
  qx_srv_cpm_set_lines_ops(nullptr);
}

}  // namespace fake_cp
