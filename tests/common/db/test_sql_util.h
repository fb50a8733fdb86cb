// Shared pieces of the engine, cipher and version-file tests: a scratch directory that is both QUORVEX_ROOT
// (settings file) and the current directory (databases and the version file are relative to it), and a
// capture of the log lines the code under test prints on the console.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// Console lines printed while it lives (the logger writes every line to standard output too).
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) {
      testing::internal::GetCapturedStdout();
    }
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};
