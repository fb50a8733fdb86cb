// The phone's events turned into LINES_CALLBACKS, the inactivity timer on a frozen clock, outgoing calls and
// messages, and the registration outcomes, with the fake phone and a real database.
#include "test_lines_fixture.h"

using namespace lines_test;

namespace {

// Two active lines registered as 1 and 2 (limits 120000 ms and 0 ms), the first one the outgoing line.
class LinesEventsTest : public LinesTest {
 protected:
  // Line ids follow the order of insertion, so a becomes 1 and b becomes 2; the phone's records
  // and the recorder are then cleared of what the start produced, so each test sees only its own
  // events.
  void SetUp() override {
    LinesTest::SetUp();
    LINE_CFG a = line_cfg("192.0.2.10", "alice", "pw-a", 1, 120000);
    a.outgoing_calls = 1;
    cfg_a_ = insert_line_cfg(a);
    cfg_b_ = insert_line_cfg(line_cfg("192.0.2.20", "bob", "pw-b", 1, 0));
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(state_of_cfg(cfg_a_).line_id, 1);
    ASSERT_EQ(state_of_cfg(cfg_b_).line_id, 2);
    phone.clear_records();
    recorder().take();
  }
  // An incoming call on the line, answered and confirmed.
  void running_call(int line, int call, const char* number = "+4930123") {
    phone.incoming(line, call, number);
    phone.confirmed(line, call, number);
  }
  int cfg_a_ = 0;
  int cfg_b_ = 0;
};

}  // namespace

TEST_F(LinesEventsTest, IncomingCallDecisions) {
  struct CASE {
    int decision;
    const char* answer;  // phone record, or null when the call must keep ringing
    const char* log;
  };
  const CASE cases[] = {
      {0, "answer 7 1", "call {call_id : 7, line_id 1} from clip {clip : 0301234} was accepted {0}"},
      {1, "answer 7 0", "call {call_id : 7, line_id 1} from clip {clip : 0301234} was accepted {1}"},
      {2, nullptr, "call {call_id : 7, line_id 1} from clip {clip : 0301234} is ignored, keep ringing."},
      // Overloaded: refused with 503 and Retry-After; the manager counts it into its once-a-second line.
      {LINES_DECISION_OVERLOADED, "answer 7 2", "accepting of the incoming call {call_id : 7, line_id 1}"},
  };
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.decision);
    // cb_incoming returns this value, and the lines layer decides from it how the phone answers
    // the call.
    recorder().decision = k.decision;
    phone.clear_records();
    LogCapture log;
    phone.incoming(1, 7, "0301234");
    const std::string out = log.take();
    EXPECT_EQ(recorder().take(), std::vector<std::string>{"incoming 1 7 0301234"});
    EXPECT_NE(out.find("accepting of the incoming call {call_id : 7, line_id 1} from clip {clip : 0301234}"),
              std::string::npos);
    EXPECT_NE(out.find(k.log), std::string::npos) << out;
    EXPECT_EQ(phone.count_prefix("answer "), k.answer != nullptr ? 1 : 0);
    if (k.answer != nullptr) {
      EXPECT_TRUE(phone.has_record(k.answer));
    }
    const LINE_CALL_SLOT slot = qx_srv_lines_get_slot(1, 7);
    // Only an accepted call keeps its clip in the slot; unconfirmed, the slot stays idle either
    // way.
    EXPECT_EQ(std::string(slot.clip), k.decision == 0 ? "0301234" : "");
    EXPECT_EQ(slot.state, LINE_CALL_IDLE);
    phone.not_accepted(1, 7, 0);  // lets go of the slot between cases
    recorder().take();
  }
}

// Decision 2 leaves the call ringing; its cancellation, taken elsewhere (1), reaches in_notacc
// with that flag and frees the slot.
TEST_F(LinesEventsTest, RingingCallCancelledReachesIncomingNotAccepted) {
  recorder().decision = 2;
  phone.incoming(1, 3, "555");
  phone.not_accepted(1, 3, 1);
  EXPECT_EQ(recorder().take(), (std::vector<std::string>{"incoming 1 3 555", "in_notacc 1 3 1"}));
  EXPECT_EQ(qx_srv_lines_get_slot(1, 3).state, LINE_CALL_IDLE);
}

