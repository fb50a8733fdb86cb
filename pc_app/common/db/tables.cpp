// Descriptors of every table of both databases, derived from the column lists of
// tables_config.h and tables_runtime.h, with the compile-time proof that each record
// matches its descriptor byte for byte.
#include "common/db/tables.h"

#include <array>
#include <cstring>

namespace {

// ---- Layout rules every descriptor must satisfy --------------------------------

constexpr bool names_equal(const char* a, const char* b) {
  // Walks both strings together until both end, so a length mismatch shows up as one side reaching
  // NUL while the other does not: "id" against "ids" fails at index 2, '\0' against 's'.
  for (; *a != '\0' || *b != '\0'; ++a, ++b)
    if (*a != *b) return false;
  return true;
}

// The column list is ended by an all-zero entry; the first column is id (INTEGER,
// offset 4, size 4, PRIMARY KEY); columns are contiguous from 4 to row_size; only the
// known kinds, flags and widths occur; names are non-empty, NUL-terminated and unique.
template <size_t N>
constexpr bool columns_valid(const COLUMN_DESCRIPTOR (&cols)[N], int32_t row_size) {
  // N includes the empty {} entry that QX_TABLE_DESCRIPTOR appends, so count is the number of real
  // columns; for PARAM, N is 4 and count is 3.
  constexpr size_t count = N - 1;
  const COLUMN_DESCRIPTOR& end = cols[count];
  if (end.name[0] != '\0' || end.type != 0 || end.offset != 0 || end.size != 0 || end.flags != 0) return false;
  if (count == 0 || !names_equal(cols[0].name, "id") || cols[0].type != COLUMN_TYPE_INTEGER || cols[0].offset != 4 ||
      cols[0].size != 4 || (cols[0].flags & COLUMN_FLAG_PRIMARY_KEY) == 0)
    return false;
  // next is where the following column must start; it begins after the u32 size field at offset 0.
  int32_t next = 4;
  for (size_t i = 0; i < count; ++i) {
    const COLUMN_DESCRIPTOR& c = cols[i];
    if (c.name[0] == '\0' || c.name[sizeof c.name - 1] != '\0') return false;
    // Each offset must equal the running sum, which rejects gaps and overlaps: PARAM's name at 8
    // with size 100 forces value to start at 108.
    if (c.offset != next || c.size <= 0) return false;
    next += c.size;
    if ((c.flags & ~(COLUMN_FLAG_PRIMARY_KEY | COLUMN_FLAG_UNIQUE | COLUMN_FLAG_AUTOINCREMENT)) != 0) return false;
    // Only column 0 may carry PRIMARY KEY, which is why tables_primary_key can return the first
    // flagged column.
    if (i > 0 && (c.flags & COLUMN_FLAG_PRIMARY_KEY) != 0) return false;
    switch (c.type) {
      case COLUMN_TYPE_INTEGER:
        // These are exactly the integer widths that QX_COLUMN_MEMBER specialises; TEXT and PWD map
        // to char arrays, so any positive size is accepted for them.
        if (c.size != 1 && c.size != 2 && c.size != 4 && c.size != 8) return false;
        break;
      case COLUMN_TYPE_TIMESTAMP:
        if (c.size != 4) return false;
        break;
      case COLUMN_TYPE_TEXT:
      case COLUMN_TYPE_PWD: break;
      default: return false;
    }
    for (size_t j = 0; j < i; ++j)
      if (names_equal(cols[j].name, c.name)) return false;
  }
  // The last column must end exactly at row_size: PARAM's value ends at 108 + 100 = 208.
  return next == row_size;
}

// ---- Descriptors, one per table, from the column lists -------------------------

#define QX_COLUMN_ENTRY(R, name, kind, offset, size, flags) \
  {#name, COLUMN_TYPE_##kind, (offset), (size), QX_COLUMN_FLAGS_##flags},

// Checks each column against the generated struct itself, so a list that disagrees with the packed
// layout fails here as well as in columns_valid.
#define QX_COLUMN_CHECK(R, name, kind, offset, size, flags)                \
  static_assert(offsetof(R, name) == (offset), "offset of " #R "." #name); \
  static_assert(sizeof(R::name) == (size), "size of " #R "." #name);

// Per table, this checks the size field, checks every column, and builds the descriptor array
// ending with {}. It then validates that array and defines the TABLE_DESCRIPTOR, whose column
// count excludes the end entry.
#define QX_TABLE_DESCRIPTOR(REC, TABLE, TYPE, ROW_SIZE)                                      \
  static_assert(offsetof(REC, size) == 0 && sizeof(REC::size) == 4, "size of " #REC);        \
  QX_COLUMNS_##TABLE(QX_COLUMN_CHECK, REC) constexpr COLUMN_DESCRIPTOR COLUMNS_##TABLE[] = { \
      QX_COLUMNS_##TABLE(QX_COLUMN_ENTRY, REC){}};                                           \
  static_assert(columns_valid(COLUMNS_##TABLE, (ROW_SIZE)), "columns of " #TABLE);           \
  constexpr TABLE_DESCRIPTOR TABLE_##TABLE = {#TABLE, (ROW_SIZE), COLUMNS_##TABLE,           \
                                              static_cast<int32_t>(std::size(COLUMNS_##TABLE) - 1), (TYPE)};

// The records these expansions name are defined by the column headers that tables.h includes.
QX_CONFIG_TABLES(QX_TABLE_DESCRIPTOR)
QX_RUNTIME_TABLES(QX_TABLE_DESCRIPTOR)

#define QX_TABLE_POINTER(REC, TABLE, TYPE, ROW_SIZE) &TABLE_##TABLE,

constexpr const TABLE_DESCRIPTOR* CONFIG_TABLES[] = {QX_CONFIG_TABLES(QX_TABLE_POINTER) nullptr};
// Both lists end with nullptr, which tables_find's loop stops on; the std::size - 1 counts below
// exclude it.
constexpr const TABLE_DESCRIPTOR* RUNTIME_TABLES[] = {QX_RUNTIME_TABLES(QX_TABLE_POINTER) nullptr};

// The same columns under another name: records of one are records of the other.
static_assert(sizeof(CHECKING_CALL_LAST) == sizeof(CHECKING_CALL));
static_assert(sizeof(ALARM_CALL_LAST) == sizeof(ALARM_CALL));

// ---- Lookup by table number -----------------------------------------------------

struct TYPE_ENTRY {
  const TABLE_DESCRIPTOR* table = nullptr;
  // 1 when the entry came from RUNTIME_TABLES; 0 for config tables and for empty slots.
  int runtime = 0;
};

// Runtime tables are written after config ones, so if two tables shared a number the later would
// overwrite the earlier; type_index_complete catches that through its count.
constexpr std::array<TYPE_ENTRY, TABLE_TYPE_LIMIT> make_type_index() {
  std::array<TYPE_ENTRY, TABLE_TYPE_LIMIT> index{};
  for (const TABLE_DESCRIPTOR* t : CONFIG_TABLES)
    if (t != nullptr) index[t->table_type] = {t, 0};
  for (const TABLE_DESCRIPTOR* t : RUNTIME_TABLES)
    if (t != nullptr) index[t->table_type] = {t, 1};
  return index;
}

constexpr std::array<TYPE_ENTRY, TABLE_TYPE_LIMIT> TYPE_INDEX = make_type_index();

// Every number 0..40 but 32 names exactly one table, and table names are unique
// across both databases.
constexpr bool type_index_complete() {
  size_t tables = std::size(CONFIG_TABLES) - 1 + std::size(RUNTIME_TABLES) - 1;
  size_t named = 0;
  for (int32_t type = 0; type < TABLE_TYPE_LIMIT; ++type) {
    // Slot 32 must be empty and every other slot must be filled.
    if ((TYPE_INDEX[type].table == nullptr) != (type == 32)) return false;
    if (TYPE_INDEX[type].table != nullptr) ++named;
  }
  for (int32_t a = 0; a < TABLE_TYPE_LIMIT; ++a)
    for (int32_t b = a + 1; b < TABLE_TYPE_LIMIT; ++b)
      if (TYPE_INDEX[a].table && TYPE_INDEX[b].table &&
          names_equal(TYPE_INDEX[a].table->name, TYPE_INDEX[b].table->name))
        return false;
  // Fewer named slots than tables means two tables shared a number.
  return named == tables;
}
// 31 + 9 = 40 tables, filling the 41 slots 0..40 minus one.
static_assert(std::size(CONFIG_TABLES) - 1 == 31 && std::size(RUNTIME_TABLES) - 1 == 9);
static_assert(type_index_complete(), "table numbers");

}  // namespace

// The count excludes the nullptr terminator, giving 31 here and 9 for the runtime database.
const DB_DESCRIPTOR DB_CONFIG_DESCRIPTOR = {"config", CONFIG_TABLES,
                                            static_cast<int32_t>(std::size(CONFIG_TABLES) - 1)};
const DB_DESCRIPTOR DB_RUNTIME_DESCRIPTOR = {"runtime_db", RUNTIME_TABLES,
                                             static_cast<int32_t>(std::size(RUNTIME_TABLES) - 1)};

// The bounds check guards the TYPE_INDEX access; an in-range empty slot yields the default
// nullptr.
const TABLE_DESCRIPTOR* tables_by_type(int type) {
  if (type < 0 || type >= TABLE_TYPE_LIMIT) return nullptr;
  return TYPE_INDEX[type].table;
}

// Out-of-range numbers return 0, the same as a config table, so pair this with tables_by_type to
// tell them apart.
int tables_is_runtime(int type) {
  if (type < 0 || type >= TABLE_TYPE_LIMIT) return 0;
  return TYPE_INDEX[type].runtime;
}

// Linear scan of the nullptr-terminated list; string_view equality against the C string makes the
// match exact and case-sensitive.
const TABLE_DESCRIPTOR* tables_find(const DB_DESCRIPTOR* db, std::string_view name) {
  if (db == nullptr || db->tables == nullptr) return nullptr;
  for (const TABLE_DESCRIPTOR* const* t = db->tables; *t != nullptr; ++t)
    if (name == (*t)->name) return *t;
  return nullptr;
}

const COLUMN_DESCRIPTOR* tables_find_column(const TABLE_DESCRIPTOR* table, std::string_view name) {
  // The loop stops at the all-zero end entry, so only real columns are compared.
  if (table == nullptr || name.empty()) return nullptr;
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c)
    if (name == c->name) return c;
  return nullptr;
}

const COLUMN_DESCRIPTOR* tables_primary_key(const TABLE_DESCRIPTOR* table) {
  if (table == nullptr) return nullptr;
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c)
    if ((c->flags & COLUMN_FLAG_PRIMARY_KEY) != 0) return c;
  return nullptr;
}

// TIMESTAMP shares INTEGER's declared type, so only the descriptor tells the two apart.
const char* tables_sql_type(int32_t column_type) {
  switch (column_type) {
    case COLUMN_TYPE_INTEGER:
    case COLUMN_TYPE_TIMESTAMP: return "INTEGER";
    case COLUMN_TYPE_TEXT: return "TEXT";
    case COLUMN_TYPE_PWD: return "PWD";
    default: return nullptr;
  }
}

std::string tables_create_statement(const TABLE_DESCRIPTOR* table) {
  if (table == nullptr) return {};
  std::string sql = "CREATE TABLE ";
  sql += table->name;
  sql += " (";
  // Each column appends " name TYPE" plus its flag words and a comma; PARAM's first column gives "
  // id INTEGER PRIMARY KEY ASC AUTOINCREMENT,".
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c) {
    const char* type = tables_sql_type(c->type);
    sql += ' ';
    sql += c->name;
    sql += ' ';
    sql += type != nullptr ? type : "";
    if ((c->flags & COLUMN_FLAG_PRIMARY_KEY) != 0) sql += " PRIMARY KEY ASC";
    if ((c->flags & COLUMN_FLAG_UNIQUE) != 0) sql += " UNIQUE";
    if ((c->flags & COLUMN_FLAG_AUTOINCREMENT) != 0) sql += " AUTOINCREMENT";
    sql += ',';
  }
  // The last column's comma becomes the closing parenthesis; with no columns the text ends in "("
  // and ")" is appended.
  if (sql.back() == ',')
    sql.back() = ')';
  else
    sql += ')';
  return sql;
}
