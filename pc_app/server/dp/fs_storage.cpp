// File storages: remote path resolution, the quota check and the start-up
// step that publishes the storage roots.
#include "server/dp/fs_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <utility>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/rtdb.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "common/platform/settings.h"
#include "server/dp/dp_transaction.h"

namespace {

void fs_log(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fs_log(const char* level, const char* format, ...) {
  va_list a;
  va_start(a, format);
  log_vwrite(level, LOG_CAT_FS, format, a);
  va_end(a);
  va_start(a, format);
  log_vconsole(level, LOG_CAT_FS, format, a);
  va_end(a);
}

std::string column_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Splits on '\' and '/', dropping empty and "." components. false when a
// component is "..".
bool split_components(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '/' && text[j] != '\\') ++j;
    std::string c = text.substr(i, j - i);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(std::move(c));
    i = j + 1;
  }
  return true;
}

std::string join_below(const std::string& base, const std::vector<std::string>& components) {
  std::string path = base;
  for (const std::string& c : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += c;
  }
  return path;
}

// The first n components as a path relative to the directory they lie in.
std::string join_components(const std::vector<std::string>& components, size_t n) {
  std::string rest;
  for (size_t i = 0; i < n && i < components.size(); ++i) {
    if (i) rest += '/';
    rest += components[i];
  }
  return rest;
}

// Attempts at a resolution that a concurrent rename made the kernel give up.
constexpr int BENEATH_TRIES = 8;