TEST_F(LinesEventsTest, CallOnALineWithoutStateRowIsLeftAlone) {
  phone.incoming(9, 4, "555");
  phone.confirmed(9, 4, "555");
  phone.ended(9, 4);
  EXPECT_TRUE(recorder().take().empty());
  EXPECT_TRUE(phone.records().empty());
}

// A confirmed call is counted in active_calls and its slot takes the line's limit of 120000 ms.
TEST_F(LinesEventsTest, ConfirmedCallIsCountedAndItsEndReported) {
  LogCapture log;
  running_call(1, 5);
  EXPECT_EQ(state_of_cfg(cfg_a_).active_calls, 1);
  const LINE_CALL_SLOT slot = qx_srv_lines_get_slot(1, 5);
  EXPECT_EQ(slot.state, LINE_CALL_RUNNING);
  EXPECT_EQ(slot.inactivity_limit_ms, 120000);
  EXPECT_EQ(slot.outgoing, 0);
  EXPECT_EQ(qx_srv_lines_line_has_calls(1), 1);
  EXPECT_EQ(qx_srv_lines_line_has_calls(2), 0);

  // a second call answered but never confirmed (no ACK) ends: it was never counted, so the first stays
  phone.incoming(1, 6, "777");
  phone.ended(1, 6);
  EXPECT_EQ(state_of_cfg(cfg_a_).active_calls, 1);

  phone.ended(1, 5);
  const std::string out = log.take();
  EXPECT_EQ(state_of_cfg(cfg_a_).active_calls, 0);
  EXPECT_EQ(qx_srv_lines_get_slot(1, 5).state, LINE_CALL_IDLE);
  EXPECT_EQ(std::string(qx_srv_lines_get_slot(1, 5).clip), "");
  EXPECT_EQ(qx_srv_lines_line_has_calls(1), 0);
  // Each event reaches its callback in the order it happened; the unconfirmed call 6 still reports
  // its end.
  EXPECT_EQ(recorder().take(), (std::vector<std::string>{"incoming 1 5 +4930123", "in_started 1 5 +4930123",
                                                         "incoming 1 6 777", "in_ended 1 6", "in_ended 1 5"}));
  EXPECT_NE(out.find("start of the incoming call {call_id : 5, line_id 1} from clip {clip : +4930123}"),
            std::string::npos);
  EXPECT_NE(out.find("end of the incoming call {call_id : 5, line_id 1}"), std::string::npos);
}

TEST_F(LinesEventsTest, DigitsAndMessagesReachTheirCallbacks) {
  running_call(1, 5);
  recorder().take();
  LogCapture log;
  // A digit on a known line reaches in_dtmf; the digit on line -1 is logged as an error and
  // reaches no callback.
  phone.dtmf(1, 5, '7');
  phone.dtmf(-1, 5, '8');
  // The message reaches the callback with its line break intact; only the logged copy has the
  // break replaced.
  phone.message(-1, "sip:a@b", "sip:c@d", "line one\r\nline two");
  const std::string out = log.take();
  EXPECT_EQ(recorder().take(),
            (std::vector<std::string>{"in_dtmf 1 5 7", "msg -1 sip:a@b sip:c@d line one\r\nline two"}));
  EXPECT_NE(out.find("info Call server lines] incoming dtmf {digit 7} on line {line_id : 1}, call id {call_id 5}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("err  Call server lines] incoming dtmf {digit 8} on line {line_id : -1}, call id {call_id 5}"),
            std::string::npos);
  // the message body cannot start lines of its own in the log
  EXPECT_NE(out.find("incoming message from {from_uri : sip:a@b}, to {to_uri : sip:c@d}, on call {call_id : -1}, "
                     "text {text : line one??line two}"),
            std::string::npos);
}

