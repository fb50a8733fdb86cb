// Start-up repair of the configuration data: the built-in rows (the MAP row "default", the four built-in
// roles, Admin's role) and the consistency check of the references between rows.
//
// Both run once per start on the main thread, from cnf_init, before any other thread uses the database.
// The check deletes a row whose required reference points nowhere (in a configuration transaction of its
// own, so the cascade of dependent rows applies) and clears an optional reference that points nowhere.
#pragma once

#include <cstdint>

// One reference of a row to check: the referenced table, where the referenced id (i32) lies in the row
// record, and whether the row is invalid without it.
struct CNF_REF_CHECK {
  int32_t referenced_type;  // TABLE_TYPE
  int32_t offset;           // byte offset of the reference column in the row record
  int32_t required;         // 1: 0 or a missing row makes the row invalid; 0: a missing row is cleared to 0
};

// Called once per row record; the record is the function's to change.
using CNF_ROW_FUNCTION = void (*)(int type, unsigned char* record, void* arg);

// Makes sure the MAP row "default" exists with empty URLs, the roles DB_ADMIN, DB_TECHNICIAN, DB_DISPATCHER
// and DB_SUPERUSER exist with their required rights, and Admin has the role DB_ADMIN, in one configuration
// transaction. Writes nothing when the calling thread already owns a transaction.
void cnf_default_rows();

// Walks the fourteen checked tables in order and repairs every row whose references point to rows that do
// not exist.
void cnf_check_consistency();

// Calls fn for every row of the table, in id order, that matches the condition (SQL written from constants,
// nullptr for every row). Rows are read one at a time, so the walk holds only the ids in memory.
void cnf_for_each_row(int type, CNF_ROW_FUNCTION fn, void* arg, const char* where = nullptr);

// The generic repair of one row: a required reference that is 0 or points nowhere deletes the row
// (cnf_delete_logged) and ends the check; an optional reference that points nowhere is set to 0. When any
// was cleared the row is written back quietly and the repair is logged.
void cnf_check_references(int type, unsigned char* record, int id, int count, const CNF_REF_CHECK* refs);
