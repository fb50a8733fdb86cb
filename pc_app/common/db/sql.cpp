// SQL engine over SQLite. Statements are built from the descriptors with '?' for every value and prepared once
// per context: insert and update statements are kept per table, the others in a small cache keyed by their
// text (the same few statements run again and again: call records, notifications, selects by id). A kept
// statement is used only while the connection's mutex is held and is reset before the mutex is let go, so no
// two threads ever step it at once. A select keeps where each of its result columns goes in the record, and
// reads an integer cell of an integer column as the integer it is; every other cell goes through SQLite's text
// of it, so the common read neither formats nor parses numbers nor allocates per cell.
#include "common/db/sql.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/db/pwd_cipher.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/platform/paths.h"

namespace {

// Statements kept per context; past this, further texts are prepared and finalized per call (caller
// condition texts are the only source of many distinct texts).
constexpr size_t DB_STMT_CACHE_MAX = 128;

// Value of a TIMESTAMP column on every write: the database's clock, seconds since 1970 UTC.
constexpr char SQL_NOW[] = "strftime('%s','now')";

const char* const COND_OP_SQL[] = {" = ?", " > ?", " >= ?", " < ?", " <= ?"};

// Statements kept per table.
enum STMT_KIND { STMT_INSERT = 0, STMT_INSERT_IMPORT = 1, STMT_UPDATE = 2, STMT_KINDS = 3 };

}  // namespace

// Where each result column of a select goes in the row record (null: a column the table's descriptor lacks),
// and the statement's re-prepare count it was built at: SQLite prepares a statement anew when the schema
// changed (another connection may have rebuilt the table), and its columns may then differ.
struct DB_COLUMN_MAP {
  std::vector<const COLUMN_DESCRIPTOR*> columns;
  int reprepares = -1;  // -1: not built yet
};

struct DB_STMT_CACHE {
  struct KEPT {
    sqlite3_stmt* stmt = nullptr;
    DB_COLUMN_MAP map;  // selects only
  };
  std::unordered_map<std::string, KEPT> by_text;
  std::unordered_map<const TABLE_DESCRIPTOR*, sqlite3_stmt*> by_table[STMT_KINDS];

  ~DB_STMT_CACHE() {
    for (auto& entry : by_text) {
      sqlite3_finalize(entry.second.stmt);
    }
    for (auto& map : by_table) {
      for (auto& entry : map) {
        sqlite3_finalize(entry.second);
      }
    }
  }
};

namespace {

// Holds SQLite's connection mutex (recursive in serialized mode) for one whole operation.
class ConnLock {
 public:
  explicit ConnLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
  ~ConnLock() { sqlite3_mutex_leave(m_); }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

// One prepared statement for the length of an operation: taken from the context's cache or prepared, and
// reset (cached) or finalized (not cached) at the end. The caller holds the connection mutex throughout.
class Stmt {
 public:
  // A statement found by its text.
  Stmt(DB_CONTEXT* ctx, const std::string& sql) : ctx_(ctx) {
    auto& map = ctx->stmts->by_text;
    auto it = map.find(sql);
    if (it != map.end()) {
      stmt_ = it->second.stmt;
      column_map_ = &it->second.map;
      cached_ = true;
      return;
    }
    const bool keep = map.size() < DB_STMT_CACHE_MAX;
    prepare(sql, keep);
    if (stmt_ != nullptr && keep) {
      auto kept = map.emplace(sql, DB_STMT_CACHE::KEPT{stmt_, {}});
      column_map_ = &kept.first->second.map;
      cached_ = true;
    }
  }

  // A statement of one kind for one table (insert, import insert, update), built by build at its first use.
  Stmt(DB_CONTEXT* ctx, const TABLE_DESCRIPTOR* table, int kind, std::string (*build)(const TABLE_DESCRIPTOR*))
      : ctx_(ctx) {
    auto& map = ctx->stmts->by_table[kind];
    auto it = map.find(table);
    if (it != map.end()) {
      stmt_ = it->second;
      cached_ = true;
      return;
    }
    prepare(build(table), true);
    if (stmt_ != nullptr) {
      map.emplace(table, stmt_);
      cached_ = true;
    }
  }

