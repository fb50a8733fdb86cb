// Fuzzes the XML reader: the line reader, the line classes and the unescaping on their own, then a whole
// import of the bytes into an in-memory configuration database. The first byte chooses the ANSI flag.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/db/db_xml.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace {

DB_CONTEXT* database() {
  static DB_CONTEXT ctx;
  if (ctx.handle == nullptr && db_open(&ctx, "fuzz", &DB_CONFIG_DESCRIPTOR, DB_OPEN_MEMORY) != 0) abort();
  return &ctx;
}

// Empties every table, so that each input starts from the same database.
void clear(DB_CONTEXT* ctx) {
  std::string sql;
  for (int i = 0; i < DB_CONFIG_DESCRIPTOR.table_count; ++i)
    sql += std::string("DELETE FROM ") + DB_CONFIG_DESCRIPTOR.tables[i]->name + ";";
  if (db_exec(ctx, sql.c_str(), nullptr, nullptr) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No settings file: the cipher uses its default key. The log lines go nowhere.
  setenv("QUORVEX_ROOT", "/nonexistent-quorvex-root", 1);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int ansi = data[0] & 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  if (f == nullptr) return 0;
  std::string line;
  while (db_xml_read_line(f, ansi, line) == XML_READ_LINE) {
    const XML_LINE x = db_xml_classify_line(line);
    if (x.has_text) {
      const std::string cell = db_xml_unescape(x.text);
      if (db_xml_unescape(db_xml_escape(cell)) != cell) abort();
    }
    if (x.has_name && x.name.data() + x.name.size() > line.data() + line.size()) abort();
  }
  rewind(f);

  DB_CONTEXT* ctx = database();
  DB_XML_IMPORT_STATS stats;
  (void)db_import_xml_stream(ctx, f, ansi, &stats);  // refusing the input is a fine outcome
  fclose(f);
  clear(ctx);
  return 0;
}
