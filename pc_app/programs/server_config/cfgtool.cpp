// The configuration tool's run, its options and its database and service commands.
#include "programs/server_config/cfgtool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/db/cnf.h"
#include "common/db/cnf_init.h"
#include "common/db/db_xml.h"
#include "common/db/param.h"
#include "common/db/pwd_cipher.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "common/db/version_file.h"
#include "common/log.h"
#include "common/platform/paths.h"
#include "common/platform/service_data_lock.h"
#include "common/platform/settings.h"
#include "common/service_host.h"

namespace {

// An option's action returns this to go on with the next argument; any other value ends the
// program at once with that exit code.
constexpr int kGoOn = INT_MIN;

constexpr char kAdminName[] = "Admin";

// The number in an option value as atoi reads it ("abc" is 0, "12x" is 12), saturated at the
// int range instead of atoi's undefined overflow.
int to_int(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Removes a file; one that is not there counts as removed.
bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Removes a database file with the journal and log files SQLite may keep next to it. true when all are gone.
bool remove_db_file(const std::string& path) {
  bool removed = remove_file(path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) removed = remove_file(path + suffix) && removed;
  return removed;
}

// Whether the initial password is still the public default. Only then do the texts name it:
// an installation's own initial password is a secret that the help must not show.
bool initial_password_is_default() {
  const char* def = settings_default(SETTINGS_INITIAL_PASSWORD);
  return def != nullptr && settings_get(SETTINGS_INITIAL_PASSWORD) == def;
}

// ---- data directory and database -----------------------------------------------------------

// The data directory, found as the server finds it: the registry value "MainDir", else the
// common application-data folder and the data path, the last component created when missing.
// Unlike the server the tool never falls back to the current directory, which would make it
// edit some other config.db. *path names the directory last tried.
bool enter_data_dir(std::string* path) {
  const SERVICE_OPS* ops = service_ops();
  char dir[512];
  service_read_main_dir(CFGTOOL_REGISTRY_KEY, dir, sizeof dir);
  if (dir[0] != '\0') {
    *path = dir;
    ops->make_dir(ops->ctx, dir);
    if (ops->change_dir(ops->ctx, dir)) return true;
  }
  auto descriptor = std::make_unique<SERVICE_DESCRIPTOR>();
  std::snprintf(descriptor->data_path, sizeof descriptor->data_path, "%s", CFGTOOL_DATA_PATH);
  service_default_main_dir(descriptor.get());
  if (descriptor->main_dir[0] == '\0') {
    *path = paths_app_data_dir() + "/" + CFGTOOL_DATA_PATH;
    return false;
  }
  *path = descriptor->main_dir;
  ops->make_dir(ops->ctx, descriptor->main_dir);
  return ops->change_dir(ops->ctx, descriptor->main_dir) != 0;
}

// Opens the configuration database as the server does (cnf_init), except that a database of
// another schema version is not converted while a server holds the data directory: the
// conversion replaces config.db, and the running server would go on writing the old file.
void open_config_db(int ansi) {
  if (service_data_lock_held(".")) {
    DB_CONTEXT* ctx = cnf_context();
    if (db_open(ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE | DB_OPEN_WAL) == 0) {
      int stored = 0;
      if (param_get_int(ctx, "db_version", &stored) == PARAM_OK && stored != CNF_DB_VERSION) {
        std::printf("WARN: Velmor Quorvex Server is running, database version %d is not converted to %d\n", stored,
                    CNF_DB_VERSION);
        return;  // open as it is: parameters can still be read and set
      }
      db_close(ctx);
    }
  }
  // Its failures are logged, and each command then reports its own.
  (void)cnf_init(0, ansi);
}

// ---- parameters ----------------------------------------------------------------------------
//
// The setters write through param_set_int on the tool's own context, which posts no change
// notification (the tool has no runtime database and no clients).

int set_listen_port(int port) {
  int stored = 0;
  if (param_get_int(cnf_context(), "listen_port", &stored) != PARAM_OK) return 1;
  return param_set_int(cnf_context(), "listen_port", port);
}
int set_log_level(int level) { return param_set_int(cnf_context(), "log_level", level); }
int set_max_user(int limit) { return param_set_int(cnf_context(), "max_user_tcp_con", limit); }
int set_max_lift(int limit) { return param_set_int(cnf_context(), "max_lift_tcp_con", limit); }

int read_param(int (*get)(int*)) {
  int value = 0;
  return get(&value) == PARAM_OK ? value : 0;
}

// ---- export ----------------------------------------------------------------------------------

// Copies the open configuration database into "<name>.db" (mode 0600: it holds the enciphered
// passwords) with SQLite's online backup, which reads one consistent state under SQLite's
// locks, even while the server writes. Waits for another program's lock as the engine does.
// 0, or 1 with no copy left behind.
int copy_config_db(const std::string& copy_file) {
  DB_CONTEXT* ctx = cnf_context();
  if (ctx->handle == nullptr) return 1;
  if (!remove_db_file(copy_file)) return 1;
  const int fd = ::open(copy_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  ::close(fd);

  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(copy_file.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", ctx->handle, "main");
    if (backup == nullptr) {
      rc = sqlite3_errcode(dst);
    } else {
      const auto limit = std::chrono::milliseconds(static_cast<long long>(ctx->busy_sleep_ms) * ctx->busy_max_retries);
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        rc = sqlite3_backup_step(backup, -1);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(ctx->busy_sleep_ms));
      }
      sqlite3_backup_finish(backup);
    }
  }
  if (rc == SQLITE_DONE) {
    // The copy takes the source's write-ahead-log mode with its pages; a copy is a single file.
    sqlite3_exec(dst, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
  }
  sqlite3_close(dst);
  if (rc != SQLITE_DONE) {
    remove_db_file(copy_file);
    return 1;
  }
  return 0;
}

// ---- the options -----------------------------------------------------------------------------

int act_nothing(const char*) { return kGoOn; }

int act_list(const char*) {
  cfgtool_list();
  return kGoOn;
}

int act_help(const char*) {
  cfgtool_print_help();
  return kGoOn;
}

int act_get_listen_port(const char*) {
  int port = 0;
  if (cnf_get_listen_port(&port) == PARAM_OK) {
    std::printf("Listen port is: %d\n", port);
    return 0;  // the exit status has 8 bits: the port is read from the text
  }
  std::printf("Could not get listen port\n");
  return -1;
}

int act_set_listen_port(const char* value) {
  const int port = to_int(value);
  if (set_listen_port(port) == PARAM_OK)
    std::printf("Listen port was set to %d\n", port);
  else
    std::printf("Could not set listen port\n");
  return kGoOn;
}

int act_set_log_level(const char* value) {
  const int level = to_int(value);
  if (set_log_level(level) == PARAM_OK)
    std::printf("Log level was set to %d\n", level);
  else
    std::printf("Could not set log level\n");
  return kGoOn;
}

int act_set_max_user(const char* value) {
  const int limit = to_int(value);
  if (set_max_user(limit) == PARAM_OK)
    std::printf("Maximal number of user TCP connections was set to %d\n", limit);
  else
    std::printf("Could not set maximal number of user TCP connections\n");
  return kGoOn;
}

int act_set_max_lift(const char* value) {
  const int limit = to_int(value);
  if (set_max_lift(limit) == PARAM_OK)
    std::printf("Maximal number of lift TCP connections was set to %d\n", limit);
  else
    std::printf("Could not set maximal number of lift TCP connections\n");
  return kGoOn;
}

int act_start_server(const char*) {
  char message[CFGTOOL_MESSAGE_SIZE] = "";
  std::fflush(stdout);
  if (service_start(CFGTOOL_SERVICE_NAME, message, sizeof message))
    std::printf("Velmor Quorvex Server started\n");
  else
    std::printf("ERROR: Server start Failed with message: '%s'\n", message);
  return kGoOn;
}

int act_stop_server(const char*) {
  char message[CFGTOOL_MESSAGE_SIZE] = "";
  std::fflush(stdout);
  if (service_stop(CFGTOOL_SERVICE_NAME, message, sizeof message))
    std::printf("Velmor Quorvex Server stopped\n");
  else
    std::printf("ERROR: Velmor Quorvex Server stop Failed with message: '%s'\n", message);
  return kGoOn;
}

int act_restart_server(const char*) {
  char message[CFGTOOL_MESSAGE_SIZE] = "";
  (void)cfgtool_restart_service(CFGTOOL_SERVICE_NAME, message, sizeof message);  // prints its own outcome
  return kGoOn;
}

int act_reset_admin(const char*) {
  if (cnf_reset_admin() != 0)
    std::printf("Could not reset password for 'Admin'\n");
  else if (initial_password_is_default())
    std::printf("Password for 'Admin' was reset to the default value ('%s').\n",
                settings_default(SETTINGS_INITIAL_PASSWORD));
  else
    std::printf("Password for 'Admin' was reset to the initial password.\n");
  return kGoOn;
}

int act_export(const char*) {
  (void)cfgtool_export_database();  // prints its own outcome
  return kGoOn;
}

int act_import(const char* file) {
  if (cfgtool_import_database(file) == 0)
    std::printf("Database '%s' imported successfully\n", file);
  else
    std::printf("ERROR importing the database '%s'\n", file);
  return kGoOn;
}

struct CFGTOOL_OPTION {
  const char* name;
  bool takes_value;
  int (*act)(const char* value);  // kGoOn, or the exit code that ends the program at once
};

// "-d" takes a value that is skipped: the data directory is fixed before the options are read.
const CFGTOOL_OPTION OPTIONS[] = {
    {"--noheader", false, act_nothing},
    {"-l", false, act_list},
    {"-h", false, act_help},
    {"--help", false, act_help},
    {"-V", false, act_nothing},
    {"--version", false, act_nothing},
    {"-gListenPort", false, act_get_listen_port},
    {"-sListenPort", true, act_set_listen_port},
    {"-sLogLevel", true, act_set_log_level},
    {"-sMaxUser", true, act_set_max_user},
    {"-sMaxLift", true, act_set_max_lift},
    {"-cStartServer", false, act_start_server},
    {"-cStopServer", false, act_stop_server},
    {"-cRestartServer", false, act_restart_server},
    {"-sResetAdmin", false, act_reset_admin},
    {"-cExportDatabase", false, act_export},
    {"-cImportDatabase", true, act_import},
    {"-d", true, act_nothing},
};

const CFGTOOL_OPTION* find_option(const char* arg) {
  for (const CFGTOOL_OPTION& option : OPTIONS)
    if (std::strcmp(option.name, arg) == 0) return &option;
  return nullptr;
}

}  // namespace

// ---- the run -----------------------------------------------------------------------------------

int cfgtool_main(int argc, char** argv) {
  log_console_off();  // the database layer's log lines are not the tool's output
  cfgtool_print_header(argc, argv);

  std::string data_dir;
  if (!enter_data_dir(&data_dir)) {
    std::printf("ERROR !!!\nCannot access data path '%s'\n", data_dir.c_str());
    return -1;
  }

  int ansi = 1;
  if (act_version_is_older(&ansi) == 1) std::printf("WARN: Last db version info file not obtained\n");
  if (db_cipher_selftest() == PWD_SELFTEST_BROKEN) std::printf("ERROR: broken encryption/decryption\n");
  open_config_db(ansi);

  if (argc <= 1) {
    cfgtool_list();
    cnf_close();
    return 0;
  }

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const CFGTOOL_OPTION* option = find_option(arg);
    if (option == nullptr) {
      std::printf("Unknown parameter '%s'\n", arg);
      continue;
    }
    const char* value = nullptr;
    if (option->takes_value) {
      if (i + 1 >= argc) {
        if (option->act == act_import) std::printf("Could not import database - no file added\n");
        cfgtool_print_help();
        cnf_close();
        return -1;
      }
      value = argv[++i];
    }
    const int result = option->act(value);
    if (result != kGoOn) {
      cnf_close();
      return result;
    }
  }

