// Change notifications and the cascade of dependent rows on real databases: posting and its refusals, one
// dispatch turn to the client sink and the listeners, and every reference of the cascade table rewritten after
// a temporary id and deleted or cleared after a deletion.
#include <map>

#include "test_cnf_fixture.h"

namespace {

using Notify = CnfDbTest;

// What the sink and the listeners received, in order.
struct RECEIVED {
  std::vector<std::vector<CHANGE>> sink_turns;
  std::vector<std::pair<int, int>> first;
  std::vector<std::pair<int, int>> second;
};
RECEIVED received;

void record_sink(const DB_NOTIFY_ITEM* items, size_t count, void* arg) {
  EXPECT_EQ(arg, &received);
  std::vector<CHANGE> turn;
  for (size_t i = 0; i < count; ++i) {
    turn.emplace_back(items[i].table_type, items[i].row_id, items[i].state);
  }
  received.sink_turns.push_back(turn);
}
void first_listener(int type, int id) { received.first.emplace_back(type, id); }
void second_listener(int type, int id) { received.second.emplace_back(type, id); }
// Writes from inside the dispatch, as the scheduler's and the lines layer's listeners do.
void writing_listener(int type, int id) {
  if (type == TABLE_TYPE_PLAN) {
    db_notify(id + 100, TABLE_TYPE_MAP, DB_ROW_UPDATED);
  }
}

TEST_F(Notify, RefusesRowIdZeroAndTemporaryIds) {
  EXPECT_EQ(db_notify(0, TABLE_TYPE_LIFT, DB_ROW_UPDATED), 1);
  EXPECT_EQ(db_notify(-5, TABLE_TYPE_LIFT, DB_ROW_UPDATED), 1);
  EXPECT_EQ(db_notify(5, TABLE_TYPE_LIFT, DB_ROW_UPDATED), 0);
  EXPECT_EQ(pending_changes(), (std::vector<CHANGE>{{TABLE_TYPE_LIFT, 5, DB_ROW_UPDATED}}));
  EXPECT_EQ(db_notify_register(nullptr), 1);
}

TEST_F(Notify, OneTurnDeliversEveryChangeOnceToTheSinkAndEachListener) {
  received = RECEIVED{};
  db_notify_set_client_sink(record_sink, &received);
  ASSERT_EQ(db_notify_register(first_listener), 0);
  ASSERT_EQ(db_notify_register(second_listener), 0);

  EXPECT_EQ(db_notify_dispatch(), 0);  // nothing posted: nothing handed out
  EXPECT_TRUE(received.sink_turns.empty());

  ASSERT_EQ(db_notify(7, TABLE_TYPE_LIFT, DB_ROW_INSERTED), 0);
  ASSERT_EQ(db_notify(3, TABLE_TYPE_USER, DB_ROW_REMOVED), 0);
  db_notify_dispatch();
  ASSERT_EQ(received.sink_turns.size(), 1u);
  EXPECT_EQ(received.sink_turns[0],
            (std::vector<CHANGE>{{TABLE_TYPE_LIFT, 7, DB_ROW_INSERTED}, {TABLE_TYPE_USER, 3, DB_ROW_REMOVED}}));
  const std::vector<std::pair<int, int>> expected{{TABLE_TYPE_LIFT, 7}, {TABLE_TYPE_USER, 3}};
  EXPECT_EQ(received.first, expected);
  EXPECT_EQ(received.second, expected);
  EXPECT_TRUE(pending_changes().empty());

  db_notify_dispatch();  // the changes are gone: nobody hears of them twice
  EXPECT_EQ(received.sink_turns.size(), 1u);
  EXPECT_EQ(received.first.size(), 2u);

  // The TIME row's insert at start-up and every later runtime write are announced the same way.
  auto root = make_row(TABLE_TYPE_FS_ROOT);
  int root_id = 0;
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_FS_ROOT, root.data(), &root_id), 1);
  db_notify_dispatch();
  ASSERT_EQ(received.sink_turns.size(), 2u);
  EXPECT_EQ(received.sink_turns[1], (std::vector<CHANGE>{{TABLE_TYPE_FS_ROOT, root_id, DB_ROW_INSERTED}}));
}

TEST_F(Notify, ListenersMayWriteDuringTheDispatch) {
  received = RECEIVED{};
  db_notify_set_client_sink(record_sink, &received);
  ASSERT_EQ(db_notify_register(writing_listener), 0);
  ASSERT_EQ(db_notify(4, TABLE_TYPE_PLAN, DB_ROW_UPDATED), 0);
  db_notify_dispatch();
  db_notify_dispatch();  // the listener's own post arrives on the next turn
  ASSERT_EQ(received.sink_turns.size(), 2u);
  EXPECT_EQ(received.sink_turns[1], (std::vector<CHANGE>{{TABLE_TYPE_MAP, 104, DB_ROW_UPDATED}}));
}

