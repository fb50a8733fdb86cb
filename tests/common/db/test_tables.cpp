// The table model: descriptors against the published table list, their layout rules,
// the records' byte layout, the lookups and the CREATE TABLE text as SQLite reads it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/db/tables.h"

namespace {

std::vector<const TABLE_DESCRIPTOR*> all_tables() {
  std::vector<const TABLE_DESCRIPTOR*> out;
  for (const DB_DESCRIPTOR* db : {&DB_CONFIG_DESCRIPTOR, &DB_RUNTIME_DESCRIPTOR})
    for (const TABLE_DESCRIPTOR* const* t = db->tables; *t != nullptr; ++t) out.push_back(*t);
  return out;
}

std::vector<std::string> table_names(const DB_DESCRIPTOR& db) {
  std::vector<std::string> out;
  for (const TABLE_DESCRIPTOR* const* t = db.tables; *t != nullptr; ++t) out.emplace_back((*t)->name);
  return out;
}

}  // namespace

// Both walks compare against a vector, so the table set and its creation order are each checked,
// and table_count is checked apart from the null-terminated walk, so a stale count or a misplaced
// terminator each fails on its own.
TEST(Tables, DatabaseListsInCreationOrder) {
  EXPECT_STREQ(DB_CONFIG_DESCRIPTOR.name, "config");
  EXPECT_STREQ(DB_RUNTIME_DESCRIPTOR.name, "runtime_db");
  const std::vector<std::string> config = {"PARAM",
                                           "STATE_TABLE",
                                           "USER_CHANNEL_TYPE",
                                           "USER_TRIGGER_TYPE",
                                           "ROLE",
                                           "COMPANY",
                                           "USER",
                                           "LIFT",
                                           "LIFT_GROUP",
                                           "LIFT_GROUP_USER",
                                           "LINES_CFG",
                                           "LINE_CFG",
                                           "CHECKING_CALL",
                                           "ALARM_CALL",
                                           "CHECKING_CALL_LAST",
                                           "ALARM_CALL_LAST",
                                           "OUTGOING_CALL",
                                           "USER_LIFT",
                                           "FS_STORAGE",
                                           "PLAN",
                                           "MAP",
                                           "LIFT_TEL_NUM",
                                           "SCHEDULER",
                                           "TASK",
                                           "SMTP_CLIENT",
                                           "SHAFT",
                                           "LIFT_GROUP_PLAN",
                                           "REPORT",
                                           "REPORT_EMAIL_DESTINATION",
                                           "REPORT_USER_DESTINATION",
                                           "ERROR_CALL"};
  const std::vector<std::string> runtime = {"CONNECTION", "TUNNEL",      "NOTIFICATION",
                                            "LINE_STATE", "LINES_STATE", "CHECKING_CALL_PROCESSOR",
                                            "FS_ROOT",    "TASK_STATE",  "TIME"};
  EXPECT_EQ(table_names(DB_CONFIG_DESCRIPTOR), config);
  EXPECT_EQ(table_names(DB_RUNTIME_DESCRIPTOR), runtime);
  EXPECT_EQ(DB_CONFIG_DESCRIPTOR.table_count, 31);
  EXPECT_EQ(DB_RUNTIME_DESCRIPTOR.table_count, 9);
}

