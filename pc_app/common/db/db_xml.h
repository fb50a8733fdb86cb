// XML export and import of a whole database.
//
// The file is line-oriented: the writer puts every element on a line of its own (CR LF line ends, tab
// indentation) and the reader classifies each line by the markers it contains instead of parsing XML. The
// reader is tolerant on purpose: files written by older versions hold raw control bytes, unescaped names
// and ANSI text that no XML parser accepts.
//
//   <?xml version="1.0"?>
//   <QX2ServerDatabase version="2085033026">
//
//   <QX2ServerTable name="PARAM">
//   \t<QX2ServerRow>
//   \t\t<QX2ServerColumn name="id">1</QX2ServerColumn>
//   \t</QX2ServerRow>
//   </QX2ServerTable>
//
//   </QX2ServerDatabase>
//
// Export and import run start to finish on the caller's thread and keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

struct DB_CONTEXT;

// Class of one line of an XML file, decided by the first marker found (in the order of the checks in
// db_xml_classify_line, not the order in the line).
enum XML_LINE_CLASS : int32_t {
  XML_LINE_OTHER = 0,
  XML_LINE_XML_START,       // <?xml version="
  XML_LINE_DATABASE_START,  // <QX2ServerDatabase version="   (text: the version, unused)
  XML_LINE_TABLE_START,     // <QX2ServerTable name="         (name)
  XML_LINE_TABLE_END,       // </QX2ServerTable>
  XML_LINE_ROW_START,       // <QX2ServerRow>
  XML_LINE_ROW_END,         // </QX2ServerRow>
  XML_LINE_COLUMN,          // <QX2ServerColumn name="        (name, escaped cell text)
};

// What db_xml_classify_line takes from a line. The views point into the classified line. A name or text
// whose closing character is missing is absent (has_* false).
struct XML_LINE {
  XML_LINE_CLASS cls = XML_LINE_OTHER;
  bool has_name = false;
  std::string_view name;
  bool has_text = false;
  std::string_view text;
};

// The longest line the reader accepts. The widest cell the system writes (a full certificate or report
// text, every byte escaped) is a few tens of kilobytes; a longer line can only come from a damaged or
// hostile file and fails the import instead of growing memory without end.
inline constexpr size_t DB_XML_MAX_LINE = 1u << 20;

// Results of db_xml_read_line.
enum XML_READ_RESULT : int32_t {
  XML_READ_LINE = 0,      // a line was read into the output
  XML_READ_EOF = 1,       // the end of the file: no more lines
  XML_READ_TOO_LONG = 2,  // the line exceeds DB_XML_MAX_LINE
  XML_READ_ERROR = 3,     // the file could not be read
};

// Results of db_export_xml and db_import_xml.
inline constexpr int DB_XML_OK = 0;
inline constexpr int DB_XML_FAILED = 1;

// Counts of one import, for callers that must know whether every row arrived (the migration).
struct DB_XML_IMPORT_STATS {
  int64_t lines = 0;           // lines read
  int64_t rows_inserted = 0;   // rows stored
  int64_t rows_failed = 0;     // rows of known tables that could not be stored
  int64_t tables_skipped = 0;  // table elements whose table the database does not have
};

// Escapes a cell text: LF, '"', '&', '<' and '>' become "&#10;", "&quot;", "&amp;", "&lt;" and "&gt;";
// every other byte (CR, tab, apostrophe, bytes above 127) is written as it is.
std::string db_xml_escape(std::string_view text);
// The same, appended to out (the export's hot path: no allocation per cell).
void db_xml_escape_append(std::string& out, std::string_view text);

// Undoes exactly the five escapes; every other byte, an '&' that starts none of them included, is copied.
std::string db_xml_unescape(std::string_view text);

// Classifies a line (without its line end) and takes its name and text.
XML_LINE db_xml_classify_line(std::string_view line);

// 1 when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
int db_xml_is_utf8(std::string_view text);

// Converts text of the ANSI code page (Windows-1252, the code page older versions wrote) to UTF-8. Every
// byte has a mapping, so the conversion cannot fail.
std::string db_xml_ansi_to_utf8(std::string_view text);

// Reads the next line of any length up to DB_XML_MAX_LINE into line, without one trailing LF and then one
// trailing CR. With ansi 1 a line that is not valid UTF-8 is converted from the ANSI code page; valid UTF-8
// (ASCII included) is left as it is, so a current file imported with the flag is not converted twice.
[[nodiscard]] int db_xml_read_line(FILE* file, int ansi, std::string& line);

// Writes every table that the database file holds (SQLite's own tables included), in byte order of the
// names, to a new file at path (mode 0600: the file holds the enciphered passwords) with the version number
// in the database element. Returns DB_XML_OK, or DB_XML_FAILED when the file cannot be created or written
// in full, the table list cannot be read, or a table could not be read (the file is then complete but for
// that table, which is written as an empty element after a warning).
[[nodiscard]] int db_export_xml(DB_CONTEXT* ctx, const char* path, int version);

// Writes one table element with all its rows to an open file. 0, or 1 when the rows could not be read
// (the element is then written empty).
[[nodiscard]] int db_export_table(DB_CONTEXT* ctx, const char* name, FILE* file);

// Reads an XML file into the open database in one transaction. Tables and columns that the database's
// descriptor does not know are skipped; ids and timestamps are kept; PWD cells are deciphered and
// enciphered again with this installation's key. Returns DB_XML_FAILED, with nothing stored, when the file
// cannot be opened or read, lacks the XML declaration or the database start tag, holds a line longer than
// DB_XML_MAX_LINE, or the transaction cannot be committed. Rows that cannot be inserted (a duplicate id,
// for example) are logged and skipped, and the import still returns DB_XML_OK; stats, when given, count
// them.
[[nodiscard]] int db_import_xml(DB_CONTEXT* ctx, const char* path, int ansi, DB_XML_IMPORT_STATS* stats = nullptr);

// The same from an open stream (the caller keeps it and closes it).
[[nodiscard]] int db_import_xml_stream(DB_CONTEXT* ctx, FILE* file, int ansi, DB_XML_IMPORT_STATS* stats = nullptr);