  ~Stmt() {
    if (stmt_ == nullptr) {
      return;
    }
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }

  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // The select's column map: kept with the statement, or this operation's own.
  DB_COLUMN_MAP& column_map() { return column_map_ != nullptr ? *column_map_ : own_map_; }
  const std::string& error() const { return error_; }

  // Steps once; on an error keeps SQLite's text (read while the connection mutex is still held).
  int step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error_ = sqlite3_errmsg(ctx_->handle);
    }
    return rc;
  }

  // Steps to the end, discarding rows.
  bool run() {
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
  }

 private:
  // keep: the statement will be kept and run many times (SQLite then allocates it outside its lookaside).
  void prepare(const std::string& sql, bool keep) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(ctx_->handle, sql.c_str(), static_cast<int>(sql.size()) + 1,
                           keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, &tail) != SQLITE_OK) {
      error_ = sqlite3_errmsg(ctx_->handle);
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      return;
    }
    // Only one statement may run: whatever follows the first must be blanks.
    for (; tail != nullptr && *tail != '\0'; ++tail) {
      if (*tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n' && *tail != ';') {
        error_ = "more than one statement in the query";
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return;
      }
    }
    if (stmt_ == nullptr) {
      error_ = "empty query";
    }
  }

  DB_CONTEXT* ctx_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  DB_COLUMN_MAP* column_map_ = nullptr;
  DB_COLUMN_MAP own_map_;
  std::string error_;
};

