// Line reconfiguration from clients' LINE_CFG changes (posted from the change dispatch to the SIP thread),
// removal after a line's calls, the unregistration of every line at shutdown with its bounded wait, and the
// lookups of a line, with the fake phone and a real database.
#include <future>
#include <thread>

#include "test_lines_fixture.h"

using namespace lines_test;

namespace {

void put(char* field, size_t size, const std::string& value) {
  memset(field, 0, size);
  memcpy(field, value.data(), std::min(value.size(), size - 1));
}
// Takes sizeof of the named member itself, so the size handed to put always matches the field
// being written.
#define PUT(row, name, value) put((row).name, sizeof(row).name, value)

// Line A (active, registered as 1), line B (inactive), line C (active, registered as 2).
class LinesRegTest : public LinesTest {
 protected:
  // The rows are inserted before start(), and the layer hands out accounts in insertion order: A
  // gets 1, C gets 2, and the inactive B gets none. Reporting "OK" 200 for both registered lines,
  // then clearing the phone records and the recorder, gives every test a registered baseline in
  // which nothing from the start is left to compare.
  void SetUp() override {
    LinesTest::SetUp();
    a_ = insert_line_cfg(line_cfg("192.0.2.10", "alice", "pw-a", 1));
    b_ = insert_line_cfg(line_cfg("192.0.2.20", "bob", "pw-b", 0));
    c_ = insert_line_cfg(line_cfg("192.0.2.30", "carol", "pw-c", 1));
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(state_of_cfg(a_).line_id, 1);
    ASSERT_EQ(state_of_cfg(c_).line_id, 2);
    phone.reg_state(1, "OK", 200, 1);
    phone.reg_state(2, "OK", 200, 1);
    phone.clear_records();
    recorder().take();
  }
  // Reads the row back through the layer's own lookup, so each test edits the row the layer holds.
  // An unknown id returns 1 (see the lookup test with 999), which fails the expectation.
  LINE_CFG cfg(int id) {
    LINE_CFG row{};
    EXPECT_EQ(qx_srv_lines_get_line_cfg(id, &row), 0);
    return row;
  }
  // An incoming call followed by its confirmation leaves a running call on the line. The records
  // are cleared so later checks see only what a change or the call's end asked of the phone.
  void running_call(int line, int call) {
    phone.incoming(line, call, "555");
    phone.confirmed(line, call, "555");
    phone.clear_records();
  }
  int a_ = 0, b_ = 0, c_ = 0;
};

}  // namespace

// All cases share one fixture, so each starts from the state the previous one left. "server"
// expects "new-pw" because "password only" stored it. "activated" gives B account 1 because
// "deactivated" released it. The last case edits A, which is now inactive, so it expects no phone
// request and no account.
TEST_F(LinesRegTest, ChangesOfIdleLines) {
  struct CASE {
    const char* name;
    int line_cfg;  // 0 a_, 1 b_
    void (*change)(LINE_CFG&);
    std::vector<std::string> phone;  // what the phone was asked, in order
    int line_id;                     // afterwards
    int active;
  };
  const CASE cases[] = {
      {"password only",
       0,
       [](LINE_CFG& r) { PUT(r, password, "new-pw"); },
       {"remove 1", "add 192.0.2.10|||alice||new-pw|60 -> 1"},
       1,
       1},
      {"server",
       0,
       [](LINE_CFG& r) { PUT(r, server, "192.0.2.11"); },
       {"remove 1", "add 192.0.2.11|||alice||new-pw|60 -> 1"},
       1,
       1},
      {"no registration value", 0, [](LINE_CFG& r) { r.max_inactivity_duration_ms = 5000; }, {}, 1, 1},
      {"deactivated", 0, [](LINE_CFG& r) { r.active = 0; }, {"remove 1"}, -1, 0},
      {"activated", 1, [](LINE_CFG& r) { r.active = 1; }, {"add 192.0.2.20|||bob||pw-b|60 -> 1"}, 1, 1},
      {"inactive stays inactive", 0, [](LINE_CFG& r) { PUT(r, username, "alice2"); }, {}, -1, 0},
  };
  // Every case reads the current row, applies its change and clears the records, so the comparison
  // covers only this one client update.
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.name);
    const int id = k.line_cfg == 0 ? a_ : b_;
    LINE_CFG row = cfg(id);
    k.change(row);
    phone.clear_records();
    client_update(row);
    EXPECT_EQ(phone.records(), k.phone);
    const LINE_STATE st = state_of_cfg(id);
    EXPECT_EQ(st.line_id, k.line_id);
    EXPECT_EQ(st.active, k.active);
    // Whatever the change, the password is never copied into LINE_STATE.
    EXPECT_EQ(TEXT_OF(st, password), "");
    // rfind with position 0 is a prefix test. When the last phone request was an add, the state
    // shows the trying text and the row's new server.
    if (!k.phone.empty() && k.phone.back().rfind("add ", 0) == 0) {
      EXPECT_EQ(TEXT_OF(st, reg_state_string), "Trying to register...");
      EXPECT_EQ(TEXT_OF(st, server), TEXT_OF(row, server));
    }
    // A lone remove means the line was dropped and not added back, so its registration fields are
    // reset to their empty values.
    if (k.phone == std::vector<std::string>{"remove 1"}) {
      EXPECT_EQ(st.registered, LINE_NOT_REGISTERED);
      EXPECT_EQ(st.reg_state_code, 0);
      EXPECT_EQ(TEXT_OF(st, reg_state_string), "");
    }
  }
}