  cnf_close();
  std::printf("\n");
  return 0;
}

void cfgtool_print_header(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--noheader") == 0) return;
  std::printf("\nVelmor Quorvex Server Configuration Tool ver. %s\n\n", CFGTOOL_VERSION_TEXT);
}

void cfgtool_print_help() {
  std::printf("Supported commands:\n");
  std::printf("General commands:\n");
  std::printf("\t-l\tList all the parameters.\n\n");
  std::printf("\t--help\tPrint this help with the list of commands.\n\t\tShort version is '-h'.\n\n");
  std::printf("\t--version\tPrint version of the program.\n\t\tShortcut is '-V'.\n\n");
  std::printf("\t -d <data directory>\tSet data directory of the server.\n\n");
  std::printf("Parameter get commands:\n");
  std::printf("\t-gListenPort\tPrint listen port (port for the Velmor Quorvex protocol).\n\n");
  std::printf("Parameter set commands:\n");
  std::printf("\t-sListenPort listen_port\n\t\tSet listen port (port for the Velmor Quorvex protocol).\n\n");
  std::printf("\t-sLogLevel log_level\n\t\tSet level for the logs.\n\n");
  std::printf(
      "\t-sMaxUser max_user_tcp_conn\n\t\tSet maximal number of users connected to the server at the same time.\n\n");
  std::printf(
      "\t-sMaxLift max_lift_tcp_con\n\t\tSet maximal number of lifts connected to the server at the same time.\n\n");
  if (initial_password_is_default())
    std::printf("\t-sResetAdmin\tResets password for user 'Admin' to '%s'.\n\n",
                settings_default(SETTINGS_INITIAL_PASSWORD));
  else
    std::printf("\t-sResetAdmin\tResets password for user 'Admin' to the initial password.\n\n");
  std::printf("Velmor Quorvex Server commands:\n");
  std::printf("\t-cStartServer\tCommand to start Velmor Quorvex Server service.\n\n");
  std::printf("\t-cStopServer\tCommand to stop Velmor Quorvex Server service.\n\n");
  std::printf("\t-cRestartServer\tCommand to restart Velmor Quorvex Server service.\n\n");
  std::printf("\t-cExportDatabase\n\t\tCommand to export Velmor Quorvex Server database to XML file.\n\n");
  std::printf(
      "\t-cImportDatabase xml_file\n\t\tCommand to import Velmor Quorvex Server database from 'xml_file'. Server "
      "must be stopped, operation will fail otherwise.\n");
}