// Before the runtime database exists (the start-up of the configuration database) no client can hear of a
// change: it is dropped without an error line, and the write it announces still counts as done.
TEST_F(Notify, PostsBeforeTheRuntimeDatabaseAreDroppedQuietly) {
  rtdb_close();
  LogCapture log;
  EXPECT_EQ(db_notify(5, TABLE_TYPE_LIFT, DB_ROW_UPDATED), 1);
  auto plan = make_row(TABLE_TYPE_PLAN);
  EXPECT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), CNF_DONE);
  EXPECT_EQ(log.take().find("NOTIFICATION"), std::string::npos);
  EXPECT_EQ(db_notify_dispatch(), 0);

  // Once the runtime database exists, changes reach the clients again.
  ASSERT_EQ(rtdb_init(), DB_OK);
  take_changes();  // the TIME row's insert
  EXPECT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), CNF_DONE);
  EXPECT_EQ(pending_changes().size(), 1u);
}

TEST_F(Notify, CascadeRuleTexts) {
  const CASCADE_RULE* rules = db_cascade_rules();
  EXPECT_STREQ(rules[15].action_sql, "UPDATE CHECKING_CALL SET lift=? WHERE lift=?");
  EXPECT_EQ(rules[15].trigger, static_cast<uint32_t>(DB_CHANGE_NEW_ID));
  EXPECT_EQ(rules[15].notified_state, static_cast<uint32_t>(DB_ROW_UPDATED));
  EXPECT_STREQ(rules[68].action_sql, "UPDATE CHECKING_CALL SET lift=0 WHERE lift=?");
  EXPECT_EQ(rules[68].notified_state, static_cast<uint32_t>(DB_ROW_UPDATED));
  EXPECT_STREQ(rules[85].action_sql, "DELETE FROM USER_LIFT WHERE user_id=?");
  EXPECT_EQ(rules[85].trigger, static_cast<uint32_t>(DB_CHANGE_DELETED));
  EXPECT_EQ(rules[85].notified_state, static_cast<uint32_t>(DB_ROW_REMOVED));
}

// ---- the cascade as a table of cases ---------------------------------------------------------------------

struct CASCADE_CASE {
  const char* dependent;
  const char* column;
  const char* referenced;
  bool deletes;  // dependent rows are deleted with the referenced row (else the column is set to 0)
};

// Every reference between the tables, as the data model gives it.
const CASCADE_CASE CASCADE_CASES[] = {
    {"USER_CHANNEL_TYPE", "user_id", "USER", true},
    {"USER_TRIGGER_TYPE", "user_id", "USER", true},
    {"USER", "role", "ROLE", false},
    {"LIFT", "lift_group", "LIFT_GROUP", false},
    {"LIFT", "plan", "PLAN", false},
    {"LIFT", "tel_num", "LIFT_TEL_NUM", false},
    {"LIFT", "last_rescue_action_error_call", "ERROR_CALL", false},
    {"LIFT", "last_battery_failed_error_call", "ERROR_CALL", false},
    {"LIFT", "last_stucked_button_error_call", "ERROR_CALL", false},
    {"LIFT", "last_audio_error_call", "ERROR_CALL", false},
    {"LIFT_GROUP", "lift_group", "LIFT_GROUP", false},
    {"LIFT_GROUP", "lift_plan", "PLAN", false},
    {"LIFT_GROUP_USER", "lift_group_id", "LIFT_GROUP", true},
    {"LIFT_GROUP_USER", "user_id", "USER", true},
    {"LINE_CFG", "lines_cfg_id", "LINES_CFG", true},
    {"CHECKING_CALL", "lift", "LIFT", false},
    {"CHECKING_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL", "lift", "LIFT", false},
    {"ALARM_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL", "user", "USER", false},
    {"ALARM_CALL", "calling_user", "USER", false},
    {"ALARM_CALL", "shaft", "SHAFT", false},
    {"CHECKING_CALL_LAST", "lift", "LIFT", false},
    {"CHECKING_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL_LAST", "lift", "LIFT", false},
    {"ALARM_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL_LAST", "user", "USER", false},
    {"ALARM_CALL_LAST", "calling_user", "USER", false},
    {"ALARM_CALL_LAST", "shaft", "SHAFT", false},
    {"OUTGOING_CALL", "user", "USER", false},
    {"OUTGOING_CALL", "called_user", "USER", false},
    {"OUTGOING_CALL", "called_lift", "LIFT", false},
    {"USER_LIFT", "user_id", "USER", true},
    {"USER_LIFT", "lift_id", "LIFT", true},
    {"SCHEDULER", "task", "TASK", true},
    {"SHAFT", "plan", "PLAN", false},
    {"SHAFT", "lift", "LIFT", false},
    {"LIFT_GROUP_PLAN", "lift_group_id", "LIFT_GROUP", true},
    {"LIFT_GROUP_PLAN", "plan_id", "PLAN", true},
    {"REPORT", "lift_group", "LIFT_GROUP", false},
    {"REPORT_EMAIL_DESTINATION", "report", "REPORT", true},
    {"REPORT_USER_DESTINATION", "report", "REPORT", true},
    {"REPORT_USER_DESTINATION", "user", "USER", true},
    {"ERROR_CALL", "lift", "LIFT", false},
    {"ERROR_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ERROR_CALL", "solver", "USER", false},
    {"CONNECTION", "user_id", "USER", true},
    {"CONNECTION", "lift_id", "LIFT", true},
    {"CONNECTION", "communicator_id", "USER", true},
    {"TUNNEL", "conn_id", "CONNECTION", true},
    {"TUNNEL", "itunnel_id", "TUNNEL", true},
    {"LINE_STATE", "line_cfg_id", "LINE_CFG", false},
    {"TASK_STATE", "task_id", "TASK", false},
};