// Every table number with its table, database, row size and column count.
TEST(Tables, EveryTypeNamesItsTable) {
  // runtime is 1 for a table of the runtime database and 0 for the config one; row_size is the
  // whole record in bytes, including the leading 4-byte size field that no column describes.
  struct Row {
    int type;
    const char* name;
    int runtime;
    int row_size;
    int columns;
  };
  // Type numbers run from 0 to 40 with 32 unused; the loop after the table checks that 32 has no
  // table.
  const Row rows[] = {
      {0, "PARAM", 0, 208, 3},
      {1, "STATE_TABLE", 0, 20, 4},
      {2, "USER", 0, 1348, 26},
      {3, "ROLE", 0, 236, 34},
      {4, "COMPANY", 0, 112, 3},
      {5, "USER_CHANNEL_TYPE", 0, 20, 4},
      {6, "USER_TRIGGER_TYPE", 0, 20, 4},
      {7, "NOTIFICATION", 1, 24, 5},
      {8, "LIFT", 0, 948, 29},
      {9, "USER_LIFT", 0, 24, 5},
      {10, "LIFT_GROUP", 0, 348, 14},
      {11, "CONNECTION", 1, 136, 9},
      {12, "TUNNEL", 1, 24, 5},
      {13, "LINES_CFG", 0, 4984, 16},
      {14, "LINES_STATE", 1, 4244, 13},
      {15, "LINE_CFG", 0, 3116, 16},
      {16, "LINE_STATE", 1, 5172, 19},
      {17, "CHECKING_CALL_PROCESSOR", 1, 528, 4},
      {18, "CHECKING_CALL", 0, 436, 12},
      {19, "ALARM_CALL", 0, 868, 19},
      {20, "FS_ROOT", 1, 128, 5},
      {21, "FS_STORAGE", 0, 738, 8},
      {22, "PLAN", 0, 216, 5},
      {23, "OUTGOING_CALL", 0, 744, 12},
      {24, "LIFT_TEL_NUM", 0, 340, 12},
      {25, "SCHEDULER", 0, 240, 59},
      {26, "TASK", 0, 1732, 12},
      {27, "SMTP_CLIENT", 0, 528, 11},
      {28, "LIFT_GROUP_USER", 0, 24, 5},
      {29, "SHAFT", 0, 436, 12},
      {30, "CHECKING_CALL_LAST", 0, 436, 12},
      {31, "ALARM_CALL_LAST", 0, 868, 19},
      {33, "LIFT_GROUP_PLAN", 0, 24, 5},
      {34, "REPORT", 0, 10536, 24},
      {35, "REPORT_EMAIL_DESTINATION", 0, 324, 8},
      {36, "REPORT_USER_DESTINATION", 0, 24, 5},
      {37, "TASK_STATE", 1, 1636, 12},
      {38, "ERROR_CALL", 0, 852, 15},
      {39, "TIME", 1, 20, 4},
      {40, "MAP", 0, 1608, 5},
  };
  // For each row the type lookup must give the descriptor carrying that name and number, and the
  // name lookup must find the same pointer in its own database only.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TABLE_DESCRIPTOR* t = tables_by_type(r.type);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, r.name);
    EXPECT_EQ(t->table_type, r.type);
    EXPECT_EQ(t->row_size, r.row_size);
    EXPECT_EQ(t->column_count, r.columns);
    EXPECT_EQ(tables_is_runtime(r.type), r.runtime);
    const DB_DESCRIPTOR& db = r.runtime ? DB_RUNTIME_DESCRIPTOR : DB_CONFIG_DESCRIPTOR;
    EXPECT_EQ(tables_find(&db, r.name), t);
    // Searching the other database must fail, so no table name is shared by the two databases.
    EXPECT_EQ(tables_find(r.runtime ? &DB_CONFIG_DESCRIPTOR : &DB_RUNTIME_DESCRIPTOR, r.name), nullptr);
  }
  // The unused 32, the neighbours -1 and 41, 255 and both int extremes must give no table and a
  // runtime answer of 0.
  for (int type : {32, -1, 41, 255, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(tables_by_type(type), nullptr) << type;
    EXPECT_EQ(tables_is_runtime(type), 0) << type;
  }
}