void cfgtool_list() {
  char message[CFGTOOL_MESSAGE_SIZE] = "";
  std::printf("Velmor Quorvex Server status:\n");
  const int status = cfgtool_service_status(CFGTOOL_SERVICE_NAME, message, sizeof message);
  std::fputs(status == 1 ? "\tRunning\n" : status == 0 ? "\tStopped\n" : "\tUnknown\n", stdout);
  std::printf("Listing parameters:\n");
  std::printf("\tVelmor Quorvex Server version: %s\n", CFGTOOL_VERSION_TEXT);
  std::printf("\tApplication data directory: '%s'\n", current_dir().c_str());
  std::printf("\tDatabase version: %d\n", read_param(cnf_get_db_version));
  std::printf("\tListen port: %d\n", read_param(cnf_get_listen_port));
  std::printf("\tLog level: %d\n", read_param(cnf_get_log_level));
  std::printf("\tMaximal number of TCP connections for users: %d\n", read_param(cnf_get_max_user_tcp_con));
  std::printf("\tMaximal number of TCP connections for lifts: %d\n", read_param(cnf_get_max_lift_tcp_con));
  std::printf("\n");
}

int cfgtool_service_status(const char* name, char* buf, size_t size) {
  uint32_t state = SERVICE_STATE_STOPPED;
  if (!service_query(name, &state, buf, size)) return -1;
  if (state == SERVICE_STATE_RUNNING) return 1;
  if (state == SERVICE_STATE_STOPPED) return 0;
  return -1;
}

