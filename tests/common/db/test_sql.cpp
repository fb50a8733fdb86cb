// SQL engine against real SQLite files: opening and table creation, a round trip of one row of every table of
// both databases, hostile text in every text column and in conditions, and the engine's stated edge cases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/platform/settings.h"
#include "test_sql_util.h"

namespace {

// Text written into every TEXT and PWD column: quotes, statement ends, comments, keywords, UTF-8.
const std::string HOSTILE = "'; DROP TABLE PARAM; -- \" OR \"1\"=\"1' /* */ \\ % _ x'00' \xC3\xBC\xE2\x82\xAC ";

std::vector<const TABLE_DESCRIPTOR*> tables_of(const DB_DESCRIPTOR& db) {
  std::vector<const TABLE_DESCRIPTOR*> out;
  for (const TABLE_DESCRIPTOR* const* t = db.tables; *t != nullptr; ++t) {
    out.push_back(*t);
  }
  return out;
}

int64_t get_int(const unsigned char* rec, const COLUMN_DESCRIPTOR* c) {
  int64_t v = 0;
  memcpy(&v, rec + c->offset, static_cast<size_t>(c->size));
  const int shift = 64 - 8 * c->size;
  return shift > 0 ? (v << shift) >> shift : v;  // sign-extend
}

void put_int(unsigned char* rec, const COLUMN_DESCRIPTOR* c, int64_t v) {
  memcpy(rec + c->offset, &v, static_cast<size_t>(c->size));
}

// Fills every column of a record with a value that tests its width: integers at and near their extremes,
// texts filled to the last byte (no NUL) with hostile text, the id 0 (assigned by the database).
std::vector<unsigned char> hostile_record(const TABLE_DESCRIPTOR* t, int seed) {
  std::vector<unsigned char> rec(static_cast<size_t>(t->row_size), 0);
  int i = seed;
  for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c, ++i) {
    switch (c->type) {
      case COLUMN_TYPE_INTEGER: {
        if (c->flags & COLUMN_FLAG_PRIMARY_KEY) {
          break;
        }
        const int64_t lo = c->size == 8 ? INT64_MIN : c->size == 4 ? INT32_MIN : c->size == 2 ? INT16_MIN : INT8_MIN;
        const int64_t hi = c->size == 8 ? INT64_MAX : c->size == 4 ? INT32_MAX : c->size == 2 ? INT16_MAX : INT8_MAX;
        const int64_t values[] = {lo, hi, -1, 1, hi / 3, lo / 7};
        put_int(rec.data(), c, values[i % 6]);
        break;
      }
      case COLUMN_TYPE_TIMESTAMP:
        put_int(rec.data(), c, 12345);  // never stored: the database takes the time
        break;
      default:
        for (int b = 0; b < c->size; ++b) {
          rec[static_cast<size_t>(c->offset + b)] =
              static_cast<unsigned char>(HOSTILE[static_cast<size_t>(b + i) % HOSTILE.size()]);
        }
        break;
    }
  }
  return rec;
}

// What a read gives back for a record that was written: TEXT with '"' as '\'' and cut to size - 1, PWD cut
// to size - 1, TIMESTAMP compared separately, the id as assigned.
void expect_read_back(const TABLE_DESCRIPTOR* t, const std::vector<unsigned char>& written, const unsigned char* read,
                      int id, time_t before, time_t after) {
  for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c) {
    const std::string where = std::string(t->name) + "." + c->name;
    switch (c->type) {
      case COLUMN_TYPE_INTEGER:
        if (c->flags & COLUMN_FLAG_PRIMARY_KEY) {
          EXPECT_EQ(get_int(read, c), id) << where;
        } else {
          EXPECT_EQ(get_int(read, c), get_int(written.data(), c)) << where;
        }
        break;
      case COLUMN_TYPE_TIMESTAMP:
        // time() reads a coarse clock that may lag the database's by a tick.
        EXPECT_GE(get_int(read, c), before) << where;
        EXPECT_LE(get_int(read, c), after + 1) << where;
        break;
      default: {
        std::string expect(reinterpret_cast<const char*>(written.data() + c->offset), static_cast<size_t>(c->size - 1));
        if (c->type == COLUMN_TYPE_TEXT) {
          for (char& ch : expect) {
            ch = ch == '"' ? '\'' : ch;
          }
        }
        const std::string got(reinterpret_cast<const char*>(read + c->offset), static_cast<size_t>(c->size));
        EXPECT_EQ(got, expect + '\0') << where;
        break;
      }
    }
  }
}

// One cell of the stored row, as SQLite's text, read past the engine.
std::string raw_cell(DB_CONTEXT& ctx, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(ctx.handle, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  std::string out = "<none>";
  if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out = t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, 0)))
                       : "<null>";
  }
  sqlite3_finalize(s);
  return out;
}

