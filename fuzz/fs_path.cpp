// Fuzzes the resolution of file-request paths: the input is the request body
// of the type its first byte chooses (upload, download, listing, delete).
// Whatever the path, a resolved local path must lie beneath its storage
// directory with no ".." component, the deepest existing directory on the
// way must resolve (links followed) inside the storage, and what the file
// operations open through the resolved place (the place itself, its parent
// directory) must lie inside the storage too.
//
// One temporary server root is made at start (and removed at exit): a
// storage root with two storages, a link inside one of them that leads out,
// and databases.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/tables.h"
#include "common/platform/settings.h"
#include "fuzz_env.h"
#include "server/dp/dp_transaction.h"
#include "server/dp/fs_storage.h"

namespace {

std::string g_root;

void add_storage(const char* path) {
  FS_STORAGE row;
  std::memset(&row, 0, sizeof row);
  row.size = sizeof row;
  std::strncpy(row.root, g_root.c_str(), sizeof row.root - 1);
  std::strncpy(row.path, path, sizeof row.path - 1);
  row.maximum_size = -1;
  if (cnf_insert(TABLE_TYPE_FS_STORAGE, &row, nullptr) != CNF_DONE) abort();  // a set-up that failed fuzzes nothing
}

std::string real(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : "";
  free(r);
  return s;
}

bool inside(const std::string& real_path, const std::string& real_base) {
  return real_path == real_base ||
         (real_path.compare(0, real_base.size(), real_base) == 0 && real_path[real_base.size()] == '/');
}

// Where an open descriptor leads, and whether that lies inside the storage.
bool fd_inside(int fd, const std::string& real_base) {
  char target[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  close(fd);
  return n > 0 && inside(std::string(target, static_cast<size_t>(n)), real_base);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The resolver logs every path to the console.
  qx_fuzz::silence_console();
  const std::string dir = qx_fuzz::scratch_root();
  g_root = dir + "/root/";
  std::filesystem::create_directories(g_root + "a/sub");
  std::filesystem::create_directories(dir + "/outside");
  symlink((dir + "/outside").c_str(), (g_root + "a/out").c_str());
  if (settings_set(SETTINGS_STORAGE_ROOTS, g_root.c_str()) != 0) abort();  // a set-up that failed fuzzes nothing
  qx_fuzz::open_databases(DB_OPEN_FILE);
  add_storage("a");
  add_storage("");
  fs_mount_storages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t types[] = {DP_TT_FILESEND, DP_TT_FILERECV, DP_TT_FILELIST, DP_TT_FILEOP};
  const int32_t type = types[data[0] % 4];
  std::vector<uint8_t> message(8, 0);
  message[0] = 8;
  message.insert(message.end(), data + 1, data + size);
  DP_RX rx{message.data(), static_cast<uint32_t>(message.size())};
  FS_PLACE place;
  std::string text;
  int32_t code = 0;
  if (!fs_resolve_request_place(nullptr, type, rx, &place, &code, &text)) return 0;
  const std::string& local = place.local_path;
  const std::string& storage_dir = place.storage_dir;
  if (local.compare(0, storage_dir.size(), storage_dir) != 0 || local.find("/../") != std::string::npos ||
      local.find("\\") != std::string::npos)
    abort();
  // The deepest existing ancestor lies inside the storage.
  std::string probe = local;
  std::string r = real(probe);
  while (r.empty()) {
    const size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos || slash == 0) abort();
    probe.erase(slash);
    r = real(probe);
  }
  const std::string base = real(storage_dir);
  if (!inside(r, base)) abort();
  // The descriptors the file operations use.
  const int fd = fs_place_open(place, O_PATH);
  if (fd >= 0 && !fd_inside(fd, base)) abort();
  std::string name;
  const int parent = fs_place_parent(place, &name);
  if (parent >= 0 && !fd_inside(parent, base)) abort();
  if (name.empty() || name == ".." || name.find('/') != std::string::npos) abort();
  return 0;
}
