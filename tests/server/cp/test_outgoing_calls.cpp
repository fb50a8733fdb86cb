// Outgoing checking calls on a real database, in virtual time: the test plays the SIP thread's timers, the
// lines layer's dialing and MESSAGE sending, and the called lifts (answer, busy, no answer, hang-up).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_cp_db.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_services.h"
#include "server/cp/outgoing_calls.h"

namespace {

using fake_cp::blank;
using fake_cp::rows_of;
using fake_cp::set;

// Every call the fake lines layer dials gets this line id, and every lift event below is reported
// on it, so the code under test always sees one line.
constexpr int kLine = 1;

// One dial seen by make_call_s: t is the virtual time of the dial and call_id is the id handed
// back, which the tests pass to answer, refuse or lift_hangs_up.
struct DIAL {
  uint32_t t;  // virtual ms
  std::string number;
  int call_id;
};

// One MESSAGE handed to send_message_s, kept even when send_message_result makes the send fail.
struct MESSAGE {
  int line_id;
  std::string uri;
  std::string text;
};

// The SIP thread's clock and timers, the lines layer's dialing and the lifts at the other end.
class World {
 public:
  // The static callbacks reach this object through instance_, so only one World may exist at a
  // time; the services are set before the ops so both are in place before any test code runs.
  World() {
    instance_ = this;
    services_ = CP_SERVICES{now_ms_s, now_s_s, timer_start_s, timer_cancel_s, send_dtmf_s, hangup_s, confirmed_s};
    cp_services_set(&services_);
    ops_ = OUTGOING_CALLS_OPS{make_call_s, send_message_s};
    outgoing_calls_set_ops(&ops_);
  }
  // Unregisters in the reverse order of the constructor and clears instance_ last, so no late
  // callback can reach a destroyed World.
  ~World() {
    outgoing_calls_set_ops(nullptr);
    cp_services_set(nullptr);
    instance_ = nullptr;
  }

  // Runs the timers due within ms in time order.
  void advance(uint32_t ms) {
    // Timers are keyed by (due time, creation sequence), so timers due at the same moment fire in
    // creation order. begin() is read again on each turn, so a timer that a callback adds with a
    // due time at or before until also fires in this call. For example, hangup_s adds a 0 ms end,
    // which arrives within the same advance.
    const uint32_t until = now_ + ms;
    for (;;) {
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > until) break;
      // The clock moves to each timer's due time before it fires, so the callback sees its own
      // time; after the loop it jumps to until.
      now_ = it->first.first;
      // Copied before erasing, because the callback may add or cancel timers and the iterator
      // would not survive the erase.
      TIMER t = it->second;
      timers_.erase(it);
      // A null fn marks a deferred call end scheduled by hangup_s rather than a timer of the code
      // under test.
      if (t.fn != nullptr)
        t.fn(t.arg);
      else
        end_call(t.end_call);
    }
    now_ = until;
  }

  // The lift of the call answers / hangs up after the answer / refuses or does not answer.
  void answer(int call) {
    // Marked answered before on_started, so confirmed_s already reports 1 and a later end goes to
    // on_ended instead of on_not_accepted; at() throws on an id that was never dialed or has
    // already ended.
    calls_.at(call).answered = true;
    EXPECT_EQ(outgoing_calls_on_started(kLine, call, calls_.at(call).number.c_str()), 0);
  }
  // Both ends go through end_call; the answered flag alone decides whether the code sees an end or
  // a refusal.
  void lift_hangs_up(int call) { end_call(call); }
  void refuse(int call) { end_call(call); }
  void refuse_all() {
    // The ids are copied first because end_call erases from calls_, which would invalidate a loop
    // over the map itself.
    std::vector<int> ids;
    for (auto& [id, c] : calls_) ids.push_back(id);
    for (int id : ids) end_call(id);
  }

  uint32_t now() const { return now_; }
  // Calls that were dialed and have not ended yet, including ones already hung up whose end is
  // still pending.
  size_t live_calls() const { return calls_.size(); }
  size_t pending_timers() const { return timers_.size(); }

  std::vector<DIAL> dials;
  std::vector<int> hangups;
  std::vector<MESSAGE> messages;
  // A nonzero value makes every dial fail; send_message_result is returned to the caller
  // unchanged.
  int make_call_result = 0;
  int send_message_result = 0;
  int hangup_result = 0;  // 1: every hang-up fails

