// Change notifications, the change list and the cascade of dependent rows (see db_notify.h).
#include "common/db/db_notify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace {

// ---- notifications -----------------------------------------------------------------------------------------

// Process-wide notification state. The pending count and the listener list are guarded by the notification
// lock; the sink is installed once at start-up and read under the same lock.
struct NOTIFY_STATE {
  std::mutex lock;                            // the notification lock
  int pending = 0;                            // NOTIFICATION rows posted since the table was last emptied
  std::vector<DB_CHANGE_LISTENER> listeners;  // registration order
  DB_NOTIFY_CLIENT_SINK sink = nullptr;
  void* sink_arg = nullptr;
};

NOTIFY_STATE& notify_state() {
  static NOTIFY_STATE state;
  return state;
}

// ---- change list -------------------------------------------------------------------------------------------

// Touched only by the owner of the open configuration transaction; the configuration gate hands it from one
// owner to the next.
std::vector<CHANGE_ENTRY>& change_list() {
  static std::vector<CHANGE_ENTRY> list;
  return list;
}

// ---- cascade rules -----------------------------------------------------------------------------------------

enum ON_DELETE { DELETE_ROWS, CLEAR_COLUMN };

// One reference of a dependent table to another table, and what happens to the dependent rows when the
// referenced row is deleted.
struct CASCADE_REF {
  TABLE_TYPE dependent;
  const char* column;
  TABLE_TYPE referenced;
  ON_DELETE on_delete;
};