// Domain and authname are set so the logged description of the new line shows non-empty values.
// Each expected line is matched as a substring, and the last one only up to "{" because the id
// follows it.
TEST_F(LinesRegTest, ReconfigurationLogLines) {
  LINE_CFG row = cfg(a_);
  PUT(row, domain, "example.org");
  PUT(row, authname, "auth");
  LogCapture log;
  client_update(row);
  const std::string out = log.take();
  for (const char* line : {"info Call server lines] reconfiguration of some line.",
                           "info Call server lines] reconfiguration line {line_id :1}, attemtp to reconfiguration.",
                           "info Call server lines] line {1} is registered, unregister ",
                           "info Call server lines] reconfiguration of new line {" /* id */}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("{server:192.0.2.10, domain:example.org, registrar:, username:alice, authname:auth}"),
            std::string::npos)
      << out;
}

// While call 4 runs on account 1, deactivation only marks the line: the phone is asked nothing,
// and the flag shows the mark. The remove comes at the call's end, which also clears the flag and
// the registration.
TEST_F(LinesRegTest, DeactivatedWhileCarryingACallIsRemovedWhenTheCallEnds) {
  running_call(1, 4);
  LINE_CFG row = cfg(a_);
  row.active = 0;
  LogCapture log;
  client_update(row);
  EXPECT_NE(log.take().find("remove line after call, reconfiguration {reconfigure :0}"), std::string::npos);
  EXPECT_TRUE(phone.records().empty());
  LINE_STATE st = state_of_cfg(a_);
  EXPECT_EQ(st.remove_after_call, 1);
  EXPECT_EQ(st.reconfigure_after_call, 0);
  EXPECT_EQ(st.active, 0);

  phone.ended(1, 4);
  EXPECT_EQ(phone.records(), std::vector<std::string>{"remove 1"});
  st = state_of_cfg(a_);
  EXPECT_EQ(st.line_id, -1);
  EXPECT_EQ(st.remove_after_call, 0);
  EXPECT_EQ(st.registered, LINE_NOT_REGISTERED);
}

// With calls 4 and 5 running, the end of 4 leaves the line busy, so both flags stay set and the
// phone is asked nothing. Only the end of the last call runs remove and then add, with the rotated
// password, and clears the flags. Call 6 then ends with no phone request, which shows the flags
// were really cleared.
TEST_F(LinesRegTest, PendingReconfigurationWaitsForTheLastCallAndHappensOnce) {
  running_call(1, 4);
  running_call(1, 5);
  LINE_CFG row = cfg(a_);
  PUT(row, password, "rotated");
  client_update(row);
  EXPECT_EQ(state_of_cfg(a_).reconfigure_after_call, 1);

  phone.ended(1, 4);  // another call still runs: marked again, the reconfiguration kept
  EXPECT_TRUE(phone.records().empty());
  LINE_STATE st = state_of_cfg(a_);
  EXPECT_EQ(st.remove_after_call, 1);
  EXPECT_EQ(st.reconfigure_after_call, 1);

  phone.ended(1, 5);
  EXPECT_EQ(phone.records(), (std::vector<std::string>{"remove 1", "add 192.0.2.10|||alice||rotated|60 -> 1"}));
  st = state_of_cfg(a_);
  EXPECT_EQ(st.line_id, 1);
  EXPECT_EQ(st.remove_after_call, 0);
  EXPECT_EQ(st.reconfigure_after_call, 0);

  // later calls of the line end without touching the registration
  running_call(1, 6);
  phone.ended(1, 6);
  EXPECT_TRUE(phone.records().empty());
}