// Columns in offset order, contiguous from 4 to the row size, id first, names unique,
// the list ended by an all-zero entry, only the kinds, widths and flags the tables use.
TEST(Tables, DescriptorsCoverTheirRecordsWithoutGapOrOverlap) {
  // These three tables, all in the runtime database, keep id as primary key without AUTOINCREMENT;
  // the TUNNEL create text below shows the same.
  const std::set<std::string> id_without_autoincrement = {"NOTIFICATION", "CONNECTION", "TUNNEL"};
  const auto tables = all_tables();
  // 40 is the 31 config tables plus the 9 runtime ones.
  ASSERT_EQ(tables.size(), 40u);
  std::set<std::string> table_seen;
  for (const TABLE_DESCRIPTOR* t : tables) {
    SCOPED_TRACE(t->name);
    EXPECT_TRUE(table_seen.insert(t->name).second) << "table name repeated";
    EXPECT_EQ(tables_by_type(t->table_type), t);

    // Columns start at offset 4 because bytes 0 to 3 of a record hold its size, and id always
    // comes first as a 4-byte integer.
    const COLUMN_DESCRIPTOR& id = t->columns[0];
    EXPECT_STREQ(id.name, "id");
    EXPECT_EQ(id.type, COLUMN_TYPE_INTEGER);
    EXPECT_EQ(id.offset, 4);
    EXPECT_EQ(id.size, 4);
    const uint32_t id_flags = id_without_autoincrement.count(t->name)
                                  ? COLUMN_FLAG_PRIMARY_KEY
                                  : COLUMN_FLAG_PRIMARY_KEY | COLUMN_FLAG_AUTOINCREMENT;
    EXPECT_EQ(id.flags, id_flags);
    EXPECT_EQ(tables_primary_key(t), &id);

    // next is the offset the following column must start at. For PARAM: id covers 4 to 8 and name
    // 8 to 108, then value 108 to 208, which equals its row size of 208.
    int32_t next = 4;
    std::set<std::string> seen;
    int count = 0;
    // The walk stops at the first empty name; the check after the loop proves that entry is all
    // zero and not just nameless.
    for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c, ++count) {
      SCOPED_TRACE(c->name);
      EXPECT_EQ(c->offset, next);
      EXPECT_GT(c->size, 0);
      next = c->offset + c->size;
      EXPECT_TRUE(seen.insert(c->name).second) << "column name repeated";
      EXPECT_EQ(tables_find_column(t, c->name), c);
      // Only id may carry primary key or autoincrement; any other column may carry UNIQUE at most.
      if (c != t->columns) {
        EXPECT_EQ(c->flags & ~COLUMN_FLAG_UNIQUE, 0u);
      }
      // Integers are 4 or 8 bytes and timestamps 4; TEXT and PWD take any width, and any other
      // kind fails the test.
      switch (c->type) {
        case COLUMN_TYPE_INTEGER: EXPECT_TRUE(c->size == 4 || c->size == 8); break;
        case COLUMN_TYPE_TIMESTAMP: EXPECT_EQ(c->size, 4); break;
        case COLUMN_TYPE_TEXT:
        case COLUMN_TYPE_PWD: break;
        default: ADD_FAILURE() << "unknown column type " << c->type;
      }
    }
    // The last column must end exactly at the row size, so a record has no trailing gap.
    EXPECT_EQ(next, t->row_size);
    EXPECT_EQ(count, t->column_count);
    // The terminator sits right after the counted columns, at columns[column_count].
    const COLUMN_DESCRIPTOR& end = t->columns[count];
    const COLUMN_DESCRIPTOR zero{};
    EXPECT_EQ(std::memcmp(&end, &zero, sizeof zero), 0) << "terminator not all-zero";
    EXPECT_EQ(tables_find_column(t, "no_such_column"), nullptr);
    // An empty name must not match the terminator entry.
    EXPECT_EQ(tables_find_column(t, ""), nullptr);
  }
}

