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
//    a symlink never leads out of the storage;
//  - storage id 0 (no ':', "0:...", a non-number before the first ':') is a
//    local path of the server; it is accepted only when it is an absolute
//    path inside a storage directory, and then behaves as the remote path of
//    that storage (the innermost one when storages nest), quota included.
// A storage whose stored path holds ".." or leads out of its root is treated
// as a storage without a root.
//
// Log lines use the category "FS" and go to the log file and the console.
//
// Threads: fs_mount_storages runs on the main thread at start; everything
// else on the network thread inside the file requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The storage id is read like atoi (leading blanks, a sign, digits; no
// digits give 0) from the text before the first ':'. Without ':' the id is 0
// and "Path without storage {file_name : '%s'}." is logged.
FS_REMOTE_SPLIT fs_split_remote_path(const char* remote);

// Resolves a remote path (see above). 0 resolved: *local_path, and for a
// path inside a storage *storage_dir and *storage_id. 1 refused: *error_text
// ("storage not founded.", "root not founded." or "invalid path").
int fs_resolve_remote_path(const char* remote, std::string* local_path, std::string* storage_dir,
                           std::string* error_text, int32_t* storage_id);

// 1 when incoming bytes plus the files directly in the storage directory stay
// below the storage's maximum_size (unsigned 64-bit compare, so -1 admits
// everything and 0 nothing); 0 otherwise, also for an unknown storage or a
// directory that cannot be listed.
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

// Start-up step: one FS_ROOT row per valid, writable storage root (the
// default root "<data dir>/storage/" is created when missing), then every
// FS_STORAGE row's directory created when missing (one level). 1, or 0 when
// an FS_ROOT row could not be inserted.
int32_t fs_mount_storages();