// SQLite counts every allocation of every connection under one process-wide mutex unless told not to, and
// nothing in this process reads those counts (no sqlite3_memory_used, sqlite3_status or heap limit). The
// setting can only be made before SQLite's first use in the process, which the first db_open is in the
// server and its tools; made later, SQLite refuses it and keeps counting, which changes nothing else.
void skip_memory_statistics() { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// SQLite's busy handler: sleep and retry until the context's bound, then give up.
int busy_handler(void* arg, int calls) {
  const DB_CONTEXT* ctx = static_cast<const DB_CONTEXT*>(arg);
  if (calls > ctx->busy_max_retries) {
    return 0;
  }
  libwrap_sleep(static_cast<uint32_t>(ctx->busy_sleep_ms));
  return 1;
}

const TABLE_DESCRIPTOR* find_table_or_log(const DB_CONTEXT* ctx, const char* table_name) {
  const TABLE_DESCRIPTOR* table = db_find_table(ctx, table_name);
  if (table == nullptr || ctx->handle == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Table not found: %s", table_name != nullptr ? table_name : "");
    return nullptr;
  }
  return table;
}

// Signed value of an INTEGER or TIMESTAMP column of the record (widths 1, 2, 4, 8; other widths give 0).
int64_t read_integer(const unsigned char* record, const COLUMN_DESCRIPTOR* col) {
  const unsigned char* p = record + col->offset;
  switch (col->size) {
    case 1: {
      int8_t v;
      memcpy(&v, p, 1);
      return v;
    }
    case 2: {
      int16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      int32_t v;
      memcpy(&v, p, 4);
      return v;
    }
    case 8: {
      int64_t v;
      memcpy(&v, p, 8);
      return v;
    }
    default: return 0;
  }
}

// Stores a value into an INTEGER or TIMESTAMP column, keeping its low bytes (two's-complement narrowing).
void write_integer(unsigned char* record, const COLUMN_DESCRIPTOR* col, int64_t value) {
  if (col->size == 1 || col->size == 2 || col->size == 4 || col->size == 8) {
    static_assert(std::endian::native == std::endian::little, "row records are little-endian");
    memcpy(record + col->offset, &value, static_cast<size_t>(col->size));
  }
}

// Binds the value of one column of the record to parameter index; TIMESTAMP columns have no parameter
// unless the import flag keeps the record's value. Returns false (after logging) when a PWD column cannot
// be enciphered: the row is then not written rather than written with its password lost.
bool bind_column(sqlite3_stmt* stmt, int index, const COLUMN_DESCRIPTOR* col, unsigned char* record) {
  char* text = reinterpret_cast<char*>(record + col->offset);
  switch (col->type) {
    case COLUMN_TYPE_INTEGER: {
      const int64_t v = read_integer(record, col);
      if (v == 0 && (col->flags & COLUMN_FLAG_PRIMARY_KEY) != 0) {
        sqlite3_bind_null(stmt, index);  // the database assigns the next id
      } else {
        sqlite3_bind_int64(stmt, index, v);
      }
      return true;
    }
    case COLUMN_TYPE_TIMESTAMP: sqlite3_bind_int64(stmt, index, read_integer(record, col)); return true;
    case COLUMN_TYPE_TEXT: {
      const size_t n = strnlen(text, static_cast<size_t>(col->size));
      std::replace(text, text + n, '"', '\'');
      sqlite3_bind_text(stmt, index, text, static_cast<int>(n), SQLITE_STATIC);
      return true;
    }
    case COLUMN_TYPE_PWD: {
      char hex[2 * PWD_WORK_BUFFER + 1];
      int len = sizeof hex;
      if (db_pwd_encrypt(text, static_cast<size_t>(col->size), hex, &len) != 0) {
        log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't encrypt data %s", col->name);
        return false;
      }
      std::string value(PWD_PREFIX);
      if (len > 0) {
        value.append(hex, static_cast<size_t>(len - 1));
      }
      sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      return true;
    }
    default: sqlite3_bind_null(stmt, index); return true;
  }
}

// Stores one cell (text of len bytes, or null) into a column of the record; table names the log line of a
// password that does not decipher.
void set_cell(const TABLE_DESCRIPTOR* table, const COLUMN_DESCRIPTOR* col, unsigned char* record, const char* cell,
              size_t len) {
  unsigned char* dst = record + col->offset;
  memset(dst, 0, static_cast<size_t>(col->size));
  if (cell == nullptr) {
    return;
  }
  switch (col->type) {
    case COLUMN_TYPE_INTEGER:
    case COLUMN_TYPE_TIMESTAMP: write_integer(record, col, strtoll(cell, nullptr, 10)); return;
    case COLUMN_TYPE_PWD:
      if (len >= PWD_PREFIX_LEN && memcmp(cell, PWD_PREFIX, PWD_PREFIX_LEN) == 0) {
        if (db_pwd_decrypt(cell + PWD_PREFIX_LEN, reinterpret_cast<char*>(dst), static_cast<size_t>(col->size)) != 0) {
          memset(dst, 0, static_cast<size_t>(col->size));
          log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't decrypt data %s", table->name);
        }
        return;
      }
      [[fallthrough]];  // clear text without the prefix
    case COLUMN_TYPE_TEXT: {
      if (col->size <= 0) {
        return;
      }
      const size_t n = std::min(strnlen(cell, len), static_cast<size_t>(col->size - 1));
      memcpy(dst, cell, n);
      return;
    }
    default: return;
  }
}

// The start of a statement on a table, with room for its conditions: one allocation for the whole text.
std::string statement_on(const char* head, const TABLE_DESCRIPTOR* table) {
  std::string sql;
  sql.reserve(128);
  sql += head;
  sql += table->name;
  return sql;
}

// Appends " WHERE c1 op ? AND ..." for the list; false (after logging) when a column is not in the table.
bool append_conditions(std::string& sql, const TABLE_DESCRIPTOR* table, const DB_COND* conds, int* count) {
  *count = 0;
  for (const DB_COND* c = conds; c != nullptr; c = c->next) {
    if (tables_find_column(table, c->column) == nullptr) {
      log_both(LOG_ERR, LOG_CAT_DB, "Column not found: %s", c->column.c_str());
      return false;
    }
    if (c->op < COND_OP_EQ || c->op > COND_OP_LE) {
      log_both(LOG_ERR, LOG_CAT_DB, "Unknown condition operator for column %s", c->column.c_str());
      return false;
    }
    sql += *count == 0 ? " WHERE " : " AND ";
    sql += c->column;
    sql += COND_OP_SQL[c->op];
    ++*count;
  }
  return true;
}

int bind_conditions(sqlite3_stmt* stmt, const DB_COND* conds, int index) {
  for (const DB_COND* c = conds; c != nullptr; c = c->next) {
    sqlite3_bind_text(stmt, index++, c->value.data(), static_cast<int>(c->value.size()), SQLITE_STATIC);
  }
  return index;
}

int bind_values(sqlite3_stmt* stmt, const std::vector<DB_VALUE>& args, int index) {
  for (const DB_VALUE& v : args) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      sqlite3_bind_int64(stmt, index, *i);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(stmt, index);
    }
    ++index;
  }
  return index;
}

