// The scratch data directory of a database benchmark: a new directory under $QX_BENCH_DIR (else the system's
// temporary directory) that is the current directory (the engine opens "./<name>.db") and QUORVEX_ROOT (the
// settings file) while it lives, and is removed with everything in it afterwards. A directory that cannot be
// made or entered stops the benchmark, so nothing is ever written to, or removed from, another directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_check.h"

class BENCH_SCRATCH_DIR {
 public:
  // prefix names the directory ("<prefix>-XXXXXX").
  explicit BENCH_SCRATCH_DIR(const char* prefix) {
    const char* base = std::getenv("QX_BENCH_DIR");
    std::string templ =
        (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
         (std::string(prefix) + "-XXXXXX"))
            .string();
    bench_fail_if(mkdtemp(templ.data()) == nullptr);
    path_ = templ;
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    bench_fail_if(chdir(path_.c_str()) != 0);
    setenv("QUORVEX_ROOT", path_.c_str(), 1);
  }
  ~BENCH_SCRATCH_DIR() {
    (void)!chdir(old_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BENCH_SCRATCH_DIR(const BENCH_SCRATCH_DIR&) = delete;
  BENCH_SCRATCH_DIR& operator=(const BENCH_SCRATCH_DIR&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};
