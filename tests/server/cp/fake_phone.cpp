// The fake phone of the lines layer's tests (see fake_phone.h).
#include "fake_phone.h"

#include <chrono>
#include <future>

// The instance is a function-local static built on the first call. Every static op_ function
// reaches the phone only through get(), because the operations table holds plain function pointers
// that carry no object.
FAKE_PHONE& FAKE_PHONE::get() {
  static FAKE_PHONE phone;
  return phone;
}

// The worker starts at once, and its id is kept in tid_. Both run() and op_on_sip_thread() compare
// the calling thread against tid_ to tell the fake SIP thread from the test's own thread.
FAKE_PHONE::FAKE_PHONE() {
  thread_ = std::thread([this] { worker(); });
  tid_ = thread_.get_id();
}

// quit_ is set under mu_ so the worker's wait predicate sees it. The worker returns only once the
// queue is empty, so any function still queued runs before join() returns.
FAKE_PHONE::~FAKE_PHONE() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// mu_ is held except while a function runs. It is dropped around fn() so that a running function
// can post more work, as the hangup report does, without deadlocking. Functions run one at a time
// in the order they were posted.
void FAKE_PHONE::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    // A wake-up with quit_ set but work still queued goes on running that work. Only quit_
    // together with an empty queue ends the thread.
    if (queue_.empty()) {
      return;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

// This always returns true, so op_post's answer depends only on running_. The notify comes after
// the lock is released.
bool FAKE_PHONE::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

// Called from the worker itself, fn runs directly, because posting and then waiting would have the
// worker wait on itself. The posted lambda captures fn and done by reference, which holds only
// because run blocks on the future until set_value. The queue is FIFO, so everything posted
// earlier has run by the time run returns.
void FAKE_PHONE::run(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == tid_) {
    fn();
    return;
  }
  std::promise<void> done;
  std::future<void> f = done.get_future();
  post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

// The queue is drained first, so no function left over from the previous test runs after the state
// below is cleared. The records are cleared last.
void FAKE_PHONE::reset() {
  drain();
  std::lock_guard<std::mutex> lock(state_mu_);
  running_ = false;
  config_ = nullptr;
  timer_fn_ = nullptr;
  init_result = 0;
  refused_servers.clear();
  remove_result = 0;
  make_call_result = 0;
  next_call = 0;
  end_on_hangup = false;
  not_accepted_inside_make_call = false;
  real_sleep_ms = 1;
  slept_ms_ = 0;
  for (bool& a : accounts_) {
    a = false;
  }
  for (CALL& c : calls_) {
    c = CALL{};
  }
  clear_records();
}

void FAKE_PHONE::record(const std::string& line) {
  std::lock_guard<std::mutex> lock(rec_mu_);
  records_.push_back(line);
}

std::vector<std::string> FAKE_PHONE::records() {
  std::lock_guard<std::mutex> lock(rec_mu_);
  return records_;
}

bool FAKE_PHONE::has_record(const std::string& line) {
  for (const std::string& r : records()) {
    if (r == line) {
      return true;
    }
  }
  return false;
}

// rfind(prefix, 0) == 0 is a starts-with test. For example, "add " counts every add_line call,
// whatever its result, and an empty prefix counts every record.
int FAKE_PHONE::count_prefix(const std::string& prefix) {
  int n = 0;
  for (const std::string& r : records()) {
    n += r.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

void FAKE_PHONE::clear_records() {
  std::lock_guard<std::mutex> lock(rec_mu_);
  records_.clear();
}

// There is no bounds check, so call must lie in [0, QX_PHONE_MAX_CALLS).
void FAKE_PHONE::set_call(int call, int line, bool confirmed, bool outgoing) {
  std::lock_guard<std::mutex> lock(state_mu_);
  calls_[call] = CALL{line, confirmed, outgoing};
}

// ---- events ----

void FAKE_PHONE::incoming(int line, int call, const char* number) {
  // The call is stored as incoming and unconfirmed before the callback runs, so op_call_outgoing
  // gives 0 for it inside on_incoming_call.
  set_call(call, line, false, false);
  run([=, this] { config_->on_incoming_call(line, call, number); });
}

void FAKE_PHONE::confirmed(int line, int call, const char* number) {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // Only line and confirmed change; the outgoing flag set by make_call or incoming stays.
    calls_[call].line = line;
    calls_[call].confirmed = true;
  }
  run([=, this] { config_->on_call_confirmed(line, call, number); });
}

void FAKE_PHONE::ended(int line, int call, int answered_elsewhere) {
  // The callback runs before the call's state is cleared, so during on_call_ended the call still
  // shows its line and confirmed flag.
  run([=, this] { config_->on_call_ended(line, call, answered_elsewhere); });
  std::lock_guard<std::mutex> lock(state_mu_);
  calls_[call].line = -1;
  calls_[call].confirmed = false;
}

void FAKE_PHONE::not_accepted(int line, int call, int answered_elsewhere) {
  // Only the line is cleared here; confirmed keeps its value.
  run([=, this] { config_->on_call_not_accepted(line, call, answered_elsewhere); });
  std::lock_guard<std::mutex> lock(state_mu_);
  calls_[call].line = -1;
}

void FAKE_PHONE::dtmf(int line, int call, char digit) {
  run([=, this] { config_->on_dtmf(line, call, digit); });
}

void FAKE_PHONE::message(int call, const char* from, const char* to, const char* text) {
  run([=, this] { config_->on_message(call, from, to, text); });
}

void FAKE_PHONE::reg_state(int line, const char* reason, int code, int registered) {
  run([=, this] { config_->on_reg_state(line, reason, code, registered); });
}

void FAKE_PHONE::tick() {
  // timer_fn_ is read once. A timer stopped before the tick leaves nothing to run.
  void (*fn)() = timer_fn_;
  if (fn != nullptr) {
    run(fn);
  }
}

// ---- operations ----

const LINES_PHONE_OPS* FAKE_PHONE::ops() const {
  // Aggregate initialisation is positional, so this order must follow the field order of
  // LINES_PHONE_OPS.
  static const LINES_PHONE_OPS table = {
      op_init,      op_stop,      op_add_line,      op_remove_line,  op_mute,          op_answer,
      op_hangup,    op_make_call, op_build_uri,     op_send_message, op_call_outgoing, op_max_accounts,
      op_max_calls, op_post,      op_on_sip_thread, op_timer_start,  op_timer_stop,    op_sleep,
  };
  return &table;
}

int FAKE_PHONE::op_init(PHONE_CONFIG* config) {
  FAKE_PHONE& p = get();
  // The record comes before the scripted failure, so a refused init still leaves "init" in the
  // records. On failure neither config_ nor running_ changes.
  p.record("init");
  if (p.init_result != 0) {
    return p.init_result;
  }
  p.config_ = config;
  p.running_ = true;
  return 0;
}

int FAKE_PHONE::op_stop() {
  FAKE_PHONE& p = get();
  p.record("stop");
  p.running_ = false;
  p.drain();  // like the real stop, the SIP thread finishes what was queued
  return 0;
}

int FAKE_PHONE::op_add_line(const char* server, const char* domain, const char* registrar, const char* username,
                            const char* authname, const char* password, int32_t reg_timeout, int* line_id) {
  FAKE_PHONE& p = get();
  // A null server counts as empty, and an empty server is refused like one in refused_servers.
  const std::string s = server != nullptr ? server : "";
  int id = -1;
  {
    std::lock_guard<std::mutex> lock(p.state_mu_);
    if (p.running_ && !s.empty() && p.refused_servers.count(s) == 0) {
      // Slot 0 is never handed out. The lowest free slot from 1 wins: after reset the first two
      // adds get 1 and 2, and once 1 is removed the next add gets 1 again.
      for (int i = 1; i < QX_PHONE_MAX_ACCOUNTS; ++i) {
        if (!p.accounts_[i]) {
          p.accounts_[i] = true;
          id = i;
          break;
        }
      }
    }
  }
  p.record("add " + s + "|" + (domain ? domain : "") + "|" + (registrar ? registrar : "") + "|" +
           (username ? username : "") + "|" + (authname ? authname : "") + "|" + (password ? password : "") + "|" +
           std::to_string(reg_timeout) + " -> " + std::to_string(id));
  // The refusal is already recorded with " -> -1". line_id is left untouched.
  if (id < 0) {
    return 1;
  }
  *line_id = id;
  return 0;
}

int FAKE_PHONE::op_remove_line(int line_id) {
  FAKE_PHONE& p = get();
  // The removal is recorded even when it is refused.
  p.record("remove " + std::to_string(line_id));
  std::lock_guard<std::mutex> lock(p.state_mu_);
  // Slot 0, ids out of range, slots not in use and a scripted remove_result all fail, and in each
  // case the slot keeps its state.
  if (line_id < 1 || line_id >= QX_PHONE_MAX_ACCOUNTS || !p.accounts_[line_id] || p.remove_result != 0) {
    return 1;
  }
  p.accounts_[line_id] = false;
  return 0;
}

void FAKE_PHONE::op_mute() { get().record("mute"); }

int FAKE_PHONE::op_answer(int call_id, int accept) {
  get().record("answer " + std::to_string(call_id) + " " + std::to_string(accept));
  return 0;
}

int FAKE_PHONE::op_hangup(int call_id) {
  FAKE_PHONE& p = get();
  p.record("hangup " + std::to_string(call_id));
  // The call is copied under state_mu_ and reported later from the copy. A line below 0 means the
  // call has already ended or was never set, and then nothing is posted.
  if (p.end_on_hangup && call_id >= 0 && call_id < QX_PHONE_MAX_CALLS) {
    CALL c;
    {
      std::lock_guard<std::mutex> lock(p.state_mu_);
      c = p.calls_[call_id];
    }
    if (c.line >= 0) {
      // Reported later on the SIP thread, as the real phone does.
      p.post([call_id, c] {
        FAKE_PHONE& q = get();
        // A confirmed call ends with on_call_ended and an unconfirmed one with
        // on_call_not_accepted, both with answered_elsewhere 0.
        if (c.confirmed) {
          q.config_->on_call_ended(c.line, call_id, 0);
        } else {
          q.config_->on_call_not_accepted(c.line, call_id, 0);
        }
        std::lock_guard<std::mutex> lock(q.state_mu_);
        q.calls_[call_id].line = -1;
      });
    }
  }
  return 0;
}

int FAKE_PHONE::op_make_call(int line_id, const char* uri, int* call_id) {
  FAKE_PHONE& p = get();
  if (p.make_call_result != 0 || line_id < 0 || !p.running_) {
    p.record("make " + std::to_string(line_id) + " " + (uri ? uri : "") + " -> -1");
    return 1;
  }
  // Ids come from next_call, which a test may set, and go up by one for each placed call.
  const int id = p.next_call++;
  p.set_call(id, line_id, false, true);
  p.record("make " + std::to_string(line_id) + " " + (uri ? uri : "") + " -> " + std::to_string(id));
  *call_id = id;
  if (p.not_accepted_inside_make_call) {
    // A peer that refuses at once: the end is handled while make_call has not returned yet.
    p.post([line_id, id] { get().config_->on_call_not_accepted(line_id, id, 0); });
    // The refusal is posted to the worker, and the 20 ms sleep gives it time to run
    // on_call_not_accepted before make_call returns. The call's line is left set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int FAKE_PHONE::op_build_uri(const char* domain, const char* number, std::string& out_uri, int tls) {
  return qx_phone_build_uri(domain, number, out_uri, tls);
}

int FAKE_PHONE::op_send_message(int line_id, const char* uri, const char* text) {
  get().record("message " + std::to_string(line_id) + " " + (uri ? uri : "") + " " + (text ? text : ""));
  return 0;
}

int FAKE_PHONE::op_call_outgoing(int call_id) {
  FAKE_PHONE& p = get();
  // An id out of range reads as an incoming call.
  if (call_id < 0 || call_id >= QX_PHONE_MAX_CALLS) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(p.state_mu_);
  return p.calls_[call_id].outgoing ? 1 : 0;
}

int FAKE_PHONE::op_max_accounts() { return QX_PHONE_MAX_ACCOUNTS; }

int FAKE_PHONE::op_max_calls() { return QX_PHONE_MAX_CALLS; }

bool FAKE_PHONE::op_post(std::function<void()> fn) {
  FAKE_PHONE& p = get();
  // When the phone is not running, the short-circuit skips post, so fn is never queued.
  return p.running_ && p.post(std::move(fn));
}

bool FAKE_PHONE::op_on_sip_thread() { return std::this_thread::get_id() == get().tid_; }

int FAKE_PHONE::op_timer_start(uint32_t period_ms, void (*fn)()) {
  FAKE_PHONE& p = get();
  p.record("timer " + std::to_string(period_ms));
  // Only one timer is kept. period_ms is recorded but not used, and the test fires the timer by
  // hand with tick().
  p.timer_fn_ = fn;
  return 0;
}

void FAKE_PHONE::op_timer_stop() {
  FAKE_PHONE& p = get();
  p.record("timer stop");
  p.timer_fn_ = nullptr;
}

void FAKE_PHONE::op_sleep(uint32_t ms) {
  FAKE_PHONE& p = get();
  // slept_ms_ adds up the time asked for, while the real wait is only real_sleep_ms. A test can
  // therefore check long sleeps without waiting them out.
  p.slept_ms_ += ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(p.real_sleep_ms));
}
