// What the fuzz targets share: a scratch server root that is removed when the run ends, the console log
// sent nowhere, the databases opened in it, and a reader that cuts an input into fields from the front (so
// that seed files can be written by hand or by fuzz/seeds.py).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"

namespace qx_fuzz {

// The server logs every request to the console; a run of millions of inputs must not print them. With
// QX_FUZZ_LOG set (replaying a finding) the log stays on.
inline void silence_console() {
  if (getenv("QX_FUZZ_LOG") != nullptr) return;
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

// A fresh temporary directory as QUORVEX_ROOT and working directory, removed again at exit (libFuzzer
// ends a run with exit(), also after -runs and -max_total_time; a crashed run leaves it behind).
inline const char* scratch_root() {
  static char dir[256];  // plain storage: still valid when the exit handler runs
  if (dir[0] == '\0') {
    // In memory unless TMPDIR says otherwise: the file requests run several times faster there.
    std::vector<std::string> bases;
    if (getenv("TMPDIR") == nullptr) bases.emplace_back("/dev/shm");
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    bases.push_back(ec ? "/tmp" : tmp.string());
    for (const std::string& base : bases) {
      const std::string templ = base + "/qx-fuzz-XXXXXX";
      if (templ.size() >= sizeof dir) continue;
      std::strcpy(dir, templ.c_str());
      if (mkdtemp(dir) != nullptr) break;
      dir[0] = '\0';
    }
    if (dir[0] == '\0') abort();
    setenv("QUORVEX_ROOT", dir, 1);
    if (chdir(dir) != 0) abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::current_path("/", ec);
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

// The configuration database in memory (or in the scratch root) and the runtime database, with the change
// notifications, as the server opens them.
inline void open_databases(int open_mode = DB_OPEN_MEMORY) {
  scratch_root();
  db_pwd_key_reload();
  db_notify_init();
  if (db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, open_mode) != 0 || rtdb_init() != 0) abort();
}

template <class Row>
Row blank_row() {
  Row r;
  std::memset(&r, 0, sizeof r);
  r.size = sizeof r;
  return r;
}

template <size_t N>
void set_text(char (&column)[N], const std::string& text) {
  std::memset(column, 0, N);
  std::memcpy(column, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// Fields from the front of an input; past its end every field reads as zero or empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }
  uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  // Up to n bytes.
  std::string bytes(size_t n) {
    n = n < left_ ? n : left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  // A text with a one-byte length in front.
  std::string text() { return bytes(u8()); }
  std::string rest() { return bytes(left_); }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace qx_fuzz
