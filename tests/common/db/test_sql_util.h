// Shared pieces of the engine, cipher and version-file tests: a scratch directory that is both QUORVEX_ROOT
// (settings file) and the current directory (databases and the version file are relative to it), and a
// capture of the log lines the code under test prints on the console.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../log_capture.h"
#include "common/db/pwd_cipher.h"

class DbScratchDir {
 public:
  DbScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-db-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
    char cwd[4096];
    old_cwd_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    ::setenv("QUORVEX_ROOT", path_.c_str(), 1);
    EXPECT_EQ(::chdir(path_.c_str()), 0);
    db_pwd_key_reload();  // the default key, unless a test writes the setting
  }
  ~DbScratchDir() {
    (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DbScratchDir(const DbScratchDir&) = delete;
  DbScratchDir& operator=(const DbScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// Runs SQL on a file with SQLite itself, past the engine: fixtures, and reads of what was stored. One line per
// row, cells joined by '|', NULL as "NULL".
inline std::string sql_on(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  auto collect = [](void* arg, int n, char** cells, char**) {
    auto* s = static_cast<std::string*>(arg);
    for (int i = 0; i < n; ++i) *s += std::string(cells[i] ? cells[i] : "NULL") + (i + 1 < n ? "|" : "\n");
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, &err), SQLITE_OK) << (err ? err : "") << sql;
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}
