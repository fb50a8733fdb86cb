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

// Replaces the file with the text atomically: its directories are made, the text goes to a temporary file of
// this mode that is synced and renamed over the path, so a reader sees the old text or the new, never a part.
// Returns 0, or 1 with the file unchanged.
[[nodiscard]] int paths_write_file_atomic(const std::string& path, const std::string& text, unsigned mode);
