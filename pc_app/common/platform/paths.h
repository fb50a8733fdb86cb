// File locations below the relocatable root.
//
// Every file the programs keep outside their data directory (settings, the
// registry stand-in, service registrations, the common application-data
// folder) lives below one root directory, taken from the environment variable
// QUORVEX_ROOT. Unset or empty means "/". Tests point it at a temporary
// directory so nothing touches the real /etc, /var or /run.
//
// The variable is read on every call, so a test may change it between cases.
#pragma once

#include <string>

// The root directory without a trailing '/' ("" for the file-system root).
std::string paths_root();

// The root followed by a relative path: paths_under_root("etc/quorvex") is
// "/etc/quorvex" by default and "$QUORVEX_ROOT/etc/quorvex" when set.
// A leading '/' on the relative path is accepted and not doubled.
std::string paths_under_root(const std::string& relative);

// The common application-data folder: $QUORVEX_ROOT/var/lib.
std::string paths_app_data_dir();

// The directory of the programs' configuration files: $QUORVEX_ROOT/etc/quorvex.
std::string paths_config_dir();

// Creates a directory and every missing parent (like "mkdir -p").
// Returns 0 when the directory exists afterwards, 1 otherwise.
[[nodiscard]] int paths_make_dirs(const std::string& path, unsigned mode = 0755);

// As paths_make_dirs, but as an installer makes its folders: each directory it creates gets exactly
// this mode, whatever the umask; directories that exist are left as they are. On failure the
// directories it created are removed again (errno says why it failed).
[[nodiscard]] int paths_install_dirs(const std::string& path, unsigned mode = 0755);

// Files that hold secrets or that others could hold on to (a lock) are for their owner only: mode 0600.
enum PATHS_PRIVATE {
  PATHS_PRIVATE_KEPT,       // missing, or no access for group and others already
  PATHS_PRIVATE_TIGHTENED,  // group or others had access; now 0600
  PATHS_PRIVATE_FAILED,     // group or others have access and the mode could not be changed (errno)
};

// Opens the file (flags as for open(2)), creating it when missing with mode 0600 whatever the umask. An
// existing file that group or others may access is set to 0600; *outcome, when given, says whether it was
// (a mode that cannot be changed does not fail the open). Returns the descriptor, or -1 with errno.
[[nodiscard]] int paths_open_private(const std::string& path, int flags, PATHS_PRIVATE* outcome = nullptr);

// Sets an existing file that group or others may access to 0600; a missing file is left missing.
PATHS_PRIVATE paths_make_private(const std::string& path);

// Syncs the folder, so that a rename or a new file in it survives a power cut. Best effort: nothing is
// undone when it fails. Only system calls, so it may run after fork.
void paths_sync_dir(const char* dir);

// Replaces the file with the text atomically: its directories are made, the text goes to a temporary file of
// this mode that is synced and renamed over the path, so a reader sees the old text or the new, never a part.
// Returns 0, or 1 with the file unchanged.
[[nodiscard]] int paths_write_file_atomic(const std::string& path, const std::string& text, unsigned mode);