// "INSERT INTO T (c1, ...) VALUES (?, ...)" naming every column (a table made by an older version may hold
// them in another order); TIMESTAMP columns take the database's time unless an import keeps its own.
template <bool Import>
std::string insert_statement(const TABLE_DESCRIPTOR* table) {
  std::string sql = "INSERT INTO ";
  sql += table->name;
  std::string values;
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c) {
    const bool first = c == table->columns;
    sql += first ? " (" : ", ";
    sql += c->name;
    values += first ? "" : ", ";
    values += c->type == COLUMN_TYPE_TIMESTAMP && !Import ? SQL_NOW : "?";
  }
  sql += ") VALUES (";
  sql += values;
  sql += ')';
  return sql;
}

// "UPDATE T SET c2 = ?, ... WHERE id = ?": every column but the key, TIMESTAMP columns to the database's time.
std::string update_statement(const TABLE_DESCRIPTOR* table) {
  const COLUMN_DESCRIPTOR* key = tables_primary_key(table);
  std::string sql = "UPDATE ";
  sql += table->name;
  sql += " SET ";
  bool first = true;
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c) {
    if (c == key) {
      continue;
    }
    sql += first ? "" : ", ";
    sql += c->name;
    sql += " = ";
    sql += c->type == COLUMN_TYPE_TIMESTAMP ? SQL_NOW : "?";
    first = false;
  }
  sql += " WHERE ";
  sql += key->name;
  sql += " = ?";
  return sql;
}

// Creates the tables of the descriptor that the database lacks. False after logging the failure.
bool create_tables(DB_CONTEXT* ctx) {
  for (const TABLE_DESCRIPTOR* const* t = ctx->descriptor->tables; *t != nullptr; ++t) {
    bool exists = false;
    {
      ConnLock lock(ctx->handle);
      Stmt stmt(ctx, "SELECT name FROM sqlite_master WHERE name = ?");
      if (!stmt.ok()) {
        log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from master: %s", stmt.error().c_str());
        return false;
      }
      sqlite3_bind_text(stmt.get(), 1, (*t)->name, -1, SQLITE_STATIC);
      const int rc = stmt.step();
      if (rc == SQLITE_ROW) {
        exists = true;
      } else if (rc != SQLITE_DONE) {
        log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from master: %s", stmt.error().c_str());
        return false;
      }
    }
    if (exists) {
      continue;
    }
    const std::string create = tables_create_statement(*t);
    char* err = nullptr;
    if (sqlite3_exec(ctx->handle, create.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't create table %s: %s", (*t)->name, err != nullptr ? err : "");
      sqlite3_free(err);
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't create table");
      return false;
    }
  }
  return true;
}

// Creates the missing tables in one transaction: one sync for a new file instead of one per table.
bool create_missing_tables(DB_CONTEXT* ctx) {
  const bool in_transaction = sqlite3_exec(ctx->handle, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  const bool ok = create_tables(ctx);
  if (in_transaction) {
    if (ok && sqlite3_exec(ctx->handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
      return true;
    }
    sqlite3_exec(ctx->handle, "ROLLBACK", nullptr, nullptr, nullptr);
    if (ok) {
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't create table %s: %s", ctx->descriptor->name,
               sqlite3_errmsg(ctx->handle));
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't create table");
    }
    return false;
  }
  return ok;
}

// Stores one result cell into a column of a zero-filled record. An integer in an INTEGER or TIMESTAMP column
// is taken as it is; every other stored form goes through SQLite's text of it, as set_cell reads it (a real,
// text, a blob: their text decides, so "1.0e+20" stays 1). The value belongs to a statement whose connection
// mutex the caller holds, which is what makes reading it without a mutex of its own safe.
void read_cell(const TABLE_DESCRIPTOR* table, const COLUMN_DESCRIPTOR* col, unsigned char* record,
               sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    return;
  }
  if (type == SQLITE_INTEGER && (col->type == COLUMN_TYPE_INTEGER || col->type == COLUMN_TYPE_TIMESTAMP)) {
    write_integer(record, col, sqlite3_value_int64(value));
    return;
  }
  const char* cell = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const size_t len = cell != nullptr ? static_cast<size_t>(sqlite3_value_bytes(value)) : 0;
  set_cell(table, col, record, cell, len);
}

// Builds the column map of a select that has just stepped to its first row (a re-prepare, the only thing
// that changes the columns, happens in that step), unless the map of the statement's current form is kept.
void map_columns(const TABLE_DESCRIPTOR* table, sqlite3_stmt* s, DB_COLUMN_MAP& map) {
  const int reprepares = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  const int ncols = sqlite3_column_count(s);
  if (map.reprepares == reprepares && map.columns.size() == static_cast<size_t>(ncols)) {
    return;
  }
  map.columns.assign(static_cast<size_t>(ncols), nullptr);
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(s, i);
    map.columns[static_cast<size_t>(i)] = name != nullptr ? tables_find_column(table, name) : nullptr;
  }
  map.reprepares = reprepares;
}

