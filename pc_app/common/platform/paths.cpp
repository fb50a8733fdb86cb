// QUORVEX_ROOT handling.
#include "common/platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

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

namespace {

// One directory; a new one is added to made and gets exactly the mode when exact_mode (mkdir
// applies the umask).
bool make_one_dir(const std::string& dir, unsigned mode, bool exact_mode, std::vector<std::string>* made) {
  if (::mkdir(dir.c_str(), mode) != 0) return errno == EEXIST;
  made->push_back(dir);
  return !exact_mode || ::chmod(dir.c_str(), mode) == 0;
}

// An installer (installing) leaves nothing behind when it fails: the directories it made go again.
int make_dirs(const std::string& path, unsigned mode, bool installing) {
  if (path.empty()) return 1;
  std::vector<std::string> made;
  bool ok = true;
  // Create each prefix ending before a '/', then the whole path.
  for (size_t pos = path.find('/', 1); ok && pos != std::string::npos; pos = path.find('/', pos + 1))
    ok = make_one_dir(path.substr(0, pos), mode, installing, &made);
  ok = ok && make_one_dir(path, mode, installing, &made);
  struct stat st;
  if (ok && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (installing) {
    const int saved = errno;
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) ::rmdir(dir->c_str());
    errno = saved;
  }
  return 1;
}

}  // namespace

int paths_make_dirs(const std::string& path, unsigned mode) { return make_dirs(path, mode, false); }

int paths_install_dirs(const std::string& path, unsigned mode) { return make_dirs(path, mode, true); }

int paths_write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (paths_make_dirs(dir) != 0) return 1;
  static std::atomic<unsigned> seq{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  ::fchmod(fd, mode);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
