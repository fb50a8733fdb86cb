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
  // EEXIST counts as success and the directory is not added to made, so an existing directory is
  // never removed; whether the path really is a directory is left to the final stat in make_dirs.
  if (::mkdir(dir.c_str(), mode) != 0) return errno == EEXIST;
  made->push_back(dir);
  // chmod after mkdir is needed because mkdir applies the umask to the mode.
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
    // errno is saved because the rmdir calls below would overwrite the reason for the failure.
    const int saved = errno;
    // Removed in reverse order, deepest first, since rmdir only removes empty directories.
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) ::rmdir(dir->c_str());
    errno = saved;
  }
  return 1;
}

}  // namespace

int paths_make_dirs(const std::string& path, unsigned mode) { return make_dirs(path, mode, false); }

int paths_install_dirs(const std::string& path, unsigned mode) { return make_dirs(path, mode, true); }

namespace {

constexpr mode_t PRIVATE_MODE = 0600;

bool others_have_access(mode_t mode) { return (mode & 077) != 0; }

}  // namespace

int paths_open_private(const std::string& path, int flags, PATHS_PRIVATE* outcome) {
  if (outcome) *outcome = PATHS_PRIVATE_KEPT;
  // A new file: exactly 0600, since open(2) applies the umask to the mode it is given.
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_MODE);
  if (fd >= 0) {
    (void)::fchmod(fd, PRIVATE_MODE);
    return fd;
  }
  if (errno != EEXIST) return -1;
  // EEXIST means the file was already there; it is opened again without the create flags, so an
  // existing file is never truncated by O_EXCL logic.
  fd = ::open(path.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Only the group and other bits are tested; the owner's bits are reset to read and write by the
  // 0600 mode.
  if (::fstat(fd, &st) == 0 && others_have_access(st.st_mode)) {
    const bool changed = ::fchmod(fd, PRIVATE_MODE) == 0;
    if (outcome) *outcome = changed ? PATHS_PRIVATE_TIGHTENED : PATHS_PRIVATE_FAILED;
  }
  return fd;
}

PATHS_PRIVATE paths_make_private(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link, a directory or anything else not a regular
  // file is left as it is.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !others_have_access(st.st_mode))
    return PATHS_PRIVATE_KEPT;
  return ::chmod(path.c_str(), PRIVATE_MODE) == 0 ? PATHS_PRIVATE_TIGHTENED : PATHS_PRIVATE_FAILED;
}

void paths_sync_dir(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

int paths_write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (paths_make_dirs(dir) != 0) return 1;
  static std::atomic<unsigned> seq{0};
  // The process id and a process-wide counter give each concurrent writer its own temporary name.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  ::fchmod(fd, mode);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync runs before the rename so the data is on disk before the name points to it; ok is
  // chained so close still runs after a failed write.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  // rename replaces the path in one step; on any failure the temporary file is removed and the old
  // file is left untouched.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