// The second update deactivates the line while the reconfiguration is still pending. At the call's
// end the phone gets only the remove, not the add that the reconfiguration would have made.
TEST_F(LinesRegTest, DeactivationAfterAPendingReconfigurationIsNotUndone) {
  running_call(1, 4);
  LINE_CFG row = cfg(a_);
  PUT(row, password, "rotated");
  client_update(row);
  row.active = 0;
  client_update(row);
  phone.ended(1, 4);
  EXPECT_EQ(phone.records(), std::vector<std::string>{"remove 1"});
  EXPECT_EQ(state_of_cfg(a_).line_id, -1);
}

// With an empty server the add returns -1, so the row keeps no account and shows the failure text.
// The next change issues only an add, with no remove because there is no account, and account 2 is
// handed out again.
TEST_F(LinesRegTest, LineWhoseRegistrationCouldNotStartIsRegisteredOnceFixed) {
  LINE_CFG row = cfg(c_);
  PUT(row, server, "");
  client_update(row);  // removed, then the new registration cannot start
  EXPECT_EQ(phone.records(), (std::vector<std::string>{"remove 2", "add |||carol||pw-c|60 -> -1"}));
  EXPECT_EQ(state_of_cfg(c_).line_id, -1);
  EXPECT_EQ(TEXT_OF(state_of_cfg(c_), reg_state_string), "Attempt to register line was not successfull...");

  phone.clear_records();
  PUT(row, server, "192.0.2.31");
  client_update(row);
  EXPECT_EQ(phone.records(), std::vector<std::string>{"add 192.0.2.31|||carol||pw-c|60 -> 2"});
  EXPECT_EQ(state_of_cfg(c_).line_id, 2);
}