int type_of(const char* table) {
  const TABLE_DESCRIPTOR* t = tables_find(&DB_CONFIG_DESCRIPTOR, table);
  if (t == nullptr) {
    t = tables_find(&DB_RUNTIME_DESCRIPTOR, table);
  }
  EXPECT_NE(t, nullptr) << table;
  return t != nullptr ? t->table_type : -1;
}

int unique_counter = 0;

// A record of the table that its writes accept: users need a valid name and password, UNIQUE columns a
// text of their own.
std::vector<unsigned char> valid_row(int type) {
  if (type == TABLE_TYPE_USER) {
    return make_user("u" + std::to_string(++unique_counter));
  }
  auto row = make_row(type);
  for (const COLUMN_DESCRIPTOR* c = tables_by_type(type)->columns; c->name[0] != '\0'; ++c) {
    if ((c->flags & COLUMN_FLAG_UNIQUE) != 0) {
      set_text(row, type, c->name, "x" + std::to_string(++unique_counter));
    }
  }
  return row;
}

int insert_row(int type, std::vector<unsigned char>& row) {
  int id = 0;
  const int done = tables_is_runtime(type) ? rtdb_insert(type, row.data(), &id) : cnf_insert(type, row.data(), &id);
  EXPECT_EQ(done, 1);
  return id;
}

int count_of(const std::vector<CHANGE>& changes, int type, int id, int state) {
  int n = 0;
  for (const CHANGE& c : changes) {
    n += c == CHANGE{type, id, state} ? 1 : 0;
  }
  return n;
}

TEST_F(Notify, CascadeRulesMatchTheReferenceTable) {
  const CASCADE_RULE* rules = db_cascade_rules();
  const size_t n = sizeof CASCADE_CASES / sizeof CASCADE_CASES[0];
  ASSERT_EQ(n * 2, DB_CASCADE_RULE_COUNT);
  for (size_t i = 0; i < n; ++i) {
    const CASCADE_CASE& c = CASCADE_CASES[i];
    SCOPED_TRACE(std::string(c.dependent) + "." + c.column);
    const CASCADE_RULE& renew = rules[i];
    const CASCADE_RULE& gone = rules[n + i];
    for (const CASCADE_RULE* r : {&renew, &gone}) {
      EXPECT_EQ(r->dependent_type, static_cast<uint32_t>(type_of(c.dependent)));
      EXPECT_EQ(r->referenced_type, static_cast<uint32_t>(type_of(c.referenced)));
      EXPECT_STREQ(r->column, c.column);
      const COLUMN_DESCRIPTOR* col = tables_find_column(tables_by_type(type_of(c.dependent)), c.column);
      ASSERT_NE(col, nullptr);
      EXPECT_EQ(col->type, COLUMN_TYPE_INTEGER);
      EXPECT_EQ(col->size, 4);
    }
    EXPECT_EQ(renew.trigger, static_cast<uint32_t>(DB_CHANGE_NEW_ID));
    EXPECT_EQ(gone.trigger, static_cast<uint32_t>(DB_CHANGE_DELETED));
    EXPECT_EQ(gone.notified_state, static_cast<uint32_t>(c.deletes ? DB_ROW_REMOVED : DB_ROW_UPDATED));
  }
}

