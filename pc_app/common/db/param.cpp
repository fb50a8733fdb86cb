// Parameters of the table PARAM: the built-in list, reads and writes by name, defaults.
#include "common/db/param.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace {

// Keeps the server's scalar settings as name and value text rows of PARAM, each checked against
// this built-in list. Reads select the single row of a name and copy its value text. param_write
// updates that row or inserts one, and the typed setters first check the name, kind and range
// against the list. param_create_defaults walks the list up to the empty-name entry and writes
// each default that cannot be read. The cnf_ wrappers bind these functions to the configuration
// database, and some of them also post a PARAM row notification.
constexpr PARAM_DEF kParams[] = {
    {"log_level", 0, "3", 0, 5},
    {"db_version", 0, "2085033026", INT32_MIN, INT32_MAX},
    {"listen_port", 0, "7008", 1, 65535},
    {"max_user_tcp_con", 0, "2", 1, 65535},
    {"max_lift_tcp_con", 0, "2", 0, 65535},
    {"max_communicator_tcp_con", 0, "16", 1, 65535},
    {"", 0, "", 0, 0},
};

constexpr size_t kTextMax = sizeof(PARAM::value) - 1;  // 99 characters of a name or value

// As atoi, without its undefined overflow: blanks, a sign, digits up to the first non-digit, saturated.
int to_int(const char* text) {
  errno = 0;
  // strtoll already clamps text beyond long long to LLONG_MAX or LLONG_MIN, so "99999999999" and
  // longer digit strings both end as INT_MAX here.
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The PARAM rows of that name.
int select_by_name(DB_CONTEXT* ctx, const char* name, DB_ROWS* rows) {
  DB_COND_LIST cond;
  // A condition that cannot be built counts as a failed select, so callers treat it like an
  // unreadable row.
  if (cond.add("name", name) != 0) return 1;
  return db_select(ctx, "PARAM", cond.head, rows, 0, 0);
}

// Copies at most max characters of src into a NUL-padded column of cap bytes.
void set_text(char* column, size_t cap, const char* src, size_t max) {
  memset(column, 0, cap);
  memcpy(column, src, strnlen(src, max));
}

}  // namespace

const PARAM_DEF* param_list() { return kParams; }

const PARAM_DEF* param_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const PARAM_DEF* d = kParams; d->name[0] != '\0'; ++d)
    if (strcmp(d->name, name) == 0) return d;
  return nullptr;
}

int param_get_string(DB_CONTEXT* ctx, const char* name, char* dest, int length) {
  if (param_find(name) == nullptr) return PARAM_UNKNOWN;
  DB_ROWS rows;
  // A count other than 1 covers both a missing row and duplicate rows. The query runs before dest
  // and length are checked, but dest is written only on PARAM_OK.
  if (select_by_name(ctx, name, &rows) != 0 || rows.count != 1 || dest == nullptr || length <= 0) return PARAM_NO_ROW;
  PARAM p;
  memcpy(&p, rows.row(0), sizeof p);
  // The stored column need not be NUL-ended, so strnlen bounds the length by the column size. For
  // example, value "7008" with length 3 gives cut 2 and dest "70".
  const size_t n = strnlen(p.value, sizeof p.value);
  const size_t cut = n < static_cast<size_t>(length - 1) ? n : static_cast<size_t>(length - 1);
  memcpy(dest, p.value, cut);
  dest[cut] = '\0';
  return PARAM_OK;
}

int param_get_int(DB_CONTEXT* ctx, const char* name, int* value) {
  // A value holds at most 99 characters, so 256 bytes never cut it.
  char text[256];
  const int r = param_get_string(ctx, name, text, sizeof text);
  if (r == PARAM_OK && value != nullptr) *value = to_int(text);
  return r;
}

int param_write(DB_CONTEXT* ctx, const char* name, const char* value, int* row_id) {
  DB_ROWS rows;
  // Duplicate names are refused rather than guessed between, and nothing is written.
  if (select_by_name(ctx, name, &rows) != 0 || rows.count > 1) return 1;
  PARAM p;
  int id = 0;
  if (rows.count == 1) {
    memcpy(&p, rows.row(0), sizeof p);
    p.size = sizeof p;
    set_text(p.value, sizeof p.value, value, kTextMax);
    id = p.id;
    if (db_update(ctx, "PARAM", &p) != 0) return 1;
  } else {
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    set_text(p.name, sizeof p.name, name, kTextMax);
    set_text(p.value, sizeof p.value, value, kTextMax);
    // db_insert supplies the new row's id, which is handed back through row_id.
    if (db_insert(ctx, "PARAM", &p, &id) != 0) return 1;
  }
  if (row_id != nullptr) *row_id = id;
  return 0;
}