 private:
  // number is the text as dialed; hung_up makes a second hang-up of the same call fail.
  struct CALL {
    std::string number;
    bool answered = false;
    bool hung_up = false;
  };
  struct TIMER {
    cp_timer_h fn;  // null: the end of end_call
    void* arg;
    // The call id to end when fn is null; -1 for timers started by the code under test.
    int end_call;
    std::pair<uint32_t, uint64_t> key;
  };

  // An unknown id is ignored, so a deferred end for a call that the lift already ended does
  // nothing. The entry is erased before notifying, so live_calls is already lower when the code
  // reacts.
  void end_call(int call) {
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    const bool answered = it->second.answered;
    calls_.erase(it);
    if (answered)
      outgoing_calls_on_ended(kLine, call);
    else
      outgoing_calls_on_not_accepted(kLine, call);
  }
  // The handle is the sequence plus one, so the first timer (sequence 0) gets handle 1 and never a
  // null handle; timer_cancel_s subtracts the one again.
  CP_TIMER* add_timer(uint32_t ms, cp_timer_h fn, void* arg, int end) {
    TIMER t{fn, arg, end, {now_ + ms, seq_++}};
    timers_.emplace(t.key, t);
    return reinterpret_cast<CP_TIMER*>(static_cast<uintptr_t>(t.key.second + 1));
  }

  static uint32_t now_ms_s() { return instance_->now_; }
  // A fixed base plus whole virtual seconds; for example, now_ = 2500 gives base + 2.
  static int64_t now_s_s() { return 1700000000 + instance_->now_ / 1000; }
  static CP_TIMER* timer_start_s(uint32_t ms, cp_timer_h fn, void* arg) {
    return instance_->add_timer(ms, fn, arg, -1);
  }
  // A linear search by sequence; a null handle, or one whose timer has already fired, is ignored.
  static void timer_cancel_s(CP_TIMER* handle) {
    if (handle == nullptr) return;
    const uint64_t seq = reinterpret_cast<uintptr_t>(handle) - 1;
    auto& timers = instance_->timers_;
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->first.second == seq) {
        timers.erase(it);
        return;
      }
  }
  // DTMF always fails here; no test depends on sending it.
  static int send_dtmf_s(int, char) { return 1; }
  // Fails when forced, for an unknown call, or for a call already hung up. On success it records
  // the hang-up and schedules the end at 0 ms, so the end never arrives inside the hangup call
  // itself, only on the next advance.
  static int hangup_s(int call) {
    World* w = instance_;
    auto it = w->calls_.find(call);
    if (w->hangup_result != 0 || it == w->calls_.end() || it->second.hung_up) return 1;
    it->second.hung_up = true;
    w->hangups.push_back(call);
    w->add_timer(0, nullptr, nullptr, call);  // the end arrives later from the SIP stack
    return 0;
  }
  // Reports 1 only for a live call that the test has answered.
  static int confirmed_s(int call) {
    auto it = instance_->calls_.find(call);
    return it != instance_->calls_.end() && it->second.answered ? 1 : 0;
  }
  // Ids wrap modulo 512, so the 513th dial reuses id 0; the dialed text is stored as the call's
  // number, and the tls flag is ignored.
  static int make_call_s(const char* text, int* line_id, int* call_id, int /*tls*/) {
    World* w = instance_;
    if (w->make_call_result != 0) return 1;
    const int id = w->next_call_++ % 512;
    w->calls_[id] = CALL{text};
    w->dials.push_back(DIAL{w->now_, text, id});
    *line_id = kLine;
    *call_id = id;
    return 0;
  }
  static int send_message_s(int line_id, const char* uri, const char* text) {
    instance_->messages.push_back(MESSAGE{line_id, uri, text});
    return instance_->send_message_result;
  }

  static inline World* instance_ = nullptr;
  CP_SERVICES services_{};
  OUTGOING_CALLS_OPS ops_{};
  uint32_t now_ = 0;
  uint64_t seq_ = 0;
  int next_call_ = 0;
  std::map<int, CALL> calls_;
  std::map<std::pair<uint32_t, uint64_t>, TIMER> timers_;
};

