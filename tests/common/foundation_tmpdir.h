// A temporary directory for one test, removed with everything in it, and an
// optional QUORVEX_ROOT pointing at it for the test's lifetime.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class FoundationTempDir {
 public:
  FoundationTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-foundation-XXXXXX").string();
    char* p = ::mkdtemp(templ.data());
    EXPECT_NE(p, nullptr);
    path_ = templ;
  }
  ~FoundationTempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  FoundationTempDir(const FoundationTempDir&) = delete;
  FoundationTempDir& operator=(const FoundationTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets QUORVEX_ROOT to a fresh temporary directory; restores the old value.
class FoundationRootGuard {
 public:
  FoundationRootGuard() {
    const char* old = std::getenv("QUORVEX_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("QUORVEX_ROOT", dir_.path().c_str(), 1);
  }
  ~FoundationRootGuard() {
    if (had_old_)
      ::setenv("QUORVEX_ROOT", old_.c_str(), 1);
    else
      ::unsetenv("QUORVEX_ROOT");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  FoundationTempDir dir_;
  bool had_old_ = false;
  std::string old_;
};
