// SQL engine: the only code that talks to SQLite. It opens a database from a DB_DESCRIPTOR, creates the
// tables the file lacks, and turns row records into statements and result rows back into row records, driven
// entirely by the table descriptors.
//
// Every statement is prepared and every value bound; no value is ever formatted into SQL text. Table and
// column names come only from the descriptors (condition columns are checked against them); a name from
// anywhere else is quoted with db_quote_identifier. Failures are logged as errors of the database category
// (both sinks) and reported as DB_FAILED, so callers only test the result.
//
// Threads: one DB_CONTEXT per database, shared by every thread (SQLite in serialized mode). Each operation
// holds the connection's own mutex from prepare to the last error text, so results and error texts never mix
// between threads. Writers also hold the context's gate: the owner of an open transaction holds the gate from
// its BEGIN to its END or ROLLBACK, so another thread's write waits for the transaction instead of joining
// it. Readers do not take the gate and see the open transaction's rows.
// Lock order: configuration gate, runtime gate, notification lock, insert lock, SQLite's connection mutex.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db/db_types.h"

struct sqlite3;
struct DB_STMT_CACHE;  // prepared statements of one context (private to the engine)

// Result of every engine function that can fail: the failure is already logged.
enum DB_RESULT : int {
  DB_OK = 0,
  DB_FAILED = 1,
};

// db_open flags.
inline constexpr int DB_OPEN_FILE = 1;    // "./<name>.db" in the current directory (the data directory)
inline constexpr int DB_OPEN_MEMORY = 2;  // ":memory:"
// With DB_OPEN_FILE: the write-ahead log instead of the rollback journal, so that readers on other connections
// neither wait for a writer nor see its open transaction. The file keeps its mode when it cannot switch (another
// connection has it open in the other mode); DB_CONTEXT::wal says which mode it runs in.
inline constexpr int DB_OPEN_WAL = 4;
// With DB_OPEN_FILE: a read-only connection to an existing file, in the journal mode the file has; no table is
// created.
inline constexpr int DB_OPEN_READ_ONLY = 8;

// Busy waits on a lock held by another connection (another process on the same file).
inline constexpr int DB_BUSY_SLEEP_MS = 100;
inline constexpr int DB_BUSY_MAX_RETRIES = 300;

// db_insert flags.
inline constexpr int DB_INSERT_IMPORT = 1;  // keep the record's TIMESTAMP values (XML import); see db_insert

// One open database. Not copyable; the destructor closes it.
struct DB_CONTEXT {
  sqlite3* handle = nullptr;                  // the connection; null when closed
  const DB_DESCRIPTOR* descriptor = nullptr;  // tables of this database; null when closed
  char path[256] = {};                        // "./<name>.db" or ":memory:"
  std::mutex insert_lock;                     // held by db_insert over its insert and its new-id read
  int32_t in_memory = 0;                      // 1 when opened in memory
  int32_t wal = 0;                            // 1 when the file runs with the write-ahead log
  // Serialises writers against an open transaction (see the opening comment). Re-entrant, so the owner of
  // a transaction writes through the engine while holding it.
  std::recursive_mutex gate;
  // Busy-wait bounds; db_open sets the defaults above (tests shorten them).
  int busy_sleep_ms = DB_BUSY_SLEEP_MS;
  int busy_max_retries = DB_BUSY_MAX_RETRIES;
  std::unique_ptr<DB_STMT_CACHE> stmts;  // guarded by SQLite's connection mutex

  DB_CONTEXT();
  ~DB_CONTEXT();
  DB_CONTEXT(const DB_CONTEXT&) = delete;
  DB_CONTEXT& operator=(const DB_CONTEXT&) = delete;
};

// Comparison of one condition.
enum COND_OP : int32_t {
  COND_OP_EQ = 0,  // =
  COND_OP_GT = 1,  // >
  COND_OP_GE = 2,  // >=
  COND_OP_LT = 3,  // <
  COND_OP_LE = 4,  // <=
};

// One node of a condition list; the conditions of a list are joined with AND in list order, the empty list is
// a null pointer. Built with db_cond_append, freed with db_cond_free by whoever built it (DB_COND_LIST does
// both).
struct DB_COND {
  std::string column;       // a column of the table (checked)
  std::string value;        // compared as a bound text; an INTEGER column converts it to a number
  int32_t op = COND_OP_EQ;  // COND_OP
  DB_COND* next = nullptr;
};