int cfgtool_restart_service(const char* name, char* buf, size_t size) {
  std::fflush(stdout);
  if (!service_stop(name, buf, size)) {
    std::printf("ERROR:\n\tRestart Failed, cannot stop service with message: '%s'\n", buf);
    return 0;
  }
  std::printf("Velmor Quorvex Server stopped\n");
  std::fflush(stdout);
  if (service_start(name, buf, size)) {
    std::printf("Velmor Quorvex Server started\n");
    return 1;
  }
  std::printf("ERROR:\n\tRestart Failed, cannot start service with message: '%s'\n", buf);
  return 0;
}

int cfgtool_export_database() {
  const std::string copy_file = std::string(CFGTOOL_EXPORT_COPY_NAME) + ".db";
  if (copy_config_db(copy_file) != 0) {
    std::printf("ERROR: Cannot copy database for export\n");
    return -1;
  }
  DB_CONTEXT copy;
  // The engine logs why the copy did not open; the export is then reported as failed.
  const bool opened = db_open(&copy, CFGTOOL_EXPORT_COPY_NAME, &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) == DB_OK;
  int version = 0;
  if (!opened || param_get_int(&copy, "db_version", &version) != PARAM_OK) version = 0;
  const std::string file = cnf_export_file_name(static_cast<long long>(std::time(nullptr)));
  const std::string dir = current_dir();
  if (opened && db_export_xml(&copy, file.c_str(), version) == DB_XML_OK)
    std::printf("Database exported successfuly into file '%s/%s'\n", dir.c_str(), file.c_str());
  else
    std::printf("Exporting database into file '%s/%s' FAILED\n", dir.c_str(), file.c_str());
  db_close(&copy);
  remove_db_file(copy_file);
  return 0;
}

