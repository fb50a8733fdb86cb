// XML export and import against real SQLite files: the exact file of a small database, the round trip over
// every table, and the reader's tolerance of old, odd and damaged files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/db/db_xml.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "test_sql_util.h"

using namespace std::string_literals;

namespace {

// Binary mode keeps CR bytes, so files are compared byte for byte; a missing file reads as an
// empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// First cell of the first row of a query, as text; "<none>" when no row or a NULL cell.
std::string query(DB_CONTEXT& ctx, const std::string& sql) {
  // A statement that fails to prepare returns the SQLite message as text, so the failed
  // expectation shows why.
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(ctx.handle, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return "<error " + std::string(sqlite3_errmsg(ctx.handle)) + ">";
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// memcpy is needed because packed records put integers at unaligned offsets; a 4-byte column keeps
// only the low 32 bits of v.
void put_int(unsigned char* rec, const COLUMN_DESCRIPTOR* c, int64_t v) {
  if (c->size == 8)
    memcpy(rec + c->offset, &v, 8);
  else {
    const int32_t v32 = static_cast<int32_t>(v);
    memcpy(rec + c->offset, &v32, 4);
  }
}

// Fills every column of a row from its id, each TEXT column to the brim with bytes that need escaping, and
// inserts it keeping its timestamps.
void insert_generic_row(DB_CONTEXT& ctx, const TABLE_DESCRIPTOR* t, int id) {
  std::vector<unsigned char> rec(static_cast<size_t>(t->row_size), 0);
  // The pattern holds the five XML special characters, CR, LF, tab, an apostrophe, non-ASCII bytes
  // and literal entity text, so an escape that is decoded twice or not at all shows up.
  const std::string pattern = "a<b>c&d\ne\rf\tg'h \xc3\xa9 &#10; ";
  for (const COLUMN_DESCRIPTOR* c = t->columns; c->name[0]; ++c) {
    if (c == t->columns) {
      put_int(rec.data(), c, id);
    } else if (c->type == COLUMN_TYPE_INTEGER) {
      // An 8-byte column gets -(2^40) - id, for example -1099511627779 for id 3, which a 32-bit
      // cut would change. A 4-byte column gets -1000·id - offset, for example -3008 for id 3 at
      // offset 8, so every cell differs.
      put_int(rec.data(), c, c->size == 8 ? -(int64_t{1} << 40) - id : -1000 * id - c->offset);
    } else if (c->type == COLUMN_TYPE_TIMESTAMP) {
      put_int(rec.data(), c, 1700000000 + id);
    } else if (c->type == COLUMN_TYPE_PWD) {
      std::string pw = "Pw-" + std::to_string(id) + "_" + std::string(static_cast<size_t>(c->size), 'x');
      // The password is cut to at most 40 bytes and to one below the column width, so a zero byte
      // always ends it.
      pw.resize(static_cast<size_t>(std::min(c->size - 1, 40)));
      memcpy(rec.data() + c->offset, pw.data(), pw.size());
    } else {
      std::string text = std::to_string(id) + ":";  // UNIQUE columns differ between rows
      while (text.size() < static_cast<size_t>(c->size - 1)) text += pattern;
      text.resize(static_cast<size_t>(c->size - 1));
      memcpy(rec.data() + c->offset, text.data(), text.size());
    }
  }
  // DB_INSERT_IMPORT stores the given id and timestamps as they are, which the 1700000057 check at
  // the end relies on.
  ASSERT_EQ(db_insert(&ctx, t->name, rec.data(), nullptr, DB_INSERT_IMPORT), 0) << t->name;
}

// Builds the head and tail an export writes, with a blank line after the database tag; eol lets
// the same file be built with LF-only line ends.
std::string xml_file(const std::string& body, const std::string& eol = "\r\n") {
  return "<?xml version=\"1.0\"?>" + eol + "<QX2ServerDatabase version=\"7\">" + eol + eol + body +
         "</QX2ServerDatabase>" + eol;
}

}  // namespace

// Each test gets its own scratch directory, so DB_OPEN_FILE creates the "config" database there
// from nothing.
class XmlDb : public ::testing::Test {
 protected:
  DbScratchDir dir;
  DB_CONTEXT ctx;
  void SetUp() override { ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0); }
};

// The exact bytes of an export: head, every table in byte order of the names with sqlite_sequence last,
// empty tables, a missing NULL cell, the five escapes, raw CR and tab, CR LF line ends.
TEST_F(XmlDb, ExportOfASmallDatabaseMatchesTheGoldenFile) {
  PARAM param{};
  param.size = sizeof param;
  strcpy(param.name, "listen_port");
  strcpy(param.value, "7008");
  // Without the import flag the id is left to the engine.
  ASSERT_EQ(db_insert(&ctx, "PARAM", &param, nullptr), 0);

  USER_S admin{};
  admin.size = sizeof admin;
  admin.id = 1;
  strcpy(admin.username, "Admin");
  strcpy(admin.password, "7q");
  admin.user_flags = 1;
  admin.timestamp = 1700000000;
  ASSERT_EQ(db_insert(&ctx, "USER", &admin, nullptr, DB_INSERT_IMPORT), 0);

  // Written past the engine, so that the stored text keeps its double quote and the timestamp is NULL.
  ASSERT_EQ(db_exec(&ctx,
                    "INSERT INTO COMPANY (id, name) VALUES (5, 'a\"b&c<d>e' || char(10) || 'f' || char(13) ||"
                    " 'g' || char(9) || 'h''i &#10; \xc3\xa9')",
                    nullptr, nullptr),
            0);

  const std::string out = dir.file("export.xml");
  ASSERT_EQ(db_export_xml(&ctx, out.c_str(), 2085033026), DB_XML_OK);
  const std::string golden = std::string(QX_SOURCE_DIR) + "/tests/common/db/fixtures/export_small.xml";
  EXPECT_EQ(read_file(out), read_file(golden));
  // The golden file is rewritten after the comparison, so a refresh run still reports the old
  // mismatch once.
  if (getenv("QX_WRITE_GOLDEN")) write_file(golden, read_file(out));

  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The export is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every table with every column filled, long texts full of bytes to escape: importing the export into a new
// database and exporting that again gives the same file, and the rows are the same records.
TEST_F(XmlDb, ExportImportExportGivesTheSameFile) {
  std::vector<const TABLE_DESCRIPTOR*> tables(DB_CONFIG_DESCRIPTOR.tables,
                                              DB_CONFIG_DESCRIPTOR.tables + DB_CONFIG_DESCRIPTOR.table_count);
  // Byte order of the names, the order in which an import fills the tables (and sqlite_sequence).
  std::sort(tables.begin(), tables.end(),
            [](const TABLE_DESCRIPTOR* a, const TABLE_DESCRIPTOR* b) { return strcmp(a->name, b->name) < 0; });
  // Two rows in each of the 31 tables make the 62 inserted rows expected below.
  for (const TABLE_DESCRIPTOR* t : tables)
    for (int id : {3, 57}) insert_generic_row(ctx, t, id);

  const std::string first = dir.file("first.xml"), second = dir.file("second.xml");
  ASSERT_EQ(db_export_xml(&ctx, first.c_str(), 2085033026), DB_XML_OK);

  DB_CONTEXT copy;
  ASSERT_EQ(db_open(&copy, "config-import", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  DB_XML_IMPORT_STATS stats;
  {
    LogCapture log;
    ASSERT_EQ(db_import_xml(&copy, first.c_str(), 0, &stats), DB_XML_OK);
    // The export also writes sqlite_sequence, which is not a descriptor table, so the import skips
    // it with this warning; that is the one skipped table.
    EXPECT_NE(log.take().find("Table sqlite_sequence not found, data may be lost, 0x0"), std::string::npos);
  }
  EXPECT_EQ(stats.rows_inserted, 62);
  EXPECT_EQ(stats.rows_failed, 0);
  EXPECT_EQ(stats.tables_skipped, 1);
  ASSERT_EQ(db_export_xml(&copy, second.c_str(), 2085033026), DB_XML_OK);

  const std::string a = read_file(first), b = read_file(second);
  EXPECT_GT(a.size(), 100000u);
  // EXPECT_TRUE instead of EXPECT_EQ keeps two files of over 100 KB out of the failure message.
  EXPECT_TRUE(a == b) << "the second export differs from the first";

  for (const TABLE_DESCRIPTOR* t : tables) {
    DB_ROWS ra, rb;
    ASSERT_EQ(db_select(&ctx, t->name, nullptr, &ra, 0, 0), 0);
    ASSERT_EQ(db_select(&copy, t->name, nullptr, &rb, 0, 0), 0);
    ASSERT_EQ(ra.count, 2) << t->name;
    ASSERT_EQ(rb.count, 2) << t->name;
    // Both records are compared in one memcmp over twice the row size, starting at row 0.
    EXPECT_EQ(memcmp(ra.row(0), rb.row(0), static_cast<size_t>(2 * t->row_size)), 0) << t->name;
  }
  // The certificate line is far longer than 4096 bytes and arrived whole.
  EXPECT_EQ(query(copy, "SELECT length(CAST(certificate AS BLOB)) FROM LINES_CFG WHERE id=57"), "4095");
  EXPECT_EQ(query(copy, "SELECT timestamp FROM LINES_CFG WHERE id=57"), "1700000057");
}

// Import cases: the file, the ANSI flag, the result, and what the database holds afterwards.
TEST_F(XmlDb, ImportToleranceCases) {
  // One COMPANY row laid out with the tabs and CR LF ends of an export.
  const std::string company7 =
      "<QX2ServerTable name=\"COMPANY\">\r\n\t<QX2ServerRow>\r\n"
      "\t\t<QX2ServerColumn name=\"id\">7</QX2ServerColumn>\r\n"
      "\t\t<QX2ServerColumn name=\"name\">seven</QX2ServerColumn>\r\n"
      "\t\t<QX2ServerColumn name=\"timestamp\">1234</QX2ServerColumn>\r\n"
      "\t</QX2ServerRow>\r\n</QX2ServerTable>\r\n\r\n";
  const std::string head = "<?xml version=\"1.0\"?>\r\n<QX2ServerDatabase version=\"7\">\r\n";
  const std::string tail = "</QX2ServerDatabase>\r\n";
  // These helpers use bare LF ends and no indentation, so the reader is shown not to need the
  // exporter's layout.
  auto company_row = [](const std::string& cells) {
    return "<QX2ServerTable name=\"COMPANY\">\n<QX2ServerRow>\n" + cells + "</QX2ServerRow>\n</QX2ServerTable>\n";
  };
  auto col = [](const std::string& name, const std::string& text) {
    return "<QX2ServerColumn name=\"" + name + "\">" + text + "</QX2ServerColumn>\n";
  };

  struct Check {
    std::string sql, expect;
  };
  // result is the import's return value and checks are queries run afterwards; every failing case
  // expects COMPANY empty, so a failed import keeps none of the rows it read.
  struct Case {
    std::string what;
    std::string file;
    int ansi;
    int result;
    std::vector<Check> checks;
    std::string log = {};  // a line the import must have logged
  } cases[] = {
      {"plain file",
       xml_file(company7),
       0,
       DB_XML_OK,
       {{"SELECT name || '/' || timestamp FROM COMPANY WHERE id=7", "seven/1234"}}},
      {"LF line ends", xml_file(company7, "\n"), 0, DB_XML_OK, {{"SELECT name FROM COMPANY WHERE id=7", "seven"}}},
      {"lines before the declaration and before the database tag",
       "garbage\r\n<QX2ServerTable name=\"COMPANY\">\r\n<?xml version=\"1.0\"?>\r\nmore\r\n"
       "<QX2ServerRow>\r\n<QX2ServerDatabase version=\"x\">\r\n" +
           company7 + tail,
       0,
       DB_XML_OK,
       {{"SELECT count(*) FROM COMPANY", "1"}}},
      {"no declaration",
       "<QX2ServerDatabase version=\"7\">\r\n" + company7 + tail,
       0,
       DB_XML_FAILED,
       {{"SELECT count(*) FROM COMPANY", "0"}},
       "Database import failed, can't find xml start!"},
      {"no database start tag",
       "<?xml version=\"1.0\"?>\r\n" + company7 + tail,
       0,
       DB_XML_FAILED,
       {{"SELECT count(*) FROM COMPANY", "0"}},
       "Database import failed, can't find database start tag!"},
      {"cut short: no database end tag",
       head + company7,
       0,
       DB_XML_FAILED,
       {{"SELECT count(*) FROM COMPANY", "0"}},
       "Database import failed, can't find database end tag!"},
      {"a line beyond the bound",
       head + company7 + col("name", std::string(DB_XML_MAX_LINE, 'x')) + tail,
       0,
       DB_XML_FAILED,
       {{"SELECT count(*) FROM COMPANY", "0"}},
       "is longer than"},
      {"unknown table skipped, the next one imported",
       xml_file("<QX2ServerTable name=\"NOPE\">\n<QX2ServerRow>\n" + col("id", "1") + "</QX2ServerRow>\n" +
                "</QX2ServerTable>\n" + company7),
       0,
       DB_XML_OK,
       {{"SELECT count(*) FROM COMPANY", "1"}},
       "Table NOPE not found, data may be lost, 0x0"},
      {"table start without a name",
       xml_file("<QX2ServerTable name=\"COMPANY>\n<QX2ServerRow>\n" + col("id", "1") + "</QX2ServerRow>\n"),
       0,
       DB_XML_OK,
       {{"SELECT count(*) FROM COMPANY", "0"}},
       "Table  not found, data may be lost, 0x0"},
      {"unknown column ignored, missing columns empty",
       xml_file(company_row(col("id", "8") + col("colour", "red"))),
       0,
       DB_XML_OK,
       {{"SELECT quote(name) || timestamp FROM COMPANY WHERE id=8", "''0"}}},
      {"rows after the table end tag go to that table",
       xml_file(company7 + "<QX2ServerRow>\n" + col("id", "9") + "</QX2ServerRow>\n"),
       0,
       DB_XML_OK,
       {{"SELECT count(*) FROM COMPANY", "2"}}},
      {"a row start discards an unfinished row",
       xml_file(company_row(col("id", "10") + col("name", "lost") + "<QX2ServerRow>\n" + col("id", "11"))),
       0,
       DB_XML_OK,
       {{"SELECT group_concat(id) FROM COMPANY", "11"}}},
      {"columns outside a row and lines without name or text are ignored",
       xml_file("<QX2ServerTable name=\"COMPANY\">\n" + col("id", "12") + "<QX2ServerRow>\n" + col("id", "13") +
                "<QX2ServerColumn name=\"name>x</QX2ServerColumn>\n<QX2ServerColumn name=\"name\">open\n" +
                "</QX2ServerRow>\n</QX2ServerTable>\n"),
       0,
       DB_XML_OK,
       {{"SELECT id || quote(name) FROM COMPANY", "13''"}}},
      {"escapes, raw control bytes and an unknown entity",
       xml_file(company_row(col("id", "14") + col("name", "a&#10;b&quot;c&amp;#10;&lt;&gt;\r\t\x01&apos;"))),
       0,
       DB_XML_OK,
       {{"SELECT hex(name) FROM COMPANY WHERE id=14",
         "610A622763262331303B3C3E0D090126617"
         "06F733B"}}},
      {"id and timestamps kept; id 0 gets the next id",
       xml_file(company_row(col("id", "57") + col("timestamp", "99")) + company_row(col("name", "auto"))),
       0,
       DB_XML_OK,
       {{"SELECT id || '/' || timestamp FROM COMPANY WHERE name='auto'", "58/0"},
        {"SELECT timestamp FROM COMPANY WHERE id=57", "99"}}},
      {"duplicate ids: the duplicate is skipped, the rest kept",
       xml_file(company_row(col("id", "20") + col("name", "first")) + company_row(col("id", "20")) +
                company_row(col("id", "21"))),
       0,
       DB_XML_OK,
       {{"SELECT group_concat(id || name) FROM COMPANY", "20first,21"}},
       "Data may be lost, can't insert into table COMPANY: "},
      {"huge and odd numbers do not break the row",
       xml_file(company_row(col("id", "22") + col("timestamp", "99999999999999999999999")) +
                company_row(col("id", "23") + col("timestamp", "-12abc"))),
       0,
       DB_XML_OK,
       {{"SELECT count(*) FROM COMPANY", "2"}, {"SELECT timestamp FROM COMPANY WHERE id=23", "-12"}}},
      {"PWD cells: stored form deciphered, clear text taken as it is, both enciphered again",
       xml_file("<QX2ServerTable name=\"USER\">\n<QX2ServerRow>\n" + col("id", "2") + col("username", "u2") +
                col("password", "PWD:AAA5175BB8FE9C15") + col("sip_password", "7q") + "</QX2ServerRow>\n" +
                "</QX2ServerTable>\n"),
       0,
       DB_XML_OK,
       {{"SELECT password || sip_password FROM USER WHERE id=2", "PWD:AAA5175BB8FE9C15PWD:AAA5175BB8FE9C15"}}},
      {"ANSI flag: Windows-1252 text converted, UTF-8 text left alone",
       xml_file(company_row(col("id", "30") + col("name", "Gr\xfc\xdf")) +
                company_row(col("id", "31") + col("name", "Gr\xc3\xbc\xc3\x9f"))),
       1,
       DB_XML_OK,
       {{"SELECT group_concat(name) FROM COMPANY", "Gr\xc3\xbc\xc3\x9f,Gr\xc3\xbc\xc3\x9f"}},
       "Conversion from ASCII to UTF-8 is needed: yes"},
      {"no ANSI flag: bytes kept",
       xml_file(company_row(col("id", "32") + col("name", "Gr\xfc\xdf"))),
       0,
       DB_XML_OK,
       {{"SELECT hex(name) FROM COMPANY", "4772FCDF"}},
       "Conversion from ASCII to UTF-8 is needed: no"},
      {"a NUL byte in a cell cuts the text",
       xml_file(company_row(col("id", "33") + col("name", "ab\0cd"s))),
       0,
       DB_XML_OK,
       {{"SELECT name FROM COMPANY", "ab"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one database, so COMPANY and USER are emptied before each one.
    ASSERT_EQ(db_exec(&ctx, "DELETE FROM COMPANY; DELETE FROM USER", nullptr, nullptr), 0);
    const std::string path = dir.file("in.xml");
    write_file(path, c.file);
    // A capture per case, so an expected log line must come from this import.
    LogCapture log;
    EXPECT_EQ(db_import_xml(&ctx, path.c_str(), c.ansi), c.result);
    const std::string lines = log.take();
    for (const Check& k : c.checks) EXPECT_EQ(query(ctx, k.sql), k.expect) << k.sql;
    if (!c.log.empty()) {
      EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
    }
    // A failed import leaves no transaction open behind it.
    EXPECT_EQ(sqlite3_get_autocommit(ctx.handle), 1);
  }
}

// The database is never changed here; only the file paths fail.
TEST_F(XmlDb, FilesThatCannotBeOpenedOrWritten) {
  LogCapture log;
  EXPECT_EQ(db_import_xml(&ctx, dir.file("missing.xml").c_str(), 0), DB_XML_FAILED);
  EXPECT_EQ(db_export_xml(&ctx, dir.file("no/such/dir.xml").c_str(), 1), DB_XML_FAILED);
  // A full disk: every byte is refused once the buffer is flushed.
  struct stat full {};
  // /dev/full is used only where it exists as a character device.
  const bool have_full = stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode);
  if (have_full) {
    EXPECT_EQ(db_export_xml(&ctx, "/dev/full", 1), DB_XML_FAILED);
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("Database import failed, can't open input file!"), std::string::npos);
  EXPECT_NE(lines.find("Database export failed, can't open output file for writing!"), std::string::npos);
  if (have_full) {
    EXPECT_NE(lines.find("Database export failed, can't write output file!"), std::string::npos);
  }
}

// A table the export cannot read is written as an empty element after a warning, and the export reports the
// loss instead of success.
TEST_F(XmlDb, ExportReportsATableItCouldNotRead) {
  // A table whose rows cannot be read: a virtual table of a module this connection does not have.
  ASSERT_EQ(db_exec(&ctx, "PRAGMA writable_schema=ON", nullptr, nullptr), 0);
  // writable_schema lets a row go straight into sqlite_master. AAA_BROKEN sorts first in byte
  // order, so the export meets it before any real table and must carry on past it.
  ASSERT_EQ(db_exec(&ctx,
                    "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES "
                    "('table', 'AAA_BROKEN', 'AAA_BROKEN', 0, 'CREATE VIRTUAL TABLE AAA_BROKEN USING nosuch()')",
                    nullptr, nullptr),
            0);
  // Reopening makes the connection read the changed schema.
  db_close(&ctx);
  ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  const std::string out = dir.file("export.xml");
  LogCapture log;
  EXPECT_EQ(db_export_xml(&ctx, out.c_str(), 1), DB_XML_FAILED);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("Export of table AAA_BROKEN failed! Data may be lost!"), std::string::npos) << lines;
  const std::string file = read_file(out);
  EXPECT_NE(file.find("<QX2ServerTable name=\"AAA_BROKEN\">\r\n</QX2ServerTable>\r\n"), std::string::npos);
  EXPECT_NE(file.find("<QX2ServerTable name=\"USER\">"), std::string::npos);
  // The file still ends with the database end tag, so the failure is reported without cutting the
  // file short.
  EXPECT_EQ(file.substr(file.size() - 22), "</QX2ServerDatabase>\r\n");
}