// A value bound to a '?' of a caller's condition text or of db_exec_bound.
using DB_VALUE = std::variant<std::monostate, int64_t, std::string>;

// Rows of a select: count consecutive records of row_size bytes in one malloc'd block. Each record is
// zero-filled before its columns are set; the engine does not write the size field at offset 0. Movable, not
// copyable; release() hands the block to a caller who frees it with free().
class DB_ROWS {
 public:
  int count = 0;
  int row_size = 0;

  DB_ROWS() = default;
  ~DB_ROWS() { std::free(block_); }
  DB_ROWS(DB_ROWS&& other) noexcept { take(other); }
  DB_ROWS& operator=(DB_ROWS&& other) noexcept {
    if (this != &other) {
      std::free(block_);
      take(other);
    }
    return *this;
  }
  DB_ROWS(const DB_ROWS&) = delete;
  DB_ROWS& operator=(const DB_ROWS&) = delete;

  unsigned char* row(int i) { return block_ + static_cast<size_t>(i) * static_cast<size_t>(row_size); }
  const unsigned char* row(int i) const { return block_ + static_cast<size_t>(i) * static_cast<size_t>(row_size); }
  unsigned char* data() { return block_; }  // null when there is no row
  const unsigned char* data() const { return block_; }
  size_t bytes() const { return static_cast<size_t>(count) * static_cast<size_t>(row_size); }

  // The block, now owned by the caller (free() it); the rows are empty afterwards.
  unsigned char* release() {
    unsigned char* b = block_;
    block_ = nullptr;
    capacity_ = 0;
    count = 0;
    return b;
  }

  // Appends one zero-filled record and returns it; the block grows geometrically (realloc, which moves large
  // blocks without copying) from room for one record, the size of the many reads by id. Null, with the rows
  // unchanged, when memory runs out.
  unsigned char* append() {
    const size_t size = static_cast<size_t>(row_size);
    if (static_cast<size_t>(count) == capacity_) {
      const size_t grown = capacity_ == 0 ? 1 : 2 * capacity_;
      void* b = std::realloc(block_, grown * size);
      if (b == nullptr) {
        return nullptr;
      }
      block_ = static_cast<unsigned char*>(b);
      capacity_ = grown;
    }
    unsigned char* rec = block_ + static_cast<size_t>(count) * size;
    std::memset(rec, 0, size);
    ++count;
    return rec;
  }

 private:
  void take(DB_ROWS& other) {
    block_ = other.block_;
    capacity_ = other.capacity_;
    count = other.count;
    row_size = other.row_size;
    other.block_ = nullptr;
    other.capacity_ = 0;
    other.count = 0;
  }

  unsigned char* block_ = nullptr;
  size_t capacity_ = 0;  // records the block has room for
};

// SQLite's row callback form: argument, column count, cell texts, column names; return 0 to continue.
using DB_ROW_CALLBACK = int (*)(void* arg, int column_count, char** cells, char** names);

// ---- lifecycle ---------------------------------------------------------------------------------------------

// Opens "./<name>.db" (flags DB_OPEN_FILE) or a database in memory (DB_OPEN_MEMORY), serialized, with
// synchronous FULL and the rollback journal (or the write-ahead log, DB_OPEN_WAL) for files, the busy handler,
// and every table of the descriptor that the file lacks (an existing table is left as it is). On failure the
// context stays closed.
[[nodiscard]] DB_RESULT db_open(DB_CONTEXT* ctx, const char* name, const DB_DESCRIPTOR* descriptor, int flags);

// Closes the connection and clears the context; a closed context is left alone. Always DB_OK.
DB_RESULT db_close(DB_CONTEXT* ctx);

// ---- statements ------------------------------------------------------------------------------------------

// Runs constant SQL text (one or more statements, no outside values: transaction brackets, pragmas) with an
// optional row callback. Holds the gate.
[[nodiscard]] DB_RESULT db_exec(DB_CONTEXT* ctx, const char* sql, DB_ROW_CALLBACK callback, void* arg);

// Runs one statement with its '?' parameters bound to args, stepping it to the end (rows are discarded).
// Holds the gate. *changes, when given, receives the number of rows changed. Fails as well when the text
// holds more than one statement or the number of parameters differs from args.
[[nodiscard]] DB_RESULT db_exec_bound(DB_CONTEXT* ctx, const char* sql, const std::vector<DB_VALUE>& args,
                                      int* changes = nullptr);