TEST_F(LinesEventsTest, InactivityLimitCountsWholeSecondsFromTheLastActivity) {
  struct CASE {
    const char* name;
    int line;
    uint32_t digit_at_ms;  // 0: none
    uint32_t quiet_until_ms;
    uint32_t expired_at_ms;
  };
  const CASE cases[] = {
      {"120 s, no digit", 1, 0, 119999, 120000},
      {"a digit at 100 s", 1, 100000, 219999, 220000},
      {"limit 0", 2, 0, 0, 0},
  };
  const uint32_t t0 = 5000000;
  int call = 20;
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.name);
    ++call;
    // The clock is frozen before the call so its start time is exactly t0.
    libwrap_ms_tick_test_freeze(t0);
    running_call(k.line, call);
    if (k.digit_at_ms != 0) {
      libwrap_ms_tick_test_freeze(t0 + k.digit_at_ms);
      phone.dtmf(k.line, call, '1');
    }
    recorder().take();
    phone.clear_records();
    // With limit 0 there is no quiet moment to check, so this step is skipped.
    if (k.quiet_until_ms != k.expired_at_ms) {
      libwrap_ms_tick_test_freeze(t0 + k.quiet_until_ms);
      phone.tick();
      EXPECT_TRUE(recorder().all().empty());
    }
    libwrap_ms_tick_test_freeze(t0 + k.expired_at_ms);
    LogCapture log;
    phone.tick();
    const std::string out = log.take();
    EXPECT_EQ(recorder().take(),
              std::vector<std::string>{"in_timeout " + std::to_string(k.line) + " " + std::to_string(call)});
    EXPECT_TRUE(phone.has_record("hangup " + std::to_string(call)));
    EXPECT_NE(
        out.find("call timer {line_id " + std::to_string(k.line) + ", call_id " + std::to_string(call) + "} expired"),
        std::string::npos);
    // a call whose end is not reported expires again at the next scan
    phone.tick();
    EXPECT_EQ(recorder().take().size(), 1u);
    // The output of the first scan after the reported end is discarded; the scan after it must
    // report nothing.
    phone.ended(k.line, call);
    phone.tick();
    recorder().take();
    phone.tick();
    EXPECT_TRUE(recorder().take().empty());
  }
}

TEST_F(LinesEventsTest, OutgoingCallsGoThroughTheFirstActiveOutgoingLine) {
  struct CASE {
    const char* text;
    int tls;
    const char* dialled;
  };
  const CASE cases[] = {
      {"sip:lift@192.0.2.99:5062", 0, "make 1 sip:lift@192.0.2.99:5062 -> 0"},
      {"0301234", 0, "make 1 sip:0301234@192.0.2.10 -> 1"},
      {"0301234", 1, "make 1 sip:0301234@192.0.2.10;transport=tls -> 2"},
  };
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.dialled);
    int line = -7, call = -7;
    LogCapture log;
    ASSERT_EQ(qx_srv_lines_make_call(k.text, &line, &call, k.tls), 0);
    const std::string out = log.take();
    EXPECT_TRUE(phone.has_record(k.dialled));
    EXPECT_EQ(line, 1);
    const LINE_CALL_SLOT slot = qx_srv_lines_get_slot(line, call);
    EXPECT_EQ(slot.outgoing, 1);
    EXPECT_EQ(std::string(slot.clip), k.text);
    // "make 1 " is 7 characters, so the substring runs from offset 7 up to " -> " and yields the
    // dialled URI.
    const std::string uri = std::string(k.dialled).substr(7, std::string(k.dialled).find(" -> ") - 7);
    EXPECT_NE(out.find("make new call {p_clip : '" + uri + "'}"), std::string::npos) << out;
  }
  // the call's events are reported as outgoing
  phone.confirmed(1, 1, "0301234");
  phone.dtmf(1, 1, '5');
  phone.ended(1, 1);
  phone.not_accepted(1, 2);
  EXPECT_EQ(recorder().take(),
            (std::vector<std::string>{"out_started 1 1 0301234", "out_dtmf 1 1 5", "out_ended 1 1", "out_notacc 1 2"}));
  // a number that makes no valid URI, and a refused call
  int line = 0, call = 0;
  // A text with spaces and a line break makes no valid URI: the call is refused with 1.
  EXPECT_EQ(qx_srv_lines_make_call("03 01\r\nX: y", &line, &call, 0), 1);
  // When the phone refuses the call, make_call returns 1 and sets the call id to -1.
  phone.make_call_result = 1;
  EXPECT_EQ(qx_srv_lines_make_call("0301234", &line, &call, 0), 1);
  EXPECT_EQ(call, -1);
}

// Line a is made inactive; line b never had outgoing_calls set, so no line qualifies, an error is
// logged and nothing is dialled.
TEST_F(LinesEventsTest, WithoutAnActiveOutgoingLineNoCallIsPlaced) {
  LINE_CFG a;
  ASSERT_EQ(qx_srv_lines_get_line_cfg(cfg_a_, &a), 0);
  a.active = 0;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINE_CFG, &a), 1);
  LogCapture log;
  int line = 0, call = 0;
  EXPECT_EQ(qx_srv_lines_make_call("0301234", &line, &call, 0), 1);
  EXPECT_NE(log.take().find("err  Call server lines] no line for outgoing calls is active"), std::string::npos);
  EXPECT_EQ(phone.count_prefix("make "), 0);
}

