// DB_CUSTOM: the configured sequence goes out key by key with its pauses, at exact virtual instants, and
// the call is a success once the last key has gone.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/platform/settings.h"
#include "fake_cp_fixture.h"
#include "server/cp/call_records.h"

namespace fake_cp {
namespace {

// kLine and kCall are the ids the fake phone and the server use for the single line and call;
// every time in the table is counted from kT0.
constexpr int kLine = 1;
constexpr int kCall = 5;
const char* const kNumber = "0607555666";
constexpr uint32_t kT0 = 50;  // the confirmation

// DIGIT feeds the caller's key to the server, ERROR_ONLY reports a call error without ending the
// call, CALLER_ENDS ends the call and LINE_LOST drops the line's registration.
enum ACTION { DIGIT, CALLER_ENDS, ERROR_ONLY, LINE_LOST };

struct STEP {
  uint32_t t;  // after the confirmation
  ACTION action;
  char digit = 0;
};

struct CUSTOM_DIALOGUE {
  const char* title;
  const char* sequence;  // null: the setting is not in the file
  std::vector<STEP> script;
  std::string keys;
  std::vector<uint32_t> times;  // after the confirmation; empty: not checked
  int result;
  const char* text;
};

// Read from the rows, a key follows the previous key by 260 ms, and a pause ends 1000 ms later
// with its key 200 ms after that. So ",,5" gives 2200, and "1,2" gives 260 then 1460. A call that
// ends before the last key is not a success, and an error reported earlier becomes its result.
const CUSTOM_DIALOGUE kCustomDialogues[] = {
    {"default sequence, call up past the last key",
     nullptr,
     {{6100, CALLER_ENDS}},
     "#580917##24#",
     {2200, 2460, 2720, 2980, 3240, 3500, 3760, 4020, 5220, 5480, 5740, 6000},
     1,
     "SUCCESS"},
    {"default sequence, hung up after 5 s",
     nullptr,
     {{5000, CALLER_ENDS}},
     "#580917#",
     {2200, 2460, 2720, 2980, 3240, 3500, 3760, 4020},
     0,
     "COMMUNICATION_NOT_FINISHED"},
    {"trailing pauses are not waited for", "12,,", {{530, CALLER_ENDS}}, "12", {260, 520}, 1, "SUCCESS"},
    {"two pauses before the first key", ",,5", {{2300, CALLER_ENDS}}, "5", {2200}, 1, "SUCCESS"},
    {"a pause between keys", "1,2", {{3000, CALLER_ENDS}}, "12", {260, 1460}, 1, "SUCCESS"},
    {"only pauses: nothing to send", ",,,", {{8000, CALLER_ENDS}}, "", {}, 0, "COMMUNICATION_NOT_FINISHED"},
    {"at most 50 keys",
     "1234567890123456789012345678901234567890123456789012345",
     {{20000, CALLER_ENDS}},
     "12345678901234567890123456789012345678901234567890",
     {},
     1,
     "SUCCESS"},
    {"received digits are only logged",
     "12",
     {{100, DIGIT, '9'}, {300, DIGIT, '#'}, {600, CALLER_ENDS}},
     "12",
     {260, 520},
     1,
     "SUCCESS"},
    {"the line loses its registration", nullptr, {{3000, LINE_LOST}}, "#580", {}, 0, "LINE_UNREGISTERED"},
    {"keys go on after an error and may still succeed",
     "123",
     {{300, ERROR_ONLY}, {2000, CALLER_ENDS}},
     "123",
     {260, 520, 780},
     1,
     "SUCCESS"},
    {"an error before the last key is the result",
     "123",
     {{300, ERROR_ONLY}, {700, CALLER_ENDS}},
     "12",
     {260, 520},
     0,
     "TIMEOUT_EXPIRED"},
};

class CustomDialogue : public CpmTest, public testing::WithParamInterface<CUSTOM_DIALOGUE> {};

TEST_P(CustomDialogue, KeysAndRecord) {
  const CUSTOM_DIALOGUE& d = GetParam();
  if (d.sequence != nullptr) {
    ASSERT_EQ(settings_set(SETTINGS_CUSTOM_DTMF_SEQUENCE, d.sequence), 0);
  }
  const int tel_num = add_tel_num(kNumber, "DB_CUSTOM");
  add_lift(tel_num, "");
  add_line(kLine, false);

  ASSERT_EQ(phone().incoming(kLine, kCall, kNumber), CP_ANSWER);
  phone().advance(kT0);
  phone().confirm(kCall);
  for (const STEP& s : d.script) {
    // Step times count from kT0, so each advance is the gap from the current virtual time to the
    // step; the steps must come in ascending order.
    phone().advance(kT0 + s.t - phone().now());
    switch (s.action) {
      case DIGIT: phone().digit(kCall, s.digit); break;
      case CALLER_ENDS: phone().caller_ends(kCall); break;
      case ERROR_ONLY: qx_srv_cpm_call_error(kLine, kCall, CALL_ERROR_TIMEOUT_EXPIRED); break;
      case LINE_LOST: phone().registration_lost(kLine); break;
    }
  }
  // Lets every pending timer fire, so that any key still due shows up in sent.
  phone().advance(30000);

  std::string keys;
  std::vector<uint32_t> times;
  for (const auto& k : phone().sent) {
    keys += k.digit;
    // sent holds absolute instants, and subtracting kT0 makes them comparable to the table.
    times.push_back(k.t - kT0);
  }
  EXPECT_EQ(keys, d.keys);
  // Rows with an empty times list, the 50-key cap and the lost line, check only the keys.
  if (!d.times.empty()) {
    EXPECT_EQ(times, d.times);
  }
  // No call instance and no timer may outlive the call, however it ended.
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  EXPECT_EQ(phone().pending_timers(), 0u);
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, d.result);
  EXPECT_STREQ(rows[0].result_string, d.text);
  // The caller sends no identification here, so the record's lift_id stays empty.
  EXPECT_STREQ(rows[0].lift_id, "");
}

INSTANTIATE_TEST_SUITE_P(Processor, CustomDialogue, testing::ValuesIn(kCustomDialogues),
                         [](const testing::TestParamInfo<CUSTOM_DIALOGUE>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other title character becomes '_'; titles must still differ after
                           // that.
                           std::string name;
                           for (const char* p = info.param.title; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace fake_cp