// The table of the context's descriptor with exactly this name; null when none or the context is closed.
const TABLE_DESCRIPTOR* db_find_table(const DB_CONTEXT* ctx, const char* table_name);

// Inserts the record: a record id of 0 lets the database assign the next id, any other id is kept (and a
// duplicate fails). TIMESTAMP columns take the current time, or with DB_INSERT_IMPORT the record's own value.
// TEXT columns have every '"' replaced by '\'' in the record itself before they are stored. *new_id, when
// given, receives the low 32 bits of the new row id. With DB_INSERT_IMPORT a failed insert is not logged:
// its SQLite text goes to *error_text, when given, for the caller's own message.
[[nodiscard]] DB_RESULT db_insert(DB_CONTEXT* ctx, const char* table_name, void* record, int* new_id, int flags = 0,
                                  std::string* error_text = nullptr);

// Updates every column but the key of the row whose key equals the record's (TIMESTAMP columns take the
// current time, PWD columns are enciphered anew, '"' in TEXT becomes '\'' as for insert). A key of 0 or of
// no row changes nothing and succeeds.
[[nodiscard]] DB_RESULT db_update(DB_CONTEXT* ctx, const char* table_name, void* record);

// Deletes the rows that match every condition. An empty list is refused with an error line: deleting a whole
// table is never meant.
[[nodiscard]] DB_RESULT db_delete(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions);

// The number of rows that match (all rows for an empty list) into *count.
[[nodiscard]] DB_RESULT db_count(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions, int* count);

// Reads the rows that match into *rows (count 0 and no data when none). limit > 0 limits the rows; offset > 0
// skips rows, and only together with a limit. On failure *rows is left untouched.
[[nodiscard]] DB_RESULT db_select(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions, DB_ROWS* rows,
                                  int limit, int offset);

// As db_select, with a caller's condition text added to the WHERE clause (joined with AND after the
// conditions, in parentheses). The text is SQL written by the caller from constants: every outside value goes
// through a '?' placeholder and args, never into the text. A text that holds more than one statement, or whose
// placeholders differ in number from args, is refused.
[[nodiscard]] DB_RESULT db_select_where(DB_CONTEXT* ctx, const char* table_name, const DB_COND* conditions,
                                        DB_ROWS* rows, int limit, int offset, const char* where_text,
                                        const std::vector<DB_VALUE>& args = {});

// ---- conditions ------------------------------------------------------------------------------------------

// Appends a node with copies of both texts at the end of the list; fails when memory runs out.
[[nodiscard]] DB_RESULT db_cond_append(DB_COND** head, const char* column, const char* value, int32_t op);
// Frees every node of the list.
void db_cond_free(DB_COND* list);

// Owns a condition list for one scope.
struct DB_COND_LIST {
  DB_COND* head = nullptr;
  DB_COND_LIST() = default;
  ~DB_COND_LIST() { db_cond_free(head); }
  DB_COND_LIST(const DB_COND_LIST&) = delete;
  DB_COND_LIST& operator=(const DB_COND_LIST&) = delete;
  [[nodiscard]] DB_RESULT add(const char* column, const char* value, int32_t op = COND_OP_EQ) {
    return db_cond_append(&head, column, value, op);
  }
};

// ---- records ---------------------------------------------------------------------------------------------

// Stores one result cell (its text, or null for NULL) into the record's column of that name; a name the table
// lacks is ignored. INTEGER and TIMESTAMP: decimal text read with strtoll and narrowed to the column width;
// TEXT: at most size - 1 bytes; PWD: "PWD:" + hex is deciphered, other text is clear text.
void db_set_column(const TABLE_DESCRIPTOR* table, void* record, const char* column_name, const char* cell);

// The size check of the typed writes: DB_OK when the record's size field equals the table's row size;
// otherwise a warning naming the record type (USER_S and LIFT_S for those two tables) and DB_FAILED.
[[nodiscard]] DB_RESULT db_check_record_size(const TABLE_DESCRIPTOR* table, const void* record);

// An identifier that does not come from the descriptors, as a quoted SQL identifier ("" doubled inside).
std::string db_quote_identifier(std::string_view name);