// Runs a select statement into rows. False after logging SQLite's text.
bool read_rows(const TABLE_DESCRIPTOR* table, Stmt& stmt, DB_ROWS* out) {
  sqlite3_stmt* s = stmt.get();
  DB_COLUMN_MAP& map = stmt.column_map();
  DB_ROWS rows;
  rows.row_size = table->row_size;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    if (rows.count == 0) {
      map_columns(table, s, map);
    }
    unsigned char* record = rows.append();
    if (record == nullptr) {
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from table: %s", "out of memory");
      return false;
    }
    const size_t ncols = map.columns.size();
    for (size_t i = 0; i < ncols; ++i) {
      if (const COLUMN_DESCRIPTOR* col = map.columns[i]) {
        read_cell(table, col, record, sqlite3_column_value(s, static_cast<int>(i)));
      }
    }
  }
  if (rc != SQLITE_DONE) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from table: %s", stmt.error().c_str());
    return false;
  }
  *out = std::move(rows);
  return true;
}

// Whether the connection's file runs with the write-ahead log.
bool journal_mode_is_wal(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(stmt, 0);
    wal = mode != nullptr && strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(stmt);
  return wal;
}

// A database file holds the stored passwords, so it is for its owner only. SQLite gives the journal, the
// write-ahead log and its index the database file's own mode when it makes them: a file made 0600 before
// SQLite first opens it keeps them private too. Files of an older installation are set so at their next open;
// a mode that cannot be changed is told and the open goes on.
void keep_database_private(const char* name, const std::string& path, bool create) {
  std::string tightened;
  auto note = [&](const std::string& file, PATHS_PRIVATE outcome) {
    const std::string shown = file.compare(0, 2, "./") == 0 ? file.substr(2) : file;
    if (outcome == PATHS_PRIVATE_TIGHTENED) tightened += (tightened.empty() ? "" : ", ") + shown;
    if (outcome == PATHS_PRIVATE_FAILED)
      log_both(LOG_WARN, LOG_CAT_DB, "Database %s: cannot make %s owner-only: %s", name, shown.c_str(),
               strerror(errno));
  };
  PATHS_PRIVATE outcome = PATHS_PRIVATE_KEPT;
  if (create) {
    const int fd = paths_open_private(path, O_RDONLY, &outcome);
    if (fd >= 0) ::close(fd);
  } else {
    outcome = paths_make_private(path);
  }
  note(path, outcome);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) note(path + suffix, paths_make_private(path + suffix));
  if (!tightened.empty())
    log_both(LOG_INFO, LOG_CAT_DB, "Database %s: other users could read %s; set to owner-only (0600)", name,
             tightened.c_str());
}

}  // namespace

DB_CONTEXT::DB_CONTEXT() = default;

DB_CONTEXT::~DB_CONTEXT() { db_close(this); }