TEST_F(LinesEventsTest, TwoOutgoingLinesUseTheFirst) {
  LINE_CFG b;
  ASSERT_EQ(qx_srv_lines_get_line_cfg(cfg_b_, &b), 0);
  b.outgoing_calls = 1;
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINE_CFG, &b), 1);
  int line = 0, call = 0;
  ASSERT_EQ(qx_srv_lines_make_call("111", &line, &call, 0), 0);
  EXPECT_EQ(line, 1);
}

// The fake phone reports the refusal from inside make_call; after the drain it reaches out_notacc
// for call 0, and the slot keeps no outgoing flag or clip.
TEST_F(LinesEventsTest, CallRefusedBeforeMakeCallReturnsIsReportedAsOutgoing) {
  phone.not_accepted_inside_make_call = true;
  int line = 0, call = 0;
  ASSERT_EQ(qx_srv_lines_make_call("0301234", &line, &call, 0), 0);
  phone.drain();
  EXPECT_EQ(recorder().take(), std::vector<std::string>{"out_notacc 1 0"});
  // nothing of the dead call is left for the next call on the same id
  const LINE_CALL_SLOT slot = qx_srv_lines_get_slot(1, 0);
  EXPECT_EQ(slot.outgoing, 0);
  EXPECT_EQ(std::string(slot.clip), "");
}

TEST_F(LinesEventsTest, MessagesAreSentThroughThePhone) {
  EXPECT_EQ(qx_srv_lines_send_message(1, "sip:ops@192.0.2.10", "Checking call on 1 was not successfull"), 0);
  EXPECT_TRUE(phone.has_record("message 1 sip:ops@192.0.2.10 Checking call on 1 was not successfull"));
}

// Calls run on both lines so the test can show which calls a failed registration hangs up.
TEST_F(LinesEventsTest, RegistrationOutcomesAreRecorded) {
  running_call(1, 8);
  running_call(2, 9);
  recorder().take();
  phone.clear_records();

  LogCapture log;
  // A successful outcome stores code and text and hangs nothing up.
  phone.reg_state(1, "OK", 200, 1);
  LINE_STATE a = state_of_cfg(cfg_a_);
  EXPECT_EQ(a.registered, LINE_REGISTERED);
  EXPECT_EQ(a.reg_state_code, 200);
  EXPECT_EQ(TEXT_OF(a, reg_state_string), "OK");
  EXPECT_TRUE(phone.records().empty());  // nothing hung up

  phone.reg_state(1, "Forbidden", 403, 0);
  const std::string out = log.take();
  a = state_of_cfg(cfg_a_);
  EXPECT_EQ(a.registered, LINE_NOT_REGISTERED);
  EXPECT_EQ(a.reg_state_code, 403);
  EXPECT_EQ(TEXT_OF(a, reg_state_string), "Forbidden");
  EXPECT_EQ(phone.records(), std::vector<std::string>{"hangup 8"});  // only the calls of that line
  EXPECT_EQ(recorder().take(), (std::vector<std::string>{"reg 1 1", "reg 1 0"}));
  EXPECT_NE(out.find("info Call server lines] line {1} {server:192.0.2.10, domain:, registrar:, user:alice} was "
                     "registered "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("err  Call server lines] line {1} {server:192.0.2.10, domain:, registrar:, user:alice} was not "
                     "registered "),
            std::string::npos);

  // reason texts: longer than 1024 are cut to 1023, 1024 stays whole; no text is empty
  for (const auto& [length, stored] : {std::pair<size_t, size_t>{1100, 1023}, {1024, 1024}, {0, 0}}) {
    const std::string reason(length, 'r');
    // A null reason is stored as empty text.
    phone.reg_state(2, length == 0 ? nullptr : reason.c_str(), 503, 0);
    EXPECT_EQ(TEXT_OF(state_of_cfg(cfg_b_), reg_state_string).size(), stored) << length;
  }
  // an outcome for an account without a row changes nothing
  phone.reg_state(17, "OK", 200, 1);
  EXPECT_EQ(recorder().count("reg 17 1"), 0);
}
