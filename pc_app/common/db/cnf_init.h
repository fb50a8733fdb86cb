// Start-up of the configuration database: open config.db, give missing parameters their defaults, migrate a
// database of another schema version through an XML export and import, make sure the built-in user Admin
// exists, write the built-in rows and repair broken references.
//
// The migration never puts the only copy of the data at risk: it exports the old database, builds
// config-import.db from the export, and replaces config.db by an atomic rename only after the export and
// the import both succeeded in full. Any failure keeps config.db as it was, logs why, and start-up goes on
// with the unmigrated database (the next start tries again).
//
// Files are relative to the current directory, the data directory. Runs on the main thread before any other
// thread uses the database.
#pragma once

#include <string>

// Name of the database file the migration and the configuration tool build before it replaces config.db.
inline constexpr char CNF_IMPORT_DB_NAME[] = "config-import";

// Opens and completes the configuration database (cnf_context()). reserved is unused (0); ansi is 1 when
// the migration's XML import must convert lines that are not valid UTF-8 from the ANSI code page. Returns 0,
// or 1 when Admin was missing and could not be inserted.
[[nodiscard]] int cnf_init(int reserved, int ansi);

// Closes the configuration database.
void cnf_close();

// The export and backup file names of a migration at this local time:
// "db-YYYYMMDDhhmmss-export.xml" and "db-YYYYMMDDhhmmss-post-export.xml".
std::string cnf_export_file_name(long long unix_time);
std::string cnf_post_export_file_name(long long unix_time);

// Builds config-import.db from an XML file: a new database with every current table, every row of the file
// and db_version set to the required version. Fails (1, with the reason in *why and nothing left behind)
// when the file cannot be imported or any of its rows could not be stored. 0 on success.
[[nodiscard]] int cnf_build_import_db(const char* xml_path, int ansi, std::string* why);

// Replaces config.db by config-import.db with one atomic rename and makes the rename durable. The
// configuration database must be closed. 0, or 1 with the reason in *why (config.db is then unchanged).
[[nodiscard]] int cnf_replace_config_db(std::string* why);