DB_RESULT db_open(DB_CONTEXT* ctx, const char* name, const DB_DESCRIPTOR* descriptor, int flags) {
  if (ctx == nullptr || name == nullptr) {
    return DB_FAILED;
  }
  if (sqlite3_threadsafe() == 0) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error: Sqlite isn't compiled thread-safe!");
    return DB_FAILED;
  }
  static std::once_flag memstatus_off;
  std::call_once(memstatus_off, skip_memory_statistics);
  db_close(ctx);
  ctx->busy_sleep_ms = DB_BUSY_SLEEP_MS;
  ctx->busy_max_retries = DB_BUSY_MAX_RETRIES;
  if ((flags & DB_OPEN_MEMORY) != 0) {
    snprintf(ctx->path, sizeof ctx->path, ":memory:");
    ctx->in_memory = 1;
  } else {
    snprintf(ctx->path, sizeof ctx->path, "./%s.db", name);
    ctx->in_memory = 0;
  }

  const bool read_only = (flags & DB_OPEN_READ_ONLY) != 0 && ctx->in_memory == 0;
  if (ctx->in_memory == 0) keep_database_private(name, ctx->path, !read_only);
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(
      ctx->path, &handle,
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    log_both(LOG_ERR, LOG_CAT_DB, "Can't open database %s: %s", name,
             handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    ctx->path[0] = '\0';
    ctx->in_memory = 0;
    return DB_FAILED;
  }
  ctx->handle = handle;
  ctx->descriptor = descriptor;
  ctx->stmts = std::make_unique<DB_STMT_CACHE>();

  // A crash must never corrupt the file: the journal or log on disk and a sync at every commit.
  sqlite3_exec(handle, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  if (ctx->in_memory == 0 && !read_only) {
    sqlite3_exec(handle, (flags & DB_OPEN_WAL) != 0 ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_busy_handler(handle, busy_handler, ctx);
  if (ctx->in_memory == 0) {
    ctx->wal = journal_mode_is_wal(handle) ? 1 : 0;
  }

  if (descriptor != nullptr && !read_only && !create_missing_tables(ctx)) {
    log_both(LOG_ERR, LOG_CAT_DB, "Can't initialize tables in database %s", name);
    db_close(ctx);
    return DB_FAILED;
  }
  return DB_OK;
}

DB_RESULT db_close(DB_CONTEXT* ctx) {
  if (ctx == nullptr || ctx->handle == nullptr) {
    return DB_OK;
  }
  ctx->stmts.reset();  // finalizes the cached statements
  if (sqlite3_close(ctx->handle) != SQLITE_OK) {
    sqlite3_close_v2(ctx->handle);  // frees the connection once a stray statement is finalized
  }
  ctx->handle = nullptr;
  ctx->descriptor = nullptr;
  ctx->path[0] = '\0';
  ctx->in_memory = 0;
  ctx->wal = 0;
  return DB_OK;
}

DB_RESULT db_exec(DB_CONTEXT* ctx, const char* sql, DB_ROW_CALLBACK callback, void* arg) {
  if (ctx == nullptr || ctx->handle == nullptr || sql == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", "database is not open");
    return DB_FAILED;
  }
  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  char* err = nullptr;
  const int rc = sqlite3_exec(ctx->handle, sql, callback, arg, &err);
  if (rc != SQLITE_OK) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return DB_FAILED;
  }
  return DB_OK;
}

DB_RESULT db_exec_bound(DB_CONTEXT* ctx, const char* sql, const std::vector<DB_VALUE>& args, int* changes) {
  if (ctx == nullptr || ctx->handle == nullptr || sql == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", "database is not open");
    return DB_FAILED;
  }
  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, sql);
  if (!stmt.ok()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  if (sqlite3_bind_parameter_count(stmt.get()) != static_cast<int>(args.size())) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", "wrong number of values for the query");
    return DB_FAILED;
  }
  bind_values(stmt.get(), args, 1);
  if (!stmt.run()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't execute query: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  if (changes != nullptr) {
    *changes = sqlite3_changes(ctx->handle);
  }
  return DB_OK;
}

const TABLE_DESCRIPTOR* db_find_table(const DB_CONTEXT* ctx, const char* table_name) {
  if (ctx == nullptr || ctx->descriptor == nullptr || table_name == nullptr) {
    return nullptr;
  }
  return tables_find(ctx->descriptor, table_name);
}

DB_RESULT db_insert(DB_CONTEXT* ctx, const char* table_name, void* record, int* new_id, int flags,
                    std::string* error_text) {
  const TABLE_DESCRIPTOR* table = find_table_or_log(ctx, table_name);
  if (table == nullptr || record == nullptr) {
    return DB_FAILED;
  }
  const bool import = (flags & DB_INSERT_IMPORT) != 0;
  unsigned char* rec = static_cast<unsigned char*>(record);

  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  std::unique_lock<std::mutex> insert_lock(ctx->insert_lock, std::defer_lock);
  if (!import) {
    insert_lock.lock();
  }
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, table, import ? STMT_INSERT_IMPORT : STMT_INSERT,
            import ? insert_statement<true> : insert_statement<false>);
  if (stmt.ok()) {
    int index = 1;
    for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c) {
      if (c->type == COLUMN_TYPE_TIMESTAMP && !import) {
        continue;
      }
      if (!bind_column(stmt.get(), index++, c, rec)) {
        return DB_FAILED;  // logged by bind_column
      }
    }
  }
  if (!stmt.ok() || !stmt.run()) {
    if (import) {
      if (error_text != nullptr) {
        *error_text = stmt.error();
      }
    } else {
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't insert into table %s: %s", table->name, stmt.error().c_str());
    }
    return DB_FAILED;
  }
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(ctx->handle);
  if (new_id != nullptr) {
    *new_id = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(rowid)));
  }
  if (rowid == 0) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't get last rowid after insert into table %s", table->name);
    return DB_FAILED;
  }
  return DB_OK;
}