int cfgtool_import_database(const char* file) {
  int ansi = 1;
  if (act_version_is_older(&ansi) == 1) std::printf("WARN: Last db version info file not obtained\n");
  if (file == nullptr || file[0] == '\0') {
    std::printf("Invalid file for database import\n");
    return 1;
  }

  char message[CFGTOOL_MESSAGE_SIZE] = "";
  uint32_t state = SERVICE_STATE_STOPPED;
  if (!service_query(CFGTOOL_SERVICE_NAME, &state, message, sizeof message)) {
    std::printf("ERROR: OpenService: '%s'\n", message);
    return 1;
  }
  // A server in console mode is no service, but it holds the data directory all the same.
  if (state != SERVICE_STATE_STOPPED || service_data_lock_held(".")) {
    std::printf("Velmor Quorvex Server is still running, stop it first.\n");
    return 1;
  }

  // config-import.db is built and checked in full before config.db is touched; the
  // replacement is one atomic rename, so config.db is at every moment the old or the new one.
  std::string why;
  if (cnf_build_import_db(file, ansi, &why) != 0) {
    std::printf("ERROR: %s\n", why.c_str());
    return 1;
  }
  cnf_close();
  const int replaced = cnf_replace_config_db(&why);
  if (replaced != 0) std::printf("ERROR: %s\n", why.c_str());
  (void)cnf_init(0, ansi);  // reopens the database for the commands after this one; see open_database
  return replaced;
}

int cnf_reset_admin() {
  DB_ROWS found = cnf_user_find(kAdminName);
  const bool exists = found.count > 0 && found.row_size == static_cast<int>(sizeof(USER_S));
  USER_S record;
  if (exists)
    std::memcpy(&record, found.row(0), sizeof record);
  else
    std::memset(&record, 0, sizeof record);
  if (found.count > 0) std::memset(found.data(), 0, found.bytes());  // clear passwords

  record.size = sizeof record;
  record.id = 1;
  std::memset(record.username, 0, sizeof record.username);
  std::memcpy(record.username, kAdminName, sizeof kAdminName);
  const std::string password = settings_get(SETTINGS_INITIAL_PASSWORD);
  std::memset(record.password, 0, sizeof record.password);
  std::memcpy(record.password, password.data(),
              password.size() < sizeof record.password ? password.size() : sizeof record.password - 1);
  record.user_flags = 1;
  record.role = 1;

  // Straight through the engine: the USER rules of the typed access are not applied.
  int new_id = 0;
  const int result =
      exists ? db_update(cnf_context(), "USER", &record) : db_insert(cnf_context(), "USER", &record, &new_id);
  std::memset(&record, 0, sizeof record);
  return result == 0 ? 0 : 1;
}
