// Inside the reports: typed reads of the configuration tables and text helpers
// shared by report_periodic.cpp and report_instant.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/db/cnf.h"

// Rows of a configuration table that match the condition (all rows for a null
// condition); limit > 0 limits.
template <class Row>
std::vector<Row> report_select(int type, const char* where, const std::vector<DB_VALUE>& args, int limit = 0) {
  DB_ROWS rows;
  cnf_select_where(type, where, args, limit, 0, &rows, nullptr, nullptr);
  std::vector<Row> out(static_cast<size_t>(rows.count));
  for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(Row));
  return out;
}

// The row with this id: one element, or none.
template <class Row>
std::vector<Row> report_get(int type, int32_t id) {
  std::vector<Row> out;
  if (id == 0) return out;
  DB_ROWS rows;
  if (cnf_get(type, id, &rows, nullptr) == 1 && rows.count > 0) {
    out.resize(1);
    std::memcpy(&out[0], rows.row(0), sizeof(Row));
  }
  return out;
}

// Calls visit for every row of the table that matches the condition (all rows
// for a null one) in id order, reading page_rows rows at a time so that a large
// table is never held whole.
template <class Row, class Visit>
void report_for_each_row(int type, int page_rows, Visit visit, const char* where = nullptr,
                         const std::vector<DB_VALUE>& args = {}) {
  const std::string condition = where != nullptr ? "(" + std::string(where) + ") AND id>?" : std::string("id>?");
  int64_t after = INT64_MIN;
  for (;;) {
    std::vector<DB_VALUE> page_args = args;
    page_args.emplace_back(after);
    DB_ROWS rows;
    cnf_select_where(type, condition.c_str(), page_args, page_rows, 0, &rows, nullptr, nullptr);
    for (int i = 0; i < rows.count; ++i) {
      Row row;
      std::memcpy(&row, rows.row(i), sizeof(Row));
      if (row.id > after) after = row.id;
      visit(static_cast<const Row&>(row));
    }
    if (rows.count < page_rows) break;
  }
}

// A NUL-padded column as a text (never reads past the column).
template <size_t N>
std::string report_text(const char (&column)[N]) {
  return std::string(column, strnlen(column, N));
}

// Stores the text into a column, cut to N - 1 characters and NUL-padded.
template <size_t N>
void report_set_text(char (&column)[N], const std::string& text) {
  std::memset(column, 0, N);
  std::memcpy(column, text.data(), std::min(text.size(), N - 1));
}

// The texts as the pointer array that email_send takes.
inline std::vector<const char*> report_pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(t.c_str());
  return out;
}

// Deletes one row in a configuration transaction of its own (skipped when none can be begun). A delete that
// fails is logged by the engine and the row stays, as when no transaction can be begun.
inline void report_delete_row(int type, int32_t id) {
  if (cnf_begin_transaction() != DB_TXN_BEGUN) return;
  (void)cnf_delete(type, id);
  (void)cnf_end_transaction();
}