// Defaults for start(): repeat_sec 10 gives the 10000 ms gap between retries checked below, and
// hangup_sec 5 the hang-up time of an answered call.
struct CONFIG {
  int repeat_sec = 10;
  int hangup_sec = 5;
  int max_simultaneous = 8;
  std::string format = "Checking call on %TEL_NUM was not successfull";
  std::string dest;
  int transport = 0;
  std::string server = "pbx.example.org";
};

class OutgoingCallsTest : public fake_cp::CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    // The World is created after the database fixture, so its services are set before any
    // outgoing_calls function runs.
    world_ = std::make_unique<World>();
  }
  void TearDown() override {
    // Stops while the World still exists, so the final pass has its timers and the lifts still
    // end; the World goes before the database.
    stop();
    world_.reset();
    CpDbTest::TearDown();
  }

  // Updates the LINES_CFG row if there is one, else inserts it, with the repeat count fixed at 3.
  // The LINE_CFG row is inserted only once, so a later configure with another server keeps the
  // first one.
  void configure(const CONFIG& c) {
    auto lines = rows_of<LINES_CFG>(TABLE_TYPE_LINES_CFG);
    LINES_CFG r = lines.empty() ? blank<LINES_CFG>() : lines[0];
    r.size = sizeof r;
    r.active = 1;
    r.clip_length = 9;
    r.outgoing_calls_repeat_cnt = 3;
    r.outgoing_calls_repeat_sec_interval = c.repeat_sec;
    r.outgoing_calls_hangup_sec_interval = c.hangup_sec;
    r.outgoing_calls_max_simultaneous_calls = c.max_simultaneous;
    r.transport_type = c.transport;
    set(r.outgoing_calls_message_format, c.format);
    set(r.outgoing_calls_message_dest, c.dest);
    int id = 0;
    if (lines.empty())
      ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &r, &id), 1);
    else
      ASSERT_EQ(cnf_update(TABLE_TYPE_LINES_CFG, &r), 1);
    if (rows_of<LINE_CFG>(TABLE_TYPE_LINE_CFG).empty()) {
      auto line = blank<LINE_CFG>();
      line.active = 1;
      line.outgoing_calls = 1;
      set(line.server, c.server);
      ASSERT_EQ(cnf_insert(TABLE_TYPE_LINE_CFG, &line, &id), 1);
    }
  }
  void start(const CONFIG& c = CONFIG{}) {
    // Configuration is written before init, so init reads these settings.
    configure(c);
    outgoing_calls_init();
    started_ = true;
  }
  // Stops as the server does: the pass hangs up what is left and ends once every call has ended.
  void stop() {
    // Guards against a second stop, for example in TearDown after a test that stopped by hand and
    // cleared started_.
    if (!started_) return;
    started_ = false;
    outgoing_calls_request_stop();
    // 5000 ms gives the stop pass time to hang up what is left, see the deferred ends arrive, and
    // finish before deinit.
    world_->advance(5000);
    outgoing_calls_deinit();
  }

  std::vector<CHECKING_CALL> records() { return rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL); }
  // Turns a fixed char array column into a string, so EXPECT_EQ compares text and not pointers.
  static std::string text(const char* column) { return column; }

  std::unique_ptr<World> world_;
  bool started_ = false;
};

// ---- answered, not answered, retries ----

TEST_F(OutgoingCallsTest, AnsweredCallIsRecordedAtOnceAndHungUpAfterTheInterval) {
  // Registered, so the record's lift_tel_num can be checked against this id.
  const int tel = add_tel_num("5551001");
  start();
  outgoing_calls_add_request(tel, "5551001", 3);
  world_->advance(500);
  ASSERT_EQ(world_->dials.size(), 1u);
  EXPECT_EQ(world_->dials[0].number, "5551001");
  EXPECT_EQ(outgoing_calls_active_count(), 1);
  EXPECT_EQ(outgoing_calls_queue_count(), 0);

  world_->answer(world_->dials[0].call_id);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].result, 1);
  EXPECT_EQ(text(recs[0].result_string), "SUCCESS");
  EXPECT_EQ(recs[0].type, CHECKING_CALL_OUTGOING);
  EXPECT_EQ(recs[0].lift_tel_num, tel);

  // Answered at 500 ms: not hung up at 5.5 s, hung up by the first pass after it, exactly once.
  world_->advance(5000);
  EXPECT_TRUE(world_->hangups.empty());
  world_->advance(500);
  EXPECT_EQ(world_->hangups, std::vector<int>{world_->dials[0].call_id});
  EXPECT_EQ(world_->live_calls(), 0u);
  EXPECT_EQ(outgoing_calls_active_count(), 0);
  // Three more seconds bring no second hang-up, no redial and no second record.
  world_->advance(3000);
  EXPECT_EQ(world_->hangups.size(), 1u);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(world_->dials.size(), 1u);
}

