// A temporary server root with real configuration and runtime databases, a
// storage root directory from the settings, and FS_STORAGE rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/pwd_cipher.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/platform/settings.h"
#include "server/dp/fs_storage.h"

// Each test gets a fresh temporary directory that serves as the server root and the working
// directory, with the configuration and runtime databases opened inside it and a storage roots
// setting that names root1, which exists, and missing-root, which is never created.
class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    char cwd[4096];
    // If getcwd fails, "/" is kept so that TearDown always has a directory to return to.
    old_cwd_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    ::setenv("QUORVEX_ROOT", dir_.c_str(), 1);
    // Changing into the temporary directory makes relative database files land there, so
    // remove_all in TearDown takes them away too.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    root_ = dir_ + "/root1/";
    std::filesystem::create_directories(root_);
    ASSERT_EQ(settings_set(SETTINGS_STORAGE_ROOTS, (root_ + ";" + dir_ + "/missing-root/").c_str()), 0);
    db_pwd_key_reload();
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
  }
  void TearDown() override {
    // Shutdown runs in roughly the reverse order of SetUp; remove_all takes an error_code so that
    // a leftover file cannot throw out of TearDown.
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
    (void)::chdir(old_cwd_.c_str());
    ::unsetenv("QUORVEX_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A storage row; returns its id.
  static int add_storage(const std::string& root, const std::string& path, int64_t maximum_size = -1) {
    // The row is zeroed first so that each strncpy, which copies at most size minus one bytes,
    // leaves a NUL-terminated string; the default maximum_size of -1 is stored as given, and
    // cnf_insert must return 1 and write the new id.
    FS_STORAGE row;
    std::memset(&row, 0, sizeof row);
    row.size = sizeof row;
    std::strncpy(row.name, "store", sizeof row.name - 1);
    std::strncpy(row.root, root.c_str(), sizeof row.root - 1);
    std::strncpy(row.path, path.c_str(), sizeof row.path - 1);
    row.maximum_size = maximum_size;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_FS_STORAGE, &row, &id), 1);
    return id;
  }

  static void write_file(const std::string& path, size_t size, char fill = 'x') {
    // Parent directories are created first; the file gets size copies of fill, so a size of 0
    // creates or truncates it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, old_cwd_, root_;
};