// The secret and unique columns are exactly those the data model names; any other
// column silently becoming PWD or UNIQUE would change what the database holds.
TEST(Tables, PwdAndUniqueColumnsAreExactlyTheNamedOnes) {
  // Each column is named "TABLE.column", and sets are compared, so order plays no part.
  std::set<std::string> pwd, unique;
  for (const TABLE_DESCRIPTOR* t : all_tables())
    for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c) {
      const std::string name = std::string(t->name) + "." + c->name;
      if (c->type == COLUMN_TYPE_PWD) pwd.insert(name);
      if (c->flags & COLUMN_FLAG_UNIQUE) unique.insert(name);
    }
  EXPECT_EQ(pwd, (std::set<std::string>{"USER.password", "USER.sip_password", "LIFT.password", "LINE_CFG.password",
                                        "SMTP_CLIENT.password"}));
  EXPECT_EQ(unique, (std::set<std::string>{"PARAM.name", "ROLE.name", "USER.username", "LIFT_GROUP.name",
                                           "LIFT_TEL_NUM.tel_num"}));
}

// A sample of columns at known places, including the unaligned 8-byte ones and the
// largest texts; checked both in the descriptor and in the record type.
TEST(Tables, KnownColumnPlaces) {
  // kind is the column type; offset and size are in bytes from the start of the record.
  struct Col {
    int type;
    const char* column;
    int32_t kind;
    int32_t offset;
    int32_t size;
  };
  // Offsets 722, 108 and 116 are not multiples of 8, so these 8-byte integers only fit there in a
  // record without padding.
  const Col cols[] = {
      {TABLE_TYPE_PARAM, "value", COLUMN_TYPE_TEXT, 108, 100},
      {TABLE_TYPE_USER, "password", COLUMN_TYPE_PWD, 40, 64},
      {TABLE_TYPE_USER, "sip_password", COLUMN_TYPE_PWD, 1020, 100},
      {TABLE_TYPE_LIFT, "password", COLUMN_TYPE_PWD, 108, 64},
      {TABLE_TYPE_LINE_CFG, "password", COLUMN_TYPE_PWD, 1552, 512},
      {TABLE_TYPE_SMTP_CLIENT, "password", COLUMN_TYPE_PWD, 216, 100},
      {TABLE_TYPE_FS_STORAGE, "maximum_size", COLUMN_TYPE_INTEGER, 722, 8},
      {TABLE_TYPE_FS_ROOT, "free_size", COLUMN_TYPE_INTEGER, 108, 8},
      {TABLE_TYPE_FS_ROOT, "total_size", COLUMN_TYPE_INTEGER, 116, 8},
      {TABLE_TYPE_ROLE, "timestamp", COLUMN_TYPE_TIMESTAMP, 212, 4},
      {TABLE_TYPE_ROLE, "logs_error_calls", COLUMN_TYPE_INTEGER, 232, 4},
      {TABLE_TYPE_ERROR_CALL, "note", COLUMN_TYPE_TEXT, 244, 600},
      {TABLE_TYPE_ERROR_CALL, "timestamp", COLUMN_TYPE_TIMESTAMP, 848, 4},
  };
  for (const Col& c : cols) {
    const TABLE_DESCRIPTOR* t = tables_by_type(c.type);
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE(std::string(t->name) + "." + c.column);
    const COLUMN_DESCRIPTOR* d = tables_find_column(t, c.column);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, c.kind);
    EXPECT_EQ(d->offset, c.offset);
    EXPECT_EQ(d->size, c.size);
  }
  // offsetof and sizeof tie the C record types to the descriptors; any padding in a struct would
  // move these members.
  EXPECT_EQ(offsetof(FS_STORAGE, maximum_size), 722u);
  EXPECT_EQ(offsetof(USER_S, sip_password), 1020u);
  EXPECT_EQ(offsetof(LIFT_S, password), 108u);
  EXPECT_EQ(sizeof(REPORT), 10536u);

  // REPORT holds five texts of 2000 bytes.
  int big_texts = 0;
  // Counts REPORT's TEXT columns that are 2000 bytes wide.
  for (const COLUMN_DESCRIPTOR* c = tables_by_type(TABLE_TYPE_REPORT)->columns; c->name[0]; ++c)
    big_texts += c->type == COLUMN_TYPE_TEXT && c->size == 2000;
  EXPECT_EQ(big_texts, 5);
}