TEST_F(OutgoingCallsTest, NotAnsweredIsDialedAttemptsPlusOneTimesThenRecordedAsBusy) {
  struct CASE {
    int attempts;
    size_t dials;
  };
  // Attempts 0 gives a single dial; attempts 3 gives 4 dials, the first plus three retries.
  for (const CASE c : {CASE{0, 1}, CASE{3, 4}}) {
    SCOPED_TRACE(c.attempts);
    // Records from the previous case are deleted, so the size check counts only this case; stop()
    // at the end lets start() run again.
    for (const auto& r : records()) ASSERT_EQ(cnf_delete(TABLE_TYPE_CHECKING_CALL, r.id), 1);
    world_->dials.clear();
    start();
    outgoing_calls_add_request(0, "5552002", c.attempts);
    // 80 steps of 500 ms make 40 s. With 3 attempts the last dial is at 500 + 3 × 10000 = 30500
    // ms, so all dials happen well within the loop.
    for (int i = 0; i < 80; ++i) {
      world_->advance(500);
      world_->refuse_all();  // busy at once, every time
    }
    ASSERT_EQ(world_->dials.size(), c.dials);
    // Each retry is dialed 10 s after the failure (the next pass at or after it).
    for (size_t i = 1; i < world_->dials.size(); ++i)
      EXPECT_EQ(world_->dials[i].t - world_->dials[i - 1].t, 10000u) << i;
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].result, 0);
    EXPECT_EQ(text(recs[0].result_string), "BUSY_OR_NOT_HANDLED");
    EXPECT_EQ(recs[0].type, CHECKING_CALL_OUTGOING);
    EXPECT_EQ(outgoing_calls_active_count(), 0);
    EXPECT_EQ(outgoing_calls_queue_count(), 0);
    stop();
  }
}

