// The data directory's lock file.
#include "common/platform/service_data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/paths.h"

namespace {

std::string lock_path(const char* dir) { return std::string(dir) + "/" + SERVICE_DATA_LOCK_FILE; }

}  // namespace

int service_data_lock_acquire(const char* dir) {
  // Owner-only: flock works on any descriptor, so anyone who could open the file could hold the lock.
  int fd = paths_open_private(lock_path(dir), O_RDWR);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void service_data_lock_release(int fd) {
  if (fd >= 0) ::close(fd);
}

int service_data_lock_held(const char* dir) {
  int fd = ::open(lock_path(dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}
