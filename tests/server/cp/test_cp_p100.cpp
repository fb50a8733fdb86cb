// The P100 processor: the message check, what a message says, and whole dialogues with a scripted lift on
// the virtual-time phone (the server's keys and their instants, the record left).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cp_lift_script.h"
#include "fake_cp_fixture.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_p100.h"

namespace fake_cp {
namespace {

// A message with a correct length key and check: kind, payload.
std::string msg(char kind, const std::string& payload) {
  // Builds kind, length key, payload and two check keys; the check keys are the high and low hex
  // digits of the sum of the values of every key before them. For '3' and "12345678" the sum is 3
  // + 8 + 36 = 47, so 47/16 = 2 gives '2' and 47%16 = 15 gives '#', which yields "38123456782#".
  static const char kKey[] = "0123456789ABCD*#";
  std::string m(1, kind);
  m += kKey[payload.size() & 15];
  m += payload;
  int sum = 0;
  for (char c : m) sum += dtmf_msg_p100_char_value(c);
  m += kKey[(sum / 16) & 15];
  m += kKey[sum % 16];
  return m;
}

// Per the rows, a valid message has a kind no higher than '5', a length key that reads as a value
// n, exactly n + 4 keys and both check keys right; "0000" is the shortest.
TEST(P100Message, Check) {
  const struct {
    std::string m;
    int valid;
  } cases[] = {
      {"38123456782#", 1},
      {"2*12345678801A234C", 1},
      {"0000", 1},
      {"38abcd123443", 1},                      // lower-case a..d count 10..13
      {"1#" + std::string(15, '0') + "10", 1},  // n = 15
      {"2E" + std::string(14, '1') + "1E", 1},  // 'E' reads 14 (not a key, but its value)
      {"3e123456782#", 0},                      // lower-case 'e' is no length
      {"38123456782*", 0},                      // check one off
      {"38123456782#0", 0},                     // longer than n + 4
      {"3812345678#", 0},
      {"6006", 0},  // kind above '5'
      {"000", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dtmf_msg_p100_check(c.m.data(), c.m.size()), c.valid) << c.m;
  // These tie msg() to literal messages from the table above, so the helper and the checker agree.
  EXPECT_EQ(msg('3', "12345678"), "38123456782#");
  EXPECT_EQ(msg('2', "12345678801A23"), "2*12345678801A234C");
}

// The rows expect kind '3' with an eight-key payload to be a checking message with that ident.
// Kind '2' is expected to be a failure whose ident is the first eight payload keys, followed by a
// two-key code, a state key, then 'A' with shaft and unit. A lower-case 'a' gives no place, the
// stuck-button code never has one, and an unknown code leaves type 0.
TEST(P100Message, WhatAValidMessageSays) {
  const struct {
    std::string m;
    int kind;
    const char* ident;
    int type, state, shaft, unit;
  } cases[] = {
      {msg('3', "12345678"), P100_MSG_CHECKING, "12345678", 0, 0, -1, -1},
      {msg('3', "1234"), P100_MSG_OTHER, "", 0, 0, -1, -1},  // kind '3' of another length
      {msg('0', ""), P100_MSG_OTHER, "", 0, 0, -1, -1},
      {msg('2', "12345678801A23"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_BATTERY_FAILED, 1, 2, 3},
      {msg('2', "12345678500A9"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_RESCUE_ACTION, 0, 9, -1},
      {msg('2', "12345678101A23"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_STUCKED_BUTTON, 1, -1, -1},
      {msg('2', "12345678200a23"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_AUDIO, 0, -1, -1},  // 'a'
      {msg('2', "12345678200A2"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_AUDIO, 0, 2, -1},
      {msg('2', "12345678801A"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_BATTERY_FAILED, 1, -1, -1},
      {msg('2', "12345678801"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_BATTERY_FAILED, 1, -1, -1},
      {msg('2', "12345678931A23"), P100_MSG_FAILURE, "12345678", 0, 1, -1, -1},  // unknown code
      // Shorter than its fields: only payload keys are read, never the check keys behind it.
      {msg('2', "123"), P100_MSG_FAILURE, "123", 0, 0, -1, -1},
      {msg('2', "1234567880"), P100_MSG_FAILURE, "12345678", ERROR_CALL_TYPE_BATTERY_FAILED, 0, -1, -1},
  };
  for (const auto& c : cases) {
    // Parsing is only exercised on messages that pass the check.
    ASSERT_EQ(dtmf_msg_p100_check(c.m.data(), c.m.size()), 1) << c.m;
    P100_MESSAGE out;
    cp_p100_parse(c.m.data(), c.m.size(), &out);
    EXPECT_EQ(out.kind, c.kind) << c.m;
    EXPECT_STREQ(out.ident, c.ident) << c.m;
    // Only failures carry a type, state, shaft and unit worth comparing.
    if (c.kind != P100_MSG_FAILURE) continue;
    EXPECT_EQ(out.error_type, c.type) << c.m;
    EXPECT_EQ(out.error_state, c.state) << c.m;
    EXPECT_EQ(out.shaft, c.shaft) << c.m;
    EXPECT_EQ(out.unit, c.unit) << c.m;
  }
}

// ---- dialogues ----

constexpr int kLine = 1;
constexpr int kCall = 11;
const char* const kNumber = "0607333444";

// Names which table must hold the call's single row: checking calls or error calls.
enum RECORD { CHECKING, ERROR };

struct P100_DIALOGUE {
  const char* title;
  // What the scripted lift does in turn, handed to run_lift.
  std::vector<std::string> replies;
  std::string keys;  // the server's keys, in order
  RECORD record;
  int result;  // CHECKING: result; ERROR: type
  std::string text;
  std::string ident;
  int error_state = 0, shaft = -1, unit = -1;
  // Instants of the server's keys in ms from the call's arrival; when the list is empty they are
  // not checked.
  std::vector<uint32_t> times = {};  // instants of the server's keys, when checked
};

// kCheck equals "38123456782#", and kBad differs only in its last check key, so kBad fails the
// check.
const std::string kCheck = msg('3', "12345678");
const std::string kBad = "38123456782*";

// Per the rows, the server sends 'D' first, 'C' after each bad message and 'A' after an accepted
// one. With the confirmation at 50, an unanswered 'D' goes at 2050 and again at 12100, 22150 and
// 32200, then TIMEOUT_OCCURED. Four bad messages give INVALID_MSG_RECEIVED. Twenty keys without a
// pause, twelve of kCheck plus eight more, give MSG_TOO_LONG.
const P100_DIALOGUE kP100Dialogues[] = {
    {"checking message", {kCheck, "BYE"}, "DA", CHECKING, 1, "SUCCESS", "12345678", 0, -1, -1, {2050, 5100}},
    {"battery report that ended",
     {msg('2', "12345678801A23"), "BYE"},
     "DA",
     ERROR,
     ERROR_CALL_TYPE_BATTERY_FAILED,
     "",
     "12345678",
     1,
     2,
     3},
    {"stuck button never carries a place",
     {msg('2', "12345678101A23"), "BYE"},
     "DA",
     ERROR,
     ERROR_CALL_TYPE_STUCKED_BUTTON,
     "",
     "12345678",
     1,
     -1,
     -1},
    {"audio report without a place",
     {msg('2', "12345678200"), "BYE"},
     "DA",
     ERROR,
     ERROR_CALL_TYPE_AUDIO,
     "",
     "12345678",
     0,
     -1,
     -1},
    {"report shorter than its fields",
     {msg('2', "123"), "BYE"},
     "DA",
     ERROR,
     ERROR_CALL_TYPE_RESCUE_ACTION,
     "",
     "123",
     0,
     -1,
     -1},
    {"message of kind 0 is unexpected", {"0000", "BYE"}, "DA", CHECKING, 0, "UNEXPECTED_MSG_RECEIVED", ""},
    {"kind 3 of another length is unexpected",
     {msg('3', "1234"), "BYE"},
     "DA",
     CHECKING,
     0,
     "UNEXPECTED_MSG_RECEIVED",
     ""},
    {"a bad message is answered by C", {kBad, kCheck, "BYE"}, "DCA", CHECKING, 1, "SUCCESS", "12345678"},
    {"four bad messages", {kBad, kBad, kBad, kBad}, "DCCC", CHECKING, 0, "INVALID_MSG_RECEIVED", ""},
    {"silent lift gets D four times",
     {},
     "DDDD",
     CHECKING,
     0,
     "TIMEOUT_OCCURED",
     "",
     0,
     -1,
     -1,
     {2050, 12100, 22150, 32200}},
    {"a time-out after a bad message repeats C", {kBad}, "DCCC", CHECKING, 0, "TIMEOUT_OCCURED", ""},
    {"twenty keys without a pause", {kCheck + "12345678"}, "D", CHECKING, 0, "MSG_TOO_LONG", ""},
    {"keys after the accepted message",
     {kCheck + "/" + std::string(20, '1')},
     "DA",
     CHECKING,
     0,
     "MSG_TOO_LONG",
     "12345678"},
    {"nineteen keys after the accepted message change nothing",
     {kCheck + "/" + std::string(19, '1') + "|BYE"},
     "DA",
     CHECKING,
     1,
     "SUCCESS",
     "12345678"},
    {"a message still buffered at the hang-up counts", {kCheck + "|BYE"}, "D", CHECKING, 1, "SUCCESS", "12345678"},
    {"the lift hangs up at once", {"BYE"}, "D", CHECKING, 0, "COMMUNICATION_NOT_FINISHED", ""},
    {"the line loses its registration", {"LOST"}, "D", CHECKING, 0, "LINE_UNREGISTERED", ""},
    {"the inactivity limit passes", {kBad, "TIMEOUT"}, "DC", CHECKING, 0, "TIMEOUT_EXPIRED", ""},
};

class P100Dialogue : public CpmTest, public testing::WithParamInterface<P100_DIALOGUE> {};

TEST_P(P100Dialogue, KeysAndRecord) {
  const P100_DIALOGUE& d = GetParam();
  const int tel_num = add_tel_num(kNumber, "DB_P100");
  // The lift is stored under the row's ident, and the record is expected to reach this lift.
  const int lift = add_lift(tel_num, d.ident, "shaft B");
  add_line(kLine, false);

  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  // The confirmation falls at 50, so the key instants in the table include that offset.
  phone().advance(50);
  phone().confirm(kCall);
  const LIFT_RUN run = run_lift(phone(), kLine, kCall, d.replies, false, 70000);

  std::string keys;
  // The server's keys, joined into one string such as "DCA" for comparison.
  for (const auto& m : run.messages) keys += m;
  EXPECT_EQ(keys, d.keys);
  if (!d.times.empty()) {
    EXPECT_EQ(run.key_times, d.times);
  }
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);

  const auto checking = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  const auto errors = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL);
  ASSERT_EQ(checking.size(), d.record == CHECKING ? 1u : 0u);
  ASSERT_EQ(errors.size(), d.record == ERROR ? 1u : 0u);
  if (d.record == CHECKING) {
    EXPECT_EQ(checking[0].result, d.result);
    // result_string is compared with a std::string here, so EXPECT_EQ compares the text.
    EXPECT_EQ(checking[0].result_string, d.text);
    EXPECT_EQ(checking[0].lift_id, d.ident);
    EXPECT_EQ(checking[0].lift, lift);
    EXPECT_EQ(row_by_id<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, tel_num).last_checking_call_result_string, d.text);
  } else {
    const ERROR_CALL& e = errors[0];
    EXPECT_EQ(e.type, d.result);
    EXPECT_EQ(e.lift_id, d.ident);
    EXPECT_EQ(e.call_state, d.error_state);
    EXPECT_EQ(e.shaft_number, d.shaft);
    EXPECT_EQ(e.audio_unit_position, d.unit);
    EXPECT_EQ(e.lift, lift);
    // The lift keeps its latest error call of each type in its own column. The array is indexed by
    // the error type, so its order must follow the type values: rescue action, battery, stuck
    // button, audio.
    const auto l = row_by_id<LIFT_S>(TABLE_TYPE_LIFT, lift);
    const int32_t column[] = {l.last_rescue_action_error_call, l.last_battery_failed_error_call,
                              l.last_stucked_button_error_call, l.last_audio_error_call};
    EXPECT_EQ(column[d.result], e.id);
  }
}

INSTANTIATE_TEST_SUITE_P(Processor, P100Dialogue, testing::ValuesIn(kP100Dialogues),
                         [](const testing::TestParamInfo<P100_DIALOGUE>& info) {
                           std::string name;
                           for (const char* p = info.param.title; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The identification the intercom sends with leading zeros finds the lift stored without them.
TEST_F(CpmTest, P100IdentificationMatchesItsNumber) {
  // Two lifts share the number, and only the one stored as "42" must match the sent "00000042";
  // the record keeps the ident as it was sent.
  const int tel_num = add_tel_num(kNumber, "DB_P100");
  add_lift(tel_num, "7", "other");
  const int lift = add_lift(tel_num, "42", "shaft C");
  add_line(kLine, false);
  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().advance(50);
  phone().confirm(kCall);
  run_lift(phone(), kLine, kCall, {msg('3', "00000042"), "BYE"}, false, 30000);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, 1);
  EXPECT_STREQ(rows[0].lift_id, "00000042");
  EXPECT_EQ(rows[0].lift, lift);
}

// Many calls at once each keep their own dialogue.
TEST_F(CpmTest, P100ConcurrentCalls) {
  add_line(kLine, false);
  // Forty calls on one line, with numbers 0607000010 to 0607000049, all confirmed at virtual 0.
  constexpr int kCalls = 40;
  for (int c = 0; c < kCalls; ++c) {
    const std::string number = "06070000" + std::to_string(10 + c);
    add_lift(add_tel_num(number, "DB_P100"), "");
    ASSERT_EQ(phone().incoming(kLine, c, number), CP_ANSWER);
    phone().confirm(c);
  }
  phone().advance(2100);  // every 'D' has gone out
  for (int c = 0; c < kCalls; ++c) {
    // Each call sends its own ident, "0000" followed by 1000 plus its index, with all keys given
    // at once.
    const std::string m = msg('3', "0000" + std::to_string(1000 + c));
    for (char k : m) phone().digit(c, k);
  }
  // One second lets each call's 'A' go out before the hang-ups.
  phone().advance(1000);
  for (int c = 0; c < kCalls; ++c) phone().caller_ends(c);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCalls));
  for (const auto& r : rows) {
    EXPECT_EQ(r.result, 1);
    // The number's last two digits minus 10 give back the call's index; "0607000023" gives 13,
    // whose ident must be "00001013".
    const int c = std::stoi(std::string(r.tel_num).substr(8)) - 10;
    EXPECT_EQ(std::string(r.lift_id), "0000" + std::to_string(1000 + c));
  }
  // Exactly two keys per call are expected: 'D' and 'A'.
  EXPECT_EQ(phone().sent.size(), 2u * kCalls);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
}

// A dialogue waiting for the lift costs a timer only when something is due: 'D' and its three repeats
// 10 s apart, then the failure, with no step in between.
TEST_F(CpmTest, P100WaitingCallWakesOnlyWhenSomethingIsDue) {
  add_lift(add_tel_num(kNumber, "DB_P100"), "");
  add_line(kLine, false);
  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().confirm(kCall);
  // fired counts the timers the phone has run, so the difference taken after the advance is this
  // call's wake-ups.
  const size_t before = phone().fired;
  phone().advance(60000);
  // With the confirmation at 0, the first 'D' goes at 2000 and each repeat 10050 ms after the
  // previous one.
  const std::vector<SENT_DIGIT> keys = {
      {2000, kCall, 'D'}, {12050, kCall, 'D'}, {22100, kCall, 'D'}, {32150, kCall, 'D'}};
  EXPECT_EQ(phone().sent, keys);
  // Per key: its hand-over and the deferred digit; per time-out: one step. Polling would be 6000 steps.
  EXPECT_LE(phone().fired - before, 2 * keys.size() + 4);
  // After the last time-out nothing is left scheduled, even though the call is still up.
  EXPECT_EQ(phone().pending_timers(), 0u);
  phone().caller_ends(kCall);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 1u);
  // The result stays TIMEOUT_OCCURED even though the caller hung up afterwards.
  EXPECT_STREQ(rows[0].result_string, "TIMEOUT_OCCURED");
}

}  // namespace
}  // namespace fake_cp