// Opens rest ("" is base itself) beneath base: "..", absolute links, links
// that lead out and magic links fail it (EXDEV, ELOOP), whatever is renamed
// meanwhile. A rename anywhere on the system during the walk can make the
// kernel answer EAGAIN rather than vouch for the result; after a few tries
// the open fails, and so does the request. There is no fallback by name, and
// a kernel without openat2 (ENOSYS) refuses every path.
int open_beneath(int base, const std::string& rest, int flags, mode_t mode = 0) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;  // the kernel refuses a mode without O_CREAT
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = rest.empty() ? "." : rest.c_str();
  for (int i = 0; i < BENEATH_TRIES; ++i) {
    const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

// True when the components stay inside base once symlinks are followed
// beneath it: the deepest existing prefix resolves, and a component that
// exists only as a dangling link is refused. It resolves as every later use
// does, so the two agree; a folder swapped in between makes the use fail,
// never leave the storage.
bool confined(int base, const std::vector<std::string>& components) {
  for (size_t n = components.size();; --n) {
    const std::string prefix = join_components(components, n);
    if (FILE_FD probe(open_beneath(base, prefix, O_PATH)); probe.open()) return true;
    if ((errno != ENOENT && errno != ENOTDIR) || n == 0) return false;
    if (FILE_FD link(open_beneath(base, prefix, O_PATH | O_NOFOLLOW)); link.open())
      return false;  // exists but does not resolve: a dangling link
    if (errno != ENOENT && errno != ENOTDIR) return false;
  }
}

// The root is the administrator's setting, published at start: opened by its
// path. Everything below it is reached beneath this descriptor.
int open_root(const std::string& root) { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

struct STORAGE_INFO {
  int32_t id = 0;
  std::string root;
  std::string path;
};

bool storage_row(int32_t id, STORAGE_INFO* out, int64_t* maximum_size = nullptr) {
  DB_ROWS rows;
  if (id <= 0 || cnf_get(TABLE_TYPE_FS_STORAGE, id, &rows, nullptr) != 1 || rows.count <= 0) return false;
  FS_STORAGE s;
  std::memcpy(&s, rows.row(0), sizeof s);
  out->id = s.id;
  out->root = column_text(s.root, sizeof s.root);
  out->path = column_text(s.path, sizeof s.path);
  if (maximum_size) *maximum_size = s.maximum_size;
  return true;
}

bool root_published(const std::string& drive) {
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_FS_ROOT, "drive=?", {DB_VALUE{drive}}, 1, 0, &rows, nullptr, nullptr);
  return rows.count > 0;
}

// The storage directory below its published root (*parts: the stored path's
// components); false (*error set) when the root is not published or the
// stored path would leave it.
bool storage_directory(const STORAGE_INFO& s, std::string* dir, std::string* error,
                       std::vector<std::string>* parts = nullptr) {
  std::vector<std::string> components;
  if (!root_published(s.root) || !split_components(s.path, &components)) {
    *error = FS_TEXT_ROOT_NOT_FOUND;
    return false;
  }
  *dir = join_below(s.root, components);
  if (!components.empty()) {
    FILE_FD root(open_root(s.root));
    if (!root.open() || !confined(root.fd, components)) {
      *error = FS_TEXT_ROOT_NOT_FOUND;
      return false;
    }
  }
  if (parts) *parts = std::move(components);
  return true;
}

// The storage directory held open, reached beneath its root; -1 when it is
// missing or no longer lies inside the root.
FILE_FD open_storage(const std::string& root, const std::vector<std::string>& parts) {
  FILE_FD r(open_root(root));
  if (!r.open() || parts.empty()) return r;
  return FILE_FD(open_beneath(r.fd, join_components(parts, parts.size()), O_PATH | O_DIRECTORY));
}

// A storage-id-0 path: the innermost storage whose directory holds it, and
// the rest below that directory.
bool storage_of_local_path(const std::string& local, int32_t* id, std::string* rest) {
  std::string text = local;
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  if (text.empty() || text[0] != '/' || !split_components(text, &parts)) return false;
  const std::string normal = join_below("/", parts);

  DB_ROWS rows;
  cnf_select(TABLE_TYPE_FS_STORAGE, 0, 0, &rows, nullptr, nullptr);
  size_t best = 0;
  bool found = false;
  for (int i = 0; i < rows.count; ++i) {
    FS_STORAGE s;
    std::memcpy(&s, rows.row(i), sizeof s);
    STORAGE_INFO info{s.id, column_text(s.root, sizeof s.root), column_text(s.path, sizeof s.path)};
    std::string dir, error;
    if (!storage_directory(info, &dir, &error)) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const bool inside = normal == dir || (normal.size() > dir.size() && normal.compare(0, dir.size(), dir) == 0 &&
                                          (dir == "/" || normal[dir.size()] == '/'));
    if (inside && (!found || dir.size() > best)) {
      found = true;
      best = dir.size();
      *id = info.id;
      *rest = normal.size() > dir.size() ? normal.substr(dir == "/" ? 1 : dir.size() + 1) : std::string();
    }
  }
  return found;
}

int resolve_in_storage(int32_t id, const std::string& rest, FS_PLACE* place, std::string* error_text) {
  STORAGE_INFO s;
  if (!storage_row(id, &s)) {
    *error_text = FS_TEXT_STORAGE_NOT_FOUND;
    fs_log(LOG_ERR, "%s", FS_TEXT_STORAGE_NOT_FOUND);
    return 1;
  }
  std::string dir;
  std::vector<std::string> storage_parts;
  if (!storage_directory(s, &dir, error_text, &storage_parts)) {
    fs_log(LOG_ERR, "%s", error_text->c_str());
    return 1;
  }
  std::vector<std::string> parts;
  if (!split_components(rest, &parts)) {
    *error_text = FS_TEXT_INVALID_PATH;
    return 1;
  }
  FILE_FD storage = open_storage(s.root, storage_parts);
  if (!storage.open() || !confined(storage.fd, parts)) {
    *error_text = FS_TEXT_INVALID_PATH;
    return 1;
  }
  place->storage = std::move(storage);
  place->local_path = join_below(dir, parts);
  place->components = std::move(parts);
  place->storage_dir = std::move(dir);
  place->storage_id = id;
  return 0;
}

// Only regular files directly in the storage count; links are not followed.
int storage_has_room(uint64_t incoming_size, int32_t storage_id, int storage_fd) {
  STORAGE_INFO s;
  int64_t maximum_size = 0;
  if (!storage_row(storage_id, &s, &maximum_size) || storage_fd < 0) return 0;
  const int fd = ::openat(storage_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  uint64_t total = incoming_size;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  }
  ::closedir(d);
  return total < static_cast<uint64_t>(maximum_size) ? 1 : 0;
}

}  // namespace

int fs_place_open(const FS_PLACE& place, int flags, mode_t mode) {
  if (place.storage.fd < 0) {
    errno = EBADF;
    return -1;
  }
  return open_beneath(place.storage.fd, join_components(place.components, place.components.size()), flags, mode);
}

int fs_place_parent(const FS_PLACE& place, std::string* name) {
  if (place.storage.fd < 0) {
    errno = EBADF;
    return -1;
  }
  const size_t n = place.components.size();
  *name = n ? place.components.back() : ".";
  return open_beneath(place.storage.fd, join_components(place.components, n ? n - 1 : 0), O_PATH | O_DIRECTORY);
}