DB_RESULT db_update(DB_CONTEXT* ctx, const char* table_name, void* record) {
  const TABLE_DESCRIPTOR* table = find_table_or_log(ctx, table_name);
  if (table == nullptr || record == nullptr) {
    return DB_FAILED;
  }
  const COLUMN_DESCRIPTOR* key = tables_primary_key(table);
  if (key == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Primary key not found, can't update table %s", table->name);
    return DB_FAILED;
  }
  if (table->column_count < 2) {
    return DB_OK;  // nothing but the key to set
  }
  unsigned char* rec = static_cast<unsigned char*>(record);

  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, table, STMT_UPDATE, update_statement);
  if (!stmt.ok()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't update table %s: %s", table->name, stmt.error().c_str());
    return DB_FAILED;
  }
  int index = 1;
  for (const COLUMN_DESCRIPTOR* c = table->columns; c->name[0] != '\0'; ++c) {
    if (c == key || c->type == COLUMN_TYPE_TIMESTAMP) {
      continue;
    }
    if (!bind_column(stmt.get(), index++, c, rec)) {
      return DB_FAILED;
    }
  }
  bind_column(stmt.get(), index, key, rec);  // a key of 0 binds NULL and matches no row
  if (!stmt.run()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't update table %s: %s", table->name, stmt.error().c_str());
    return DB_FAILED;
  }
  return DB_OK;
}

