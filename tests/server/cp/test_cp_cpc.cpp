// The CPC processors: the frame codec, the report layouts of the three processors, and whole dialogues with
// a scripted lift on the virtual-time phone (the server's frames and their instants, the record left).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "cp_lift_script.h"
#include "fake_cp_fixture.h"
#include "server/cp/call_records.h"
#include "server/cp/cp_cpc.h"

namespace fake_cp {
namespace {

// The buffer holds CPC_MSG_MAX characters plus the terminator. A frame is 'C', the digits, a check
// digit and 'D', so 37 digits give the 40 characters the next test checks.
std::string enc(const std::string& digits, int variant) {
  char out[CPC_MSG_MAX + 1];
  dtmf_msg_cpc_encode(out, digits.c_str(), variant);
  return out;
}

// ---- codec ----

struct ENCODE_CASE {
  const char* digits;
  // This is the check digit variant. The dialogues use 1 for DB_CPC_KONE and 0 for the other
  // processors.
  int variant;
  const char* frame;
};

TEST(CpcCodec, EncodesWithCheckDigitAndRepeatMarks) {
  // The same digits differ between the variants only in the check digit: "022" gives "C02B4D" with
  // variant 1 and "C02B7D" with variant 0. As "0000" → "C0B0B0D" shows, a character equal to the
  // one before it is sent as 'B', and the check digit follows the same rule.
  const ENCODE_CASE cases[] = {
      {"022", 1, "C02B4D"},   {"03", 1, "C03BD"},   {"0601", 1, "C06017D"},
      {"0000", 1, "C0B0B0D"}, {"02", 1, "C02BD"},   {"01", 1, "C01BD"},
      {"111", 1, "C1B13D"},   {"022", 0, "C02B7D"}, {"03", 0, "C035D"},
      {"0601", 0, "C0601BD"}, {"02", 0, "C024D"},   {"01", 0, "C013D"},
      {"0000", 0, "C0B0B4D"}, {"111", 0, "C1B16D"}, {"042112345678", 0, "C0421B23456785D"},
      {"0A0A", 1, "C0A0A0D"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.digits, c.variant), c.frame) << c.digits << " variant " << c.variant;
  // At most 37 digits are framed.
  EXPECT_EQ(enc(std::string(40, '1'), 1).size(), 40u);
}

// valid is the expected return of dtmf_msg_cpc_decode, and digits is the expected output, which is
// empty for a refused frame.
struct DECODE_CASE {
  std::string frame;
  int variant;
  int valid;
  const char* digits;
};

TEST(CpcCodec, DecodesOnlyValidFrames) {
  // The cases show that input is read in either case while the output comes back in upper case
  // ("C0a0a0d" → "0A0A"). A check digit of the other variant is refused, and so is any extra
  // character after 'D'.
  const DECODE_CASE cases[] = {
      {"C02B4D", 1, 1, "022"}, {"c02b4d", 1, 1, "022"},  // lower case
      {"C024D", 0, 1, "02"},   {"C024D", 1, 0, ""},      // the other check digit
      {"C01BD", 1, 1, "01"},                             // the check digit sent as 'B'
      {"C02BD", 0, 0, ""},     {"C0B0B0D", 1, 1, "0000"}, {"C0a0a0d", 1, 1, "0A0A"},
      {"C0BD", 1, 0, ""},    // 4 characters
      {"C02*4D", 0, 0, ""},  // '*' is not a digit here
      {"C02#4D", 0, 0, ""},    {"X024D", 0, 0, ""},       {"C024E", 0, 0, ""},
      {"C02C4D", 0, 0, ""},    {"C0B0B0D0", 1, 0, ""},    {"", 1, 0, ""},
  };
  for (const auto& c : cases) {
    char out[CPC_DIGITS_MAX + 1];
    EXPECT_EQ(dtmf_msg_cpc_decode(out, c.frame.data(), c.frame.size(), c.variant, 0), c.valid) << c.frame;
    // The output is compared for refused frames too, so the decoder must leave an empty string
    // when it returns 0.
    EXPECT_STREQ(out, c.digits) << c.frame;
  }
  // 40 characters are the most a frame has; 41 are refused although the check would fit.
  const std::string longest = enc(std::string(37, '3'), 0);
  ASSERT_EQ(longest.size(), 40u);
  char out[CPC_DIGITS_MAX + 1];
  EXPECT_EQ(dtmf_msg_cpc_decode(out, longest.data(), longest.size(), 0, 0), 1);
  // The frame is 'C', 37 zeros and 'B', followed by longest's last two characters, its check digit
  // and 'D', which makes 41 characters.
  std::string too_long = "C" + std::string(37, '0') + "B" + longest.substr(longest.size() - 2);
  ASSERT_EQ(too_long.size(), 41u);
  EXPECT_EQ(dtmf_msg_cpc_decode(out, too_long.data(), too_long.size(), 0, 0), 0);
  // '*' and '#' pass only when asked for.
  EXPECT_EQ(dtmf_msg_cpc_decode(out, "C*#9D", 5, 1, 1), 1);
  EXPECT_STREQ(out, "*#");
}

TEST(CpcCodec, EveryEncodedFrameDecodesToItsDigits) {
  // The fixed seed keeps the 20000 cases the same on every run. Lengths are 2 + rng() % 36, so
  // from 2 to 37 digits, the most a frame carries.
  std::mt19937 rng(42);
  const char alphabet[] = "0123456789A";
  for (int i = 0; i < 20000; ++i) {
    std::string digits(2 + rng() % 36, '0');
    for (char& c : digits) c = alphabet[rng() % 11];
    for (int variant = 0; variant < 2; ++variant) {
      const std::string frame = enc(digits, variant);
      // The frame never has two equal neighbours, which is what the 'B' repeat mark ensures,
      // checked here over the whole frame, 'C' and 'D' included.
      for (size_t k = 1; k < frame.size(); ++k) ASSERT_NE(frame[k], frame[k - 1]) << frame;
      char out[CPC_DIGITS_MAX + 1];
      ASSERT_EQ(dtmf_msg_cpc_decode(out, frame.data(), frame.size(), variant, 0), 1) << frame;
      ASSERT_EQ(std::string(out), digits) << frame;
    }
  }
}

// ---- identification and error reports ----

TEST(CpcReports, IdentificationStartsWhereTheProcessorPutsIt) {
  // Per the cases, mode 1 starts the identification right after the four-digit code. Mode 0 starts
  // it after 17 digits, and mode 2 needs at least six digits after the code or gives none. Every
  // mode cuts it to 32 characters.
  struct CASE {
    std::string digits;
    int mode;
    const char* ident;
  } cases[] = {
      {"0421" + std::string(13, '0'), 0, ""},
      {"0421" + std::string(13, '0') + "7", 0, "7"},
      {"0421", 1, ""},
      {"04215", 1, "5"},
      {"042612345678", 1, "12345678"},
      {"042112345", 2, ""},
      {"0421123456", 2, "123456"},
      {"0421" + std::string(33, '9'), 1, "99999999999999999999999999999999"},  // cut to 32
  };
  for (const auto& c : cases) {
    char ident[CPC_IDENT_MAX + 1];
    cp_cpc_parse_ident(c.digits.c_str(), c.mode, ident);
    EXPECT_STREQ(ident, c.ident) << c.digits << " mode " << c.mode;
  }
}

TEST(CpcReports, ReportLayoutsOfTheThreeModes) {
  // Per the cases, mode 2 reads four digits, a state digit and the identification up to 'A', then
  // a shaft digit and a unit digit after it. Digit 1 gives state 1, while 0 and the mode 0 '9'
  // give 0. -1 means a missing shaft or unit, and the stuck button case with mode 2 gets none even
  // after "A23".
  struct CASE {
    std::string digits;
    int mode;
    int type;
    const char* ident;
    int state, shaft, unit;
  } cases[] = {
      {"0490"
       "0000"
       "1"
       "987654"
       "A23",
       2, ERROR_CALL_TYPE_BATTERY_FAILED, "987654", 1, 2, 3},
      {"0490"
       "0000"
       "0"
       "987654",
       2, ERROR_CALL_TYPE_BATTERY_FAILED, "987654", 0, -1, -1},
      {"0431"
       "0000"
       "1"
       "55"
       "A23",
       2, ERROR_CALL_TYPE_STUCKED_BUTTON, "55", 1, -1, -1},
      {"0484"
       "000000000000"
       "1"
       "4242"
       "A7",
       0, ERROR_CALL_TYPE_RESCUE_ACTION, "4242", 1, 7, -1},
      {"0484"
       "000000000000"
       "9"
       "4242",
       0, ERROR_CALL_TYPE_RESCUE_ACTION, "4242", 0, -1, -1},
      {"0491"
       "77"
       "A",
       1, ERROR_CALL_TYPE_AUDIO, "77", 0, -1, -1},  // nothing after the 'A'
      {"0490"
       "12"
       "AA5",
       1, ERROR_CALL_TYPE_BATTERY_FAILED, "12", 0, -1, 5},  // 'A' is no shaft
      {"0490"
       "A12",
       1, ERROR_CALL_TYPE_BATTERY_FAILED, "", 0, 1, 2},
      {"0490123", 2, ERROR_CALL_TYPE_BATTERY_FAILED, "", 0, -1, -1},  // too short for anything
      {"0490", 1, ERROR_CALL_TYPE_BATTERY_FAILED, "", 0, -1, -1},
  };
  for (const auto& c : cases) {
    CPC_ERROR_REPORT r;
    cp_cpc_parse_report(c.digits.c_str(), c.mode, c.type, &r);
    EXPECT_STREQ(r.ident, c.ident) << c.digits;
    EXPECT_EQ(r.error_state, c.state) << c.digits;
    EXPECT_EQ(r.shaft, c.shaft) << c.digits;
    EXPECT_EQ(r.unit, c.unit) << c.digits;
  }
}

// ---- dialogues ----

constexpr int kLine = 1;
constexpr int kCall = 9;
const char* const kNumber = "0607111222";

// This names the table in which the dialogue must leave its one row; the other table must stay
// empty.
enum RECORD { CHECKING, ERROR };

struct CPC_DIALOGUE {
  const char* title;
  const char* processor;
  std::vector<std::string> replies;  // the lift's answer to each server message (see cp_lift_script.h)
  std::vector<std::string> frames;   // the server's messages
  RECORD record;
  // For ERROR, the type is also an index into the column array below. Its values must therefore
  // follow that order: rescue action, battery, stuck button, audio.
  int result;        // CHECKING: result; ERROR: type
  std::string text;  // CHECKING: result text
  std::string ident;
  int error_state = 0, shaft = -1, unit = -1;
  // An empty list skips the check. With the call confirmed at 50 ms, the first key goes out at
  // 2050 in the dialogues that check it.
  std::vector<uint32_t> first_keys = {};  // instants of the server messages' first keys, when checked
};

const std::string kIdentN = "C0421B23456785D";  // DB_CPC_ANTENNA: 0421 + 12345678
// This battery report uses the first mode 2 layout case, with the error ended (state 1), shaft 2
// and unit 3, encoded with variant 0.
const std::string kBatteryX =
    enc("0490"
        "0000"
        "1"
        "987654"
        "A23",
        0);

// The lower-case Kone dialogue sends these replies, and the decoder accepts them because it reads
// either case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For a silent lift, the opening frame goes out again every 12100 ms (2050, 14150, 26250, 38350).
// After the fourth try the call ends with COMMUNICATION_NOT_FINISHED.
const CPC_DIALOGUE kCpcDialogues[] = {
    {"antenna happy path",
     "DB_CPC_ANTENNA",
     {"C024D", kIdentN, "C013D", "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     1,
     "SUCCESS",
     "12345678",
     0,
     -1,
     -1,
     {2050, 6250, 12050}},
    {"kone needs 17 digits before its identification",
     "DB_CPC_KONE",
     {"C02BD", enc("0421" + std::string(13, '0') + "12345678", 1), "C01BD", "BYE"},
     {"C02B4D", "C03BD", "C06017D"},
     CHECKING,
     1,
     "SUCCESS",
     "12345678"},
    {"kone with a short identification message",
     "DB_CPC_KONE",
     {"C02BD", enc("0421" + std::string(13, '0'), 1), "C01BD", "BYE"},
     {"C02B4D", "C03BD", "C06017D"},
     CHECKING,
     1,
     "SUCCESS",
     ""},
    {"kone lift sending lower case",
     "DB_CPC_KONE",
     {"c02bd", lower(enc("0426" + std::string(13, '0') + "4711", 1)), "c01bd", "BYE"},
     {"C02B4D", "C03BD", "C06017D"},
     CHECKING,
     1,
     "SUCCESS",
     "4711"},
    {"antenna ext happy path",
     "DB_CPC_ANTENNA_EXT",
     {"C024D", enc("0421123456", 0), "C013D", "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     1,
     "SUCCESS",
     "123456"},
    {"antenna ext battery report that ended",
     "DB_CPC_ANTENNA_EXT",
     {"C024D", kBatteryX, "C013D", "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     ERROR,
     ERROR_CALL_TYPE_BATTERY_FAILED,
     "",
     "987654",
     1,
     2,
     3},
    {"antenna stuck button carries no shaft",
     "DB_CPC_ANTENNA",
     {"C024D",
      enc("0431"
          "5555"
          "A23",
          0),
      "C013D", "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     ERROR,
     ERROR_CALL_TYPE_STUCKED_BUTTON,
     "",
     "5555",
     0,
     -1,
     -1},
    {"kone rescue action",
     "DB_CPC_KONE",
     {"C02BD",
      enc("0484"
          "000000000000"
          "1"
          "4242"
          "A7",
          1),
      "C01BD", "BYE"},
     {"C02B4D", "C03BD", "C06017D"},
     ERROR,
     ERROR_CALL_TYPE_RESCUE_ACTION,
     "",
     "4242",
     1,
     7,
     -1},
    {"antenna ext audio report",
     "DB_CPC_ANTENNA_EXT",
     {"C024D",
      enc("0491"
          "00000"
          "31"
          "A45",
          0),
      "C013D", "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     ERROR,
     ERROR_CALL_TYPE_AUDIO,
     "",
     "31",
     0,
     4,
     5},
    {"silent lift gets the opening four times",
     "DB_CPC_ANTENNA",
     {},
     {"C02B7D", "C02B7D", "C02B7D", "C02B7D"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     "",
     0,
     -1,
     -1,
     {2050, 14150, 26250, 38350}},
    {"an invalid frame is answered by the last message again",
     "DB_CPC_ANTENNA",
     {"C025D", "C024D", kIdentN, "C013D", "BYE"},
     {"C02B7D", "C02B7D", "C035D", "C0601BD"},
     CHECKING,
     1,
     "SUCCESS",
     "12345678"},
    {"four invalid frames",
     "DB_CPC_ANTENNA",
     {"C025D", "C025D", "C025D", "C025D"},
     {"C02B7D", "C02B7D", "C02B7D", "C02B7D"},
     CHECKING,
     0,
     "INVALID_MSG_RECEIVED",
     ""},
    {"kone refuses the antenna check digit",
     "DB_CPC_KONE",
     {"C024D", "C024D", "C024D", "C024D"},
     {"C02B4D", "C02B4D", "C02B4D", "C02B4D"},
     CHECKING,
     0,
     "INVALID_MSG_RECEIVED",
     ""},
    {"unexpected message while waiting for 02",
     "DB_CPC_ANTENNA",
     {"C035D", "C035D", "C035D", "C035D"},
     {"C02B7D", "C02B7D", "C02B7D", "C02B7D"},
     CHECKING,
     0,
     "CPC_EXPECTED_DIFFERENT_CHARACTER(02,03)",
     ""},
    {"unexpected message while waiting for 01",
     "DB_CPC_ANTENNA",
     {"C024D", kIdentN, "C024D", "C024D", "C024D", "C024D"},
     {"C02B7D", "C035D", "C0601BD", "C0601BD", "C0601BD", "C0601BD"},
     CHECKING,
     0,
     "CPC_EXPECTED_DIFFERENT_CHARACTER(01,02)",
     "12345678"},
    {"unknown message while waiting for the identification",
     "DB_CPC_ANTENNA",
     {"C024D", enc("0555123", 0), "BYE"},
     {"C02B7D", "C035D", "C035D"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     ""},
    {"report whose 01 never comes leaves no error call",
     "DB_CPC_ANTENNA_EXT",
     {"C024D", kBatteryX},
     {"C02B7D", "C035D", "C0601BD", "C0601BD", "C0601BD", "C0601BD"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     "987654"},
    {"the lift hangs up in the middle",
     "DB_CPC_ANTENNA",
     {"C024D", "BYE"},
     {"C02B7D", "C035D"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     ""},
    {"a message still buffered at the hang-up counts",
     "DB_CPC_ANTENNA",
     {"C024D", kIdentN, "C013D|BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     1,
     "SUCCESS",
     "12345678"},
    {"42 keys without a pause",
     "DB_CPC_ANTENNA",
     {"C024D", kIdentN, "C013D" + std::string(37, '1'), "BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     "12345678"},
    {"keys after the end of a report turn it into a failure",
     "DB_CPC_ANTENNA_EXT",
     {"C024D", kBatteryX, "C013D/" + std::string(42, '1') + "|BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     0,
     "COMMUNICATION_NOT_FINISHED",
     "987654"},
    {"41 keys after the end change nothing",
     "DB_CPC_ANTENNA",
     {"C024D", kIdentN, "C013D/" + std::string(41, '1') + "|BYE"},
     {"C02B7D", "C035D", "C0601BD"},
     CHECKING,
     1,
     "SUCCESS",
     "12345678"},
    {"the line loses its registration",
     "DB_CPC_ANTENNA",
     {"C024D", "LOST"},
     {"C02B7D", "C035D"},
     CHECKING,
     0,
     "LINE_UNREGISTERED",
     ""},
    {"the inactivity limit passes", "DB_CPC_KONE", {"TIMEOUT"}, {"C02B4D"}, CHECKING, 0, "TIMEOUT_EXPIRED", ""},
};

class CpcDialogue : public CpmTest, public testing::WithParamInterface<CPC_DIALOGUE> {};

// The number gets a single lift carrying the dialogue's identification. The incoming call is
// answered, confirmed at 50 ms, and the scripted lift then runs until the 70000 ms limit.
TEST_P(CpcDialogue, FramesAndRecord) {
  const CPC_DIALOGUE& d = GetParam();
  const int variant = std::string(d.processor) == "DB_CPC_KONE" ? 1 : 0;
  const int tel_num = add_tel_num(kNumber, d.processor);
  // The number has only this lift, so the record is expected to name it even when the
  // identification is empty.
  const int lift = add_lift(tel_num, d.ident, "shaft A");
  add_line(kLine, false);

  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().advance(50);
  phone().confirm(kCall);
  const LIFT_RUN run = run_lift(phone(), kLine, kCall, d.replies, true, 70000);

  EXPECT_EQ(run.messages, d.frames);
  if (!d.first_keys.empty()) {
    EXPECT_EQ(run.first_key, d.first_keys);
  }
  // Whole, valid frames only, their keys 400 ms apart.
  size_t k = 0;
  // k walks the flat key_times list across the messages. Only the spacing inside a frame is
  // checked, not the gap between frames.
  for (size_t m = 0; m < run.messages.size(); ++m) {
    char out[CPC_DIGITS_MAX + 1];
    EXPECT_EQ(dtmf_msg_cpc_decode(out, run.messages[m].data(), run.messages[m].size(), variant, 0), 1)
        << run.messages[m];
    for (size_t i = 1; i < run.messages[m].size(); ++i)
      EXPECT_EQ(run.key_times[k + i] - run.key_times[k + i - 1], CPC_KEY_SPACING_MS) << run.messages[m];
    k += run.messages[m].size();
  }
  // After the dialogue no call processor is left and no timer is pending.
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);

  const auto checking = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  const auto errors = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL);
  ASSERT_EQ(checking.size(), d.record == CHECKING ? 1u : 0u);
  ASSERT_EQ(errors.size(), d.record == ERROR ? 1u : 0u);
  if (d.record == CHECKING) {
    EXPECT_EQ(checking[0].result, d.result);
    EXPECT_EQ(checking[0].result_string, d.text);
    EXPECT_EQ(checking[0].lift_id, d.ident);
    EXPECT_EQ(checking[0].lift, lift);
    EXPECT_EQ(checking[0].type, CHECKING_CALL_INCOMING);
  } else {
    const ERROR_CALL& e = errors[0];
    EXPECT_EQ(e.type, d.result);
    EXPECT_EQ(e.lift_id, d.ident);
    EXPECT_EQ(e.call_state, d.error_state);
    EXPECT_EQ(e.shaft_number, d.shaft);
    EXPECT_EQ(e.audio_unit_position, d.unit);
    EXPECT_EQ(e.lift, lift);
    EXPECT_EQ(e.lift_tel_num, tel_num);
    const auto l = row_by_id<LIFT_S>(TABLE_TYPE_LIFT, lift);
    // The column order must match the ERROR_CALL_TYPE values used as indexes below.
    const int32_t column[] = {l.last_rescue_action_error_call, l.last_battery_failed_error_call,
                              l.last_stucked_button_error_call, l.last_audio_error_call};
    EXPECT_EQ(column[d.result], e.id);
  }
}

INSTANTIATE_TEST_SUITE_P(Processors, CpcDialogue, testing::ValuesIn(kCpcDialogues),
                         [](const testing::TestParamInfo<CPC_DIALOGUE>& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character becomes '_'. The titles must therefore still
                           // be unique after this change.
                           std::string name;
                           for (const char* p = info.param.title; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A lift that answers while the server is still sending: the answer waits until the frame on the wire
// is complete, so the wire never carries two frames mixed.
TEST_F(CpmTest, CpcAnswerWaitsForTheFrameOnTheWire) {
  add_tel_num(kNumber, "DB_CPC_ANTENNA");
  add_line(kLine, false);
  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().advance(50);
  phone().confirm(kCall);
  // The opening frame's six keys go out at 2050 through 4050, and the lift's five keys arrive 50
  // ms apart from 2100.
  phone().advance(2050);  // t = 2100: the opening frame's first key has gone out
  for (char c : std::string("C024D")) {
    phone().digit(kCall, c);
    phone().advance(50);
  }
  phone().advance(4000);
  std::string wire;
  std::vector<uint32_t> times;
  for (const auto& s : phone().sent) {
    wire += s.digit;
    times.push_back(s.t);
  }
  // The "02" was complete at 3300, while "022" went on until 4050; "03" follows 100 ms after.
  EXPECT_EQ(wire, "C02B7DC035D");
  // The first six instants are the opening frame's keys, 400 ms apart. The answer frame starts at
  // 4150 and goes on every 400 ms to 5750.
  EXPECT_EQ(times, (std::vector<uint32_t>{2050, 2450, 2850, 3250, 3650, 4050, 4150, 4550, 4950, 5350, 5750}));
  phone().caller_ends(kCall);
}

// An error report that ended solves the open reports of the same kind before it.
TEST_F(CpmTest, CpcEndedReportSolvesTheOpenOne) {
  const int tel_num = add_tel_num(kNumber, "DB_CPC_ANTENNA_EXT");
  add_lift(tel_num, "987654");
  add_line(kLine, false);
  const std::string began =
      enc("0490"
          "0000"
          "0"
          "987654"
          "A23",
          0);
  // The first call reports the battery error as begun (state 0), and the second reports it as
  // ended. The second report must set the first one's solution time to its own time stamp.
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(phone().incoming(kLine, call, kNumber), CP_ANSWER);
    phone().advance(50);
    phone().confirm(call);
    run_lift(phone(), kLine, call, {"C024D", call == 0 ? began : kBatteryX, "C013D", "BYE"}, true,
             phone().now() + 40000);
    phone().advance(5000);
  }
  const auto rows = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].call_state, 0);
  EXPECT_EQ(rows[0].solution_time, rows[1].time_stamp);
  EXPECT_STREQ(rows[0].note, "DB_ERROR_CALL_SOLVED_BY_SERVER");
  EXPECT_EQ(rows[1].call_state, 1);
  EXPECT_STREQ(rows[1].note, "DB_ERROR_CALL_END");
}

// A call that ends while its frame is going out takes the rest of the frame and its poll with it: a new
// call on the same call id hears none of it.
TEST_F(CpmTest, CpcEndedCallLeavesNothingForTheNextCallOnItsId) {
  add_tel_num(kNumber, "DB_CPC_KONE");
  add_tel_num("0607999888", "DB_ACCEPT");
  add_line(kLine, false);
  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().advance(50);
  phone().confirm(kCall);
  // The Kone opening frame's keys come at 2050 and 2450, so by 2550 only "C0" has been sent.
  phone().advance(2500);  // "C0" have gone out
  phone().caller_ends(kCall);
  ASSERT_EQ(phone().incoming(kLine, kCall, "0607999888"), CP_ANSWER);
  phone().confirm(kCall);
  phone().advance(11000);
  std::string wire;
  for (const auto& k : phone().sent) wire += k.digit;
  // The wire holds "C0" from the first call followed by the second call's keys, with no further
  // key of the Kone frame.
  EXPECT_EQ(wire, "C05");
  phone().caller_ends(kCall);
  EXPECT_EQ(phone().pending_timers(), 0u);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0].result_string, "COMMUNICATION_NOT_FINISHED");
  EXPECT_STREQ(rows[1].result_string, "SUCCESS");
}

}  // namespace
}  // namespace fake_cp