// For each reference: a parent inserted with a temporary id and a child naming it in the same transaction end
// with the child naming the real id; deleting the parent in a transaction deletes or clears the child; the same
// deletion outside a transaction leaves the child alone. Each change of a child is announced once.
TEST_F(Notify, CascadeOfEveryReference) {
  for (const CASCADE_CASE& c : CASCADE_CASES) {
    SCOPED_TRACE(std::string(c.dependent) + "." + c.column + " -> " + c.referenced);
    const int dep = type_of(c.dependent);
    const int ref = type_of(c.referenced);

    if (tables_is_runtime(ref)) {
      // Writes of runtime tables are never recorded, so these references never cascade.
      auto parent = valid_row(ref);
      const int parent_id = insert_row(ref, parent);
      auto child = valid_row(dep);
      set_int(child, dep, c.column, parent_id);
      const int child_id = insert_row(dep, child);
      ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
      EXPECT_EQ(rtdb_delete(ref, parent_id), 1);
      EXPECT_EQ(cnf_end_transaction(), 0);
      auto after = stored_row(dep, child_id);
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(get_int(after.data(), dep, c.column), parent_id);
      take_changes();
      continue;
    }

    // A temporary id receives its real id.
    ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
    auto parent = valid_row(ref);
    set_row_id(parent, -3);
    const int parent_id = insert_row(ref, parent);
    auto child = valid_row(dep);
    set_int(child, dep, c.column, -3);
    const int child_id = insert_row(dep, child);
    take_changes();
    ASSERT_EQ(cnf_end_transaction(), 0);
    auto changes = take_changes();
    EXPECT_EQ(count_of(changes, dep, child_id, DB_ROW_UPDATED), 1);
    auto after = stored_row(dep, child_id);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(get_int(after.data(), dep, c.column), parent_id);

    // The parent is deleted inside a transaction.
    ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
    ASSERT_EQ(cnf_delete(ref, parent_id), 1);
    take_changes();
    ASSERT_EQ(cnf_end_transaction(), 0);
    changes = take_changes();
    after = stored_row(dep, child_id);
    if (c.deletes) {
      EXPECT_TRUE(after.empty());
      EXPECT_EQ(count_of(changes, dep, child_id, DB_ROW_REMOVED), 1);
    } else {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(get_int(after.data(), dep, c.column), 0);
      EXPECT_EQ(count_of(changes, dep, child_id, DB_ROW_UPDATED), 1);
    }

    // The same deletion outside a transaction records nothing and runs no rule.
    auto parent2 = valid_row(ref);
    const int parent2_id = insert_row(ref, parent2);
    auto child2 = valid_row(dep);
    set_int(child2, dep, c.column, parent2_id);
    const int child2_id = insert_row(dep, child2);
    ASSERT_EQ(cnf_delete(ref, parent2_id), 1);
    after = stored_row(dep, child2_id);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(get_int(after.data(), dep, c.column), parent2_id);
    take_changes();
  }
}

TEST_F(Notify, TelNumberAndLiftInOneTransaction) {
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  auto tel = make_row(TABLE_TYPE_LIFT_TEL_NUM);
  set_row_id(tel, -3);
  set_text(tel, TABLE_TYPE_LIFT_TEL_NUM, "tel_num", "+4930123");
  int tel_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, tel.data(), &tel_id), 1);
  auto lift = make_row(TABLE_TYPE_LIFT);
  set_int(lift, TABLE_TYPE_LIFT, "tel_num", -3);
  int lift_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  ASSERT_EQ(cnf_end_transaction(), 0);

  EXPECT_EQ(get_int(stored_row(TABLE_TYPE_LIFT, lift_id).data(), TABLE_TYPE_LIFT, "tel_num"), tel_id);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_LIFT_TEL_NUM, tel_id, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_LIFT, lift_id, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_LIFT, lift_id, DB_ROW_UPDATED}}));
}

TEST_F(Notify, RollbackRunsNoRuleAndKeepsItsPostedNotifications) {
  auto user = make_user("dave");
  int user_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), &user_id), 1);
  auto link = make_row(TABLE_TYPE_USER_LIFT);
  set_int(link, TABLE_TYPE_USER_LIFT, "user_id", user_id);
  int link_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER_LIFT, link.data(), &link_id), 1);
  take_changes();

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_delete(TABLE_TYPE_USER, user_id), 1);
  ASSERT_EQ(cnf_rollback_transaction(), 0);

  EXPECT_FALSE(stored_row(TABLE_TYPE_USER, user_id).empty());
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER_LIFT, link_id).empty());
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_USER, user_id, DB_ROW_REMOVED}}));

  // The next transaction starts with an empty change list.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_end_transaction(), 0);
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER_LIFT, link_id).empty());
}