TEST_F(OutgoingCallsTest, AnsweredOnARetryRecordsOnlySuccess) {
  start();
  outgoing_calls_add_request(0, "5552003", 2);
  // Dialed at 500 and refused at once, so the retry is due at 10500; advancing to 11000 covers it.
  world_->advance(500);
  world_->refuse(world_->dials.at(0).call_id);
  world_->advance(10500);
  ASSERT_EQ(world_->dials.size(), 2u);
  world_->answer(world_->dials[1].call_id);
  // An answer followed by an end gives one SUCCESS record, and the 30 s afterwards bring no
  // further retry.
  world_->lift_hangs_up(world_->dials[1].call_id);
  world_->advance(30000);
  EXPECT_EQ(world_->dials.size(), 2u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(text(recs[0].result_string), "SUCCESS");
}

TEST_F(OutgoingCallsTest, InactivityTimeoutIsRecordedAndTheEndStillCountsTheCallOff) {
  start();
  outgoing_calls_add_request(0, "5552004", 0);
  world_->advance(500);
  const int call = world_->dials.at(0).call_id;
  // The answer writes SUCCESS, so the timeout adds a second record while the call still counts as
  // active until its end arrives.
  world_->answer(call);
  outgoing_calls_on_timeout(kLine, call);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(text(recs[1].result_string), "TIMEOUT_EXPIRED");
  EXPECT_EQ(recs[1].result, 0);
  EXPECT_EQ(outgoing_calls_active_count(), 1);
  world_->lift_hangs_up(call);  // the lines layer hangs up; its end arrives
  EXPECT_EQ(outgoing_calls_active_count(), 0);
  world_->advance(10000);
  EXPECT_TRUE(world_->hangups.empty());  // the slot was reset: no hang-up of its own any more
}

// ---- limits and order ----

TEST_F(OutgoingCallsTest, AtMostMaxSimultaneousCallsTheRestWaitInOrder) {
  CONFIG c;
  c.max_simultaneous = 8;
  start(c);
  // 20 requests with ids 1 to 20 and numbers 6000 to 60019; only 8 fit the simultaneous limit.
  for (int i = 0; i < 20; ++i) outgoing_calls_add_request(i + 1, ("600" + std::to_string(i)).c_str(), 0);
  world_->advance(500);
  ASSERT_EQ(world_->dials.size(), 8u);
  EXPECT_EQ(outgoing_calls_queue_count(), 12);
  world_->advance(2000);
  EXPECT_EQ(world_->dials.size(), 8u);
  // Three calls end: the next three in order are dialed by the next pass.
  for (int i = 0; i < 3; ++i) world_->refuse(world_->dials[static_cast<size_t>(i)].call_id);
  world_->advance(500);
  ASSERT_EQ(world_->dials.size(), 11u);
  // All 11 dials, including the three new ones, follow the order of the requests.
  for (size_t i = 0; i < world_->dials.size(); ++i) EXPECT_EQ(world_->dials[i].number, "600" + std::to_string(i));
  EXPECT_EQ(outgoing_calls_active_count(), 8);
}

TEST_F(OutgoingCallsTest, QueueHoldsThirtyThousandAndDropsTheNext) {
  CONFIG c;
  c.max_simultaneous = 1;
  start(c);
  // Every dial fails; no advance happens while the loop fills the queue, so no pass runs during
  // it.
  world_->make_call_result = 1;  // nothing is dialed while the queue fills
  testing::internal::CaptureStdout();
  // The output of 30000 requests is captured only to keep it off the console.
  for (int i = 0; i < OUTGOING_CALLS_QUEUE_MAX; ++i) outgoing_calls_add_request(i, "7000", 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(outgoing_calls_queue_count(), OUTGOING_CALLS_QUEUE_MAX);
  testing::internal::CaptureStdout();
  outgoing_calls_add_request(1, "7001", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("request cannot be handled, buffer is full."), std::string::npos);
  EXPECT_EQ(outgoing_calls_queue_count(), OUTGOING_CALLS_QUEUE_MAX);
  // One pass drops every request it cannot dial, without a record.
  testing::internal::CaptureStdout();
  // Every dial fails, so this single pass empties the queue and writes no record.
  world_->advance(500);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(outgoing_calls_queue_count(), 0);
  EXPECT_TRUE(records().empty());
}

TEST_F(OutgoingCallsTest, DialFailureDropsTheRequestWithoutARecord) {
  start();
  world_->make_call_result = 1;  // no active outgoing line, an invalid URI or a refusing stack
  testing::internal::CaptureStdout();
  // Three attempts are asked for, but a failed dial drops the request, so none is ever retried.
  outgoing_calls_add_request(42, "bad number", 3);
  world_->advance(500);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("request cannot be handled {p_clip : 'bad number'}, {telnum_id : 42}."), std::string::npos);
  EXPECT_EQ(outgoing_calls_queue_count(), 0);
  EXPECT_EQ(outgoing_calls_active_count(), 0);
  // Dials succeed again, yet 20 s later nothing has been dialed: the request is gone.
  world_->make_call_result = 0;
  world_->advance(20000);
  EXPECT_TRUE(world_->dials.empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(OutgoingCallsTest, UnknownNumberIsRecordedWithoutATelNum) {
  start();
  // 999 was never added with add_tel_num, so the record keeps the dialed text and has lift_tel_num
  // 0.
  outgoing_calls_add_request(999, "5559999", 0);
  world_->advance(500);
  world_->refuse(world_->dials.at(0).call_id);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(text(recs[0].tel_num), "5559999");
  EXPECT_EQ(recs[0].lift_tel_num, 0);
  EXPECT_EQ(text(recs[0].result_string), "BUSY_OR_NOT_HANDLED");
}

TEST_F(OutgoingCallsTest, WithoutLinesCfgRequestsAreQueuedButNeverDialed) {
  testing::internal::CaptureStdout();
  // init is called without configure, so no LINES_CFG row exists.
  outgoing_calls_init();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("config for outgoing calls was not found in db."), std::string::npos);
  EXPECT_NE(out.find("outgoing calls did not started."), std::string::npos);
  outgoing_calls_add_request(1, "5551234", 0);
  world_->advance(5000);
  EXPECT_TRUE(world_->dials.empty());
  EXPECT_EQ(outgoing_calls_queue_count(), 1);
  // No timer is running, so queued requests are never dialed; deinit still empties the queue.
  EXPECT_EQ(world_->pending_timers(), 0u);
  outgoing_calls_deinit();
  EXPECT_EQ(outgoing_calls_queue_count(), 0);
  outgoing_calls_add_request(1, "5551234", 0);  // not running any more: ignored
  EXPECT_EQ(outgoing_calls_queue_count(), 0);
}

// ---- the failure MESSAGE ----

TEST_F(OutgoingCallsTest, FailureMessageGoesToTheDestination) {
  struct CASE {
    const char* dest;
    int transport;
    const char* uri;  // null: none sent
  };
  // A bare user becomes sip:user@server, with ;transport=tls when transport is 2, while a full SIP
  // URI is used unchanged whatever the transport. Text with a line break or a space sends nothing.
  const CASE cases[] = {
      {"", 0, nullptr},
      {"dispatch", 0, "sip:dispatch@pbx.example.org"},
      {"dispatch", 2, "sip:dispatch@pbx.example.org;transport=tls"},
      {"sip:desk@other.example.org", 0, "sip:desk@other.example.org"},
      {"sip:desk@other.example.org", 2, "sip:desk@other.example.org"},
      {"sip:desk@x\r\nX-Evil: 1", 0, nullptr},  // refused, never placed into a request
      {"bad user@", 0, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.dest);
    world_->messages.clear();
    world_->dials.clear();
    CONFIG cfg;
    cfg.dest = c.dest;
    cfg.transport = c.transport;
    // Each case starts again; configure rewrites the existing LINES_CFG row with this case's
    // destination.
    start(cfg);
    outgoing_calls_add_request(0, "5553003", 0);
    world_->advance(500);
    world_->refuse(world_->dials.at(0).call_id);
    if (c.uri == nullptr) {
      EXPECT_TRUE(world_->messages.empty());
    } else {
      ASSERT_EQ(world_->messages.size(), 1u);
      EXPECT_EQ(world_->messages[0].uri, c.uri);
      EXPECT_EQ(world_->messages[0].line_id, kLine);
      EXPECT_EQ(world_->messages[0].text, "Checking call on 5553003 was not successfull");
    }
    stop();
  }
}

TEST_F(OutgoingCallsTest, MessageThatCannotBeSentIsLogged) {
  CONFIG cfg;
  cfg.dest = "dispatch";
  start(cfg);
  // The send fails, but the BUSY_OR_NOT_HANDLED record is still written.
  world_->send_message_result = 1;
  outgoing_calls_add_request(0, "5553004", 0);
  world_->advance(500);
  testing::internal::CaptureStdout();
  world_->refuse(world_->dials.at(0).call_id);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("message to uri {sip:dispatch@pbx.example.org} was not sent."), std::string::npos);
  EXPECT_EQ(records().size(), 1u);
}

TEST(OutgoingCallsMessage, FormatReplacesTheFirstMarkOnly) {
  std::string text;
  // An empty format fails. With no mark the text is copied unchanged, only the first mark is
  // replaced, and an empty number leaves the mark in place.
  EXPECT_FALSE(outgoing_calls_format_message("", "123", &text));
  ASSERT_TRUE(outgoing_calls_format_message("no mark here", "123", &text));
  EXPECT_EQ(text, "no mark here");
  ASSERT_TRUE(outgoing_calls_format_message("%TEL_NUM and %TEL_NUM", "123", &text));
  EXPECT_EQ(text, "123 and %TEL_NUM");
  ASSERT_TRUE(outgoing_calls_format_message("call %TEL_NUM", "", &text));
  EXPECT_EQ(text, "call %TEL_NUM");
  // Percent signs in the format and in the number are copied literally.
  ASSERT_TRUE(outgoing_calls_format_message("%s %n %TEL_NUM", "%d", &text));  // never a printf format
  EXPECT_EQ(text, "%s %n %d");
  // A 1500-digit number is cut so the text is exactly OUTGOING_CALLS_MESSAGE_MAX long.
  ASSERT_TRUE(outgoing_calls_format_message("%TEL_NUM", std::string(1500, '9').c_str(), &text));
  EXPECT_EQ(text.size(), static_cast<size_t>(OUTGOING_CALLS_MESSAGE_MAX));
}

// ---- settings reload and shutdown ----

TEST_F(OutgoingCallsTest, LinesCfgChangeReloadsTheSettings) {
  start();
  CONFIG c;
  c.hangup_sec = 1;
  c.dest = "dispatch";
  configure(c);
  // Only this call makes the running code read the new row; configure alone only writes the
  // database.
  outgoing_calls_on_db_change(TABLE_TYPE_LINES_CFG, 1);
  outgoing_calls_add_request(0, "5554004", 0);
  world_->advance(500);
  world_->answer(world_->dials.at(0).call_id);
  // With hangup_sec now 1, a call answered at 500 is hung up by 2000; the 5 s default would not
  // hang it up before 5500.
  world_->advance(1500);
  EXPECT_EQ(world_->hangups.size(), 1u);
}

TEST_F(OutgoingCallsTest, StopHangsUpEveryCallAndWaitsForTheirEndsWithoutRecordingThem) {
  CONFIG cfg;
  cfg.dest = "dispatch";
  cfg.hangup_sec = 60;
  start(cfg);
  outgoing_calls_add_request(0, "5555001", 0);
  outgoing_calls_add_request(0, "5555002", 0);
  world_->advance(500);
  ASSERT_EQ(world_->dials.size(), 2u);
  world_->answer(world_->dials[0].call_id);  // one up, one ringing
  testing::internal::CaptureStdout();
  // Cleared so TearDown does not stop a second time; this test stops by hand and checks each step.
  started_ = false;
  outgoing_calls_request_stop();
  world_->advance(500);  // the pass hangs up both calls; their ends arrive
  world_->advance(500);  // the next pass sees none left and ends
  EXPECT_EQ(world_->pending_timers(), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Waiting for outgoing calls to terminate (2 total)..."), std::string::npos);
  EXPECT_EQ(world_->hangups.size(), 2u);
  EXPECT_EQ(world_->live_calls(), 0u);
  EXPECT_EQ(outgoing_calls_active_count(), 0);
  // deinit runs only after the pass has finished.
  outgoing_calls_deinit();  // the pass has finished: returns at once
  // The ringing call hung up by the stop is neither recorded as busy nor reported.
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(text(recs[0].result_string), "SUCCESS");
  EXPECT_TRUE(world_->messages.empty());
}

TEST_F(OutgoingCallsTest, EventsOfCallsThatAreNotOursChangeNothing) {
  start();
  // Call 77 was never dialed, so each event reaches code that has no slot for it.
  outgoing_calls_on_not_accepted(kLine, 77);
  outgoing_calls_on_timeout(kLine, 77);
  EXPECT_EQ(outgoing_calls_on_started(kLine, 77, "x"), 0);
  outgoing_calls_on_ended(kLine, 77);
  outgoing_calls_on_ended(-1, 9999);
  world_->advance(20000);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(world_->dials.empty());
  EXPECT_EQ(outgoing_calls_active_count(), 0);
}

TEST_F(OutgoingCallsTest, FailedHangupFreesTheSlot) {
  start();
  outgoing_calls_add_request(0, "5556001", 0);
  world_->advance(500);
  world_->answer(world_->dials.at(0).call_id);
  // Every hang-up now fails, so the pass at or after 5500 logs the error instead of hanging up.
  world_->hangup_result = 1;
  testing::internal::CaptureStdout();
  world_->advance(6000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("hangup call error {p_clip : '5556001'}, {telnum_id : 0}"), std::string::npos);
  world_->hangup_result = 0;
  // hangup_result is reset, but the call stays active until the lift's end arrives; that end then
  // counts it off.
  world_->lift_hangs_up(world_->dials[0].call_id);  // the end, when it comes, counts the call off
  EXPECT_EQ(outgoing_calls_active_count(), 0);
}

}  // namespace