namespace {

int set_int(DB_CONTEXT* ctx, const char* name, int value, int* row_id) {
  const PARAM_DEF* d = param_find(name);
  if (d == nullptr) return PARAM_UNKNOWN;
  if (d->is_string) return PARAM_WRONG_KIND;
  // The check runs before anything is written. For example, listen_port 70000 is above 65535 and
  // gives PARAM_OUT_OF_RANGE.
  if (value < d->min || value > d->max) return PARAM_OUT_OF_RANGE;
  char text[16];
  // 16 bytes hold the longest int text, "-2147483648", plus its NUL.
  snprintf(text, sizeof text, "%d", value);
  return param_write(ctx, name, text, row_id) == 0 ? PARAM_OK : PARAM_NO_ROW;
}

// Sets a parameter of the configuration database and announces its row.
int set_and_notify(const char* name, int value) {
  int id = 0;
  const int r = set_int(cnf_context(), name, value, &id);
  // The id comes from param_write only on success, so a notification never names row 0 from a
  // failed write.
  if (r == PARAM_OK) db_notify(id, TABLE_TYPE_PARAM, DB_ROW_UPDATED);
  return r;
}

}  // namespace

int param_set_int(DB_CONTEXT* ctx, const char* name, int value) { return set_int(ctx, name, value, nullptr); }

int param_set_string(DB_CONTEXT* ctx, const char* name, const char* text) {
  const PARAM_DEF* d = param_find(name);
  if (d == nullptr) return PARAM_UNKNOWN;
  if (!d->is_string) return PARAM_WRONG_KIND;
  if (text == nullptr) return PARAM_OUT_OF_RANGE;
  const size_t len = strlen(text);
  if (len < static_cast<size_t>(d->min) || len > static_cast<size_t>(d->max)) return PARAM_OUT_OF_RANGE;
  return param_write(ctx, name, text) == 0 ? PARAM_OK : PARAM_NO_ROW;
}

int param_create_defaults(DB_CONTEXT* ctx) {
  // A default that cannot be written (logged by the engine) is written again at the next start.
  for (const PARAM_DEF* d = kParams; d->name[0] != '\0'; ++d) {
    if (d->is_string) {
      char text[256];
      if (param_get_string(ctx, d->name, text, sizeof text) != PARAM_OK)
        (void)param_set_string(ctx, d->name, d->default_value);
    } else {
      int v;
      // The integer default is parsed with to_int and then goes through the same kind and range
      // checks as any other write.
      if (param_get_int(ctx, d->name, &v) != PARAM_OK) (void)param_set_int(ctx, d->name, to_int(d->default_value));
    }
  }
  return 0;
}

int cnf_get_listen_port(int* port) { return param_get_int(cnf_read_context(), "listen_port", port); }
int cnf_get_max_user_tcp_con(int* limit) { return param_get_int(cnf_read_context(), "max_user_tcp_con", limit); }
int cnf_get_max_lift_tcp_con(int* limit) { return param_get_int(cnf_read_context(), "max_lift_tcp_con", limit); }
int cnf_get_db_version(int* version) { return param_get_int(cnf_read_context(), "db_version", version); }
int cnf_get_log_level(int* level) { return param_get_int(cnf_read_context(), "log_level", level); }

int cnf_set_listen_port(int port) {
  int current;
  // The port is written only when the current value can already be read; otherwise it returns 1.
  if (cnf_get_listen_port(&current) != PARAM_OK) return 1;
  return set_and_notify("listen_port", port);
}

int cnf_set_max_user_tcp_con(int limit) { return set_and_notify("max_user_tcp_con", limit); }
int cnf_set_max_lift_tcp_con(int limit) { return set_and_notify("max_lift_tcp_con", limit); }
// Unlike the other setters, this one posts no notification.
int cnf_set_log_level(int level) { return param_set_int(cnf_context(), "log_level", level); }