// Records are the wire form: packed and little-endian, whatever the member's alignment.
TEST(Tables, RecordsAreLittleEndianAndPacked) {
  // FS_STORAGE holds an 8-byte integer at the unaligned offset 722, which shows both packing and
  // byte order at once.
  FS_STORAGE s{};
  s.size = sizeof s;
  s.id = 0x11223344;
  s.maximum_size = 0x0102030405060708LL;
  unsigned char bytes[sizeof s];
  std::memcpy(bytes, &s, sizeof s);
  const unsigned char size_bytes[] = {0xE2, 0x02, 0x00, 0x00};  // 738
  const unsigned char id_bytes[] = {0x44, 0x33, 0x22, 0x11};
  const unsigned char max_bytes[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(bytes, size_bytes, 4), 0);
  EXPECT_EQ(std::memcmp(bytes + 4, id_bytes, 4), 0);
  // Reversed bytes show the record is little-endian, and finding them at 722 rather than at an
  // aligned 728 shows it is packed.
  EXPECT_EQ(std::memcmp(bytes + 722, max_bytes, 8), 0);
}

// The copies carry the same columns under another name, so a record moves unchanged.
TEST(Tables, LastCallTablesMirrorTheirCallTables) {
  // Each pair is a call table and its _LAST copy.
  const std::pair<int, int> pairs[] = {{TABLE_TYPE_CHECKING_CALL, TABLE_TYPE_CHECKING_CALL_LAST},
                                       {TABLE_TYPE_ALARM_CALL, TABLE_TYPE_ALARM_CALL_LAST}};
  for (auto [a, b] : pairs) {
    const TABLE_DESCRIPTOR *ta = tables_by_type(a), *tb = tables_by_type(b);
    ASSERT_EQ(ta->column_count, tb->column_count);
    EXPECT_EQ(ta->row_size, tb->row_size);
    // The loop runs up to and including column_count, so the terminators are compared too; each
    // descriptor must be byte-identical to its partner.
    for (int i = 0; i <= ta->column_count; ++i)
      EXPECT_EQ(std::memcmp(&ta->columns[i], &tb->columns[i], sizeof(COLUMN_DESCRIPTOR)), 0);
  }
}

// Table lookups are case-sensitive with no trimming, and SQLite's own sqlite_master is not a
// listed table. Null descriptors give null, and column names must match exactly.
TEST(Tables, LookupsAreExact) {
  EXPECT_NE(tables_find(&DB_CONFIG_DESCRIPTOR, "PARAM"), nullptr);
  for (const char* name : {"param", "PARAM ", "", "PARAM;", "sqlite_master"})
    EXPECT_EQ(tables_find(&DB_CONFIG_DESCRIPTOR, name), nullptr) << name;
  EXPECT_EQ(tables_find(nullptr, "PARAM"), nullptr);
  EXPECT_EQ(tables_find_column(nullptr, "id"), nullptr);
  EXPECT_EQ(tables_find_column(tables_by_type(TABLE_TYPE_PARAM), "Name"), nullptr);
  EXPECT_EQ(tables_primary_key(nullptr), nullptr);
  // TABLE_TRAITS gives a record type its table number and its row size.
  EXPECT_EQ(TABLE_TRAITS<TASK>::type, TABLE_TYPE_TASK);
  EXPECT_EQ(TABLE_TRAITS<USER_S>::row_size, 1348);
}

