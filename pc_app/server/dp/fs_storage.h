// File storages: the directories that clients use through the file requests.
//
// The drives published to clients (FS_ROOT rows, filled once at start) are the
// configured storage roots, each a directory path ending in '/'. A storage
// (FS_STORAGE row) is a directory below one of them: storage directory =
// root + path. Clients name files by a remote path "<storage id>:<rest>";
// the rest is resolved beneath the storage directory.
//
// Paths from clients are outside input, so resolution is confined:
//  - '\' and '/' both separate components; empty and "." components are
//    skipped, so "5:\sub\a.txt" and "5:/sub/a.txt" name the same file inside
//    storage 5; a ".." component refuses the path;
//  - the deepest existing directory of the result (symlinks resolved) must
//    lie inside the storage directory, and a dangling symlink is refused, so
//    a symlink never leads out of the storage; a symlink whose target is an
//    absolute path is refused even where it points inside;
//  - storage id 0 (no ':', "0:...", a non-number before the first ':') is a
//    local path of the server; it is accepted only when it is an absolute
//    path inside a storage directory, and then behaves as the remote path of
//    that storage (the innermost one when storages nest), quota included.
// A storage whose stored path holds ".." or leads out of its root is treated
// as a storage without a root.
//
// Anyone who may write in a storage directory can swap a folder in it for a
// link between the check of a path and its use. So a request never uses a
// local path by name: it holds the storage directory open (FS_PLACE) and
// reaches every file beneath that descriptor with openat2 and
// RESOLVE_BENEATH, which refuses a way out at the moment of use. The local
// path text only names the file in log lines.
//
// Log lines use the category "FS" and go to the log file and the console.
//
// Threads: fs_mount_storages runs on the main thread at start; everything
// else on the network thread inside the file requests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/dp/dp_message.h"

struct TCP_CLIENT;

// Error texts of a refused resolution.
#define FS_TEXT_STORAGE_NOT_FOUND "storage not founded."
#define FS_TEXT_ROOT_NOT_FOUND "root not founded."
#define FS_TEXT_INVALID_PATH "invalid path"
#define FS_TEXT_NO_ROOM "file cannot be saved, because size of file is bigger than allowed size of storage"

// Storage id of a remote path and where its first ':' lies.
struct FS_REMOTE_SPLIT {
  int32_t storage_id = 0;  // -1 when the number does not fit an id
  bool has_colon = false;
  size_t colon = 0;  // position of the first ':' when has_colon
};

// An open file descriptor, closed with its owner.
struct FILE_FD {
  int fd = -1;
  FILE_FD() = default;
  explicit FILE_FD(int f) : fd(f) {}
  FILE_FD(FILE_FD&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FILE_FD& operator=(FILE_FD&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~FILE_FD() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

// A resolved place in a storage: the storage directory held open and the
// components below it.
struct FS_PLACE {
  FILE_FD storage;                      // O_PATH descriptor of the storage directory
  std::vector<std::string> components;  // below the storage; none for the storage itself
  std::string local_path;               // storage directory + components, for log lines
  std::string storage_dir;              // its text, as the local path begins
  int32_t storage_id = 0;
};

// Opens the place beneath its storage (open flags, mode only with O_CREAT);
// links that lead out, absolute links and magic links fail it. A descriptor,
// or -1 with errno.
int fs_place_open(const FS_PLACE& place, int flags, mode_t mode = 0);

// The directory that holds the place, reached beneath the storage, as an
// O_PATH descriptor for the *at calls, and *name the place's last component
// ("." for the storage itself). -1 with errno when it cannot be reached.
int fs_place_parent(const FS_PLACE& place, std::string* name);

// The storage id is read like atoi (leading blanks, a sign, digits; no
// digits give 0) from the text before the first ':'. Without ':' the id is 0
// and "Path without storage {file_name : '%s'}." is logged.
FS_REMOTE_SPLIT fs_split_remote_path(const char* remote);

// Resolves a remote path (see above). 0 resolved: *local_path, and for a
// path inside a storage *storage_dir and *storage_id. 1 refused: *error_text
// ("storage not founded.", "root not founded." or "invalid path").
int fs_resolve_remote_path(const char* remote, std::string* local_path, std::string* storage_dir,
                           std::string* error_text, int32_t* storage_id);
// The same, handing back the place itself for the file operations.
int fs_resolve_remote_place(const char* remote, FS_PLACE* place, std::string* error_text);

// 1 when incoming bytes plus the files directly in the storage directory stay
// below the storage's maximum_size (unsigned 64-bit compare, so -1 admits
// everything and 0 nothing); 0 otherwise, also for an unknown storage or a
// directory that cannot be listed. The upload request checks through the
// storage directory it holds open; this form opens the directory by its path.
int fs_storage_has_room(uint64_t incoming_size, int32_t storage_id, const std::string& storage_dir);

// The path of a file request resolved for its transaction type (DP_TT_*):
// upload (3) path at body offset 8 with the quota check of the u32 file size
// at 263, refusal code 32; download (4) offset 8, code 12; listing (11)
// offset 12, code 23; any other type offset 4, code 31. The 255-byte path
// fields (offset 8 and 12) must hold their NUL inside the field, the others
// inside the message. 1 resolved (*local_path, and *storage_dir and
// *storage_id for a path inside a storage); 0 refused with *code and *text.
int fs_resolve_request_path(const TCP_CLIENT* session, int32_t transaction_type, const DP_RX& request,
                            std::string* local_path, std::string* storage_dir, int32_t* storage_id, int32_t* code,
                            std::string* text);
// The same, handing back the place itself for the file operations.
int fs_resolve_request_place(const TCP_CLIENT* session, int32_t transaction_type, const DP_RX& request, FS_PLACE* place,
                             int32_t* code, std::string* text);

// Start-up step: one FS_ROOT row per valid, writable storage root (the
// default root "<data dir>/storage/" is created when missing), then every
// FS_STORAGE row's directory created when missing (one level). 1, or 0 when
// an FS_ROOT row could not be inserted.
int32_t fs_mount_storages();
