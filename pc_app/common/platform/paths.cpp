// QUORVEX_ROOT handling.
#include "common/platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

std::string paths_root() {
  const char* env = std::getenv("QUORVEX_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string paths_under_root(const std::string& relative) {
  size_t skip = 0;
  while (skip < relative.size() && relative[skip] == '/') ++skip;
  return paths_root() + "/" + relative.substr(skip);
}

std::string paths_app_data_dir() { return paths_under_root("var/lib"); }

std::string paths_config_dir() { return paths_under_root("etc/quorvex"); }

int paths_make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return 1;
  // Create each prefix ending before a '/', then the whole path.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return 1;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return 1;
  struct stat st;
  return (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : 1;
}
