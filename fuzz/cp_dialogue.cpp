// Fuzzes the dialogue processors that read a lift's keys (P100 and the three CPC variants) through the call
// processor manager, as the lines layer drives it, on the virtual-time phone (the tests' own): the lift's keys arrive
// at the instants the input gives, so the processors' key buffers, message checks, field readers, repeats and time-outs
// all run, and the call records are written to a real database.
//
// Input: byte 0 chooses the processor. Then events of two bytes, key and delay:
//   key % 24: 0-15 "0123456789ABCD*#", 16-19 "abcd", 20 the lift hangs up, 21 the line loses its
//   registration, 22 the line's inactivity limit passes, 23 wait until the server has sent its next message;
//   delay: the pause before the event, byte * 10 ms below 200, else (byte - 200) s.
// After the last event the call runs 70 s more, then the lift hangs up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_cp_phone.h"
#include "fuzz_env.h"
#include "server/cp/call_record_writer.h"
#include "server/cp/qx_srv_call_processor_manager.h"

using namespace qx_fuzz;

namespace {

constexpr int LINE = 1;
constexpr int CALL = 7;
const char* const PROCESSORS[] = {"DB_P100", "DB_CPC_ANTENNA", "DB_CPC_ANTENNA_EXT", "DB_CPC_KONE"};
constexpr size_t PROCESSOR_COUNT = sizeof PROCESSORS / sizeof PROCESSORS[0];

std::string number_of(size_t processor) { return "06070000" + std::to_string(10 + processor); }

void add_line() {
  LINE_CFG cfg = blank_row<LINE_CFG>();
  cfg.active = 1;
  cfg.max_inactivity_duration_ms = 120000;
  int cfg_id = 0;
  if (cnf_insert(TABLE_TYPE_LINE_CFG, &cfg, &cfg_id) != 1) abort();
  LINE_STATE state = blank_row<LINE_STATE>();
  state.line_id = LINE;
  state.line_cfg_id = cfg_id;
  int id = 0;
  if (rtdb_insert(TABLE_TYPE_LINE_STATE, &state, &id) != 1) abort();
}

// A server message is complete: a P100 lift hears every key as one, a CPC lift waits for the 'D'.
bool message_done(const fake_cp::FakeCpPhone& phone, size_t seen, bool cpc) {
  if (phone.sent.size() <= seen) return false;
  return !cpc || phone.sent.back().digit == 'D';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_console();
  open_databases();
  for (size_t p = 0; p < PROCESSOR_COUNT; ++p) {
    LIFT_TEL_NUM tel = blank_row<LIFT_TEL_NUM>();
    set_text(tel.tel_num, number_of(p));
    set_text(tel.lift_checking_call_resp_type, PROCESSORS[p]);
    tel.checking_call_periodicity = 72;
    int tel_id = 0;
    if (cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &tel, &tel_id) != 1) abort();
    LIFT_S lift = blank_row<LIFT_S>();
    set_text(lift.name, "lift");
    set_text(lift.lift_id, "12345678");
    lift.tel_num = tel_id;
    lift.rescue_active = 1;
    if (cnf_insert(TABLE_TYPE_LIFT, &lift, nullptr) != 1) abort();
  }
  add_line();
  // The manager as the server starts it (processors, record writer) over no lines layer, once: the
  // processors' rows stay in the runtime database. Stopped at exit, so the writer ends before the rest.
  fake_cp::start_manager();
  std::atexit(fake_cp::stop_manager);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader in(data, size);
  const size_t processor = in.u8() % PROCESSOR_COUNT;
  const bool cpc = processor != 0;
  {
    fake_cp::FakeCpPhone phone;
    if (phone.incoming(LINE, CALL, number_of(processor)) != CP_ANSWER) abort();
    phone.advance(50);
    phone.confirm(CALL);
    static const char KEYS[] = "0123456789ABCD*#abcd";
    size_t seen = 0;
    for (int events = 0; in.left() >= 2 && phone.alive(CALL) && events < 256; ++events) {
      const uint8_t key = in.u8() % 24, delay = in.u8();
      phone.advance(delay < 200 ? delay * 10u : (delay - 200u) * 1000u);
      if (!phone.alive(CALL)) break;
      if (key < 20) {
        phone.digit(CALL, KEYS[key]);
      } else if (key == 20) {
        phone.caller_ends(CALL);
      } else if (key == 21) {
        phone.registration_lost(LINE);
      } else if (key == 22) {
        phone.inactivity_timeout(CALL);
      } else {
        for (uint32_t waited = 0; waited < 15000 && phone.alive(CALL) && !message_done(phone, seen, cpc); waited += 10)
          phone.advance(10);
        seen = phone.sent.size();
        phone.advance(300);
      }
    }
    for (uint32_t waited = 0; waited < 70000 && phone.alive(CALL); waited += 1000) phone.advance(1000);
    if (phone.alive(CALL)) phone.caller_ends(CALL);
    phone.advance(100);  // the end of a call the server hung up
    if (qx_srv_cpm_instance_count() != 0 || phone.pending_timers() != 0) __builtin_trap();
  }
  // Records of earlier inputs would only make the database grow.
  call_record_writer_flush();
  if (db_exec(cnf_context(),
              "DELETE FROM CHECKING_CALL; DELETE FROM CHECKING_CALL_LAST; DELETE FROM ERROR_CALL; "
              "DELETE FROM ALARM_CALL; DELETE FROM ALARM_CALL_LAST;",
              nullptr, nullptr) != 0)
    abort();
  return 0;
}