// After A frees account 1, B takes it. Lookups by account id, and registration outcomes for
// account 1, then resolve to B's row only, never to A's.
TEST_F(LinesRegTest, ReusedAccountIdNamesOnlyTheNewLine) {
  // line A lets go of account 1, then line B (a communicator line) is activated and gets it
  LINE_CFG a = cfg(a_);
  a.active = 0;
  client_update(a);
  LINE_CFG b = cfg(b_);
  b.is_communicator = 1;
  b.active = 1;
  client_update(b);
  EXPECT_EQ(state_of_cfg(b_).line_id, 1);
  EXPECT_EQ(state_of_cfg(a_).line_id, -1);
  int flag = -1;
  EXPECT_EQ(qx_srv_lines_is_communicator_line(1, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(qx_srv_lines_get_line_cfg_id(1), b_);
  // an outcome for account 1 lands on line B's row
  phone.reg_state(1, "Forbidden", 403, 0);
  EXPECT_EQ(state_of_cfg(b_).reg_state_code, 403);
  EXPECT_NE(state_of_cfg(a_).reg_state_code, 403);
}

// These lookups return 0 when found and 1 when not. get_line_cfg_id instead returns 0 for an
// unknown account.
TEST_F(LinesRegTest, LookupsOfALine) {
  int flag = -1;
  EXPECT_EQ(qx_srv_lines_is_communicator_line(2, &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(qx_srv_lines_is_communicator_line(30, &flag), 1);
  // several rows without an account share line_id -1: never one line
  EXPECT_EQ(qx_srv_lines_is_communicator_line(-1, &flag), 1);
  EXPECT_EQ(qx_srv_lines_get_line_cfg_id(2), c_);
  EXPECT_EQ(qx_srv_lines_get_line_cfg_id(30), 0);
  LINE_STATE st;
  EXPECT_EQ(qx_srv_lines_get_line_state(30, &st), 1);
  LINE_CFG row;
  EXPECT_EQ(qx_srv_lines_get_line_cfg(999, &row), 1);
}

// A row added after the start and a row deleted after it both reach the dispatch, yet neither
// causes a phone request. The added row gets no LINE_STATE, so the lookup returns 1.
TEST_F(LinesRegTest, RowsDeletedOrAddedAfterTheStartAreNotFollowed) {
  const int added = insert_line_cfg(line_cfg("192.0.2.40", "dan", "pw", 1));
  ASSERT_EQ(cnf_delete(TABLE_TYPE_LINE_CFG, c_), 1);
  dispatch();
  EXPECT_TRUE(phone.records().empty());
  LINE_STATE st;
  EXPECT_EQ(qx_srv_lines_get_line_state_by_cfg(added, &st), 1);
}

// With no calls, shutdown returns 0 at once. It removes both registered accounts, sleeps at least
// LINES_UNREGISTER_SLEEP_MS, stops the phone and leaves no LINE_STATE rows.
TEST_F(LinesRegTest, ShutdownWithoutCallsUnregistersSleepsAndStops) {
  ASSERT_EQ(qx_srv_lines_shutdown(), 0);
  EXPECT_EQ(phone.count_prefix("remove "), 2);
  EXPECT_GE(phone.slept_ms(), LINES_UNREGISTER_SLEEP_MS);
  EXPECT_TRUE(phone.has_record("stop"));
  EXPECT_TRUE(line_states().empty());
}

// Shutdown returns 1 while lines carry calls. waiting_count counts lines, not calls: two calls on
// 1 and one on 2 give 2. Each line is removed at the end of its own last call. Once all lines are
// removed, wait_removed does not sleep, and free then stops the phone.
TEST_F(LinesRegTest, ShutdownWaitsForTheLastCallOfEachLine) {
  running_call(1, 4);
  running_call(1, 5);
  running_call(2, 6);
  ASSERT_EQ(qx_srv_lines_shutdown(), 1);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 2);
  EXPECT_EQ(phone.count_prefix("remove "), 0);

  phone.ended(1, 4);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 2);  // line 1 still carries call 5
  phone.ended(2, 6);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 1);
  LogCapture log;
  phone.ended(1, 5);
  EXPECT_NE(log.take().find("all lines were removed."), std::string::npos);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 0);
  EXPECT_EQ(phone.count_prefix("remove "), 2);
  EXPECT_EQ(phone.count_prefix("add "), 0);  // nothing is registered again while shutting down

  qx_srv_lines_wait_removed(100);
  EXPECT_EQ(phone.slept_ms(), 0u);
  qx_srv_lines_free();
  EXPECT_TRUE(phone.has_record("stop"));
}

// The fake ends a call when it is hung up, because end_on_hangup is set. The wait first sleeps out
// the grace time, then hangs up call 4. That call's end removes the line before the hangup wait
// runs out, so the total sleep falls between the two bounds. The pending password change is never
// applied.
TEST_F(LinesRegTest, ShutdownWaitIsBounded) {
  // a pending reconfiguration is dropped at shutdown
  running_call(1, 4);
  LINE_CFG row = cfg(a_);
  PUT(row, password, "rotated");
  client_update(row);
  ASSERT_EQ(qx_srv_lines_shutdown(), 1);

  // the device never hangs up: after the grace time its call is hung up, and its end removes the line
  phone.end_on_hangup = true;
  qx_srv_lines_wait_removed(100);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 0);
  EXPECT_TRUE(phone.has_record("hangup 4"));
  EXPECT_GE(phone.slept_ms(), LINES_REMOVE_GRACE_MS);
  EXPECT_LT(phone.slept_ms(), LINES_REMOVE_GRACE_MS + LINES_REMOVE_HANGUP_WAIT_MS);
  EXPECT_EQ(phone.count_prefix("add "), 0);
}

// Without end_on_hangup no end ever arrives, so the wait uses both the grace time and the hangup
// wait in full and the line is still counted. free still stops the phone.
TEST_F(LinesRegTest, ShutdownWaitGivesUpWhenEndsNeverCome) {
  running_call(1, 4);
  ASSERT_EQ(qx_srv_lines_shutdown(), 1);
  phone.real_sleep_ms = 0;
  qx_srv_lines_wait_removed(100);
  EXPECT_EQ(qx_srv_lines_waiting_count(), 1);
  EXPECT_GE(phone.slept_ms(), LINES_REMOVE_GRACE_MS + LINES_REMOVE_HANGUP_WAIT_MS);
  qx_srv_lines_free();
  EXPECT_TRUE(phone.has_record("stop"));
}