// The exact text has a space after the opening parenthesis, columns joined by ", ", and UNIQUE
// after a column's type; TIMESTAMP columns are declared INTEGER.
TEST(Tables, CreateStatementText) {
  EXPECT_EQ(tables_create_statement(tables_by_type(TABLE_TYPE_PARAM)),
            "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, value TEXT)");
  EXPECT_EQ(tables_create_statement(tables_by_type(TABLE_TYPE_TIME)),
            "CREATE TABLE TIME ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, time INTEGER, state INTEGER,"
            " timestamp INTEGER)");
  // TUNNEL's id has no AUTOINCREMENT, as with the other two tables named above.
  EXPECT_TRUE(tables_create_statement(tables_by_type(TABLE_TYPE_TUNNEL))
                  .starts_with("CREATE TABLE TUNNEL ( id INTEGER PRIMARY KEY ASC, "));
  EXPECT_STREQ(tables_sql_type(COLUMN_TYPE_TIMESTAMP), "INTEGER");
  EXPECT_STREQ(tables_sql_type(COLUMN_TYPE_PWD), "PWD");
  // PWD is written as its own declared type name, and an unrecognised kind gives null rather than
  // text.
  EXPECT_EQ(tables_sql_type(4), nullptr);
}

// Every table's CREATE TABLE text, run through SQLite, yields exactly the descriptor's
// columns in order with the declared types; the id is the integer primary key (so an
// insert without id takes the next row id) and UNIQUE columns refuse duplicates.
TEST(Tables, CreateStatementsAsSqliteReadsThem) {
  // Each database gets a fresh in-memory connection, so every table starts empty.
  for (const DB_DESCRIPTOR* db : {&DB_CONFIG_DESCRIPTOR, &DB_RUNTIME_DESCRIPTOR}) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    for (const TABLE_DESCRIPTOR* const* tp = db->tables; *tp != nullptr; ++tp) {
      const TABLE_DESCRIPTOR* t = *tp;
      SCOPED_TRACE(t->name);
      const std::string create = tables_create_statement(t);
      char* err = nullptr;
      ASSERT_EQ(sqlite3_exec(h, create.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");

      sqlite3_stmt* st = nullptr;
      const std::string info = std::string("SELECT name, type, pk FROM pragma_table_info('") + t->name + "')";
      ASSERT_EQ(sqlite3_prepare_v2(h, info.c_str(), -1, &st, nullptr), SQLITE_OK);
      const COLUMN_DESCRIPTOR* c = t->columns;
      int rows = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        ASSERT_NE(c->name[0], '\0') << "SQLite has more columns";
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), c->name);
        // The declared type must be exactly tables_sql_type's text, so PWD columns show up in
        // SQLite as type "PWD".
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), tables_sql_type(c->type));
        // Only columns flagged as primary key may report a pk place, and it must be 1.
        EXPECT_EQ(sqlite3_column_int(st, 2), (c->flags & COLUMN_FLAG_PRIMARY_KEY) ? 1 : 0);
        ++c;
      }
      sqlite3_finalize(st);
      EXPECT_EQ(rows, t->column_count);

      // id is the row id: an insert without it receives 1.
      const std::string insert = std::string("INSERT INTO ") + t->name + " DEFAULT VALUES";
      ASSERT_EQ(sqlite3_exec(h, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      // The table is new and empty, so a row id of 1 proves id is the row id.
      EXPECT_EQ(sqlite3_last_insert_rowid(h), 1);
    }
    // A second row with an existing unique value is refused.
    if (db == &DB_CONFIG_DESCRIPTOR) {
      // PARAM.name is UNIQUE, so a second 'a' must fail with SQLITE_CONSTRAINT.
      EXPECT_EQ(sqlite3_exec(h, "INSERT INTO PARAM (name, value) VALUES ('a', '1')", nullptr, nullptr, nullptr),
                SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(h, "INSERT INTO PARAM (name, value) VALUES ('a', '2')", nullptr, nullptr, nullptr),
                SQLITE_CONSTRAINT);
    }
    sqlite3_close(h);
  }
}
