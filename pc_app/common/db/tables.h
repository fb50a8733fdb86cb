// The tables of both databases: their packed row records, their descriptors, the
// two database lists and the lookups by table number, name and column name.
//
// Row records are the wire and file format: packed, little-endian, fixed width.
// Offset 0 holds the record's own size (u32, not a column), offset 4 the id. Never
// take a pointer or reference to a member of a record; copy by offset
// (COLUMN_DESCRIPTOR.offset/size) or by value.
#pragma once

#include <string>
#include <string_view>

#include "common/db/db_types.h"
#include "common/db/tables_config.h"
#include "common/db/tables_runtime.h"

// The configuration database "config" (31 tables) and the runtime database
// "runtime_db" (9 tables), tables in creation order.
extern const DB_DESCRIPTOR DB_CONFIG_DESCRIPTOR;
extern const DB_DESCRIPTOR DB_RUNTIME_DESCRIPTOR;

// The table of a TABLE_TYPE number; nullptr for 32, negatives and numbers above 40.
const TABLE_DESCRIPTOR* tables_by_type(int type);

// 1 when the number names a table of the runtime database, else 0 (also for unknown numbers).
int tables_is_runtime(int type);

// The first table of the database whose name equals `name` exactly (case-sensitive);
// nullptr when there is none or `db` is null.
const TABLE_DESCRIPTOR* tables_find(const DB_DESCRIPTOR* db, std::string_view name);

// The column of the table whose name equals `name` exactly; nullptr when there is none.
const COLUMN_DESCRIPTOR* tables_find_column(const TABLE_DESCRIPTOR* table, std::string_view name);

// The first column with COLUMN_FLAG_PRIMARY_KEY (always `id`); nullptr when there is none.
const COLUMN_DESCRIPTOR* tables_primary_key(const TABLE_DESCRIPTOR* table);

// Declared SQL type of a COLUMN_TYPE: "INTEGER" (INTEGER, TIMESTAMP), "TEXT", "PWD";
// nullptr for an unknown type.
const char* tables_sql_type(int32_t column_type);

// The CREATE TABLE statement of a table, with exactly these blanks, for example
// "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, value TEXT)".
// Names come only from the descriptor.
std::string tables_create_statement(const TABLE_DESCRIPTOR* table);