// The 53 references in rule order. CONNECTION, TUNNEL, LINE_STATE and TASK_STATE live in the runtime database;
// the TUNNEL references (and any other whose referenced table is a runtime table) never fire, because writes
// of runtime tables are never recorded.
constexpr CASCADE_REF CASCADE_REFS[] = {
    {TABLE_TYPE_USER_CHANNEL_TYPE, "user_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_USER_TRIGGER_TYPE, "user_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_USER, "role", TABLE_TYPE_ROLE, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "lift_group", TABLE_TYPE_LIFT_GROUP, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "plan", TABLE_TYPE_PLAN, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "last_rescue_action_error_call", TABLE_TYPE_ERROR_CALL, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "last_battery_failed_error_call", TABLE_TYPE_ERROR_CALL, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "last_stucked_button_error_call", TABLE_TYPE_ERROR_CALL, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT, "last_audio_error_call", TABLE_TYPE_ERROR_CALL, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT_GROUP, "lift_group", TABLE_TYPE_LIFT_GROUP, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT_GROUP, "lift_plan", TABLE_TYPE_PLAN, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT_GROUP_USER, "lift_group_id", TABLE_TYPE_LIFT_GROUP, DELETE_ROWS},
    {TABLE_TYPE_LIFT_GROUP_USER, "user_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_LINE_CFG, "lines_cfg_id", TABLE_TYPE_LINES_CFG, DELETE_ROWS},
    {TABLE_TYPE_CHECKING_CALL, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_CHECKING_CALL, "lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL, "lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL, "user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL, "calling_user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL, "shaft", TABLE_TYPE_SHAFT, CLEAR_COLUMN},
    {TABLE_TYPE_CHECKING_CALL_LAST, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_CHECKING_CALL_LAST, "lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL_LAST, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL_LAST, "lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL_LAST, "user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL_LAST, "calling_user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_ALARM_CALL_LAST, "shaft", TABLE_TYPE_SHAFT, CLEAR_COLUMN},
    {TABLE_TYPE_OUTGOING_CALL, "user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_OUTGOING_CALL, "called_user", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_OUTGOING_CALL, "called_lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_USER_LIFT, "user_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_USER_LIFT, "lift_id", TABLE_TYPE_LIFT, DELETE_ROWS},
    {TABLE_TYPE_SCHEDULER, "task", TABLE_TYPE_TASK, DELETE_ROWS},
    {TABLE_TYPE_SHAFT, "plan", TABLE_TYPE_PLAN, CLEAR_COLUMN},
    {TABLE_TYPE_SHAFT, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_LIFT_GROUP_PLAN, "lift_group_id", TABLE_TYPE_LIFT_GROUP, DELETE_ROWS},
    {TABLE_TYPE_LIFT_GROUP_PLAN, "plan_id", TABLE_TYPE_PLAN, DELETE_ROWS},
    {TABLE_TYPE_REPORT, "lift_group", TABLE_TYPE_LIFT_GROUP, CLEAR_COLUMN},
    {TABLE_TYPE_REPORT_EMAIL_DESTINATION, "report", TABLE_TYPE_REPORT, DELETE_ROWS},
    {TABLE_TYPE_REPORT_USER_DESTINATION, "report", TABLE_TYPE_REPORT, DELETE_ROWS},
    {TABLE_TYPE_REPORT_USER_DESTINATION, "user", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_ERROR_CALL, "lift", TABLE_TYPE_LIFT, CLEAR_COLUMN},
    {TABLE_TYPE_ERROR_CALL, "lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, CLEAR_COLUMN},
    {TABLE_TYPE_ERROR_CALL, "solver", TABLE_TYPE_USER, CLEAR_COLUMN},
    {TABLE_TYPE_CONNECTION, "user_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_CONNECTION, "lift_id", TABLE_TYPE_LIFT, DELETE_ROWS},
    {TABLE_TYPE_CONNECTION, "communicator_id", TABLE_TYPE_USER, DELETE_ROWS},
    {TABLE_TYPE_TUNNEL, "conn_id", TABLE_TYPE_CONNECTION, DELETE_ROWS},
    {TABLE_TYPE_TUNNEL, "itunnel_id", TABLE_TYPE_TUNNEL, DELETE_ROWS},
    {TABLE_TYPE_LINE_STATE, "line_cfg_id", TABLE_TYPE_LINE_CFG, CLEAR_COLUMN},
    {TABLE_TYPE_TASK_STATE, "task_id", TABLE_TYPE_TASK, CLEAR_COLUMN},
};
constexpr size_t CASCADE_REF_COUNT = sizeof CASCADE_REFS / sizeof CASCADE_REFS[0];
static_assert(CASCADE_REF_COUNT * 2 == DB_CASCADE_RULE_COUNT, "one rule per reference and trigger");

// The rules with their statement texts, built once from the references. Every value is a bound integer.
struct CASCADE_TABLE {
  std::array<CASCADE_RULE, DB_CASCADE_RULE_COUNT> rules{};
  std::array<std::string, DB_CASCADE_RULE_COUNT> sql;  // owns the texts the rules point to

  CASCADE_TABLE() {
    for (size_t i = 0; i < CASCADE_REF_COUNT; ++i) {
      const CASCADE_REF& ref = CASCADE_REFS[i];
      const std::string table = tables_by_type(ref.dependent)->name;
      const std::string col = ref.column;
      sql[i] = "UPDATE " + table + " SET " + col + "=? WHERE " + col + "=?";
      rules[i] = {static_cast<uint32_t>(ref.dependent),
                  static_cast<uint32_t>(ref.referenced),
                  static_cast<uint32_t>(DB_CHANGE_NEW_ID),
                  static_cast<uint32_t>(DB_ROW_UPDATED),
                  ref.column,
                  sql[i].c_str()};
      const size_t d = CASCADE_REF_COUNT + i;
      const bool del = ref.on_delete == DELETE_ROWS;
      sql[d] = del ? "DELETE FROM " + table + " WHERE " + col + "=?"
                   : "UPDATE " + table + " SET " + col + "=0 WHERE " + col + "=?";
      rules[d] = {static_cast<uint32_t>(ref.dependent),
                  static_cast<uint32_t>(ref.referenced),
                  static_cast<uint32_t>(DB_CHANGE_DELETED),
                  static_cast<uint32_t>(del ? DB_ROW_REMOVED : DB_ROW_UPDATED),
                  ref.column,
                  sql[d].c_str()};
    }
  }
};

const CASCADE_TABLE& cascade_table() {
  static const CASCADE_TABLE table;
  return table;
}

// Dependent rows read per statement while they are announced.
constexpr int CASCADE_PAGE_ROWS = 1000;

DB_CONTEXT* rule_context(const CASCADE_RULE& rule) {
  return tables_is_runtime(static_cast<int>(rule.dependent_type)) ? rtdb_context() : cnf_context();
}

// Runs one rule for one change: announce the dependent rows that hold the old id, then rewrite or delete them.
// DB_FAILED (logged by the engine) when a dependent row could be left pointing at the old id.
DB_RESULT cascade_run(const CASCADE_RULE& rule, const CHANGE_ENTRY& entry) {
  DB_CONTEXT* ctx = rule_context(rule);
  if (ctx->handle == nullptr) {
    return DB_OK;  // the runtime database is not open (start-up, configuration tool): nothing depends on it
  }
  const TABLE_DESCRIPTOR* table = tables_by_type(static_cast<int>(rule.dependent_type));
  const std::string old_text = std::to_string(entry.old_id);
  DB_COND_LIST cond;
  if (cond.add(rule.column, old_text.c_str()) != DB_OK) {
    return DB_FAILED;
  }
  // In pages along the id, so that a lift with years of call records never loads them all at once.
  int64_t last_id = 0;
  for (;;) {
    DB_ROWS rows;
    if (db_select_where(ctx, table->name, cond.head, &rows, CASCADE_PAGE_ROWS, 0, "id>?", {last_id}) != DB_OK) {
      return DB_FAILED;
    }
    for (int i = 0; i < rows.count; ++i) {
      int32_t id;
      memcpy(&id, rows.row(i) + 4, sizeof id);
      db_notify(id, static_cast<int>(rule.dependent_type), static_cast<int>(rule.notified_state));
      last_id = std::max<int64_t>(last_id, id);
    }
    if (rows.count < CASCADE_PAGE_ROWS) {
      break;
    }
  }
  if (entry.operation == DB_CHANGE_NEW_ID) {
    return db_exec_bound(ctx, rule.action_sql, {int64_t{entry.new_id}, int64_t{entry.old_id}});
  }
  return db_exec_bound(ctx, rule.action_sql, {int64_t{entry.old_id}});
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------------------------------------------

void db_notify_init() {
  NOTIFY_STATE& st = notify_state();
  std::lock_guard<std::mutex> lock(st.lock);
  st.pending = 0;
  st.listeners.clear();
  st.sink = nullptr;
  st.sink_arg = nullptr;
}

void db_notify_shutdown() {
  NOTIFY_STATE& st = notify_state();
  std::lock_guard<std::mutex> lock(st.lock);
  st.listeners.clear();
  st.listeners.shrink_to_fit();
  st.sink = nullptr;
  st.sink_arg = nullptr;
}

int db_notify_register(DB_CHANGE_LISTENER listener) {
  if (listener == nullptr) {
    return 1;
  }
  NOTIFY_STATE& st = notify_state();
  std::lock_guard<std::mutex> lock(st.lock);
  st.listeners.push_back(listener);
  return 0;
}

void db_notify_set_client_sink(DB_NOTIFY_CLIENT_SINK sink, void* arg) {
  NOTIFY_STATE& st = notify_state();
  std::lock_guard<std::mutex> lock(st.lock);
  st.sink = sink;
  st.sink_arg = arg;
}

// ---- posting and dispatch ----------------------------------------------------------------------------------

namespace {

// The calling thread's held posts, while it holds them back (depth > 0).
struct HELD_POSTS {
  int depth = 0;
  std::vector<DB_NOTIFY_ITEM> items;
};

thread_local HELD_POSTS t_held;

}  // namespace

void db_notify_hold() {
  if (t_held.depth++ == 0) {
    t_held.items.clear();
  }
}

int db_notify_release() {
  if (t_held.depth == 0 || --t_held.depth > 0) {
    return 0;  // an outer hold still holds them
  }
  std::vector<DB_NOTIFY_ITEM> items;
  items.swap(t_held.items);
  int result = 0;
  for (const DB_NOTIFY_ITEM& item : items) {
    result |= db_notify(item.row_id, item.table_type, item.state);
  }
  return result;
}

void db_notify_drop() {
  if (t_held.depth > 0) {
    --t_held.depth;
  }
  t_held.items.clear();
}

int db_notify(int row_id, int table_type, int state) {
  if (row_id <= 0) {
    return 1;  // 0 names no row; a negative id is a client's temporary id that was never mapped
  }
  if (t_held.depth > 0) {
    t_held.items.push_back({table_type, row_id, state});
    return 0;
  }
  DB_CONTEXT* rt = rtdb_context();
  NOTIFY_STATE& st = notify_state();
  std::lock_guard<std::recursive_mutex> gate(rt->gate);
  std::lock_guard<std::mutex> lock(st.lock);
  if (rt->handle == nullptr) {
    return 1;  // no runtime database yet: no client can be connected to hear of the change
  }
  NOTIFICATION rec{};
  rec.size = sizeof rec;
  rec.table_type = table_type;
  rec.row_id = row_id;
  rec.state = state;
  if (db_insert(rt, "NOTIFICATION", &rec, nullptr) != DB_OK) {
    return 1;
  }
  ++st.pending;
  return 0;
}

int db_notify_dispatch() {
  NOTIFY_STATE& st = notify_state();
  DB_CONTEXT* rt = rtdb_context();
  std::vector<DB_NOTIFY_ITEM> items;
  std::vector<DB_CHANGE_LISTENER> listeners;
  DB_NOTIFY_CLIENT_SINK sink = nullptr;
  void* sink_arg = nullptr;
  {
    // Taking the rows and emptying the table under both locks means no post falls between the two: every
    // change is handed out exactly once.
    std::lock_guard<std::recursive_mutex> gate(rt->gate);
    std::lock_guard<std::mutex> lock(st.lock);
    if (st.pending == 0) {
      return 0;
    }
    DB_ROWS rows;
    if (db_select(rt, "NOTIFICATION", nullptr, &rows, 0, 0) == DB_OK && rows.count > 0) {
      items.reserve(static_cast<size_t>(rows.count));
      for (int i = 0; i < rows.count; ++i) {
        NOTIFICATION n;
        memcpy(&n, rows.row(i), sizeof n);
        items.push_back({n.table_type, n.row_id, n.state});
      }
    }
    st.pending = 0;
    // A failed delete is logged by the engine; the rows would be handed out again next turn, which a
    // client takes as a repeated change, so nothing more is done here.
    (void)db_exec(rt, "DELETE FROM NOTIFICATION", nullptr, nullptr);
    if (!items.empty()) {
      listeners = st.listeners;
      sink = st.sink;
      sink_arg = st.sink_arg;
    }
  }
  if (items.empty()) {
    return 0;
  }
  if (sink != nullptr) {
    sink(items.data(), items.size(), sink_arg);
  }
  for (const DB_NOTIFY_ITEM& item : items) {
    for (DB_CHANGE_LISTENER listener : listeners) {
      listener(item.table_type, item.row_id);
    }
  }
  return 0;
}

// ---- change list -------------------------------------------------------------------------------------------

void db_change_record(int table_type, int operation, int old_id, int new_id) {
  if (!cnf_transaction_is_owner()) {
    return;
  }
  if (operation == DB_CHANGE_NEW_ID && (old_id >= 0 || new_id <= 0)) {
    return;  // only a client's temporary id is mapped; a positive id must not move existing references
  }
  if (operation == DB_CHANGE_DELETED && old_id <= 0) {
    return;  // a temporary id that was never mapped deleted nothing
  }
  if (operation != DB_CHANGE_NEW_ID && operation != DB_CHANGE_DELETED) {
    return;
  }
  change_list().push_back({table_type, operation, old_id, new_id});
}

int db_change_map_id(int table_type, int id) {
  if (id == 0 || !cnf_transaction_is_owner()) {
    return 0;
  }
  for (const CHANGE_ENTRY& e : change_list()) {
    if (e.operation == DB_CHANGE_NEW_ID && e.table_type == table_type && e.old_id == id) {
      return e.new_id;
    }
  }
  return 0;
}

void db_change_list_clear() {
  if (!cnf_transaction_is_owner()) {
    return;
  }
  std::vector<CHANGE_ENTRY>().swap(change_list());
}

DB_RESULT db_cascade_apply() {
  if (!cnf_transaction_is_owner()) {
    return DB_OK;
  }
  const CASCADE_TABLE& table = cascade_table();
  // The cascade records nothing, so the list does not change while it is walked.
  for (const CHANGE_ENTRY& entry : change_list()) {
    for (const CASCADE_RULE& rule : table.rules) {
      if (rule.referenced_type == static_cast<uint32_t>(entry.table_type) &&
          rule.trigger == static_cast<uint32_t>(entry.operation)) {
        if (cascade_run(rule, entry) != DB_OK) {
          return DB_FAILED;  // the caller rolls the whole transaction back
        }
      }
    }
  }
  return DB_OK;
}

const CASCADE_RULE* db_cascade_rules() { return cascade_table().rules.data(); }
