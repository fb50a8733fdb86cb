// A fake phone for the lines layer's tests: the same operations table as the real phone, with its own
// "SIP thread" (a worker that runs posted functions in order), accounts and call ids handed out like the
// real ones, every operation recorded as a text line, and events injected by the test on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/cp/qx_srv_lines.h"

class FAKE_PHONE {
 public:
  static FAKE_PHONE& get();
  const LINES_PHONE_OPS* ops() const;

  // Back to a stopped phone with default answers and no records.
  void reset();

  // Runs fn on the fake SIP thread and waits for it (and for everything posted before it).
  void run(const std::function<void()>& fn);
  // Waits until everything posted so far has run.
  void drain() {
    run([] {});
  }

  // Events delivered through the PHONE_CONFIG handed to init, on the fake SIP thread (each waits).
  void incoming(int line, int call, const char* number);
  void confirmed(int line, int call, const char* number);
  void ended(int line, int call, int answered_elsewhere = 0);
  void not_accepted(int line, int call, int answered_elsewhere = 0);
  void dtmf(int line, int call, char digit);
  void message(int call, const char* from, const char* to, const char* text);
  void reg_state(int line, const char* reason, int code, int registered);
  // One tick of the call timer started by the layer.
  void tick();

  // The operations the layer called ("add S|D|R|U|A|P|T -> L", "remove L", "answer C A", "hangup C",
  // "make L URI -> C", "message L URI TEXT", "init", "stop", "mute", "timer MS", "timer stop").
  std::vector<std::string> records();
  bool has_record(const std::string& line);
  int count_prefix(const std::string& prefix);
  void clear_records();

  PHONE_CONFIG* config() const { return config_; }
  bool running() const { return running_; }
  bool timer_started() const { return timer_fn_ != nullptr; }
  uint64_t slept_ms() const { return slept_ms_; }

  // Scripted behaviour.
  int init_result = 0;
  std::set<std::string> refused_servers;  // add_line fails for these servers (as for an empty one)
  int remove_result = 0;                  // result of remove_line for a known line
  int make_call_result = 0;
  int next_call = 0;                           // call id of the next placed call
  bool end_on_hangup = false;                  // a hangup reports the call's end (ended or not accepted)
  bool not_accepted_inside_make_call = false;  // the placed call fails before make_call returns
  uint32_t real_sleep_ms = 1;                  // what one sleep really waits, whatever it was asked

  // Marks a call as confirmed (for end_on_hangup) and its role.
  void set_call(int call, int line, bool confirmed, bool outgoing);

 private:
  FAKE_PHONE();
  ~FAKE_PHONE();
  void worker();
  void record(const std::string& line);
  bool post(std::function<void()> fn);

  // ops
  static int op_init(PHONE_CONFIG* config);
  static int op_stop();
  static int op_add_line(const char* server, const char* domain, const char* registrar, const char* username,
                         const char* authname, const char* password, int32_t reg_timeout, int* line_id);
  static int op_remove_line(int line_id);
  static void op_mute();
  static int op_answer(int call_id, int accept);
  static int op_hangup(int call_id);
  static int op_make_call(int line_id, const char* uri, int* call_id);
  static int op_build_uri(const char* domain, const char* number, std::string& out_uri, int tls);
  static int op_send_message(int line_id, const char* uri, const char* text);
  static int op_call_outgoing(int call_id);
  static int op_max_accounts();
  static int op_max_calls();
  static bool op_post(std::function<void()> fn);
  static bool op_on_sip_thread();
  static int op_timer_start(uint32_t period_ms, void (*fn)());
  static void op_timer_stop();
  static void op_sleep(uint32_t ms);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread thread_;
  std::thread::id tid_;

  std::mutex rec_mu_;
  std::vector<std::string> records_;

  struct CALL {
    int line = -1;
    bool confirmed = false;
    bool outgoing = false;
  };
  std::mutex state_mu_;  // accounts and calls
  bool accounts_[QX_PHONE_MAX_ACCOUNTS] = {};
  CALL calls_[QX_PHONE_MAX_CALLS];

  std::atomic<bool> running_{false};
  PHONE_CONFIG* config_ = nullptr;
  void (*timer_fn_)() = nullptr;
  std::atomic<uint64_t> slept_ms_{0};
};
