// XML export and import of a whole database: the line format, the tolerant line reader and the two
// database walks.
#include "common/db/db_xml.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/db/sql.h"
#include "common/log.h"

namespace {

constexpr std::string_view kMarkColumn = "<QX2ServerColumn name=\"";
constexpr std::string_view kMarkRowStart = "<QX2ServerRow>";
constexpr std::string_view kMarkRowEnd = "</QX2ServerRow>";
constexpr std::string_view kMarkTableStart = "<QX2ServerTable name=\"";
constexpr std::string_view kMarkTableEnd = "</QX2ServerTable>";
constexpr std::string_view kMarkDatabase = "<QX2ServerDatabase version=\"";
constexpr std::string_view kMarkXml = "<?xml version=\"";

// Windows-1252 code points of the bytes 0x80..0x9F. The five bytes the code page leaves undefined map to
// the C1 control of the same value, as the Windows conversion does.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text after `from` up to the next `close`; absent when `close` does not follow.
bool take_until(std::string_view line, size_t from, char close, std::string_view& out) {
  if (from > line.size()) return false;
  size_t end = line.find(close, from);
  if (end == std::string_view::npos) return false;
  out = line.substr(from, end - from);
  return true;
}

}  // namespace

void db_xml_escape_append(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep;
    switch (text[i]) {
      case '\n': rep = "&#10;"; break;
      case '"': rep = "&quot;"; break;
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string db_xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  db_xml_escape_append(out, text);
  return out;
}

std::string db_xml_unescape(std::string_view text) {
  static constexpr struct {
    std::string_view seq;
    char byte;
  } kEntities[] = {{"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#10;", '\n'}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      bool done = false;
      for (const auto& e : kEntities) {
        if (text.compare(i, e.seq.size(), e.seq) == 0) {
          out.push_back(e.byte);
          i += e.seq.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

XML_LINE db_xml_classify_line(std::string_view line) {
  XML_LINE r;
  size_t at;
  if ((at = line.find(kMarkColumn)) != std::string_view::npos) {
    r.cls = XML_LINE_COLUMN;
    const size_t after = at + kMarkColumn.size();
    r.has_name = take_until(line, after, '"', r.name);
    const size_t gt = line.find('>', after);
    if (gt != std::string_view::npos) r.has_text = take_until(line, gt + 1, '<', r.text);
  } else if (line.find(kMarkRowStart) != std::string_view::npos) {
    r.cls = XML_LINE_ROW_START;
  } else if (line.find(kMarkRowEnd) != std::string_view::npos) {
    r.cls = XML_LINE_ROW_END;
  } else if ((at = line.find(kMarkTableStart)) != std::string_view::npos) {
    r.cls = XML_LINE_TABLE_START;
    r.has_name = take_until(line, at + kMarkTableStart.size(), '"', r.name);
  } else if (line.find(kMarkTableEnd) != std::string_view::npos) {
    r.cls = XML_LINE_TABLE_END;
  } else if ((at = line.find(kMarkDatabase)) != std::string_view::npos) {
    r.cls = XML_LINE_DATABASE_START;
    r.has_text = take_until(line, at + kMarkDatabase.size(), '"', r.text);
  } else if (line.find(kMarkXml) != std::string_view::npos) {
    r.cls = XML_LINE_XML_START;
  }
  return r;
}

int db_xml_is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return 0;  // a continuation byte without a lead, 0xC0/0xC1 (overlong) or above 0xF4
    }
    if (n - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;  // overlong
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    i += len;
  }
  return 1;
}

std::string db_xml_ansi_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else if (c < 0xA0)
      append_utf8(out, kCp1252High[c - 0x80]);
    else
      append_utf8(out, c);  // 0xA0..0xFF are U+00A0..U+00FF
  }
  return out;
}

int db_xml_read_line(FILE* file, int ansi, std::string& line) {
  line.clear();
  bool any = false;
  int c;
  flockfile(file);
  while ((c = getc_unlocked(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() >= DB_XML_MAX_LINE) {
      funlockfile(file);
      return XML_READ_TOO_LONG;
    }
    line.push_back(static_cast<char>(c));
  }
  const bool failed = c == EOF && ferror(file);
  funlockfile(file);
  if (failed) return XML_READ_ERROR;
  if (!any) return XML_READ_EOF;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ansi && !db_xml_is_utf8(line)) line = db_xml_ansi_to_utf8(line);
  return XML_READ_LINE;
}

// ---- export ------------------------------------------------------------------------------------------------

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr size_t kFileBuffer = 64 * 1024;

bool write_text(FILE* file, std::string_view text) {
  return text.empty() || fwrite(text.data(), 1, text.size(), file) == text.size();
}

// One statement on the shared connection, stepped under SQLite's connection mutex so that its error text is
// its own. Only reads: the export takes no gate and sees an open transaction's rows, as every reader does.
class ReadStatement {
 public:
  ReadStatement(DB_CONTEXT* ctx, const std::string& sql) : db_(ctx->handle) {
    if (db_ == nullptr) {
      error_ = "database not open";
      return;
    }
    sqlite3_mutex_enter(sqlite3_db_mutex(db_));
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
  }
  ~ReadStatement() {
    if (db_ == nullptr) return;
    sqlite3_finalize(stmt_);
    sqlite3_mutex_leave(sqlite3_db_mutex(db_));
  }
  ReadStatement(const ReadStatement&) = delete;
  ReadStatement& operator=(const ReadStatement&) = delete;

  // true with a row; false at the end or on an error (then failed() is true).
  bool step() {
    if (stmt_ == nullptr) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return false;
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// A name from the file or from sqlite_master, made safe for one log line.
std::string printable(std::string_view name) {
  std::string out(name.substr(0, 256));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

}  // namespace

int db_export_table(DB_CONTEXT* ctx, const char* name, FILE* file) {
  std::string buf = "<QX2ServerTable name=\"";
  buf += name;
  buf += "\">";
  buf += kLineEnd;
  bool written = write_text(file, buf);

  ReadStatement rows(ctx, "SELECT * FROM " + db_quote_identifier(name));
  while (written && rows.step()) {
    sqlite3_stmt* st = rows.get();
    buf.assign("\t<QX2ServerRow>");
    buf += kLineEnd;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) continue;
      const char* cell = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const int bytes = sqlite3_column_bytes(st, i);
      if (cell == nullptr) continue;  // out of memory while converting the value
      buf += "\t\t<QX2ServerColumn name=\"";
      buf += sqlite3_column_name(st, i);
      buf += "\">";
      // SQLite's text form up to its first NUL, as the row callbacks of the engine see it.
      db_xml_escape_append(buf, std::string_view(cell, strnlen(cell, static_cast<size_t>(bytes))));
      buf += "</QX2ServerColumn>";
      buf += kLineEnd;
    }
    buf += "\t</QX2ServerRow>";
    buf += kLineEnd;
    written = write_text(file, buf);
  }
  if (rows.failed()) log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from table: %s", rows.error().c_str());
  buf.assign("</QX2ServerTable>");
  buf += kLineEnd;
  buf += kLineEnd;
  written = write_text(file, buf) && written;
  return rows.failed() || !written ? 1 : 0;
}

int db_export_xml(DB_CONTEXT* ctx, const char* path, int version) {
  // Created owner-only: the file carries the enciphered passwords. An existing file keeps its mode.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    log_both(LOG_ERR, LOG_CAT_DB, "Database export failed, can't open output file for writing!");
    return DB_XML_FAILED;
  }
  setvbuf(file, nullptr, _IOFBF, kFileBuffer);

  char head[128];
  snprintf(head, sizeof head, "<?xml version=\"1.0\"?>%s<QX2ServerDatabase version=\"%d\">%s%s", kLineEnd, version,
           kLineEnd, kLineEnd);
  bool ok = write_text(file, head);

  std::vector<std::string> names;
  {
    ReadStatement list(ctx, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (list.step()) {
      const unsigned char* n = sqlite3_column_text(list.get(), 0);
      names.emplace_back(n ? reinterpret_cast<const char*>(n) : "");
    }
    if (list.failed()) {
      log_both(LOG_ERR, LOG_CAT_DB, "Fatal error, can't select from master: %s", list.error().c_str());
      ok = false;
      names.clear();
    }
  }
  for (const std::string& name : names) {
    if (ferror(file)) break;  // the file cannot be written any more (disk full): stop early
    if (db_export_table(ctx, name.c_str(), file) != 0) {
      log_both(LOG_WARN, LOG_CAT_DB, "Export of table %s failed! Data may be lost!", printable(name).c_str());
      ok = false;  // the file is not a complete copy of the database
    }
  }
  ok = write_text(file, std::string("</QX2ServerDatabase>") + kLineEnd) && ok;
  // Every byte must have reached the disk before anyone relies on the file (the migration replaces the
  // database only after a complete export).
  // (A device or pipe that cannot be synced, EINVAL, has taken its bytes with the flush.)
  const bool flushed = fflush(file) == 0 && (fsync(fileno(file)) == 0 || errno == EINVAL);
  const bool closed = fclose(file) == 0;
  if (!flushed || !closed || !ok) {
    if (!flushed || !closed) log_both(LOG_ERR, LOG_CAT_DB, "Database export failed, can't write output file!");
    return DB_XML_FAILED;
  }
  return DB_XML_OK;
}

// ---- import ------------------------------------------------------------------------------------------------

namespace {

// Reads the next line for the head search; false at the end of the file or on a read failure (logged).
int next_line(FILE* file, int ansi, std::string& line, DB_XML_IMPORT_STATS& stats) {
  const int r = db_xml_read_line(file, ansi, line);
  if (r == XML_READ_LINE) {
    ++stats.lines;
  } else if (r == XML_READ_TOO_LONG) {
    log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, line %lld is longer than %zu bytes!",
             static_cast<long long>(stats.lines + 1), DB_XML_MAX_LINE);
  } else if (r == XML_READ_ERROR) {
    log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, can't read input file!");
  }
  return r;
}

void unescape_into(std::string& out, std::string_view text) {
  if (text.find('&') == std::string_view::npos)
    out.assign(text);
  else
    out = db_xml_unescape(text);
}

}  // namespace

