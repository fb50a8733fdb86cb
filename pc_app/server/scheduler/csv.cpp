// CSV text builder of the report attachments.
#include "server/scheduler/csv.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char CSV_LINE_END[] = "\r\n";
// The length is kept apart so append needs no strlen.
constexpr size_t CSV_LINE_END_LENGTH = 2;

}  // namespace

std::unique_ptr<CSV_TEXT> csv_new(const char* header) {
  if (header == nullptr || header[0] == '\0') return nullptr;
  auto csv = std::make_unique<CSV_TEXT>();
  const size_t length = std::strlen(header);
  // Counts every ';' in the header: "a;b;c" gives 3 columns.
  csv->columns = 1 + static_cast<int32_t>(std::count(header, header + length, ';'));
  (void)csv_add_row(csv.get(), header);  // refuses only an empty row, and the header is not empty
  return csv;
}

int csv_add_row(CSV_TEXT* csv, const char* row) {
  if (csv == nullptr || row == nullptr || row[0] == '\0') return 1;
  const size_t length = std::strlen(row);
  std::string line;
  line.reserve(length + CSV_LINE_END_LENGTH);
  line.append(row, length);
  line.append(CSV_LINE_END, CSV_LINE_END_LENGTH);
  // row_count grows with each stored line, so it stays equal to rows.size().
  csv->rows.push_back(std::move(line));
  ++csv->row_count;
  return 0;
}

std::string csv_field(std::string_view field) {
  if (field.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted;
  // Room for the field, both quotes and one extra per inner quote: a"b (3) becomes "a""b" (6).
  quoted.reserve(field.size() + 2 + static_cast<size_t>(std::count(field.begin(), field.end(), '"')));
  quoted.push_back('"');
  for (char c : field) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// No fields, or one empty field, give "", which csv_add_row then refuses.
std::string csv_row(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row.push_back(';');
    row += csv_field(fields[i]);
  }
  return row;
}

int csv_add_fields(CSV_TEXT* csv, const std::vector<std::string>& fields) {
  if (csv == nullptr) return 1;
  const std::string row = csv_row(fields);
  return csv_add_row(csv, row.c_str());
}

std::string csv_join(const CSV_TEXT* csv) {
  if (csv == nullptr || csv->rows.empty()) return std::string();
  size_t total = 0;
  for (const std::string& line : csv->rows) total += line.size();
  std::string text;
  // The summed length is reserved so the text is built with one allocation.
  text.reserve(total);
  for (const std::string& line : csv->rows) text += line;
  return text;
}

void csv_free(std::unique_ptr<CSV_TEXT> csv) { csv.reset(); }
