// Fuzz target: deciphering stored password texts ("PWD:" + hex) from a database or an XML file into columns
// of every width, directly and through the engine's cell reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/db/pwd_cipher.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QUORVEX_ROOT", "/nonexistent-qx-fuzz-root", 0);  // no settings file: the default key
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the column width; the rest is the stored text.
  const size_t column_size = 1 + data[0] % 512;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> column(column_size);                             // exactly the column: ASan sees any write past it
  (void)db_pwd_decrypt(text.c_str(), column.data(), column.size());  // any outcome is fine; only memory errors count

  // Through the engine's cell reader into the widest password column.
  const TABLE_DESCRIPTOR* line = tables_find(&DB_CONFIG_DESCRIPTOR, "LINE_CFG");
  std::vector<unsigned char> record(static_cast<size_t>(line->row_size));
  db_set_column(line, record.data(), "password", (std::string(PWD_PREFIX) + text).c_str());
  return 0;
}