int db_import_xml_stream(DB_CONTEXT* ctx, FILE* file, int ansi, DB_XML_IMPORT_STATS* stats_out) {
  DB_XML_IMPORT_STATS stats;
  log_both(LOG_INFO, LOG_CAT_DB, "Conversion from ASCII to UTF-8 is needed: %s", ansi == 1 ? "yes" : "no");

  std::string line;
  int r;
  while ((r = next_line(file, ansi, line, stats)) == XML_READ_LINE &&
         db_xml_classify_line(line).cls != XML_LINE_XML_START) {
  }
  if (r != XML_READ_LINE) {
    if (r == XML_READ_EOF) log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, can't find xml start!");
    if (stats_out) *stats_out = stats;
    return DB_XML_FAILED;
  }
  while ((r = next_line(file, ansi, line, stats)) == XML_READ_LINE &&
         db_xml_classify_line(line).cls != XML_LINE_DATABASE_START) {
  }
  if (r != XML_READ_LINE) {
    if (r == XML_READ_EOF) log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, can't find database start tag!");
    if (stats_out) *stats_out = stats;
    return DB_XML_FAILED;
  }

  // The whole import is one transaction, and no other thread's write may join it.
  std::lock_guard<std::recursive_mutex> gate(ctx->gate);
  if (db_exec(ctx, "BEGIN TRANSACTION", nullptr, nullptr) != 0) {
    if (stats_out) *stats_out = stats;
    return DB_XML_FAILED;
  }

  const TABLE_DESCRIPTOR* table = nullptr;
  std::vector<unsigned char> record;
  bool in_row = false;
  bool complete = false;  // the database end tag was seen: the file is not cut short
  std::string name, cell, error;
  while ((r = next_line(file, ansi, line, stats)) == XML_READ_LINE) {
    const XML_LINE x = db_xml_classify_line(line);
    switch (x.cls) {
      case XML_LINE_TABLE_START:
        in_row = false;
        name.assign(x.has_name ? x.name : std::string_view());
        table = x.has_name ? db_find_table(ctx, name.c_str()) : nullptr;
        if (table == nullptr) {
          ++stats.tables_skipped;
          log_both(LOG_WARN, LOG_CAT_TCP, "Table %s not found, data may be lost, 0x%x", printable(name).c_str(), 0u);
        } else {
          record.resize(static_cast<size_t>(table->row_size));
        }
        break;
      case XML_LINE_ROW_START:
        if (table != nullptr) {
          std::fill(record.begin(), record.end(), 0);
          const uint32_t size = static_cast<uint32_t>(table->row_size);
          memcpy(record.data(), &size, sizeof size);
          in_row = true;
        }
        break;
      case XML_LINE_COLUMN:
        if (table != nullptr && in_row && x.has_name && x.has_text) {
          name.assign(x.name);
          unescape_into(cell, x.text);
          db_set_column(table, record.data(), name.c_str(), cell.c_str());
        }
        break;
      case XML_LINE_ROW_END:
        if (table != nullptr && in_row) {
          if (db_insert(ctx, table->name, record.data(), nullptr, DB_INSERT_IMPORT, &error) == 0) {
            ++stats.rows_inserted;
          } else {
            ++stats.rows_failed;
            log_both(LOG_ERR, LOG_CAT_DB, "Data may be lost, can't insert into table %s: %s", table->name,
                     error.c_str());
          }
          in_row = false;
        }
        break;
      default:
        if (line.find("</QX2ServerDatabase>") != std::string::npos) complete = true;
        break;
    }
  }
  if (r == XML_READ_EOF && !complete)
    log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, can't find database end tag!");
  if (r != XML_READ_EOF || !complete || db_exec(ctx, "END TRANSACTION", nullptr, nullptr) != DB_OK) {
    // The import fails either way; a failed rollback is logged by the engine.
    (void)db_exec(ctx, "ROLLBACK TRANSACTION", nullptr, nullptr);
    stats.rows_inserted = 0;
    if (stats_out) *stats_out = stats;
    return DB_XML_FAILED;
  }
  if (stats_out) *stats_out = stats;
  return DB_XML_OK;
}

int db_import_xml(DB_CONTEXT* ctx, const char* path, int ansi, DB_XML_IMPORT_STATS* stats) {
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) {
    log_both(LOG_ERR, LOG_CAT_DB, "Database import failed, can't open input file!");
    return DB_XML_FAILED;
  }
  setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  const int r = db_import_xml_stream(ctx, file, ansi, stats);
  fclose(file);
  return r;
}