DB_RESULT db_delete(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions) {
  const TABLE_DESCRIPTOR* table = find_table_or_log(ctx, table_name);
  if (table == nullptr) {
    return DB_FAILED;
  }
  if (conditions == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Delete is not allowed without specifying a key");
    return DB_FAILED;
  }
  std::string sql = statement_on("DELETE FROM ", table);
  int count = 0;
  if (!append_conditions(sql, table, conditions, &count)) {
    return DB_FAILED;
  }
  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, sql);
  if (!stmt.ok()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't delete from table: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  bind_conditions(stmt.get(), conditions, 1);
  if (!stmt.run()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't delete from table: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  return DB_OK;
}

DB_RESULT db_count(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions, int* count) {
  const TABLE_DESCRIPTOR* table = find_table_or_log(ctx, table_name);
  if (table == nullptr) {
    return DB_FAILED;
  }
  std::string sql = statement_on("SELECT COUNT(*) FROM ", table);
  int nconds = 0;
  if (!append_conditions(sql, table, conditions, &nconds)) {
    return DB_FAILED;
  }
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, sql);
  if (!stmt.ok()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from master: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  bind_conditions(stmt.get(), conditions, 1);
  const int rc = stmt.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from master: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  if (rc == SQLITE_ROW && count != nullptr) {
    const sqlite3_int64 n = sqlite3_column_int64(stmt.get(), 0);
    *count = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  }
  return DB_OK;
}

DB_RESULT db_select(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions, DB_ROWS* rows, int limit,
                    int offset) {
  return db_select_where(ctx, table_name, conditions, rows, limit, offset, nullptr, {});
}

DB_RESULT db_select_where(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions, DB_ROWS* rows, int limit,
                          int offset, const char* where_text, const std::vector<DB_VALUE>& args) {
  const TABLE_DESCRIPTOR* table = find_table_or_log(ctx, table_name);
  if (table == nullptr || rows == nullptr) {
    return DB_FAILED;
  }
  std::string sql = statement_on("SELECT * FROM ", table);
  int nconds = 0;
  if (!append_conditions(sql, table, conditions, &nconds)) {
    return DB_FAILED;
  }
  if (where_text != nullptr) {
    sql += nconds > 0 ? " AND (" : " WHERE (";
    sql += where_text;
    sql += ')';
  }
  if (limit > 0) {
    sql += " LIMIT ?";
    if (offset > 0) {
      sql += " OFFSET ?";
    }
  }
  ConnLock lock(ctx->handle);
  Stmt stmt(ctx, sql);
  if (!stmt.ok()) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from table: %s", stmt.error().c_str());
    return DB_FAILED;
  }
  const int own = nconds + (limit > 0 ? 1 : 0) + (limit > 0 && offset > 0 ? 1 : 0);
  if (sqlite3_bind_parameter_count(stmt.get()) != own + static_cast<int>(args.size())) {
    log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from table: %s",
             "wrong number of values for the condition");
    return DB_FAILED;
  }
  int index = bind_conditions(stmt.get(), conditions, 1);
  index = bind_values(stmt.get(), args, index);
  if (limit > 0) {
    sqlite3_bind_int(stmt.get(), index++, limit);
    if (offset > 0) {
      sqlite3_bind_int(stmt.get(), index, offset);
    }
  }
  return read_rows(table, stmt, rows) ? DB_OK : DB_FAILED;
}

DB_RESULT db_cond_append(DB_COND** head, const char* column, const char* value, int32_t op) {
  if (head == nullptr) {
    return DB_FAILED;
  }
  DB_COND* node = new (std::nothrow) DB_COND;
  if (node == nullptr) {
    return DB_FAILED;
  }
  try {
    node->column = column != nullptr ? column : "";
    node->value = value != nullptr ? value : "";
  } catch (...) {
    delete node;
    return DB_FAILED;
  }
  node->op = op;
  DB_COND** tail = head;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = node;
  return DB_OK;
}

void db_cond_free(DB_COND* list) {
  while (list != nullptr) {
    DB_COND* next = list->next;
    delete list;
    list = next;
  }
}

void db_set_column(const TABLE_DESCRIPTOR* table, void* record, const char* column_name, const char* cell) {
  if (table == nullptr || record == nullptr || column_name == nullptr) {
    return;
  }
  const COLUMN_DESCRIPTOR* col = tables_find_column(table, column_name);
  if (col == nullptr) {
    return;
  }
  set_cell(table, col, static_cast<unsigned char*>(record), cell, cell != nullptr ? strlen(cell) : 0);
}

DB_RESULT db_check_record_size(const TABLE_DESCRIPTOR* table, const void* record) {
  if (table == nullptr || record == nullptr) {
    return DB_FAILED;
  }
  uint32_t size;
  memcpy(&size, record, sizeof size);
  if (size == static_cast<uint32_t>(table->row_size)) {
    return DB_OK;
  }
  if (strcmp(table->name, "USER") == 0 || strcmp(table->name, "LIFT") == 0) {
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Size of struct %s_S differs", table->name);
  } else {
    log_both(LOG_WARN, LOG_CAT_DB, "Size of struct %s differs", table->name);
  }
  return DB_FAILED;
}

std::string db_quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  out += '"';
  return out;
}
