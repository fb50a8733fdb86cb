// Fuzzes the resolution of file-request paths: the input is the request body
// of the type its first byte chooses (upload, download, listing, delete).
// Whatever the path, a resolved local path must lie beneath its storage
// directory with no ".." component, and the deepest existing directory on
// the way must resolve (links followed) inside the storage.
//
// One temporary server root is made at start (and removed at exit): a
// storage root with two storages, a link inside one of them that leads out,
// and databases.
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
  std::string local, storage_dir, text;
  int32_t id = 0, code = 0;
  if (!fs_resolve_request_path(nullptr, type, rx, &local, &storage_dir, &id, &code, &text)) return 0;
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
  if (r.compare(0, base.size(), base) != 0) abort();
  return 0;
}
