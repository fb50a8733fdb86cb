// Start-up of the configuration database, with the schema migration through XML.
#include "common/db/cnf_init.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/db/cnf.h"
#include "common/db/db_check.h"
#include "common/db/db_notify.h"
#include "common/db/db_xml.h"
#include "common/db/param.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/platform/paths.h"
#include "common/platform/settings.h"

namespace {

constexpr char kConfigFile[] = "config.db";
constexpr char kImportFile[] = "config-import.db";

std::string file_name(long long unix_time, const char* suffix) {
  const time_t t = static_cast<time_t>(unix_time);
  struct tm tm {};
  localtime_r(&t, &tm);
  char name[64];
  snprintf(name, sizeof name, "db-%04d%02d%02d%02d%02d%02d-%s.xml", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, suffix);
  return name;
}

// Removes a file; a file that is not there counts as removed.
bool remove_file(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

// The journal and log files SQLite keeps next to a database file.
constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

void remove_import_db() {
  remove_file(kImportFile);
  for (const char* suffix : kSideFileSuffixes) remove_file((std::string(kImportFile) + suffix).c_str());
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Folds a write-ahead log left next to config.db (by a crash, or a process that still has the file open) into
// the file and removes it with its index, so that it can never be played into a file renamed onto config.db.
// true when neither is left; false, with the reason, when another process has config.db open.
bool fold_config_log(std::string* why) {
  const std::string wal = std::string(kConfigFile) + "-wal";
  const std::string shm = std::string(kConfigFile) + "-shm";
  if (!exists(wal) && !exists(shm)) return true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(kConfigFile, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // The log's committed transactions go into the file; closing the last connection then deletes the log
    // and its index (not while another connection has the file open).
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  // An index without its log holds nothing (no connection runs in WAL mode without the log file).
  if (!exists(wal)) remove_file(shm.c_str());
  for (const std::string& file : {wal, shm}) {
    if (exists(file)) {
      if (why) *why = file + " exists: config.db is in use";
      return false;
    }
  }
  return true;
}

// Migrates the open configuration database from stored_version to CNF_DB_VERSION. 0 migrated (the context
// is open on the new config.db); 1 failed (the context is open on the old, unchanged config.db).
int migrate(DB_CONTEXT* ctx, int stored_version, int ansi) {
  const long long now = static_cast<long long>(time(nullptr));
  const std::string export_file = cnf_export_file_name(now);
  const std::string backup_file = cnf_post_export_file_name(now);
  log_both(LOG_WARN, LOG_CAT_CNFGET,
           "Server detected older (%u) version of the database than expected (%u), converting",
           static_cast<unsigned>(stored_version), static_cast<unsigned>(CNF_DB_VERSION));

  log_both(LOG_INFO, LOG_CAT_CNFGET, "Exporting db");
  if (db_export_xml(ctx, export_file.c_str(), stored_version) != DB_XML_OK) {
    remove_file(export_file.c_str());  // an incomplete copy must not pass for a backup
    log_both(LOG_ERR, LOG_CAT_CNFGET,
             "Database conversion failed: export into %s failed; config.db is kept at version %u", export_file.c_str(),
             static_cast<unsigned>(stored_version));
    return 1;
  }

  std::string why;
  if (cnf_build_import_db(export_file.c_str(), ansi, &why) != 0) {
    log_both(LOG_ERR, LOG_CAT_CNFGET, "Database conversion failed: %s; config.db is kept at version %u", why.c_str(),
             static_cast<unsigned>(stored_version));
    return 1;
  }

  log_both(LOG_INFO, LOG_CAT_CNFGET, "Closing db");
  db_close(ctx);
  const int replaced = cnf_replace_config_db(&why);
  if (replaced != 0) {
    remove_import_db();
    log_both(LOG_ERR, LOG_CAT_CNFGET, "Database conversion failed: %s; config.db is kept at version %u", why.c_str(),
             static_cast<unsigned>(stored_version));
  }
  log_both(LOG_INFO, LOG_CAT_CNFGET, "DB init new db");
  if (db_open(ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE | DB_OPEN_WAL) != DB_OK || replaced != 0) return 1;

  log_both(LOG_INFO, LOG_CAT_CNFGET, "DB export backup");
  // The conversion stands without its backup; the export logs its own failure.
  (void)db_export_xml(ctx, backup_file.c_str(), CNF_DB_VERSION);
  return 0;
}

// Inserts the built-in user Admin, straight through the engine so that its id 1 is kept. 0 / 1.
int insert_admin(DB_CONTEXT* ctx) {
  USER_S admin;
  memset(&admin, 0, sizeof admin);
  admin.size = sizeof admin;
  admin.id = 1;
  strcpy(admin.username, "Admin");
  const std::string password = settings_get(SETTINGS_INITIAL_PASSWORD);
  memcpy(admin.password, password.data(),
         password.size() < sizeof admin.password ? password.size() : sizeof admin.password - 1);
  admin.user_flags = 1;
  int id = 0;
  const DB_RESULT r = db_insert(ctx, "USER", &admin, &id);
  memset(&admin, 0, sizeof admin);  // the record held the password in clear
  if (r == DB_OK) db_notify(id, TABLE_TYPE_USER, DB_ROW_INSERTED);
  return r == DB_OK ? 0 : 1;
}

}  // namespace

std::string cnf_export_file_name(long long unix_time) { return file_name(unix_time, "export"); }
std::string cnf_post_export_file_name(long long unix_time) { return file_name(unix_time, "post-export"); }

int cnf_build_import_db(const char* xml_path, int ansi, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    remove_import_db();
    return 1;
  };
  if (!remove_file(kImportFile)) return fail(std::string("can't remove ") + kImportFile + ": " + strerror(errno));
  for (const char* suffix : kSideFileSuffixes) remove_file((std::string(kImportFile) + suffix).c_str());

  log_both(LOG_INFO, LOG_CAT_CNFGET, "DB init");
  DB_CONTEXT import;
  if (db_open(&import, CNF_IMPORT_DB_NAME, &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0)
    return fail(std::string("can't create ") + kImportFile);

  log_both(LOG_INFO, LOG_CAT_CNFGET, "DB import from xml %s", xml_path);
  DB_XML_IMPORT_STATS stats;
  if (db_import_xml(&import, xml_path, ansi, &stats) != DB_XML_OK) {
    db_close(&import);
    return fail(std::string("import from ") + xml_path + " failed");
  }
  if (stats.rows_failed > 0) {
    db_close(&import);
    return fail(std::to_string(stats.rows_failed) + " rows of " + xml_path + " could not be imported");
  }

  log_both(LOG_INFO, LOG_CAT_CNFGET, "Setting new DB version 0x%08x (%d)", static_cast<unsigned>(CNF_DB_VERSION),
           CNF_DB_VERSION);
  if (param_set_int(&import, "db_version", CNF_DB_VERSION) != PARAM_OK) {
    db_close(&import);
    return fail(std::string("can't set db_version in ") + kImportFile);
  }
  db_close(&import);
  return 0;
}

int cnf_replace_config_db(std::string* why) {
  // A journal or log of the old file would be played back into the new one at its next open. A log left
  // behind is folded into the old file first; while a journal or log remains (another process is writing
  // config.db), the old file stays.
  if (!fold_config_log(why)) return 1;
  if (exists("config.db-journal")) {
    if (why) *why = "config.db-journal exists: config.db is in use";
    return 1;
  }
  // The new file must not bring a log of its own: it was built and closed with the rollback journal.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (exists(std::string(kImportFile) + suffix)) {
      if (why) *why = std::string(kImportFile) + suffix + " exists: " + kImportFile + " is in use";
      return 1;
    }
  }
  // SQLite has synced the file at its last commit; the rename is atomic, and syncing the directory makes
  // it survive a crash. There is no moment without a complete config.db.
  if (rename(kImportFile, kConfigFile) != 0) {
    if (why) *why = std::string("can't rename ") + kImportFile + " to " + kConfigFile + ": " + strerror(errno);
    return 1;
  }
  paths_sync_dir(".");
  return 0;
}

int cnf_init(int /*reserved*/, int ansi) {
  DB_CONTEXT* ctx = cnf_context();
  cnf_read_close();
  // Nothing below can work without the file; the engine has logged why it did not open.
  if (db_open(ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE | DB_OPEN_WAL) != DB_OK) return 1;
  param_create_defaults(ctx);

  int stored = 0;
  const int read = param_get_int(ctx, "db_version", &stored);
  log_both(LOG_INFO, LOG_CAT_CNFGET, "db version: %d;  required version: %d", stored, CNF_DB_VERSION);
  bool migration_failed = false;
  if (read == PARAM_OK && stored != CNF_DB_VERSION) migration_failed = migrate(ctx, stored, ansi) != 0;

  int result = 0;
  DB_ROWS admin = cnf_user_find("Admin");
  if (admin.count == 0) result = insert_admin(ctx);

  cnf_default_rows();

  log_both(LOG_INFO, LOG_CAT_CNFGET, "Checking DB consistency...");
  // Tables of another schema version may lack reference columns, which would read as 0 and have their rows
  // deleted: the check waits for a migrated database.
  if (migration_failed)
    log_both(LOG_WARN, LOG_CAT_CNFGET, "Consistency check skipped: the database could not be converted");
  else
    cnf_check_consistency();
  log_both(LOG_INFO, LOG_CAT_CNFGET, "DB consistency checked");
  // Without it every read goes through the one connection, as before; the engine has logged why.
  (void)cnf_read_open();
  return result;
}

void cnf_close() {
  cnf_read_close();
  db_close(cnf_context());
}
