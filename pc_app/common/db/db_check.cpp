// Built-in rows and the start-up consistency check of the configuration database.
#include "common/db/db_check.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/log.h"

namespace {

// ---- built-in roles --------------------------------------------------------------------------------------

constexpr const char* kRoleNames[4] = {"DB_ADMIN", "DB_TECHNICIAN", "DB_DISPATCHER", "DB_SUPERUSER"};
// Every created and forced value in the table below is 0 or 1, so -1 can never be taken for a
// right to write.
constexpr int8_t K = -1;  // no forced value: the stored one stays

// The rights of the built-in roles: the value a new role gets, and the value forced into an existing role at
// every start (K: none), each in the order of kRoleNames.
struct ROLE_RIGHT {
  // Looked up by name in the ROLE descriptor at each use, which gives the byte offset of the right
  // in the record.
  const char* column;
  // Written into a role only when ensure_role inserts it.
  int8_t created[4];
  // Written over the stored value of an existing role at every start.
  int8_t forced[4];
};

// For example, "email_server" creates DB_SUPERUSER with 0 and forces it back to 0 at every start,
// while "storages" is forced in no role, so whatever was stored after creation stays.
constexpr ROLE_RIGHT kRoleRights[] = {
    {"default_role", {1, 1, 1, 1}, {K, K, K, K}},
    {"user_management", {1, 0, 0, 1}, {K, K, K, K}},
    {"role_management", {1, 0, 0, 1}, {K, K, K, K}},
    {"lift_management", {1, 1, 1, 1}, {K, K, K, K}},
    {"lift_management_create_lift", {1, 1, 0, 1}, {K, K, K, K}},
    {"lift_management_delete_lift", {1, 0, 0, 1}, {1, K, K, K}},
    {"group_management", {1, 0, 0, 1}, {K, K, K, K}},
    {"logs_alarm_calls", {1, 1, 1, 1}, {K, K, K, K}},
    {"logs_checking_calls", {1, 1, 1, 1}, {K, K, K, K}},
    {"logs_outgoing_calls", {1, 1, 1, 1}, {K, 1, 1, K}},
    {"plans", {1, 1, 0, 1}, {K, 1, K, K}},
    {"maps", {1, 0, 0, 0}, {1, K, K, K}},
    {"storages", {1, 0, 0, 0}, {K, K, K, K}},
    {"planned_actions_within_all_lift_groups", {1, 0, 0, 1}, {K, K, K, K}},
    {"planned_actions_within_single_lift_group", {1, 1, 0, 1}, {K, K, K, K}},
    {"unplanned_actions_within_all_lift_groups", {1, 0, 0, 1}, {K, K, K, K}},
    {"unplanned_actions_within_single_lift_group", {1, 1, 0, 1}, {K, K, K, K}},
    {"statistics", {1, 0, 0, 1}, {K, K, K, K}},
    {"checking_calls_settings", {1, 0, 0, 0}, {K, K, K, K}},
    {"export_lifts", {1, 1, 1, 1}, {K, 1, 1, K}},
    {"export_users", {1, 0, 0, 1}, {K, K, K, K}},
    {"export_calls", {1, 1, 1, 1}, {K, 1, 1, K}},
    {"import_lifts", {1, 1, 0, 1}, {1, 1, K, K}},
    {"import_users", {1, 0, 0, 1}, {1, K, K, K}},
    {"surveillance_global_map", {1, 1, 1, 1}, {1, 1, 1, K}},
    {"surveillance_io_modules", {1, 0, 0, 1}, {1, K, K, K}},
    {"is_technician", {1, 1, 0, 1}, {1, 1, K, K}},
    {"is_dispatcher", {1, 0, 1, 1}, {1, K, 1, K}},
    {"email_server", {1, 0, 0, 0}, {1, K, K, 0}},
    {"logs_error_calls", {1, 1, 1, 1}, {1, 1, 1, 1}},
};

// The copy lets the offset be any byte, aligned or not.
int32_t get_i32(const unsigned char* rec, int32_t offset) {
  int32_t v;
  memcpy(&v, rec + offset, sizeof v);
  return v;
}

void put_i32(unsigned char* rec, int32_t offset, int32_t v) { memcpy(rec + offset, &v, sizeof v); }

// -1 when the table has no column of that name.
int32_t column_offset(int type, const char* column) {
  const COLUMN_DESCRIPTOR* c = tables_find_column(tables_by_type(type), column);
  return c != nullptr ? c->offset : -1;
}

// The select result is dropped: callers go by rows.count alone.
DB_ROWS select_by(int type, const char* where, const std::string& value) {
  DB_ROWS rows;
  (void)cnf_select_where(type, where, {value}, 0, 0, &rows, nullptr, nullptr);
  return rows;
}

// Inserts an all-zero "default" row when none exists; otherwise empties its two URL columns.
void ensure_default_map() {
  DB_ROWS rows = select_by(TABLE_TYPE_MAP, "name=?", "default");
  MAP map;
  if (rows.count == 0) {
    memset(&map, 0, sizeof map);
    map.size = sizeof map;
    strcpy(map.name, "default");
    int id = 0;
    (void)cnf_insert(TABLE_TYPE_MAP, &map, &id);  // a default row: see below
    return;
  }
  // With several rows named "default", only the first is repaired.
  memcpy(&map, rows.row(0), sizeof map);
  bool changed = false;
  if (map.url_addr[0] != '\0') {
    memset(map.url_addr, 0, sizeof map.url_addr);
    changed = true;
  }
  if (map.url_map[0] != '\0') {
    memset(map.url_map, 0, sizeof map.url_map);
    changed = true;
  }
  // Written back only when a URL was emptied, so an already clean row is not rewritten at each
  // start.
  if (changed) (void)cnf_update(TABLE_TYPE_MAP, &map);
}

// A new role gets the created rights of its index; an existing one keeps its stored rights except
// those forced, and is written back at every start even when nothing is forced.
void ensure_role(int which) {
  DB_ROWS rows = select_by(TABLE_TYPE_ROLE, "name=?", kRoleNames[which]);
  ROLE role;
  auto* rec = reinterpret_cast<unsigned char*>(&role);
  if (rows.count == 0) {
    memset(&role, 0, sizeof role);
    role.size = sizeof role;
    strcpy(role.name, kRoleNames[which]);
    // Each right's value goes to the offset of its column; with which = 1 (DB_TECHNICIAN), "maps"
    // is written as 0.
    for (const ROLE_RIGHT& r : kRoleRights) put_i32(rec, column_offset(TABLE_TYPE_ROLE, r.column), r.created[which]);
    int id = 0;
    (void)cnf_insert(TABLE_TYPE_ROLE, &role, &id);
    return;
  }
  memcpy(&role, rows.row(0), sizeof role);
  for (const ROLE_RIGHT& r : kRoleRights)
    if (r.forced[which] != K) put_i32(rec, column_offset(TABLE_TYPE_ROLE, r.column), r.forced[which]);
  (void)cnf_update(TABLE_TYPE_ROLE, &role);
}

// Gives the user Admin the id of the role DB_ADMIN, so it runs after the roles exist.
void ensure_admin_role() {
  DB_ROWS users = select_by(TABLE_TYPE_USER, "username=?", "Admin");
  // No user or several users named Admin, and likewise for the role below: nothing is changed.
  if (users.count != 1) return;
  DB_ROWS roles = select_by(TABLE_TYPE_ROLE, "name=?", "DB_ADMIN");
  if (roles.count != 1) return;
  USER_S user;
  memcpy(&user, users.row(0), sizeof user);
  // The row id lies at byte 4 of every record, as check_row and collect-by-id reads also take it.
  user.role = get_i32(roles.row(0), 4);
  (void)cnf_update(TABLE_TYPE_USER, &user);
}

// The default rows below are written at every start: one that fails (logged by the engine) is tried again at
// the next, and the server runs without it meanwhile, so their write results are not acted on.

// ---- consistency table -----------------------------------------------------------------------------------

enum CHECK_RULE {
  CHECK_GENERIC,       // cnf_check_references
  CHECK_ALL_REQUIRED,  // every reference required; tested in the listed order, the row deleted at the first miss
  CHECK_SHAFT,         // plan and lift tested also when 0; a missing one is set to 0 and the row rewritten
};

// required 1: a 0 or a missing row makes the row invalid; 0: only a missing nonzero id is acted
// on, by the rule of the entry.
struct REF {
  const char* column;
  int32_t referenced_type;
  int32_t required;
};

// Unused slots of refs are zero-initialized, so their column is nullptr.
struct CHECK_ENTRY {
  int32_t type;
  CHECK_RULE rule;
  REF refs[3];
};

// Walked in this order; a row deleted by an earlier entry's cascade is skipped later by
// cnf_for_each_row.
constexpr CHECK_ENTRY kChecks[] = {
    {TABLE_TYPE_LIFT,
     CHECK_GENERIC,
     {{"lift_group", TABLE_TYPE_LIFT_GROUP, 0}, {"plan", TABLE_TYPE_PLAN, 0}, {"tel_num", TABLE_TYPE_LIFT_TEL_NUM, 1}}},
    {TABLE_TYPE_USER, CHECK_GENERIC, {{"role", TABLE_TYPE_ROLE, 0}}},
    {TABLE_TYPE_LIFT_GROUP_PLAN,
     CHECK_ALL_REQUIRED,
     {{"lift_group_id", TABLE_TYPE_LIFT_GROUP, 1}, {"plan_id", TABLE_TYPE_PLAN, 1}}},
    {TABLE_TYPE_SCHEDULER, CHECK_ALL_REQUIRED, {{"task", TABLE_TYPE_TASK, 1}}},
    {TABLE_TYPE_SHAFT, CHECK_SHAFT, {{"plan", TABLE_TYPE_PLAN, 0}, {"lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_USER_LIFT, CHECK_ALL_REQUIRED, {{"lift_id", TABLE_TYPE_LIFT, 1}, {"user_id", TABLE_TYPE_USER, 1}}},
    {TABLE_TYPE_OUTGOING_CALL,
     CHECK_GENERIC,
     {{"user", TABLE_TYPE_USER, 0}, {"called_user", TABLE_TYPE_USER, 0}, {"called_lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_CHECKING_CALL,
     CHECK_GENERIC,
     {{"lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, 0}, {"lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_CHECKING_CALL_LAST,
     CHECK_GENERIC,
     {{"lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, 0}, {"lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_ALARM_CALL,
     CHECK_GENERIC,
     {{"calling_user", TABLE_TYPE_USER, 0},
      {"lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, 0},
      {"lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_ALARM_CALL_LAST,
     CHECK_GENERIC,
     {{"calling_user", TABLE_TYPE_USER, 0},
      {"lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, 0},
      {"lift", TABLE_TYPE_LIFT, 0}}},
    {TABLE_TYPE_LIFT_GROUP,
     CHECK_GENERIC,
     {{"lift_plan", TABLE_TYPE_PLAN, 0}, {"lift_group", TABLE_TYPE_LIFT_GROUP, 0}}},
    {TABLE_TYPE_LIFT_GROUP_USER,
     CHECK_GENERIC,
     {{"user_id", TABLE_TYPE_USER, 1}, {"lift_group_id", TABLE_TYPE_LIFT_GROUP, 1}}},
    {TABLE_TYPE_ERROR_CALL,
     CHECK_GENERIC,
     {{"lift_tel_num", TABLE_TYPE_LIFT_TEL_NUM, 0}, {"lift", TABLE_TYPE_LIFT, 0}}},
};

// Counts the refs up to the first empty slot: 1 for USER, 3 for LIFT.
int ref_count(const CHECK_ENTRY& e) {
  int n = 0;
  while (n < 3 && e.refs[n].column != nullptr) ++n;
  return n;
}

// The condition that selects the rows the entry's rule may change; every other row passes the rule
// untouched, so the walk reads only these. Names come from the descriptors. A NULL reference reads as 0.
std::string candidates(const CHECK_ENTRY& e) {
  const std::string table = tables_by_type(e.type)->name;
  std::string where;
  for (int i = 0; i < ref_count(e); ++i) {
    const std::string col = table + "." + e.refs[i].column;
    const std::string missing =
        col + " NOT IN (SELECT id FROM " + tables_by_type(e.refs[i].referenced_type)->name + ")";
    if (!where.empty()) where += " OR ";
    // A generic optional reference may be 0, so only a nonzero id that points nowhere selects the
    // row; every other case also selects NULL and 0. For USER this gives (U.role<>0 AND U.role NOT
    // IN (SELECT id FROM R)), U and R being the descriptors' table names.
    if (e.rule == CHECK_GENERIC && !e.refs[i].required)
      where += "(" + col + "<>0 AND " + missing + ")";
    else
      where += "(" + col + " IS NULL OR " + col + "=0 OR " + missing + ")";
  }
  return where;
}

// Offsets are resolved from the descriptor on each call, once per checked row.
std::vector<CNF_REF_CHECK> ref_checks(const CHECK_ENTRY& e) {
  std::vector<CNF_REF_CHECK> refs;
  for (int i = 0; i < ref_count(e); ++i)
    refs.push_back({e.refs[i].referenced_type, column_offset(e.type, e.refs[i].column), e.refs[i].required});
  return refs;
}

// arg is the CHECK_ENTRY that cnf_check_consistency passed for this table.
void check_row(int type, unsigned char* record, void* arg) {
  const CHECK_ENTRY& e = *static_cast<const CHECK_ENTRY*>(arg);
  const std::vector<CNF_REF_CHECK> refs = ref_checks(e);
  const int id = get_i32(record, 4);
  switch (e.rule) {
    case CHECK_GENERIC: cnf_check_references(type, record, id, static_cast<int>(refs.size()), refs.data()); break;
    case CHECK_ALL_REQUIRED: {
      bool invalid = false;
      // Every reference is tested for 0 first; only then are they looked up, in the listed order,
      // stopping at the first miss.
      for (const CNF_REF_CHECK& r : refs) invalid = invalid || get_i32(record, r.offset) == 0;
      for (size_t i = 0; !invalid && i < refs.size(); ++i)
        invalid = !cnf_row_exists(refs[i].referenced_type, get_i32(record, refs[i].offset));
      if (invalid) cnf_delete_logged(type, id);
      break;
    }
    case CHECK_SHAFT: {
      bool cleared = false;
      for (const CNF_REF_CHECK& r : refs) {
        // Each missing reference is cleared on its own; the row itself is kept.
        if (!cnf_row_exists(r.referenced_type, get_i32(record, r.offset))) {
          put_i32(record, r.offset, 0);
          cleared = true;
        }
      }
      if (cleared) {
        // The check runs at every start: a repair that fails (logged by the engine) is tried again at
        // the next one.
        const DB_TXN_BEGIN_RESULT began = cnf_begin_transaction();
        (void)cnf_update(type, record);
        if (began == DB_TXN_BEGUN) (void)cnf_end_transaction();
      }
      break;
    }
  }
}

// Row callback of db_exec: keeps the first cell of each row as an int, skipping NULL cells;
// returning 0 lets the walk go on.
int collect_id(void* arg, int count, char** cells, char**) {
  if (count > 0 && cells[0] != nullptr) static_cast<std::vector<int>*>(arg)->push_back(atoi(cells[0]));
  return 0;
}

}  // namespace

void cnf_default_rows() {
  // When the transaction is not begun here, no default row is written.
  if (cnf_begin_transaction() != DB_TXN_BEGUN) return;
  ensure_default_map();
  // The roles come before ensure_admin_role, which looks up DB_ADMIN.
  for (int i = 0; i < 4; ++i) ensure_role(i);
  ensure_admin_role();
  (void)cnf_end_transaction();  // a failed commit is logged and rolled back; the next start writes them again
}

void cnf_for_each_row(int type, CNF_ROW_FUNCTION fn, void* arg, const char* where) {
  const TABLE_DESCRIPTOR* table = tables_by_type(type);
  // An unknown table or a runtime table is not walked.
  if (table == nullptr || tables_is_runtime(type)) return;
  std::string sql = std::string("SELECT id FROM ") + table->name;
  if (where != nullptr) sql += std::string(" WHERE ") + where;
  sql += " ORDER BY id";
  std::vector<int> ids;
  // All ids are read first and each row is fetched by id afterwards, so fn may delete or rewrite
  // rows during the walk; a failed id query calls fn for no row.
  if (db_exec(cnf_context(), sql.c_str(), collect_id, &ids) != 0) return;
  DB_ROWS rows;
  for (int id : ids) {
    // Emptied for each id, so a failed get never hands fn the previous row.
    rows = DB_ROWS();
    // A row that an earlier repair deleted (through the cascade) is gone: skip it.
    if (cnf_get(type, id, &rows, nullptr) == 1 && rows.count == 1) fn(type, rows.row(0), arg);
  }
}

// A LIFT with lift_group 7 missing, plan 0 and tel_num 3 missing: lift_group is set to 0, plan is
// skipped, tel_num deletes the row, and the cleared lift_group is never written.
void cnf_check_references(int type, unsigned char* record, int id, int count, const CNF_REF_CHECK* refs) {
  int cleared = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t value = get_i32(record, refs[i].offset);
    if (!refs[i].required && value == 0) continue;
    if (cnf_row_exists(refs[i].referenced_type, value)) continue;
    if (refs[i].required) {
      cnf_delete_logged(type, id);
      return;
    }
    put_i32(record, refs[i].offset, 0);
    ++cleared;
  }
  // The return value of the quiet update is logged with the repair, at error level.
  if (cleared >= 1) {
    const int done = cnf_update_quiet(type, record);
    log_both(LOG_ERR, LOG_CAT_CNFGET, "row {table_type : %d, id : %d} updated, ret val : %d", type, id, done);
  }
}

void cnf_check_consistency() {
  for (const CHECK_ENTRY& e : kChecks) {
    const std::string where = candidates(e);
    // The const_cast only fits the void* argument; check_row reads the entry through a const
    // reference.
    cnf_for_each_row(e.type, check_row, const_cast<CHECK_ENTRY*>(&e), where.c_str());
  }
}
