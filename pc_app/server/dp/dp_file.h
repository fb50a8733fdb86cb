// File requests of the Data protocol: directory listing (256), download
// (257), upload (258), delete (261), directory creation (262) and removal
// (266), CRC-32 of a file (265) and the firmware-upgrade request (6), each
// served by one server-side, auto-free transaction.
//
// Every path names a place inside a file storage (see fs_storage.h); the
// local paths of 262, 265 and 266 are confined the same way as the remote
// paths of the others. Each request reaches its file through the storage
// directory it holds open (FS_PLACE), never by the local path. Lift sessions
// may list, download and ask for CRCs only; uploads, deletions and directory
// changes need admin or the `storages` right of the user's role, read per
// request.
//
// The CRC of a file of at most one piece (64 KiB) is answered at once. A
// larger file is read in pieces between the network thread's turns
// (dp_file_work), a few milliseconds of them a turn shared equally by the
// connections with CRCs in progress, so no file and no client holds the
// others; its answer follows once the whole file is read, perhaps after the
// answers of requests that came later.
//
// Transfers move blocks of at most 1024 bytes, one per round trip. The
// destroy callbacks close open files, so a transfer that fails, is
// cancelled, dies or loses its connection releases its file at once; a partly
// written upload stays on disk.
//
// Thread: network thread only (inside dp_dispatch, and dp_file_work in its
// turn).
#pragma once

#include "server/dp/dp_transaction.h"

// Largest data block in either direction.
constexpr uint32_t DP_FILE_MAX_BLOCK = 1024;

// Registers the constructors of the eight requests with the dispatcher.
void dp_file_register();

// True while a CRC waits for its next piece (the network thread then does
// not wait for sockets).
bool dp_file_work_pending();
// One turn's share of the CRCs in progress, for about two milliseconds: a
// piece for each connection in turn, taken by its CRCs in turn; every CRC
// that is complete is answered and finished. A connection being closed is
// passed over.
void dp_file_work();

DP_TRANSACTION* filelist_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* filerecv_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* filesend_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* fileremove_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* filecreatedir_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* fileremovedir_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* filecrc_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* upgradefw_server(DP_TRANSACTION_MANAGER* manager);
