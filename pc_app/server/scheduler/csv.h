// CSV text: the builder of the reports' CSV attachments.
//
// A report makes a builder with its header line, adds one row per listed
// call or lift, joins the lines into the attachment's text and drops the
// builder. Fields are separated by ';' and every line, the header included,
// ends in "\r\n".
//
// A row is either composed by the caller (csv_add_row: stored as given) or
// built from its fields (csv_add_fields, csv_row): a field holding ';', '"',
// CR or LF is then written in double quotes with every inner '"' doubled, so
// database texts never split a row or add a column. Other fields are written
// as they are.
//
// Threads: a builder belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One builder.
struct CSV_TEXT {
  std::vector<std::string> rows;  // the lines in the order added, header first, each ending in "\r\n"
  int32_t columns = 0;            // 1 + the number of ';' in the header; stored, never checked
  int32_t row_count = 0;          // lines stored, the header included
};

// A builder holding the header line; nullptr for a null or empty header.
std::unique_ptr<CSV_TEXT> csv_new(const char* header);

// Appends a copy of the row followed by "\r\n". 0 stored; 1 when csv or row is
// null or the row is empty (nothing stored).
[[nodiscard]] int csv_add_row(CSV_TEXT* csv, const char* row);

// Appends the row made of these fields (csv_row). 0 stored; 1 when csv is null
// or the row would be empty (no field, or one empty field).
[[nodiscard]] int csv_add_fields(CSV_TEXT* csv, const std::vector<std::string>& fields);

// The field as it goes into a row: unchanged, or quoted when it holds ';',
// '"', CR or LF.
std::string csv_field(std::string_view field);

// The fields joined by ';', each through csv_field (no line end).
std::string csv_row(const std::vector<std::string>& fields);

// All lines in order, each with its "\r\n"; "" when csv is null or holds no
// line. May be called more than once.
std::string csv_join(const CSV_TEXT* csv);

// Drops the builder (the end of its calling order; letting it go out of scope
// does the same).
void csv_free(std::unique_ptr<CSV_TEXT> csv);