// A cascade statement that fails fails the commit: the deletion is rolled back with it, so no row is left
// pointing at a deleted one.
TEST_F(Notify, FailedCascadeFailsTheCommit) {
  auto user = make_user("erin");
  int user_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), &user_id), CNF_DONE);
  auto link = make_row(TABLE_TYPE_USER_LIFT);
  set_int(link, TABLE_TYPE_USER_LIFT, "user_id", user_id);
  int link_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER_LIFT, link.data(), &link_id), CNF_DONE);
  ASSERT_EQ(db_exec(cnf_context(),
                    "CREATE TRIGGER refuse BEFORE DELETE ON USER_LIFT BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    nullptr, nullptr),
            DB_OK);

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_delete(TABLE_TYPE_USER, user_id), CNF_DONE);
  EXPECT_EQ(cnf_end_transaction(), DB_TXN_COMMIT_FAILED);
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER, user_id).empty());
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER_LIFT, link_id).empty());
  EXPECT_EQ(cnf_transaction_is_open(), 0);
}

// More dependent rows than one read of the cascade takes: every one is cleared and announced exactly once.
TEST_F(Notify, CascadeOverManyDependentRows) {
  auto lift = make_row(TABLE_TYPE_LIFT);
  int lift_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  constexpr int kCalls = 2345;
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  for (int i = 0; i < kCalls; ++i) {
    auto call = make_row(TABLE_TYPE_CHECKING_CALL);
    set_int(call, TABLE_TYPE_CHECKING_CALL, "lift", i % 3 == 0 ? lift_id + 1 : lift_id);
    ASSERT_EQ(cnf_insert(TABLE_TYPE_CHECKING_CALL, call.data(), nullptr), 1);
  }
  ASSERT_EQ(cnf_end_transaction(), 0);
  take_changes();

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_delete(TABLE_TYPE_LIFT, lift_id), 1);
  ASSERT_EQ(cnf_end_transaction(), 0);

  std::map<int, int> announced;
  for (const CHANGE& c : take_changes()) {
    if (std::get<0>(c) == TABLE_TYPE_CHECKING_CALL) {
      EXPECT_EQ(std::get<2>(c), DB_ROW_UPDATED);
      ++announced[std::get<1>(c)];
    }
  }
  DB_ROWS rows;
  ASSERT_EQ(cnf_select(TABLE_TYPE_CHECKING_CALL, 0, 0, &rows, nullptr, nullptr), 1);
  int cleared = 0;
  for (int i = 0; i < rows.count; ++i) {
    const int id = get_int(rows.row(i), TABLE_TYPE_CHECKING_CALL, "id");
    const int lift_ref = get_int(rows.row(i), TABLE_TYPE_CHECKING_CALL, "lift");
    if (lift_ref == 0) {
      ++cleared;
      EXPECT_EQ(announced[id], 1) << id;
    } else {
      EXPECT_EQ(lift_ref, lift_id + 1);
      EXPECT_EQ(announced.count(id), 0u);
    }
  }
  EXPECT_EQ(cleared, kCalls - (kCalls + 2) / 3);
  EXPECT_EQ(static_cast<int>(announced.size()), cleared);
}

TEST_F(Notify, DeletingAUserRemovesItsSessions) {
  auto user = make_user("erin");
  int user_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), &user_id), 1);
  const int conn = rtdb_connection_add(0, 0, 0, "10.0.0.9", 7008, 50000);
  ASSERT_GT(conn, 0);
  ASSERT_EQ(rtdb_connection_set_login(conn, user_id, 0, user_id), 0);
  const int other = rtdb_connection_add(0, 0, 0, "10.0.0.10", 7008, 50001);
  take_changes();

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_delete(TABLE_TYPE_USER, user_id), 1);
  ASSERT_EQ(cnf_end_transaction(), 0);

  int count = -1;
  EXPECT_EQ(rtdb_connection_find(conn, 0, 0, 0, &count, nullptr), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rtdb_connection_find(other, 0, 0, 0, &count, nullptr), 0);
  EXPECT_EQ(count, 1);
  // The user_id rule deletes it; the communicator_id rule then finds nothing more to announce.
  EXPECT_EQ(count_of(take_changes(), TABLE_TYPE_CONNECTION, conn, DB_ROW_REMOVED), 1);
}

}  // namespace
