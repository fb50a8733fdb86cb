// Table model: table numbers, column kinds and the static descriptors from which
// every statement, XML row and typed access of both databases is derived.
//
// The descriptors themselves (one per table, plus the two database lists) and the
// packed row records live in common/db/tables.h. Everything here is plain data:
// the descriptors are read-only constants shared by every thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

// The number that names a table of either database, in the configuration requests of
// the Data protocol (one byte there) and everywhere else (an int). 32 names no table;
// neither does any number outside 0..40. The numbers are NOT positions in the database
// lists: map a number to its table with tables_by_type() (common/db/tables.h).
enum TABLE_TYPE : int32_t {
  TABLE_TYPE_PARAM = 0,
  TABLE_TYPE_STATE_TABLE = 1,
  TABLE_TYPE_USER = 2,
  TABLE_TYPE_ROLE = 3,
  TABLE_TYPE_COMPANY = 4,
  TABLE_TYPE_USER_CHANNEL_TYPE = 5,
  TABLE_TYPE_USER_TRIGGER_TYPE = 6,
  TABLE_TYPE_NOTIFICATION = 7,  // runtime
  TABLE_TYPE_LIFT = 8,
  TABLE_TYPE_USER_LIFT = 9,
  TABLE_TYPE_LIFT_GROUP = 10,
  TABLE_TYPE_CONNECTION = 11,  // runtime
  TABLE_TYPE_TUNNEL = 12,      // runtime
  TABLE_TYPE_LINES_CFG = 13,
  TABLE_TYPE_LINES_STATE = 14,  // runtime
  TABLE_TYPE_LINE_CFG = 15,
  TABLE_TYPE_LINE_STATE = 16,               // runtime
  TABLE_TYPE_CHECKING_CALL_PROCESSOR = 17,  // runtime
  TABLE_TYPE_CHECKING_CALL = 18,
  TABLE_TYPE_ALARM_CALL = 19,
  TABLE_TYPE_FS_ROOT = 20,  // runtime
  TABLE_TYPE_FS_STORAGE = 21,
  TABLE_TYPE_PLAN = 22,
  TABLE_TYPE_OUTGOING_CALL = 23,
  TABLE_TYPE_LIFT_TEL_NUM = 24,
  TABLE_TYPE_SCHEDULER = 25,
  TABLE_TYPE_TASK = 26,
  TABLE_TYPE_SMTP_CLIENT = 27,
  TABLE_TYPE_LIFT_GROUP_USER = 28,
  TABLE_TYPE_SHAFT = 29,
  TABLE_TYPE_CHECKING_CALL_LAST = 30,
  TABLE_TYPE_ALARM_CALL_LAST = 31,
  // 32 is unused and names no table.
  TABLE_TYPE_LIFT_GROUP_PLAN = 33,
  TABLE_TYPE_REPORT = 34,
  TABLE_TYPE_REPORT_EMAIL_DESTINATION = 35,
  TABLE_TYPE_REPORT_USER_DESTINATION = 36,
  TABLE_TYPE_TASK_STATE = 37,  // runtime
  TABLE_TYPE_ERROR_CALL = 38,
  TABLE_TYPE_TIME = 39,  // runtime
  TABLE_TYPE_MAP = 40,
};

// One past the highest table number; the bound of arrays indexed by TABLE_TYPE.
inline constexpr int32_t TABLE_TYPE_LIMIT = 41;

// COLUMN_TYPE: how a column is held in the row record and declared in SQL.
enum COLUMN_TYPE : int32_t {
  // Signed little-endian integer of the column's size (1, 2, 4 or 8 bytes). SQL "INTEGER".
  COLUMN_TYPE_INTEGER = 0,
  // NUL-padded char array of the column's size. Written: bytes up to the first NUL or
  // the whole array; read: at most size - 1 bytes, so the last byte is NUL. SQL "TEXT".
  COLUMN_TYPE_TEXT = 1,
  // Signed 4-byte seconds since 1970 (UTC) of the row's last insert or update, set by
  // the database on every write, never by the writer (XML import keeps its own). SQL "INTEGER".
  COLUMN_TYPE_TIMESTAMP = 2,
  // Like TEXT in the record (clear text); the database holds "PWD:" + upper-case hex of
  // the cipher text. SQL "PWD".
  COLUMN_TYPE_PWD = 3,
};

// COLUMN_DESCRIPTOR.flags bits; no other bit is used.
inline constexpr uint32_t COLUMN_FLAG_PRIMARY_KEY = 0x2;     // " PRIMARY KEY ASC"
inline constexpr uint32_t COLUMN_FLAG_UNIQUE = 0x4;          // " UNIQUE"
inline constexpr uint32_t COLUMN_FLAG_AUTOINCREMENT = 0x10;  // " AUTOINCREMENT"

// One column of a table. A descriptor whose name is empty ends a table's column list.
struct COLUMN_DESCRIPTOR {
  char name[64];   // column name, NUL-padded
  int32_t type;    // COLUMN_TYPE
  int32_t offset;  // byte offset of the column in the row record
  int32_t size;    // byte size of the column in the row record
  uint32_t flags;  // COLUMN_FLAG_* bits
};

// One table. Invariants (checked at compile time for every table in tables.cpp):
// the first column is `id`, INTEGER, offset 4, size 4, PRIMARY KEY; columns are
// contiguous from offset 4 and the last ends exactly at row_size; offset 0 of every
// row record holds its own size (u32) and is not a column.
struct TABLE_DESCRIPTOR {
  char name[64];                     // SQL table name, NUL-padded
  int32_t row_size;                  // size of the row record in bytes
  const COLUMN_DESCRIPTOR* columns;  // table order (CREATE TABLE, INSERT values, SELECT *),
                                     // ended by an all-zero entry
  // Derived conveniences, not needed by the lists above:
  int32_t column_count;  // number of columns before the terminator
  int32_t table_type;    // this table's TABLE_TYPE number
};

// One database. Tables in creation order, ended by a null pointer.
struct DB_DESCRIPTOR {
  char name[64];                          // "config" or "runtime_db"
  const TABLE_DESCRIPTOR* const* tables;  // ended by nullptr
  int32_t table_count;                    // number of tables before the terminator
};
