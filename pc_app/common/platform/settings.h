// Settings shared by both programs: $QUORVEX_ROOT/etc/quorvex/settings.conf.
//
// Format: one "key = value" per line; blanks around key and value are
// ignored; lines that are empty or start with '#' are skipped; the last line
// of a key wins. There are no inline comments, so a value may hold '#'.
// A missing file or key yields the built-in default below.
//
// The file holds secrets (the password-column key): it is written with mode
// 0600 and no value read from it is ever logged.
//
// The file is read on every lookup (lookups happen at start-up and on
// reconfiguration only), so an edited file needs no reload call. Safe from
// any thread.
#pragma once

#include <string>
#include <vector>

// Keys with built-in defaults.
#define SETTINGS_PWD_KEY_TEXT "pwd_key_text"                  // 24-character key of the password-column cipher
#define SETTINGS_INITIAL_PASSWORD "initial_password"          // password of Admin and of new lifts
#define SETTINGS_CUSTOM_DTMF_SEQUENCE "custom_dtmf_sequence"  // sequence of the custom call processor
#define SETTINGS_SIP_BIND_ADDRESS "sip_bind_address"          // "" = the host's default source address
#define SETTINGS_STORAGE_ROOTS "storage_roots"                // ';'-separated directories; "" = <data dir>/storage/
#define SETTINGS_SMTP_CA_FILE "smtp_ca_file"                  // "" = the system CA bundle
#define SETTINGS_SIP_CA_FILE "sip_ca_file"                    // CA of SIP TLS peers; "" = the system CA bundle

// The settings file's path.
std::string settings_file_path();

// Built-in default of a key, or nullptr for a key without one.
const char* settings_default(const char* key);

// The key's value from the file; when the file or the key is missing, the
// built-in default ("" for a key without one).
std::string settings_get(const char* key);

// Stores one key (other lines are kept) atomically with mode 0600, creating
// the directory when needed. Returns 0 when stored, 1 otherwise. A value with
// a line break is refused (1).
[[nodiscard]] int settings_set(const char* key, const char* value);

// The storage roots: the directories of SETTINGS_STORAGE_ROOTS split at ';',
// blanks trimmed, empty items dropped, each ending in '/'. When none is
// configured: the single root "<data_dir>/storage/".
std::vector<std::string> settings_storage_roots(const std::string& data_dir);