FS_REMOTE_SPLIT fs_split_remote_path(const char* remote) {
  FS_REMOTE_SPLIT split;
  const char* colon = remote ? std::strchr(remote, ':') : nullptr;
  if (!colon) {
    fs_log(LOG_WARN, "Path without storage {file_name : '%s'}.", remote ? remote : "");
    return split;
  }
  split.has_colon = true;
  split.colon = static_cast<size_t>(colon - remote);
  // atoi's reading, with a range check in place of its undefined overflow.
  const char* p = remote;
  while (p < colon && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (p < colon && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  while (p < colon && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > INT32_MAX) {
      split.storage_id = -1;
      return split;
    }
  }
  split.storage_id = static_cast<int32_t>(negative ? -value : value);
  return split;
}

int fs_resolve_remote_place(const char* remote, FS_PLACE* place, std::string* error_text) {
  FS_PLACE resolved;
  std::string error;
  const FS_REMOTE_SPLIT split = fs_split_remote_path(remote ? remote : "");
  int result;
  if (split.storage_id == 0) {
    std::string rest;
    int32_t id = 0;
    if (!storage_of_local_path(remote ? remote : "", &id, &rest)) {
      error = FS_TEXT_STORAGE_NOT_FOUND;
      fs_log(LOG_ERR, "%s", FS_TEXT_STORAGE_NOT_FOUND);
      result = 1;
    } else {
      result = resolve_in_storage(id, rest, &resolved, &error);
    }
  } else if (split.storage_id < 0) {
    error = FS_TEXT_STORAGE_NOT_FOUND;
    fs_log(LOG_ERR, "%s", FS_TEXT_STORAGE_NOT_FOUND);
    result = 1;
  } else {
    result = resolve_in_storage(split.storage_id, remote + split.colon + 1, &resolved, &error);
  }
  if (result != 0) {
    if (error_text) *error_text = error;
    return 1;
  }
  fs_log(LOG_INFO, "remote path { file_name : '%s'} changed to {'%s'}.", remote, resolved.local_path.c_str());
  *place = std::move(resolved);
  return 0;
}

int fs_resolve_remote_path(const char* remote, std::string* local_path, std::string* storage_dir,
                           std::string* error_text, int32_t* storage_id) {
  FS_PLACE place;
  if (fs_resolve_remote_place(remote, &place, error_text) != 0) return 1;
  if (local_path) *local_path = place.local_path;
  if (storage_dir) *storage_dir = place.storage_dir;
  if (storage_id) *storage_id = place.storage_id;
  return 0;
}

int fs_storage_has_room(uint64_t incoming_size, int32_t storage_id, const std::string& storage_dir) {
  FILE_FD dir(::open(storage_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return storage_has_room(incoming_size, storage_id, dir.fd);
}

int fs_resolve_request_path(const TCP_CLIENT* session, int32_t transaction_type, const DP_RX& request,
                            std::string* local_path, std::string* storage_dir, int32_t* storage_id, int32_t* code,
                            std::string* text) {
  FS_PLACE place;
  if (!fs_resolve_request_place(session, transaction_type, request, &place, code, text)) return 0;
  if (local_path) *local_path = std::move(place.local_path);
  if (storage_dir) *storage_dir = std::move(place.storage_dir);
  if (storage_id) *storage_id = place.storage_id;
  return 1;
}

int fs_resolve_request_place(const TCP_CLIENT* session, int32_t transaction_type, const DP_RX& request, FS_PLACE* place,
                             int32_t* code, std::string* text) {
  (void)session;
  uint32_t offset = 4, field = 0;  // field 0: the path runs to the end of the message
  int32_t refusal = DP_ERR_FILE_REMOVE;
  switch (transaction_type) {
    case DP_TT_FILESEND:
      offset = 8;
      field = 255;
      refusal = DP_ERR_STORAGE;
      break;
    case DP_TT_FILERECV:
      offset = 8;
      field = 255;
      refusal = DP_ERR_FILE_NOT_FOUND;
      break;
    case DP_TT_FILELIST:
      offset = 12;
      field = 255;
      refusal = DP_ERR_DIR_NOT_FOUND;
      break;
    default: break;
  }
  auto refuse = [&](const std::string& why) {
    *code = refusal;
    *text = why;
    return 0;
  };
  if (!dp_rx_valid(request)) return refuse(FS_TEXT_INVALID_PATH);
  const uint32_t body_length = dp_rx_body_length(request);
  if (offset > body_length) return refuse(FS_TEXT_INVALID_PATH);
  uint32_t available = body_length - offset;
  if (field && available > field) available = field;
  const uint8_t* p = dp_rx_body(request, offset, available);
  const void* nul = p ? std::memchr(p, 0, available) : nullptr;
  if (!nul) return refuse(FS_TEXT_INVALID_PATH);
  const std::string remote(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);

  FS_PLACE resolved;
  std::string error;
  if (fs_resolve_remote_place(remote.c_str(), &resolved, &error) != 0) return refuse(error);
  if (transaction_type == DP_TT_FILESEND) {
    uint32_t size = 0;
    if (!dp_rx_u32(request, 263, &size)) return refuse(FS_TEXT_INVALID_PATH);
    if (!storage_has_room(size, resolved.storage_id, resolved.storage.fd)) {
      fs_log(LOG_ERR, "%s", FS_TEXT_NO_ROOM);
      return refuse(FS_TEXT_NO_ROOM);
    }
  }
  *place = std::move(resolved);
  return 1;
}

namespace {

// Every file request reaches its file through openat2. Where the kernel
// refuses the call (an older kernel: ENOSYS; a container's system-call
// filter: often EPERM) every file request is refused ("invalid path"; "root
// not founded." for a storage below its root, and "storage not founded." for
// an absolute local path in one); the log says why, once, at start.
void check_openat2() {
  const FILE_FD base(open_root("/"));
  if (!base.open()) return;
  const FILE_FD probe(open_beneath(base.fd, "", O_PATH));
  if (!probe.open())
    fs_log(LOG_ERR, "File requests will be refused: the kernel does not allow openat2 (%s)", std::strerror(errno));
}

}  // namespace

int32_t fs_mount_storages() {
  int32_t result = 1;
  check_openat2();
  char cwd[4096];
  const std::string data_dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  if (settings_get(SETTINGS_STORAGE_ROOTS).find_first_not_of(" \t;") == std::string::npos) {
    // The default root lives in the data directory; make it on first start.
    for (const std::string& root : settings_storage_roots(data_dir))
      // A root that cannot be made is left out below like any missing drive.
      if (libwrap_wpath_not_dir(root.c_str())) (void)libwrap_wmkdir(root.c_str(), 0750);
  }

  for (const LIBWRAP_DRIVE& d : libwrap_drives_list()) {
    if (d.valid != 1 || d.read_only != 0) continue;
    // The drive list knows no drive types; every root is a fixed local one (3).
    fs_log(LOG_INFO, "storage %s is going to be added into the database, drive type %d", d.root.c_str(), 3);
    FS_ROOT row;
    std::memset(&row, 0, sizeof row);
    row.size = sizeof row;
    int ok = d.root.size() < sizeof row.drive;  // a cut root would name another directory
    if (ok) {
      std::memcpy(row.drive, d.root.data(), d.root.size());
      row.free_size = static_cast<int64_t>(d.free_bytes);
      row.total_size = static_cast<int64_t>(d.total_bytes);
      ok = rtdb_insert(TABLE_TYPE_FS_ROOT, &row, nullptr);
    }
    if (!ok) {
      fs_log(LOG_INFO, "root {%s} was not added to database", d.root.c_str());
      result = 0;
      break;
    }
  }

  DB_ROWS rows;
  cnf_select(TABLE_TYPE_FS_STORAGE, 0, 0, &rows, nullptr, nullptr);
  for (int i = 0; i < rows.count; ++i) {
    FS_STORAGE s;
    std::memcpy(&s, rows.row(i), sizeof s);
    STORAGE_INFO info{s.id, column_text(s.root, sizeof s.root), column_text(s.path, sizeof s.path)};
    std::string dir, error;
    if (!storage_directory(info, &dir, &error)) {
      fs_log(LOG_ERR, " storage {id:%d, path: '%s'} is not mounted to any root", info.id, info.path.c_str());
      continue;
    }
    if (!libwrap_wpath_not_dir(dir.c_str())) continue;
    DB_ROWS roots;
    rtdb_select_where(TABLE_TYPE_FS_ROOT, "drive=?", {DB_VALUE{info.root}}, 1, 0, &roots, nullptr, nullptr);
    FS_ROOT root;
    std::memset(&root, 0, sizeof root);
    if (roots.count > 0) std::memcpy(&root, roots.row(0), sizeof root);
    fs_log(LOG_ERR, "directory {id:%d, path: '%s'} mounted to root {id:%d, drive: '%s'} does not exist", info.id,
           info.path.c_str(), static_cast<int>(root.id), info.root.c_str());
    if (libwrap_wmkdir(dir.c_str(), 0750) == 0)
      fs_log(LOG_ERR, "directory {path: '%s'} was created", dir.c_str());
    else
      fs_log(LOG_ERR, "directory {path: '%s'} was not created", dir.c_str());
  }
  return result;
}
