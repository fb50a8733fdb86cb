// Authorisation of the configuration requests and masking of secrets.
#include "server/dp/dp_auth.h"

#include <cstddef>
#include <cstring>

#include "common/db/cnf.h"
#include "common/db/dbapi.h"
#include "common/db/tables.h"

namespace {

// The rights of a ROLE row that the map uses, one bit each.
enum DP_RIGHT : uint32_t {
  // Each right is one bit of DP_RIGHT. load_subject ORs a bit into DP_AUTH_SUBJECT::rights for
  // each ROLE_RIGHTS field that is nonzero, so a role with only user_management and maps set gives
  // 1 | 1024 = 1025.
  R_USER_MGMT = 1u << 0,
  R_ROLE_MGMT = 1u << 1,
  R_LIFT_MGMT = 1u << 2,
  R_LIFT_CREATE = 1u << 3,
  R_LIFT_DELETE = 1u << 4,
  R_GROUP_MGMT = 1u << 5,
  R_LOGS_ALARM = 1u << 6,
  R_LOGS_CHECKING = 1u << 7,
  R_LOGS_OUTGOING = 1u << 8,
  R_PLANS = 1u << 9,
  R_MAPS = 1u << 10,
  R_STORAGES = 1u << 11,
  R_PLANNED_ALL = 1u << 12,
  R_PLANNED_SINGLE = 1u << 13,
  R_STATISTICS = 1u << 14,
  R_CHECKING_SETTINGS = 1u << 15,
  R_EMAIL_SERVER = 1u << 16,
  R_LOGS_ERROR = 1u << 17,
};
// Used with any_of, so either planned right is enough: a role holding only R_PLANNED_SINGLE (8192)
// passes, because 8192 & (4096 | 8192) is nonzero.
constexpr uint32_t R_PLANNED = R_PLANNED_ALL | R_PLANNED_SINGLE;

// Where each right lies in the ROLE row record.
struct ROLE_RIGHT {
  // The DP_RIGHT bit that this ROLE field grants.
  uint32_t bit;
  // Byte offset of the field in the ROLE record; get_i32 reads 4 bytes there, so the field must be
  // at least that wide.
  uint32_t offset;
};
// The order does not matter: every entry is tested and a nonzero field value grants its bit.
constexpr ROLE_RIGHT ROLE_RIGHTS[] = {
    {R_USER_MGMT, offsetof(ROLE, user_management)},
    {R_ROLE_MGMT, offsetof(ROLE, role_management)},
    {R_LIFT_MGMT, offsetof(ROLE, lift_management)},
    {R_LIFT_CREATE, offsetof(ROLE, lift_management_create_lift)},
    {R_LIFT_DELETE, offsetof(ROLE, lift_management_delete_lift)},
    {R_GROUP_MGMT, offsetof(ROLE, group_management)},
    {R_LOGS_ALARM, offsetof(ROLE, logs_alarm_calls)},
    {R_LOGS_CHECKING, offsetof(ROLE, logs_checking_calls)},
    {R_LOGS_OUTGOING, offsetof(ROLE, logs_outgoing_calls)},
    {R_PLANS, offsetof(ROLE, plans)},
    {R_MAPS, offsetof(ROLE, maps)},
    {R_STORAGES, offsetof(ROLE, storages)},
    {R_PLANNED_ALL, offsetof(ROLE, planned_actions_within_all_lift_groups)},
    {R_PLANNED_SINGLE, offsetof(ROLE, planned_actions_within_single_lift_group)},
    {R_STATISTICS, offsetof(ROLE, statistics)},
    {R_CHECKING_SETTINGS, offsetof(ROLE, checking_calls_settings)},
    {R_EMAIL_SERVER, offsetof(ROLE, email_server)},
    {R_LOGS_ERROR, offsetof(ROLE, logs_error_calls)},
};
// load_subject refuses a ROLE row of any other size, so every offset in ROLE_RIGHTS lies inside
// the row it reads.
constexpr uint32_t ROLE_ROW_SIZE = sizeof(ROLE);

// USER row fields the own-row rule compares.
constexpr uint32_t USER_ID_OFFSET = offsetof(USER_S, id);
// The USER offsets are only used after the stored row's size has been checked against
// USER_ROW_SIZE.
constexpr uint32_t USER_USERNAME_OFFSET = offsetof(USER_S, username);
constexpr uint32_t USER_USERNAME_SIZE = sizeof(USER_S::username);
constexpr uint32_t USER_FLAGS_OFFSET = offsetof(USER_S, user_flags);
constexpr uint32_t USER_ROLE_OFFSET = offsetof(USER_S, role);
constexpr uint32_t USER_ROW_SIZE = sizeof(USER_S);
// Bit 0 of user_flags. dp_auth_check lets a subject with this bit do every operation.
constexpr uint32_t USER_FLAG_ADMIN = 1;

// One write operation's rule: every right in `all` and, when `any` is not
// 0, at least one of `any`. A rule without rights is admin only; `anyone`
// lets every user and communicator through.
struct RULE {
  // Every bit here must be held; 0 means no such demand.
  uint32_t all = 0;
  // When nonzero, at least one of these bits must be held.
  uint32_t any = 0;
  // Checked before all and any, so ANYONE passes even though both are 0.
  bool anyone = false;
};
// With all and any both 0, rule_allows always returns false, so only the admin shortcut in
// dp_auth_check gets through.
constexpr RULE ADMIN{};
constexpr RULE ANYONE{0, 0, true};
constexpr RULE any_of(uint32_t rights) { return RULE{0, rights, false}; }
constexpr RULE all_of(uint32_t rights) { return RULE{rights, 0, false}; }

struct TABLE_RULES {
  int table_type;
  RULE insert;
  RULE update;
  RULE remove;
  bool own_user_row;  // a user may update its own row (username, flags, role unchanged)
};

// The authorisation map: what a write of each table needs. Tables not listed
// (the runtime tables) are written by admin only, and the database refuses
// those writes anyway.
constexpr TABLE_RULES TABLE_MAP[] = {
    {TABLE_TYPE_PARAM, ADMIN, ADMIN, ADMIN, false},
    {TABLE_TYPE_STATE_TABLE, ADMIN, ADMIN, ADMIN, false},
    {TABLE_TYPE_LINES_CFG, ADMIN, ADMIN, ADMIN, false},
    {TABLE_TYPE_LINE_CFG, ADMIN, ADMIN, ADMIN, false},
    {TABLE_TYPE_USER, any_of(R_USER_MGMT), any_of(R_USER_MGMT), any_of(R_USER_MGMT), true},
    {TABLE_TYPE_ROLE, any_of(R_ROLE_MGMT), any_of(R_ROLE_MGMT), any_of(R_ROLE_MGMT), false},
    {TABLE_TYPE_COMPANY, any_of(R_USER_MGMT), any_of(R_USER_MGMT), any_of(R_USER_MGMT), false},
    {TABLE_TYPE_USER_CHANNEL_TYPE, any_of(R_USER_MGMT), any_of(R_USER_MGMT), any_of(R_USER_MGMT), false},
    {TABLE_TYPE_USER_TRIGGER_TYPE, any_of(R_USER_MGMT), any_of(R_USER_MGMT), any_of(R_USER_MGMT), false},
    {TABLE_TYPE_LIFT, all_of(R_LIFT_MGMT | R_LIFT_CREATE), all_of(R_LIFT_MGMT), all_of(R_LIFT_MGMT | R_LIFT_DELETE),
     false},
    {TABLE_TYPE_SHAFT, any_of(R_LIFT_MGMT), any_of(R_LIFT_MGMT), any_of(R_LIFT_MGMT), false},
    {TABLE_TYPE_USER_LIFT, any_of(R_LIFT_MGMT), any_of(R_LIFT_MGMT), any_of(R_LIFT_MGMT), false},
    {TABLE_TYPE_LIFT_TEL_NUM, any_of(R_LIFT_MGMT | R_CHECKING_SETTINGS), any_of(R_LIFT_MGMT | R_CHECKING_SETTINGS),
     any_of(R_LIFT_MGMT | R_CHECKING_SETTINGS), false},
    {TABLE_TYPE_LIFT_GROUP, any_of(R_GROUP_MGMT), any_of(R_GROUP_MGMT), any_of(R_GROUP_MGMT), false},
    {TABLE_TYPE_LIFT_GROUP_USER, any_of(R_GROUP_MGMT), any_of(R_GROUP_MGMT), any_of(R_GROUP_MGMT), false},
    {TABLE_TYPE_PLAN, any_of(R_PLANS), any_of(R_PLANS), any_of(R_PLANS), false},
    {TABLE_TYPE_LIFT_GROUP_PLAN, any_of(R_PLANS), any_of(R_PLANS), any_of(R_PLANS), false},
    {TABLE_TYPE_MAP, any_of(R_MAPS), any_of(R_MAPS), any_of(R_MAPS), false},
    {TABLE_TYPE_FS_STORAGE, any_of(R_STORAGES), any_of(R_STORAGES), any_of(R_STORAGES), false},
    {TABLE_TYPE_SMTP_CLIENT, any_of(R_EMAIL_SERVER), any_of(R_EMAIL_SERVER), any_of(R_EMAIL_SERVER), false},
    {TABLE_TYPE_SCHEDULER, any_of(R_PLANNED), any_of(R_PLANNED), any_of(R_PLANNED), false},
    {TABLE_TYPE_TASK, any_of(R_PLANNED), any_of(R_PLANNED), any_of(R_PLANNED), false},
    {TABLE_TYPE_REPORT, any_of(R_STATISTICS | R_PLANNED), any_of(R_STATISTICS | R_PLANNED),
     any_of(R_STATISTICS | R_PLANNED), false},
    {TABLE_TYPE_REPORT_EMAIL_DESTINATION, any_of(R_STATISTICS | R_PLANNED), any_of(R_STATISTICS | R_PLANNED),
     any_of(R_STATISTICS | R_PLANNED), false},
    {TABLE_TYPE_REPORT_USER_DESTINATION, any_of(R_STATISTICS | R_PLANNED), any_of(R_STATISTICS | R_PLANNED),
     any_of(R_STATISTICS | R_PLANNED), false},
    {TABLE_TYPE_ALARM_CALL, any_of(R_LOGS_ALARM), ANYONE, any_of(R_LOGS_ALARM), false},
    {TABLE_TYPE_ALARM_CALL_LAST, any_of(R_LOGS_ALARM), ANYONE, any_of(R_LOGS_ALARM), false},
    {TABLE_TYPE_CHECKING_CALL, any_of(R_LOGS_CHECKING), ANYONE, any_of(R_LOGS_CHECKING), false},
    {TABLE_TYPE_CHECKING_CALL_LAST, any_of(R_LOGS_CHECKING), ANYONE, any_of(R_LOGS_CHECKING), false},
    {TABLE_TYPE_ERROR_CALL, any_of(R_LOGS_ERROR), ANYONE, any_of(R_LOGS_ERROR), false},
    {TABLE_TYPE_OUTGOING_CALL, ANYONE, ANYONE, any_of(R_LOGS_OUTGOING), false},
};

// Linear search of TABLE_MAP. nullptr for an unlisted table type makes dp_auth_check refuse every
// non-admin write, and makes dp_auth_mask_rows treat no reader as a writer.
const TABLE_RULES* table_rules(int table_type) {
  for (const TABLE_RULES& r : TABLE_MAP)
    if (r.table_type == table_type) return &r;
  return nullptr;
}

bool rule_allows(const RULE& rule, uint32_t rights) {
  if (rule.anyone) return true;
  if (rule.all == 0 && rule.any == 0) return false;  // admin only
  // Example: a LIFT insert needs all of 4 | 8 = 12. Rights 4 give 4 & 12 = 4, which is not 12, so
  // the insert is refused; rights 12 or more pass.
  if ((rights & rule.all) != rule.all) return false;
  return rule.any == 0 || (rights & rule.any) != 0;
}

// memcpy reads 4 bytes at any alignment without aliasing issues, in host byte order.
int32_t get_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Own USER row, written back with the fields that carry privileges unchanged.
bool own_user_update(const DP_AUTH_SUBJECT& s, const uint8_t* record) {
  // The record must name the subject's own positive user id. A null record (a remove, or an insert
  // with no row) is refused here.
  if (!record || get_i32(record + USER_ID_OFFSET) != s.user_id || s.user_id <= 0) return false;
  DB_ROWS stored;
  int row_size = 0;
  // The stored row is read again rather than trusted from the session, and a row of the wrong size
  // is refused so the offsets below stay inside it.
  if (!cnf_get(TABLE_TYPE_USER, s.user_id, &stored, &row_size) || stored.count != 1 ||
      row_size != static_cast<int>(USER_ROW_SIZE))
    return false;
  const uint8_t* old = stored.row(0);
  // Only username, user_flags and role must match byte for byte. Every other column of one's own
  // row may change, so a user cannot raise its own admin flag or switch its role.
  return std::memcmp(old + USER_USERNAME_OFFSET, record + USER_USERNAME_OFFSET, USER_USERNAME_SIZE) == 0 &&
         std::memcmp(old + USER_FLAGS_OFFSET, record + USER_FLAGS_OFFSET, 4) == 0 &&
         std::memcmp(old + USER_ROLE_OFFSET, record + USER_ROLE_OFFSET, 4) == 0;
}

// Secret columns of a table: PWD columns, the certificates of the line
// settings, and any column named password.
template <typename F>
void for_each_secret(int table_type, F&& f) {
  // An unknown table yields no secret columns, so nothing is masked or restored.
  const TABLE_DESCRIPTOR* table = tables_by_type(table_type);
  if (!table) return;
  // The column list ends at the first entry with an empty name.
  for (const COLUMN_DESCRIPTOR* c = table->columns; c && c->name[0]; ++c) {
    const bool secret = c->type == COLUMN_TYPE_PWD || std::strcmp(c->name, "password") == 0 ||
                        ((table_type == TABLE_TYPE_LINES_CFG || table_type == TABLE_TYPE_LINES_STATE) &&
                         std::strcmp(c->name, "certificate") == 0);
    // Callers check offset + size against their own row size before they touch the bytes.
    if (secret) f(static_cast<size_t>(c->offset), static_cast<size_t>(c->size));
  }
}

bool all_zero(const uint8_t* p, size_t n) {
  // An empty range (n == 0) counts as all zero.
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Counts the dispatched USER and ROLE changes; a session whose rights were
// read under an older count reads them again. Network thread only.
uint64_t g_rights_generation = 1;

// A login with user 0 and a nonzero lift is a lift. A login with a nonpositive user and no lift
// gives a subject that is not known, and every check refuses it.
DP_AUTH_SUBJECT load_subject(int32_t user_id, int32_t lift_id) {
  DP_AUTH_SUBJECT s;
  if (user_id == 0 && lift_id != 0) {
    s.known = true;
    s.lift = true;
    s.lift_id = lift_id;
    return s;
  }
  if (user_id <= 0) return s;
  DB_ROWS user;
  int row_size = 0;
  if (!cnf_get(TABLE_TYPE_USER, user_id, &user, &row_size) || user.count != 1 ||
      row_size != static_cast<int>(USER_ROW_SIZE))
    return s;  // the user was deleted while logged in
  s.known = true;
  s.user_id = user_id;
  const uint8_t* row = user.row(0);
  // Admin is read from the current row on each load, so a dropped flag counts from the next
  // reload.
  s.admin = (static_cast<uint32_t>(get_i32(row + USER_FLAGS_OFFSET)) & USER_FLAG_ADMIN) != 0;
  const int32_t role_id = get_i32(row + USER_ROLE_OFFSET);
  // A known user with no role keeps rights 0. It can still read, and it can write only where a
  // rule is ANYONE.
  if (role_id <= 0) return s;
  DB_ROWS role;
  if (!cnf_get(TABLE_TYPE_ROLE, role_id, &role, &row_size) || role.count != 1 ||
      row_size != static_cast<int>(ROLE_ROW_SIZE))
    return s;  // no role: no rights
  for (const ROLE_RIGHT& r : ROLE_RIGHTS)
    if (get_i32(role.row(0) + r.offset) != 0) s.rights |= r.bit;
  return s;
}

}  // namespace

DP_AUTH_SUBJECT dp_auth_load(int32_t user_id, int32_t lift_id) { return load_subject(user_id, lift_id); }

uint64_t dp_auth_generation() { return g_rights_generation; }

// Not atomic: callers and readers of the counter must all be on the network thread.
void dp_auth_rights_changed() { ++g_rights_generation; }

// The order of the checks matters. Unknown subjects are refused, lifts are limited, then admin and
// reads pass before the map is consulted, so reads of unlisted tables are allowed.
int dp_auth_check(const DP_AUTH_SUBJECT& s, int32_t op, int table_type, const uint8_t* record, int32_t row_id) {
  if (!s.known) return 0;
  if (s.lift) {
    if (op != DP_AUTH_READ) return 0;
    // A list read passes row_id 0, so a lift can read its own LIFT row only item by item, and can
    // list only TIME.
    return table_type == TABLE_TYPE_TIME || (table_type == TABLE_TYPE_LIFT && row_id == s.lift_id) ? 1 : 0;
  }
  if (s.admin || op == DP_AUTH_READ) return 1;
  const TABLE_RULES* rules = table_rules(table_type);
  if (!rules) return 0;
  switch (op) {
    case DP_AUTH_INSERT: return rule_allows(rules->insert, s.rights) ? 1 : 0;
    case DP_AUTH_UPDATE:
      if (rule_allows(rules->update, s.rights)) return 1;
      // Only the USER entry sets own_user_row, so this fallback applies to no other table.
      return rules->own_user_row && own_user_update(s, record) ? 1 : 0;
    case DP_AUTH_REMOVE: return rule_allows(rules->remove, s.rights) ? 1 : 0;
    default: return 0;
  }
}

// Rows are changed in place; count rows of row_size bytes each are laid end to end.
void dp_auth_mask_rows(const DP_AUTH_SUBJECT& s, int table_type, uint8_t* rows, size_t count, size_t row_size) {
  if (!rows || s.admin) return;
  bool writer = false;
  if (!s.lift) {
    const TABLE_RULES* rules = table_rules(table_type);
    // Holding an ANYONE update rule does not make a reader a writer, so log tables keep their
    // secrets masked for everyone but admin. A lift is never a writer.
    writer = rules && rule_allows(rules->update, s.rights) && !rules->update.anyone;
  }
  if (writer) return;
  for_each_secret(table_type, [&](size_t offset, size_t size) {
    // A secret column that does not fit inside row_size is skipped rather than cleared.
    if (offset + size > row_size) return;
    for (size_t i = 0; i < count; ++i) {
      uint8_t* row = rows + i * row_size;
      // The user's own USER row keeps its password in clear.
      if (table_type == TABLE_TYPE_USER && s.user_id > 0 && get_i32(row + USER_ID_OFFSET) == s.user_id)
        continue;  // one's own row
      std::memset(row + offset, 0, size);
    }
  });
}

// Must run after the authorisation check and before the update. An update can therefore not set a
// secret field to all zeros, because it gets the stored value back.
void dp_auth_keep_secrets(int table_type, uint8_t* record, size_t row_size) {
  // The row id is read from bytes 4 to 7, so a shorter record is left as it is.
  if (!record || row_size < 8) return;
  bool needed = false;
  for_each_secret(table_type, [&](size_t offset, size_t size) {
    // The stored row is read only when some secret field came zero-filled.
    if (offset + size <= row_size && all_zero(record + offset, size)) needed = true;
  });
  if (!needed) return;
  DB_ROWS stored;
  int stored_size = 0;
  // When no single stored row of the same size exists (for example an unknown id), the zero fields
  // stay zero.
  if (!dbapi_get_item(table_type, get_i32(record + 4), &stored, &stored_size) || stored.count != 1 ||
      static_cast<size_t>(stored_size) != row_size)
    return;
  for_each_secret(table_type, [&](size_t offset, size_t size) {
    // Only the zero-filled fields are copied, so a secret that was sent nonzero replaces the
    // stored one.
    if (offset + size <= row_size && all_zero(record + offset, size))
      std::memcpy(record + offset, stored.row(0) + offset, size);
  });
}