PARAM param(const char* name, const char* value, int id = 0) {
  PARAM p{};
  p.size = sizeof p;
  p.id = id;
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.value, sizeof p.value, "%s", value);
  return p;
}

class Sql : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db_open(&ctx_, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0); }

  std::vector<PARAM> select_params(const DB_COND* conds, int limit = 0, int offset = 0, const char* where = nullptr,
                                   const std::vector<DB_VALUE>& args = {}, int* result = nullptr) {
    DB_ROWS rows;
    const int r = db_select_where(&ctx_, "PARAM", conds, &rows, limit, offset, where, args);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_EQ(r, 0);
    }
    std::vector<PARAM> out(static_cast<size_t>(rows.count));
    if (rows.count > 0) {
      memcpy(out.data(), rows.data(), rows.bytes());
    }
    return out;
  }

  DbScratchDir dir_;
  DB_CONTEXT ctx_;
};

}  // namespace

TEST_F(Sql, OpenCreatesEveryTableWithItsStatementOnce) {
  const auto tables = tables_of(DB_CONFIG_DESCRIPTOR);
  ASSERT_EQ(tables.size(), 31u);
  EXPECT_EQ(std::string(ctx_.path), "./config.db");
  for (const TABLE_DESCRIPTOR* t : tables) {
    EXPECT_EQ(raw_cell(ctx_, std::string("SELECT sql FROM sqlite_master WHERE name='") + t->name + "'"),
              tables_create_statement(t));
  }
  EXPECT_EQ(raw_cell(ctx_, "SELECT sql FROM sqlite_master WHERE name='PARAM'"),
            "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, value TEXT)");
  EXPECT_EQ(raw_cell(ctx_, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw_cell(ctx_, "PRAGMA synchronous"), "2");  // FULL

  PARAM p = param("log_level", "3");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  db_close(&ctx_);
  EXPECT_EQ(ctx_.handle, nullptr);
  EXPECT_EQ(ctx_.descriptor, nullptr);
  EXPECT_EQ(db_close(&ctx_), 0);  // closing twice does nothing

  ASSERT_EQ(db_open(&ctx_, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  EXPECT_EQ(raw_cell(ctx_, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"), "31");
  int count = -1;
  ASSERT_EQ(db_count(&ctx_, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(Sql, RuntimeDatabaseOpensInMemory) {
  DB_CONTEXT rt;
  ASSERT_EQ(db_open(&rt, "runtime_db", &DB_RUNTIME_DESCRIPTOR, DB_OPEN_MEMORY), 0);
  EXPECT_EQ(std::string(rt.path), ":memory:");
  EXPECT_EQ(rt.in_memory, 1);
  EXPECT_EQ(raw_cell(rt, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"), "9");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("runtime_db.db")));
}

TEST_F(Sql, EveryTableOfBothDatabasesRoundTripsOneHostileRow) {
  DB_CONTEXT rt;
  ASSERT_EQ(db_open(&rt, "runtime_db", &DB_RUNTIME_DESCRIPTOR, DB_OPEN_MEMORY), 0);
  int seed = 0;
  for (auto [ctx, db] : {std::pair{&ctx_, &DB_CONFIG_DESCRIPTOR}, std::pair{&rt, &DB_RUNTIME_DESCRIPTOR}}) {
    for (const TABLE_DESCRIPTOR* t : tables_of(*db)) {
      SCOPED_TRACE(t->name);
      std::vector<unsigned char> rec = hostile_record(t, seed++);
      const std::vector<unsigned char> written = rec;
      const time_t before = time(nullptr);
      int id = 0;
      ASSERT_EQ(db_insert(ctx, t->name, rec.data(), &id), 0);
      EXPECT_GT(id, 0);

      // The caller's record shows the apostrophes that were stored for double quotes.
      for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c) {
        if (c->type == COLUMN_TYPE_TEXT) {
          const std::string col(reinterpret_cast<const char*>(rec.data() + c->offset), static_cast<size_t>(c->size));
          EXPECT_EQ(col.find('"'), std::string::npos) << c->name;
        }
      }

      DB_COND_LIST conds;
      ASSERT_EQ(conds.add("id", std::to_string(id).c_str()), 0);
      DB_ROWS rows;
      ASSERT_EQ(db_select(ctx, t->name, conds.head, &rows, 0, 0), 0);
      ASSERT_EQ(rows.count, 1);
      ASSERT_EQ(rows.row_size, t->row_size);
      uint32_t size_field = 1;
      memcpy(&size_field, rows.row(0), 4);
      EXPECT_EQ(size_field, 0u);  // the engine never writes the size field
      expect_read_back(t, written, rows.row(0), id, before, time(nullptr));

      // Stored forms, read past the engine: PWD enciphered, TEXT whole with the quote rule, INTEGER numbers.
      for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0] != '\0'; ++c) {
        const std::string sql =
            std::string("SELECT ") + c->name + " FROM " + t->name + " WHERE id=" + std::to_string(id);
        const std::string cell = raw_cell(*ctx, sql);
        if (c->type == COLUMN_TYPE_PWD) {
          EXPECT_EQ(cell.rfind("PWD:", 0), 0u) << c->name;
          EXPECT_EQ(cell.size(), 4 + 2 * ((static_cast<size_t>(c->size) + 7) / 8 * 8)) << c->name;
        } else if (c->type == COLUMN_TYPE_TEXT) {
          EXPECT_EQ(cell,
                    std::string(reinterpret_cast<const char*>(rec.data() + c->offset), static_cast<size_t>(c->size)))
              << c->name;
        } else {
          EXPECT_EQ(raw_cell(*ctx, std::string("SELECT typeof(") + c->name + ") FROM " + t->name +
                                       " WHERE id=" + std::to_string(id)),
                    "integer")
              << c->name;
        }
      }

      // An update of every column reads back the same way.
      std::vector<unsigned char> changed = hostile_record(t, seed++);
      put_int(changed.data(), t->columns, id);
      const std::vector<unsigned char> changed_written = changed;
      ASSERT_EQ(db_update(ctx, t->name, changed.data()), 0);
      ASSERT_EQ(db_select(ctx, t->name, conds.head, &rows, 0, 0), 0);
      ASSERT_EQ(rows.count, 1);
      expect_read_back(t, changed_written, rows.row(0), id, before, time(nullptr));
    }
  }
  // Nothing the hostile texts held was run as SQL.
  EXPECT_EQ(raw_cell(ctx_, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"), "31");
}

TEST_F(Sql, ConditionValuesMatchOnlyTheirExactText) {
  const char* names[] = {"it's", "a;b", "x' OR '1'='1", "'; DELETE FROM PARAM; --", "value", "SELECT", "%", "_",
                         "",     "\\"};
  for (const char* n : names) {
    PARAM p = param(n, "v");
    ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0) << n;
  }
  PARAM other = param("other", "value");  // its value equals another row's name
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &other, nullptr), 0);

  for (const char* n : names) {
    for (auto [column, matches] : {std::pair{"name", 1u}, std::pair{"value", 0u}}) {
      DB_COND_LIST conds;
      ASSERT_EQ(conds.add(column, n), 0);
      const auto rows = select_params(conds.head);
      if (std::string(n) == "v" || (std::string(column) == "value" && std::string(n) == "value")) {
        continue;
      }
      ASSERT_EQ(rows.size(), matches) << column << " = " << n;
      if (matches == 1) {
        EXPECT_STREQ(rows[0].name, n);
      }
      int count = -1;
      ASSERT_EQ(db_count(&ctx_, "PARAM", conds.head, &count), 0);
      EXPECT_EQ(count, static_cast<int>(matches));
    }
  }
  // The text "value" compared with the name column is a text, not the value column.
  DB_COND_LIST by_name;
  ASSERT_EQ(by_name.add("name", "value"), 0);
  const auto rows = select_params(by_name.head);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].value, "v");

  // A double quote in a condition is not rewritten: the row stored with an apostrophe does not match it.
  PARAM quoted = param("say \"hi\"", "q");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &quoted, nullptr), 0);
  EXPECT_STREQ(quoted.name, "say 'hi'");
  DB_COND_LIST dq, sq;
  ASSERT_EQ(dq.add("name", "say \"hi\""), 0);
  ASSERT_EQ(sq.add("name", "say 'hi'"), 0);
  EXPECT_EQ(select_params(dq.head).size(), 0u);
  EXPECT_EQ(select_params(sq.head).size(), 1u);

  // Deleting by a hostile value removes that row only.
  DB_COND_LIST del;
  ASSERT_EQ(del.add("name", "'; DELETE FROM PARAM; --"), 0);
  ASSERT_EQ(db_delete(&ctx_, "PARAM", del.head), 0);
  int count = -1;
  ASSERT_EQ(db_count(&ctx_, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, static_cast<int>(std::size(names)) + 1);
}

TEST_F(Sql, IntegerConditionsCompareNumbers) {
  for (int i = 1; i <= 12; ++i) {
    PARAM p = param(("p" + std::to_string(i)).c_str(), "x", i);
    ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  }
  const struct {
    int32_t op;
    const char* value;
    size_t count;
  } cases[] = {
      {COND_OP_EQ, "7", 1}, {COND_OP_GT, "9", 3},    {COND_OP_GE, "9", 4},        {COND_OP_LT, "10", 9},
      {COND_OP_LE, "2", 2}, {COND_OP_EQ, "7abc", 0}, {COND_OP_EQ, "7 OR 1=1", 0},
  };
  for (const auto& c : cases) {
    DB_COND_LIST conds;
    ASSERT_EQ(conds.add("id", c.value, c.op), 0);
    EXPECT_EQ(select_params(conds.head).size(), c.count) << c.op << " " << c.value;
  }
  DB_COND_LIST two;  // conditions are joined with AND
  ASSERT_EQ(two.add("id", "3", COND_OP_GT), 0);
  ASSERT_EQ(two.add("id", "6", COND_OP_LE), 0);
  EXPECT_EQ(select_params(two.head).size(), 3u);
}

TEST_F(Sql, CallerConditionTextBindsItsValues) {
  for (const char* n : {"a", "b", "it's"}) {
    PARAM p = param(n, "1");
    ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  }
  EXPECT_EQ(select_params(nullptr, 0, 0, "name = ? OR name = ?", {std::string("a"), std::string("it's")}).size(), 2u);
  EXPECT_EQ(select_params(nullptr, 0, 0, "id > ?", {int64_t{1}}).size(), 2u);
  // With a condition list the text joins with AND as a whole.
  DB_COND_LIST conds;
  ASSERT_EQ(conds.add("name", "b"), 0);
  EXPECT_EQ(select_params(conds.head, 0, 0, "name = ? OR name = ?", {std::string("a"), std::string("it's")}).size(),
            0u);
  // With a limit the placeholders of the text keep their places.
  EXPECT_EQ(select_params(nullptr, 1, 1, "value = ?", {std::string("1")}).size(), 1u);

  const struct {
    const char* text;
    std::vector<DB_VALUE> args;
  } refused[] = {
      {"1=1); DROP TABLE PARAM; --", {}},
      {"name = 'a'; DELETE FROM PARAM", {}},
      {"name = ?", {}},
      {"name = ?", {std::string("a"), std::string("b")}},
      {"no_such_column = 1", {}},
  };
  for (const auto& r : refused) {
    LogCapture log;
    int result = 0;
    select_params(nullptr, 0, 0, r.text, r.args, &result);
    EXPECT_EQ(result, 1) << r.text;
    EXPECT_NE(log.take().find("err  DB] Fatal error, can't select from table: "), std::string::npos) << r.text;
  }
  int count = -1;
  ASSERT_EQ(db_count(&ctx_, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(Sql, ConditionColumnsAreCheckedAgainstTheTable) {
  PARAM p = param("a", "1");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  DB_COND_LIST conds;
  ASSERT_EQ(conds.add("1=1 OR name", "a"), 0);
  LogCapture log;
  DB_ROWS rows;
  rows.count = 77;
  EXPECT_EQ(db_select(&ctx_, "PARAM", conds.head, &rows, 0, 0), 1);
  EXPECT_EQ(rows.count, 77);  // outputs untouched on failure
  int count = -1;
  EXPECT_EQ(db_count(&ctx_, "PARAM", conds.head, &count), 1);
  EXPECT_EQ(db_delete(&ctx_, "PARAM", conds.head), 1);
  const std::string out = log.take();
  EXPECT_NE(out.find("err  DB] Column not found: 1=1 OR name\n"), std::string::npos) << out;
  ASSERT_EQ(db_count(&ctx_, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(Sql, InsertIdsAndUniqueFailure) {
  PARAM p = param("log_level", "3");
  int id = 0;
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, &id), 0);
  EXPECT_EQ(id, 1);
  {
    LogCapture log;
    PARAM again = param("log_level", "4");
    EXPECT_EQ(db_insert(&ctx_, "PARAM", &again, &id), 1);
    EXPECT_NE(log.take().find("err  DB] Fatal error, can't insert into table PARAM: UNIQUE constraint failed: "
                              "PARAM.name\n"),
              std::string::npos);
  }
  PARAM twelve = param("x", "y", 12);
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &twelve, &id), 0);
  EXPECT_EQ(id, 12);
  PARAM next = param("z", "y");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &next, &id), 0);
  EXPECT_EQ(id, 13);
  {
    LogCapture log;
    PARAM dup = param("w", "y", 12);
    EXPECT_EQ(db_insert(&ctx_, "PARAM", &dup, &id), 1);
    log.take();
  }
}

TEST_F(Sql, UpdateWithKeyZeroChangesNothing) {
  PARAM p = param("a", "1");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  PARAM zero = param("a", "2", 0);
  EXPECT_EQ(db_update(&ctx_, "PARAM", &zero), 0);
  PARAM missing = param("a", "2", 99);
  EXPECT_EQ(db_update(&ctx_, "PARAM", &missing), 0);
  const auto rows = select_params(nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].value, "1");
}

TEST_F(Sql, DeleteNeedsConditions) {
  PARAM p = param("a", "1");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  LogCapture log;
  EXPECT_EQ(db_delete(&ctx_, "PARAM", nullptr), 1);
  EXPECT_NE(log.take().find("err  DB] Delete is not allowed without specifying a key\n"), std::string::npos);
  int count = -1;
  ASSERT_EQ(db_count(&ctx_, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(Sql, LimitAndOffset) {
  for (int i = 1; i <= 6; ++i) {
    PARAM p = param(("p" + std::to_string(i)).c_str(), "x");
    ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  }
  const struct {
    int limit, offset;
    std::vector<int> ids;
  } cases[] = {
      {0, 5, {1, 2, 3, 4, 5, 6}},  // no offset without a limit
      {2, 1, {2, 3}},
      {2, 0, {1, 2}},
      {10, 4, {5, 6}},
      {-1, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    std::vector<int> ids;
    for (const PARAM& p : select_params(nullptr, c.limit, c.offset)) {
      ids.push_back(p.id);
    }
    EXPECT_EQ(ids, c.ids) << c.limit << "/" << c.offset;
  }
  DB_ROWS rows;
  rows.count = 5;
  DB_COND_LIST none;
  ASSERT_EQ(none.add("name", "nothing"), 0);
  ASSERT_EQ(db_select(&ctx_, "PARAM", none.head, &rows, 0, 0), 0);
  EXPECT_EQ(rows.count, 0);
  EXPECT_EQ(rows.data(), nullptr);
}

TEST_F(Sql, UnknownTablesAndClosedContexts) {
  PARAM p = param("a", "1");
  DB_CONTEXT closed;
  const struct {
    DB_CONTEXT* ctx;
    const char* table;
  } cases[] = {{&ctx_, "NO_SUCH"}, {&ctx_, "param"}, {&ctx_, "CONNECTION"}, {&closed, "PARAM"}};
  for (const auto& c : cases) {
    LogCapture log;
    DB_ROWS rows;
    int count = 0;
    DB_COND_LIST conds;
    ASSERT_EQ(conds.add("id", "1"), 0);
    EXPECT_EQ(db_insert(c.ctx, c.table, &p, nullptr), 1);
    EXPECT_EQ(db_update(c.ctx, c.table, &p), 1);
    EXPECT_EQ(db_delete(c.ctx, c.table, conds.head), 1);
    EXPECT_EQ(db_count(c.ctx, c.table, nullptr, &count), 1);
    EXPECT_EQ(db_select(c.ctx, c.table, nullptr, &rows, 0, 0), 1);
    const std::string out = log.take();
    EXPECT_NE(out.find(std::string("err  DB] Table not found: ") + c.table + "\n"), std::string::npos) << out;
  }
  LogCapture log;
  EXPECT_EQ(db_exec(&closed, "SELECT 1", nullptr, nullptr), 1);
  EXPECT_EQ(db_exec_bound(&closed, "SELECT 1", {}), 1);
  EXPECT_EQ(db_find_table(&closed, "PARAM"), nullptr);
  EXPECT_NE(db_find_table(&ctx_, "PARAM"), nullptr);
  log.take();
}

TEST_F(Sql, TimestampsAreSetOnEveryWrite) {
  STATE_TABLE row{};
  row.size = sizeof row;
  row.table_type = 8;
  row.row_id = 5;
  row.timestamp = 1;
  const time_t before = time(nullptr);
  ASSERT_EQ(db_insert(&ctx_, "STATE_TABLE", &row, nullptr), 0);
  ASSERT_EQ(db_exec(&ctx_, "UPDATE STATE_TABLE SET timestamp = 1", nullptr, nullptr), 0);
  row.id = 1;
  ASSERT_EQ(db_update(&ctx_, "STATE_TABLE", &row), 0);
  DB_ROWS rows;
  ASSERT_EQ(db_select(&ctx_, "STATE_TABLE", nullptr, &rows, 0, 0), 0);
  ASSERT_EQ(rows.count, 1);
  STATE_TABLE read;
  memcpy(&read, rows.row(0), sizeof read);
  EXPECT_GE(read.timestamp, before);
  EXPECT_LE(read.timestamp, time(nullptr) + 1);

  // The XML import keeps the record's own time.
  STATE_TABLE imported = row;
  imported.id = 40;
  imported.timestamp = 1000000007;
  std::string error;
  ASSERT_EQ(db_insert(&ctx_, "STATE_TABLE", &imported, nullptr, DB_INSERT_IMPORT, &error), 0);
  EXPECT_EQ(raw_cell(ctx_, "SELECT timestamp FROM STATE_TABLE WHERE id=40"), "1000000007");
  // An import failure is left to the caller's message.
  LogCapture log;
  EXPECT_EQ(db_insert(&ctx_, "STATE_TABLE", &imported, nullptr, DB_INSERT_IMPORT, &error), 1);
  EXPECT_EQ(error, "UNIQUE constraint failed: STATE_TABLE.id");
  EXPECT_EQ(log.take(), "");
}

TEST_F(Sql, StoredPasswordFormsReadBack) {
  const struct {
    const char* stored;
    const char* clear;  // nullptr: any text, only the bounds matter
  } cases[] = {
      {"PWD:", ""},
      {"PWD:AAA5175BB8FE9C15", "7q"},
      {"plain-old", "plain-old"},  // without the prefix: clear text
      {"PWD:ZZ", nullptr},
      {"PWD:AAA5175BB8FE9C15F", "7q"},  // odd length: the last digit is ignored
      {"PWD:AAA5175BB8FE9C", nullptr},  // a partial block
  };
  for (const auto& c : cases) {
    ASSERT_EQ(db_exec_bound(&ctx_, "DELETE FROM SMTP_CLIENT", {}), 0);
    ASSERT_EQ(db_exec_bound(&ctx_, "INSERT INTO SMTP_CLIENT (id, password) VALUES (1, ?)", {std::string(c.stored)}), 0);
    DB_ROWS rows;
    LogCapture log;
    ASSERT_EQ(db_select(&ctx_, "SMTP_CLIENT", nullptr, &rows, 0, 0), 0);
    log.take();
    ASSERT_EQ(rows.count, 1);
    SMTP_CLIENT s;
    memcpy(&s, rows.row(0), sizeof s);
    EXPECT_EQ(s.password[sizeof s.password - 1], '\0');
    if (c.clear != nullptr) {
      EXPECT_STREQ(s.password, c.clear) << c.stored;
    }
  }
  // A cipher text longer than any stored text can be: the column stays empty and the table is named.
  ASSERT_EQ(db_exec_bound(&ctx_, "UPDATE SMTP_CLIENT SET password = ?",
                          {std::string("PWD:") + std::string(4 * PWD_MAX_CRYPT_LEN, 'A')}),
            0);
  LogCapture log;
  DB_ROWS rows;
  ASSERT_EQ(db_select(&ctx_, "SMTP_CLIENT", nullptr, &rows, 0, 0), 0);
  EXPECT_NE(log.take().find("err  DB] Fatal error, can't decrypt data SMTP_CLIENT\n"), std::string::npos);
  SMTP_CLIENT s;
  memcpy(&s, rows.row(0), sizeof s);
  EXPECT_STREQ(s.password, "");
}

TEST_F(Sql, LongLinePasswordIsKeptAndARefusedKeyFailsTheWrite) {
  // A line password longer than 224 characters still round trips: its column holds up to 511.
  LINE_CFG line{};
  line.size = sizeof line;
  memset(line.password, 'p', sizeof line.password - 1);
  int id = 0;
  ASSERT_EQ(db_insert(&ctx_, "LINE_CFG", &line, &id), 0);
  DB_COND_LIST conds;
  ASSERT_EQ(conds.add("id", std::to_string(id).c_str()), 0);
  DB_ROWS rows;
  ASSERT_EQ(db_select(&ctx_, "LINE_CFG", conds.head, &rows, 0, 0), 0);
  LINE_CFG read;
  memcpy(&read, rows.row(0), sizeof read);
  EXPECT_EQ(std::string(read.password), std::string(sizeof line.password - 1, 'p'));

  // With a key that DES refuses, no password can be stored: the write fails instead of wiping it.
  ASSERT_EQ(settings_set(SETTINGS_PWD_KEY_TEXT, "\x01\x01\x01\x01\x01\x01\x01\x01"), 0);
  db_pwd_key_reload();
  USER_S user{};
  user.size = sizeof user;
  snprintf(user.password, sizeof user.password, "secret");
  LogCapture log;
  EXPECT_EQ(db_insert(&ctx_, "USER", &user, nullptr), 1);
  line.id = id;
  EXPECT_EQ(db_update(&ctx_, "LINE_CFG", &line), 1);
  const std::string out = log.take();
  EXPECT_NE(out.find("err  DB] Fatal error, can't encrypt data password\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
  int count = -1;
  ASSERT_EQ(db_count(&ctx_, "USER", nullptr, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(Sql, SizeCheckRefusesWithTheTablesName) {
  TASK task{};
  task.size = 1731;
  USER_S user{};
  user.size = sizeof user + 1;
  LIFT_S lift{};
  lift.size = 0;
  LIFT_GROUP_USER lgu{};
  lgu.size = sizeof lgu;
  const struct {
    const char* table;
    const void* record;
    int result;
    const char* line;
  } cases[] = {
      {"TASK", &task, 1, "warn DB] Size of struct TASK differs\n"},
      {"USER", &user, 1, "warn CNFGET] Size of struct USER_S differs\n"},
      {"LIFT", &lift, 1, "warn CNFGET] Size of struct LIFT_S differs\n"},
      {"LIFT_GROUP_USER", &lgu, 0, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(db_check_record_size(db_find_table(&ctx_, c.table), c.record), c.result) << c.table;
    const std::string out = log.take();
    if (c.line != nullptr) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  task.size = sizeof task;
  EXPECT_EQ(db_check_record_size(db_find_table(&ctx_, "TASK"), &task), 0);
}

TEST_F(Sql, ExistingTableWithAnotherColumnOrderGetsNamedInserts) {
  db_close(&ctx_);
  ASSERT_EQ(std::remove("config.db"), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open("config.db", &raw), SQLITE_OK);
  const int rc =
      sqlite3_exec(raw, "CREATE TABLE PARAM (value TEXT, name TEXT UNIQUE, id INTEGER PRIMARY KEY ASC AUTOINCREMENT)",
                   nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK);
  ASSERT_EQ(db_open(&ctx_, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  PARAM p = param("max_user", "20");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  EXPECT_EQ(raw_cell(ctx_, "SELECT value FROM PARAM WHERE name='max_user'"), "20");
  const auto rows = select_params(nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].name, "max_user");
  EXPECT_STREQ(rows[0].value, "20");
}

TEST_F(Sql, SetColumnConvertsCells) {
  const TABLE_DESCRIPTOR* fs = db_find_table(&ctx_, "FS_STORAGE");  // maximum_size is 8 bytes wide
  ASSERT_NE(fs, nullptr);
  const COLUMN_DESCRIPTOR* big = tables_find_column(fs, "maximum_size");
  const COLUMN_DESCRIPTOR* id = tables_find_column(fs, "id");
  ASSERT_NE(big, nullptr);
  std::vector<unsigned char> rec(static_cast<size_t>(fs->row_size), 0xEE);
  const struct {
    const COLUMN_DESCRIPTOR* col;
    const char* cell;
    int64_t value;
  } cases[] = {
      {big, "9223372036854775807", INT64_MAX},
      {big, "99999999999999999999", INT64_MAX},  // saturates
      {big, "-12", -12},
      {big, nullptr, 0},
      {id, "4294967297", 1},  // narrowed to the low 32 bits
      {id, "2147483648", INT32_MIN},
      {id, "  42abc", 42},
      {id, "abc", 0},
      {id, "1.9e3", 1},
  };
  for (const auto& c : cases) {
    db_set_column(fs, rec.data(), c.col->name, c.cell);
    EXPECT_EQ(get_int(rec.data(), c.col), c.value) << (c.cell ? c.cell : "NULL");
  }
  const COLUMN_DESCRIPTOR* text = fs->columns + 1;
  ASSERT_EQ(text->type, COLUMN_TYPE_TEXT);
  db_set_column(fs, rec.data(), text->name, std::string(1000, 'x').c_str());
  EXPECT_EQ(strnlen(reinterpret_cast<const char*>(rec.data() + text->offset), static_cast<size_t>(text->size)),
            static_cast<size_t>(text->size - 1));
  const std::vector<unsigned char> before = rec;
  db_set_column(fs, rec.data(), "no_such_column", "1");
  EXPECT_EQ(rec, before);
}

TEST_F(Sql, ExecBoundRunsOneStatement) {
  PARAM p = param("a", "1");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  int changes = -1;
  ASSERT_EQ(db_exec_bound(&ctx_, "UPDATE PARAM SET value = ? WHERE id = ?", {std::string("x'y"), int64_t{1}}, &changes),
            0);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(raw_cell(ctx_, "SELECT value FROM PARAM WHERE id=1"), "x'y");
  LogCapture log;
  EXPECT_EQ(db_exec_bound(&ctx_, "DELETE FROM PARAM; DROP TABLE PARAM", {}), 1);
  EXPECT_EQ(db_exec_bound(&ctx_, "DELETE FROM PARAM WHERE id = ?", {}), 1);
  EXPECT_NE(log.take().find("err  DB] Fatal error, can't execute query: "), std::string::npos);
  EXPECT_EQ(raw_cell(ctx_, "SELECT COUNT(*) FROM PARAM"), "1");
  EXPECT_EQ(db_quote_identifier("a\"b"), "\"a\"\"b\"");
}

// What a row read makes of every form a cell can take in the file: integers at the extremes, NULL, reals,
// blobs and text that looks like a number, in columns with the engine's affinities and in a table made
// without any (an older or foreign file keeps whatever was stored). A cell is read as SQLite's text of it
// converted with strtoll, so a real gives its integer part as far as its text shows it ("1.0e+20" gives 1).
TEST_F(Sql, RowReadsKeepEveryStoredFormOfACell) {
  struct CASE {
    const char* column;   // of FS_STORAGE: type/state 4 bytes, maximum_size 8, timestamp 4, name/path text
    const char* literal;  // SQL literal stored into it
    int64_t integer;      // what an INTEGER or TIMESTAMP column reads
    const char* text;     // what a TEXT column reads
  };
  const CASE both[] = {
      {"maximum_size", "NULL", 0, nullptr},
      {"maximum_size", "-1", -1, nullptr},
      {"maximum_size", "-9223372036854775808", INT64_MIN, nullptr},
      {"maximum_size", "9223372036854775807", INT64_MAX, nullptr},
      {"maximum_size", "'  42abc'", 42, nullptr},
      {"maximum_size", "'abc'", 0, nullptr},
      {"maximum_size", "'0x10'", 0, nullptr},
      {"maximum_size", "-1.5", -1, nullptr},
      {"maximum_size", "1e20", 1, nullptr},
      {"maximum_size", "x'3132'", 12, nullptr},
      {"maximum_size", "x''", 0, nullptr},
      {"state", "4294967297", 1, nullptr},
      {"state", "2147483648", INT32_MIN, nullptr},
      {"state", "-9223372036854775808", 0, nullptr},
      {"state", "9223372036854775807", -1, nullptr},
      {"state", "-2147483649", INT32_MAX, nullptr},
      {"type", "NULL", 0, nullptr},
      {"type", "'-17'", -17, nullptr},
      {"timestamp", "1700000000", 1700000000, nullptr},
      {"timestamp", "'1700000000x'", 1700000000, nullptr},
      {"name", "NULL", 0, ""},
      {"name", "'007'", 0, "007"},
      {"name", "'-9223372036854775808'", 0, "-9223372036854775808"},
      {"name", "x'41420043'", 0, "AB"},
      {"path", "'  1e5 '", 0, "  1e5 "},
      // Affinity stores these as another class in the engine's own tables (an integer, a real, text); a
      // table without affinity keeps them as written. Either way the read is the same.
      {"maximum_size", "'12'", 12, nullptr},
      {"maximum_size", "1.9e3", 1900, nullptr},  // the integer 1900, or the real's text "1900.0"
      {"maximum_size", "1.5", 1, nullptr},
      {"state", "'  7 '", 7, nullptr},
      {"name", "42", 0, "42"},
      {"name", "007", 0, "7"},
      {"name", "1e20", 0, "1.0e+20"},
      {"name", "-9223372036854775808", 0, "-9223372036854775808"},
      {"name", "2.5", 0, "2.5"},
  };
  // Text too big for an integer: the engine's INTEGER column makes it the real 1.0e+19, read as 1; without
  // affinity the text itself is read, saturated.
  const CASE typed = {"maximum_size", "'9999999999999999999'", 1, nullptr};
  const CASE untyped = {"maximum_size", "'9999999999999999999'", INT64_MAX, nullptr};
  const TABLE_DESCRIPTOR* fs = db_find_table(&ctx_, "FS_STORAGE");
  ASSERT_NE(fs, nullptr);
  const auto check = [&](const CASE& c) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.literal);
    const COLUMN_DESCRIPTOR* col = tables_find_column(fs, c.column);
    ASSERT_NE(col, nullptr);
    const std::string sql = std::string("DELETE FROM FS_STORAGE; INSERT INTO FS_STORAGE (id, ") + c.column +
                            ") VALUES (3, " + c.literal + ")";
    ASSERT_EQ(sqlite3_exec(ctx_.handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (int pass = 0; pass < 2; ++pass) {  // a kept statement reads the same the second time
      DB_ROWS rows;
      ASSERT_EQ(db_select(&ctx_, "FS_STORAGE", nullptr, &rows, 0, 0), 0);
      ASSERT_EQ(rows.count, 1);
      const unsigned char* rec = rows.row(0);
      EXPECT_EQ(get_int(rec, tables_find_column(fs, "id")), 3);
      if (col->type == COLUMN_TYPE_TEXT) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + col->offset)), c.text);
        EXPECT_EQ(rec[col->offset + col->size - 1], 0);
      } else {
        EXPECT_EQ(get_int(rec, col), c.integer);
      }
    }
  };
  for (const CASE& c : both) check(c);
  check(typed);

  db_close(&ctx_);
  ASSERT_EQ(std::remove("config.db"), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open("config.db", &raw), SQLITE_OK);
  const int rc =
      sqlite3_exec(raw, "CREATE TABLE FS_STORAGE (id, name, type, root, path, maximum_size, state, timestamp)", nullptr,
                   nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK);
  ASSERT_EQ(db_open(&ctx_, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  for (const CASE& c : both) check(c);
  check(untyped);
}

// A statement the engine keeps sees the table as it is now: columns reordered or added by another connection
// (a migration, the config tool) are read by their names.
TEST_F(Sql, KeptSelectsFollowAChangedTable) {
  PARAM p = param("max_user", "20");
  ASSERT_EQ(db_insert(&ctx_, "PARAM", &p, nullptr), 0);
  ASSERT_EQ(select_params(nullptr).size(), 1u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open("config.db", &raw), SQLITE_OK);
  const int rc = sqlite3_exec(raw,
                              "CREATE TABLE P2 (value TEXT, extra INTEGER, name TEXT UNIQUE, id INTEGER PRIMARY KEY);"
                              "INSERT INTO P2 (value, extra, name, id) SELECT value, 99, name, id FROM PARAM;"
                              "DROP TABLE PARAM; ALTER TABLE P2 RENAME TO PARAM",
                              nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK);
  for (int pass = 0; pass < 2; ++pass) {
    const auto rows = select_params(nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_STREQ(rows[0].name, "max_user");
    EXPECT_STREQ(rows[0].value, "20");
  }
}
