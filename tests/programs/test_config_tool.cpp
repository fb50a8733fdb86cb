// QuorvexServerConfig, the real binary under a temporary root: its texts and exit codes, the
// parameters it sets in config.db, the Admin reset, the XML export and import, and the service
// commands against the real QuorvexServer registered as a service.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <regex>

#include "common/db/pwd_cipher.h"
#include "common/platform/registry.h"
#include "common/platform/service_data_lock.h"
#include "common/platform/service_layer.h"
#include "common/platform/settings.h"
#include "common/service_host.h"
#include "program_runner.h"

using qxtest::read_file;
using qxtest::RunResult;
using qxtest::TempRoot;
using qxtest::wait_until;

namespace {

const char SERVICE[] = "Velmor Quorvex Server";
const char HEADER[] = "\nVelmor Quorvex Server Configuration Tool ver. 2.8.7.33.34\n\n";
const char NOT_INSTALLED[] = "The specified service does not exist as an installed service.";

const std::string HELP =
    "Supported commands:\n"
    "General commands:\n"
    "\t-l\tList all the parameters.\n\n"
    "\t--help\tPrint this help with the list of commands.\n\t\tShort version is '-h'.\n\n"
    "\t--version\tPrint version of the program.\n\t\tShortcut is '-V'.\n\n"
    "\t -d <data directory>\tSet data directory of the server.\n\n"
    "Parameter get commands:\n"
    "\t-gListenPort\tPrint listen port (port for the Velmor Quorvex protocol).\n\n"
    "Parameter set commands:\n"
    "\t-sListenPort listen_port\n\t\tSet listen port (port for the Velmor Quorvex protocol).\n\n"
    "\t-sLogLevel log_level\n\t\tSet level for the logs.\n\n"
    "\t-sMaxUser max_user_tcp_conn\n\t\tSet maximal number of users connected to the server at the same time.\n\n"
    "\t-sMaxLift max_lift_tcp_con\n\t\tSet maximal number of lifts connected to the server at the same time.\n\n"
    "\t-sResetAdmin\tResets password for user 'Admin' to '7q'.\n\n"
    "Velmor Quorvex Server commands:\n"
    "\t-cStartServer\tCommand to start Velmor Quorvex Server service.\n\n"
    "\t-cStopServer\tCommand to stop Velmor Quorvex Server service.\n\n"
    "\t-cRestartServer\tCommand to restart Velmor Quorvex Server service.\n\n"
    "\t-cExportDatabase\n\t\tCommand to export Velmor Quorvex Server database to XML file.\n\n"
    "\t-cImportDatabase xml_file\n\t\tCommand to import Velmor Quorvex Server database from 'xml_file'. Server "
    "must be stopped, operation will fail otherwise.\n";

struct Listing {
  const char* status = "Unknown";
  int db_version = 2085033026;
  int port = 7008;
  int log_level = 3;
  int users = 2;
  int lifts = 2;
};

std::string listing(const std::string& dir, const Listing& l) {
  return std::string("Velmor Quorvex Server status:\n\t") + l.status +
         "\nListing parameters:\n"
         "\tVelmor Quorvex Server version: 2.8.7.33.34\n"
         "\tApplication data directory: '" +
         dir + "'\n" + "\tDatabase version: " + std::to_string(l.db_version) + "\n" +
         "\tListen port: " + std::to_string(l.port) + "\n" + "\tLog level: " + std::to_string(l.log_level) + "\n" +
         "\tMaximal number of TCP connections for users: " + std::to_string(l.users) + "\n" +
         "\tMaximal number of TCP connections for lifts: " + std::to_string(l.lifts) + "\n\n";
}

// Runs the tool from the root directory (never from the data directory, so that every file
// it reaches goes through its own search for the data directory).
RunResult tool(const TempRoot& root, std::vector<std::string> args) {
  args.insert(args.begin(), QX_CONFIG_BIN);
  qxtest::Child child(args, {}, root.path());
  child.wait();
  return {child.code(), child.out(), child.err()};
}

// One value of a query on a database file ("" when there is none).
std::string sql_value(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

void sql_exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string param(const std::string& dir, const std::string& name) {
  return sql_value(dir + "/config.db", "SELECT value FROM PARAM WHERE name='" + name + "'");
}

// What an import would change: the file itself (its inode) and the parameters and users.
std::string db_state(const std::string& db_path) {
  struct stat st {};
  ::stat(db_path.c_str(), &st);
  return std::to_string(st.st_ino) + " " +
         sql_value(db_path, "SELECT group_concat(name || '=' || value, ';') FROM (SELECT * FROM PARAM ORDER BY id)") +
         " " + sql_value(db_path, "SELECT group_concat(id || username, ';') FROM (SELECT * FROM USER ORDER BY id)");
}

// The stored form of a password with this installation's key.
std::string stored_password(const char* clear) {
  char hex[256];
  int len = sizeof hex;
  EXPECT_EQ(db_pwd_encrypt(clear, std::strlen(clear), hex, &len), 0);
  return std::string("PWD:") + hex;
}

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A root whose data directory exists and holds the version file of the current server, so
// that the tool prints no warning about it.
struct ToolRoot : TempRoot {
  std::string dir = server_data_dir();
  ToolRoot() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/act_version.ver") << "2.8.7.33.34";
  }
  std::string db() const { return dir + "/config.db"; }
};

// The export file a run printed, as a name in the data directory ("" when none).
std::string exported_file(const std::string& out, const std::string& dir) {
  std::smatch m;
  const std::regex re("Database exported successfuly into file '" +
                      std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "/(db-[0-9]{14}-export\\.xml)'\n");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// Stops the service a failed test left running (the lock file names its processes).
struct ServiceGuard {
  ~ServiceGuard() {
    uint32_t state = 0;
    if (service_layer_query(SERVICE, &state) != 1 || state == SERVICE_STATE_STOPPED) return;
    long supervisor = 0, worker = 0;
    std::sscanf(read_file(service_layer_lock_path(SERVICE)).c_str(), "%ld %ld", &supervisor, &worker);
    if (supervisor > 0) ::kill(static_cast<pid_t>(supervisor), SIGKILL);
    if (worker > 0) ::kill(static_cast<pid_t>(worker), SIGKILL);
  }
};

// ---- texts and exit codes ----------------------------------------------------------------------

TEST(ConfigTool, WithoutArgumentsAFreshInstallationIsListed) {
  TempRoot root;
  const std::string dir = root.server_data_dir();
  const RunResult r = tool(root, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, HEADER + std::string("WARN: Last db version info file not obtained\n") + listing(dir, {}));
  EXPECT_EQ(r.err, "");
  // The database was made as the server makes it; the tool wrote no log.
  EXPECT_EQ(sql_value(dir + "/config.db", "SELECT username FROM USER WHERE id=1"), "Admin");
  EXPECT_FALSE(std::filesystem::exists(dir + "/logs"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/config.db"));
}

TEST(ConfigTool, HeaderHelpVersionAndUnknownArguments) {
  ToolRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--noheader", "-l"}, listing(root.dir, {}) + "\n"},
      {{"-V"}, HEADER + std::string("\n")},
      {{"--version", "--noheader"}, "\n"},
      {{"--noheader"}, "\n"},
      {{"-h"}, HEADER + HELP + "\n"},
      {{"--help", "--noheader"}, HELP + "\n"},
      // "-d" takes its value and does nothing: the data directory is fixed.
      {{"--noheader", "-d", "/nowhere", "-l"}, listing(root.dir, {}) + "\n"},
      // Options are compared exactly; an unknown one is reported and the run goes on.
      {{"-x", "-L", "--NOHEADER", "-gListenport", "-l"},
       HEADER +
           std::string("Unknown parameter '-x'\nUnknown parameter '-L'\nUnknown parameter '--NOHEADER'\n"
                       "Unknown parameter '-gListenport'\n") +
           listing(root.dir, {}) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = tool(root, c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ConfigTool, SetOptionsKeepTheParameterRanges) {
  ToolRoot root;
  struct Case {
    const char* option;
    const char* value;
    const char* out;
    const char* name;
    const char* stored;
  } cases[] = {
      {"-sListenPort", "4567", "Listen port was set to 4567\n", "listen_port", "4567"},
      {"-sListenPort", "abc", "Could not set listen port\n", "listen_port", "4567"},
      {"-sListenPort", "65536", "Could not set listen port\n", "listen_port", "4567"},
      {"-sListenPort", "99999999999", "Could not set listen port\n", "listen_port", "4567"},
      {"-sListenPort", "12x", "Listen port was set to 12\n", "listen_port", "12"},
      {"-sListenPort", "65535", "Listen port was set to 65535\n", "listen_port", "65535"},
      {"-sLogLevel", "0", "Log level was set to 0\n", "log_level", "0"},
      {"-sLogLevel", "6", "Could not set log level\n", "log_level", "0"},
      {"-sLogLevel", "5", "Log level was set to 5\n", "log_level", "5"},
      {"-sMaxUser", "0", "Could not set maximal number of user TCP connections\n", "max_user_tcp_con", "2"},
      {"-sMaxUser", "65535", "Maximal number of user TCP connections was set to 65535\n", "max_user_tcp_con", "65535"},
      {"-sMaxLift", "0", "Maximal number of lift TCP connections was set to 0\n", "max_lift_tcp_con", "0"},
      {"-sMaxLift", "-1", "Could not set maximal number of lift TCP connections\n", "max_lift_tcp_con", "0"},
      {"-sMaxLift", "65536", "Could not set maximal number of lift TCP connections\n", "max_lift_tcp_con", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const RunResult r = tool(root, {"--noheader", c.option, c.value});
    EXPECT_EQ(r.code, 0);  // a refused value is no failure of the run
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    EXPECT_EQ(param(root.dir, c.name), c.stored);
  }
  // Several options in one run, in order; the listing sees the new values.
  const RunResult r = tool(root, {"--noheader", "-sLogLevel", "1", "-sMaxUser", "40", "-l"});
  EXPECT_EQ(r.out, "Log level was set to 1\nMaximal number of user TCP connections was set to 40\n" +
                       listing(root.dir, {.port = 65535, .log_level = 1, .users = 40, .lifts = 0}) + "\n");
  // The server learns of the change when it reads the value: nothing was posted anywhere.
  EXPECT_FALSE(std::filesystem::exists(root.dir + "/runtime_db.db"));
}

TEST(ConfigTool, AMissingValuePrintsTheHelpAndFails) {
  ToolRoot root;
  for (const char* option : {"-sListenPort", "-sLogLevel", "-sMaxUser", "-sMaxLift", "-d"}) {
    SCOPED_TRACE(option);
    const RunResult r = tool(root, {"--noheader", "-sLogLevel", "4", option});
    EXPECT_EQ(r.code, 255);  // -1
    EXPECT_EQ(r.out, "Log level was set to 4\n" + HELP);
    EXPECT_EQ(param(root.dir, "log_level"), "4");
  }
  RunResult r = tool(root, {"--noheader", "-cImportDatabase"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "Could not import database - no file added\n" + HELP);
  // A value is whatever follows its option, even an option.
  r = tool(root, {"--noheader", "-sLogLevel", "-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Log level was set to 0\n\n");
}

TEST(ConfigTool, GetListenPortPrintsItAndEndsTheRun) {
  ToolRoot root;
  ASSERT_EQ(tool(root, {"-sListenPort", "4464"}).code, 0);
  const RunResult r = tool(root, {"--noheader", "-gListenPort", "-sLogLevel", "1", "-l"});
  EXPECT_EQ(r.code, 0);  // an exit status cannot carry the port: scripts read the text
  EXPECT_EQ(r.out, "Listen port is: 4464\n");
  EXPECT_EQ(param(root.dir, "log_level"), "3");  // the options after it were not run
}

TEST(ConfigTool, AnUnreadableDatabaseFailsEveryCommandWithoutHarm) {
  ToolRoot root;
  std::filesystem::create_directories(root.db());  // config.db cannot be opened
  RunResult r = tool(root, {"--noheader", "-gListenPort"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "Could not get listen port\n");
  r = tool(root, {"--noheader", "-l", "-sListenPort", "5000", "-sLogLevel", "1", "-sMaxUser", "3", "-sMaxLift", "3",
                  "-sResetAdmin", "-cExportDatabase"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, listing(root.dir, {.db_version = 0, .port = 0, .log_level = 0, .users = 0, .lifts = 0}) +
                       "Could not set listen port\nCould not set log level\n"
                       "Could not set maximal number of user TCP connections\n"
                       "Could not set maximal number of lift TCP connections\n"
                       "Could not reset password for 'Admin'\n"
                       "ERROR: Cannot copy database for export\n\n");
  EXPECT_FALSE(std::filesystem::exists(root.dir + "/tmp.db"));
}

TEST(ConfigTool, TheDataDirectoryIsFoundAsTheServerFindsIt) {
  {
    // Without the parent folders there is no data directory: nothing is made anywhere else.
    TempRoot root(false);
    const RunResult r = tool(root, {"-l"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, HEADER + std::string("ERROR !!!\nCannot access data path '") + root.server_data_dir() + "'\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/config.db"));
  }
  {
    // The registry value "MainDir" names the directory the server uses.
    ToolRoot root;
    const std::string other = root.path() + "/srv/quorvex";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/act_version.ver") << "2.8.7.33.34";
    ASSERT_EQ(registry_write("SOFTWARE\\Velmor Orbantix\\Velmor Tervane\\Server", "MainDir", other.c_str()), 0);
    RunResult r = tool(root, {"--noheader", "-sListenPort", "4001", "-l"});
    EXPECT_EQ(r.out, "Listen port was set to 4001\n" + listing(other, {.port = 4001}) + "\n");
    EXPECT_EQ(param(other, "listen_port"), "4001");
    EXPECT_FALSE(std::filesystem::exists(root.db()));
    // A value naming a directory that cannot be made: the default folder.
    ASSERT_EQ(registry_write("SOFTWARE\\Velmor Orbantix\\Velmor Tervane\\Server", "MainDir",
                             (root.path() + "/gone/dir").c_str()),
              0);
    r = tool(root, {"--noheader", "-l"});
    EXPECT_EQ(r.out, listing(root.dir, {}) + "\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/gone"));
  }
}

// ---- Admin -------------------------------------------------------------------------------------

TEST(ConfigTool, ResetAdminRestoresPasswordFlagsAndRole) {
  ToolRoot root;
  ASSERT_EQ(tool(root, {}).code, 0);
  ASSERT_EQ(sql_value(root.db(), "SELECT password FROM USER WHERE id=1"), stored_password("7q"));
  sql_exec(root.db(), "UPDATE USER SET password='PWD:00', user_flags=6, role=3, firstname='Ann' WHERE id=1");

  RunResult r = tool(root, {"--noheader", "-sResetAdmin"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Password for 'Admin' was reset to the default value ('7q').\n\n");
  EXPECT_EQ(sql_value(root.db(),
                      "SELECT password || ' ' || user_flags || ' ' || role || ' ' || firstname FROM USER "
                      "WHERE username='Admin'"),
            stored_password("7q") + " 1 1 Ann");

  // An installation's own initial password is used and never shown.
  ASSERT_EQ(settings_set(SETTINGS_INITIAL_PASSWORD, "Secret-9"), 0);
  r = tool(root, {"--noheader", "-sResetAdmin", "-h"});
  EXPECT_EQ(r.out, "Password for 'Admin' was reset to the initial password.\n" +
                       std::regex_replace(HELP, std::regex("to '7q'"), "to the initial password") + "\n");
  EXPECT_EQ(r.out.find("Secret-9"), std::string::npos);
  EXPECT_EQ(sql_value(root.db(), "SELECT password FROM USER WHERE id=1"), stored_password("Secret-9"));

  // A reset that cannot be written says so: Admin's row 1 was renamed, so the new row cannot
  // take id 1.
  sql_exec(root.db(), "UPDATE USER SET username='Root' WHERE id=1");
  r = tool(root, {"--noheader", "-sResetAdmin"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Could not reset password for 'Admin'\n\n");
  EXPECT_EQ(sql_value(root.db(), "SELECT count(*) FROM USER WHERE username='Admin'"), "0");
}

// ---- export and import -------------------------------------------------------------------------

TEST(ConfigTool, ExportWritesACompleteXmlFileNamedAfterTheLocalTime) {
  ToolRoot root;
  ASSERT_EQ(tool(root, {"-sListenPort", "5123"}).code, 0);
  auto stamp = [] {
    char text[32];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(text, sizeof text, "db-%Y%m%d%H%M%S-export.xml", &tm);
    return std::string(text);
  };
  const std::string before = stamp();
  const RunResult r = tool(root, {"--noheader", "-cExportDatabase"});
  const std::string after = stamp();
  EXPECT_EQ(r.code, 0);
  const std::string name = exported_file(r.out, root.dir);
  ASSERT_NE(name, "") << r.out;
  EXPECT_EQ(r.out, "Database exported successfuly into file '" + root.dir + "/" + name + "'\n\n");
  EXPECT_GE(name, before);
  EXPECT_LE(name, after);

  const std::string xml = read_file(root.dir + "/" + name);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>", 0), 0u);
  EXPECT_NE(xml.find("<QX2ServerDatabase version=\"2085033026\">"), std::string::npos);
  EXPECT_NE(xml.find("<QX2ServerColumn name=\"value\">5123</QX2ServerColumn>"), std::string::npos);
  EXPECT_NE(xml.find("</QX2ServerDatabase>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root.dir + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the enciphered passwords
  EXPECT_FALSE(std::filesystem::exists(root.dir + "/tmp.db"));
  EXPECT_FALSE(std::filesystem::exists(root.dir + "/tmp.db-journal"));
}

TEST(ConfigTool, ImportReplacesTheDatabaseOnlyWhenTheFileIsSound) {
  ToolRoot root;
  ASSERT_EQ(tool(root, {"-sListenPort", "5123", "-sMaxLift", "7"}).code, 0);
  const std::string xml = exported_file(tool(root, {"-cExportDatabase"}).out, root.dir);
  ASSERT_NE(xml, "");
  ASSERT_EQ(tool(root, {"-sListenPort", "6000"}).code, 0);

  // Without a registered service nothing is imported.
  RunResult r = tool(root, {"--noheader", "-cImportDatabase", xml});
  EXPECT_EQ(r.out,
            "ERROR: OpenService: '" + std::string(NOT_INSTALLED) + "'\nERROR importing the database '" + xml + "'\n\n");
  EXPECT_EQ(param(root.dir, "listen_port"), "6000");

  ASSERT_EQ(qxtest::run({QX_SERVER_BIN, "-iService"}).code, 0);

  // Bad files: a clear error, config.db untouched, nothing left behind.
  const std::string good = read_file(root.dir + "/" + xml);
  std::ofstream(root.dir + "/garbage.xml") << "hello\nworld\n";
  std::ofstream(root.dir + "/truncated.xml") << good.substr(0, good.size() / 2);
  {
    // Two rows with one id: the second cannot be stored, so the file is not taken in part.
    const std::string row =
        "\t<QX2ServerRow>\r\n\t\t<QX2ServerColumn name=\"id\">1</QX2ServerColumn>\r\n"
        "\t\t<QX2ServerColumn name=\"name\">extra</QX2ServerColumn>\r\n\t</QX2ServerRow>\r\n";
    std::string dup = good;
    const size_t at = dup.find("<QX2ServerTable name=\"PARAM\">");
    ASSERT_NE(at, std::string::npos);
    dup.insert(dup.find('\n', at) + 1, row);
    std::ofstream(root.dir + "/duplicate.xml") << dup;
  }
  const std::string before = db_state(root.db());
  struct Bad {
    std::string file;
    std::string out;
  } bad[] = {
      {"missing.xml", "ERROR: import from missing.xml failed\n"},
      {"garbage.xml", "ERROR: import from garbage.xml failed\n"},
      {"truncated.xml", "ERROR: import from truncated.xml failed\n"},
      {"duplicate.xml", "ERROR: 1 rows of duplicate.xml could not be imported\n"},
      {"", "Invalid file for database import\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.file);
    r = tool(root, {"--noheader", "-cImportDatabase", b.file});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, b.out + "ERROR importing the database '" + b.file + "'\n\n");
    EXPECT_EQ(db_state(root.db()), before);
    EXPECT_FALSE(std::filesystem::exists(root.dir + "/config-import.db"));
  }

  // A sound file replaces the database; later options work on the imported one.
  r = tool(root, {"--noheader", "-cImportDatabase", xml, "-gListenPort"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Database '" + xml + "' imported successfully\nListen port is: 5123\n");
  EXPECT_EQ(param(root.dir, "max_lift_tcp_con"), "7");
  EXPECT_FALSE(std::filesystem::exists(root.dir + "/config-import.db"));

  // A file of an older version is taken in and made current (no conversion of its own).
  std::string old = std::regex_replace(good, std::regex("version=\"2085033026\""), "version=\"2085033000\"");
  old = std::regex_replace(old, std::regex(">2085033026<"), ">2085033000<");
  ASSERT_EQ(old.find("2085033026"), std::string::npos);
  std::ofstream(root.dir + "/old.xml") << old;
  r = tool(root, {"--noheader", "-cImportDatabase", "old.xml", "-l"});
  EXPECT_EQ(r.out, "Database 'old.xml' imported successfully\n" +
                       listing(root.dir, {.status = "Stopped", .port = 5123, .lifts = 7}) + "\n");
  EXPECT_EQ(param(root.dir, "db_version"), "2085033026");
}

TEST(ConfigTool, ImportIsRefusedWhileAServerHoldsTheDataDirectory) {
  ToolRoot root;
  ASSERT_EQ(qxtest::run({QX_SERVER_BIN, "-iService"}).code, 0);
  const std::string xml = exported_file(tool(root, {"-sListenPort", "5123", "-cExportDatabase"}).out, root.dir);
  ASSERT_NE(xml, "");
  ASSERT_EQ(tool(root, {"-sListenPort", "6000"}).code, 0);
  const std::string before = db_state(root.db());
  // A server in console mode is no running service, but it holds the directory's lock.
  const int lock = service_data_lock_acquire(root.dir.c_str());
  ASSERT_GE(lock, 0);
  const RunResult r = tool(root, {"--noheader", "-cImportDatabase", xml});
  service_data_lock_release(lock);
  EXPECT_EQ(r.out,
            "Velmor Quorvex Server is still running, stop it first.\nERROR importing the database '" + xml + "'\n\n");
  EXPECT_EQ(db_state(root.db()), before);
  EXPECT_EQ(param(root.dir, "listen_port"), "6000");
}

// config.db holds every stored password: it and the journal, log and index files next to it are for their
// owner only whatever the umask, whether a fresh start makes them, an older version left them open to others,
// or an import brings a new file.
TEST(ConfigTool, TheDatabaseAndItsFilesAreForTheirOwnerOnly) {
  const qxtest::UmaskGuard umask(022);
  const std::string tightened =
      " info DB] Database config: other users could read config.db, config.db-wal, config.db-shm; set to "
      "owner-only (0600)\n";
  enum How { FRESH_START, OLDER_FILES_THEN_START, IMPORT };
  for (How how : {FRESH_START, OLDER_FILES_THEN_START, IMPORT}) {
    SCOPED_TRACE(how == FRESH_START ? "fresh start" : how == IMPORT ? "import" : "older files, then a start");
    ToolRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // others may walk to the data directory, as on a machine
    const std::string version_file = root.dir + "/act_version.ver";
    auto start_server = [&] {
      std::filesystem::remove(version_file);  // written again once the database is open
      auto server = std::make_unique<qxtest::Child>(std::vector<std::string>{QX_SERVER_BIN},
                                                    std::map<std::string, std::string>{}, root.path());
      EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(version_file); }));
      return server;
    };
    std::unique_ptr<qxtest::Child> server;
    sqlite3* older = nullptr;  // a connection that keeps the older installation's log and index open
    if (how == FRESH_START) server = start_server();
    if (how == OLDER_FILES_THEN_START) {
      ASSERT_EQ(tool(root, {"-sListenPort", "5123"}).code, 0);
      ASSERT_EQ(::chmod(root.db().c_str(), 0644), 0);
      ASSERT_EQ(sqlite3_open(root.db().c_str(), &older), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(older, "PRAGMA journal_mode=WAL; UPDATE PARAM SET value=value", nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(qxtest::mode_of(root.db() + "-wal"), 0644);
      server = start_server();
    }
    if (how == IMPORT) {
      ASSERT_EQ(tool(root, {"-sListenPort", "5123"}).code, 0);
      const std::string xml = exported_file(tool(root, {"-cExportDatabase"}).out, root.dir);
      ASSERT_EQ(qxtest::run({QX_SERVER_BIN, "-iService"}).code, 0);
      ASSERT_EQ(tool(root, {"--noheader", "-cImportDatabase", xml}).out,
                "Database '" + xml + "' imported successfully\n\n");
    }

    // While the server runs, its log and index lie next to the file; the import leaves none.
    std::vector<std::string> files = {root.db()};
    if (server) files.insert(files.end(), {root.db() + "-wal", root.db() + "-shm"});
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      EXPECT_EQ(qxtest::mode_of(file), 0600);
      if (::geteuid() == 0) {
        EXPECT_FALSE(qxtest::nobody_can_open(file));
      }
    }
    if (::geteuid() == 0) {
      EXPECT_TRUE(qxtest::nobody_can_open(version_file));  // the folders let others in
    }
    if (server) {
      server->signal(SIGTERM);
      ASSERT_TRUE(server->wait());
      EXPECT_EQ(server->code(), 0);
      const std::string log = read_file(root.dir + "/logs/log000.log");
      const size_t told = log.find(tightened);
      EXPECT_EQ(told != std::string::npos, how == OLDER_FILES_THEN_START) << log;
      EXPECT_TRUE(told == std::string::npos || log.find(tightened, told + 1) == std::string::npos) << "told twice";
    }
    sqlite3_close(older);
    EXPECT_EQ(qxtest::mode_of(root.db()), 0600);
  }
}

TEST(ConfigTool, AnOlderDatabaseIsNotConvertedUnderARunningServer) {
  ToolRoot root;
  ASSERT_EQ(tool(root, {}).code, 0);
  sql_exec(root.db(), "UPDATE PARAM SET value='2085033000' WHERE name='db_version'");
  struct stat st {};
  ASSERT_EQ(::stat(root.db().c_str(), &st), 0);
  const ino_t inode = st.st_ino;

  const int lock = service_data_lock_acquire(root.dir.c_str());
  ASSERT_GE(lock, 0);
  const RunResult r = tool(root, {"--noheader", "-sLogLevel", "2", "-l"});
  service_data_lock_release(lock);
  EXPECT_EQ(r.out,
            "WARN: Velmor Quorvex Server is running, database version 2085033000 is not converted to 2085033026\n"
            "Log level was set to 2\n" +
                listing(root.dir, {.db_version = 2085033000, .log_level = 2}) + "\n");
  ASSERT_EQ(::stat(root.db().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);  // the same file: nothing replaced it
  for (const auto& e : std::filesystem::directory_iterator(root.dir))
    EXPECT_EQ(e.path().extension().string() == ".xml", false) << e.path();

  // Without a server the conversion runs as at the server's own start.
  const RunResult later = tool(root, {"--noheader", "-l"});
  EXPECT_EQ(later.out, listing(root.dir, {.log_level = 2}) + "\n");
}

// ---- the service -------------------------------------------------------------------------------

TEST(ConfigTool, ServiceCommandsWithoutARegisteredService) {
  ToolRoot root;
  const RunResult r = tool(root, {"--noheader", "-cStartServer", "-cStopServer", "-cRestartServer"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ERROR: Server start Failed with message: '" + std::string(NOT_INSTALLED) +
                       "'\n"
                       "ERROR: Velmor Quorvex Server stop Failed with message: '" +
                       NOT_INSTALLED +
                       "'\n"
                       "ERROR:\n\tRestart Failed, cannot stop service with message: '" +
                       NOT_INSTALLED + "'\n\n");
}

TEST(ConfigTool, ServiceCommandsDriveTheRealServer) {
  ToolRoot root;
  ServiceGuard guard;
  ASSERT_EQ(qxtest::run({QX_SERVER_BIN, "-iService"}).code, 0);
  const int port = free_tcp_port();
  const std::string exported = exported_file(
      tool(root, {"-sListenPort", std::to_string(port), "-sMaxLift", "9", "-cExportDatabase"}).out, root.dir);
  ASSERT_NE(exported, "");
  // Export files are named after the second they were written in: the export below, made while the
  // server runs, may fall into the same second and would replace this file. The import takes a name
  // of its own.
  const std::string xml = "lifts-9-export.xml";
  std::filesystem::rename(root.dir + "/" + exported, root.dir + "/" + xml);
  ASSERT_EQ(tool(root, {"-sMaxLift", "4"}).code, 0);

  // A registered service that never ran cannot be stopped or restarted.
  RunResult r = tool(root, {"--noheader", "-cStopServer", "-cRestartServer"});
  EXPECT_EQ(r.out,
            "ERROR: Velmor Quorvex Server stop Failed with message: 'The service has not been started.'\n"
            "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service has not been started.'\n\n");

  r = tool(root, {"--noheader", "-cStartServer", "-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Velmor Quorvex Server started\n" +
                       listing(root.dir, {.status = "Running", .port = port, .lifts = 4}) + "\n");
  EXPECT_TRUE(service_data_lock_held(root.dir.c_str()));

  r = tool(root, {"--noheader", "-cStartServer"});
  EXPECT_EQ(r.out, "ERROR: Server start Failed with message: 'An instance of the service is already running.'\n\n");

  // The export works on a consistent copy while the server runs; the import is refused.
  r = tool(root, {"--noheader", "-cExportDatabase", "-cImportDatabase", xml});
  EXPECT_NE(exported_file(r.out, root.dir), "");
  EXPECT_NE(r.out.find("Velmor Quorvex Server is still running, stop it first.\nERROR importing the database '" + xml +
                       "'\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(param(root.dir, "max_lift_tcp_con"), "4");

  long before = 0, worker = 0;
  std::sscanf(read_file(service_layer_lock_path(SERVICE)).c_str(), "%ld %ld", &before, &worker);
  r = tool(root, {"--noheader", "-cRestartServer"});
  EXPECT_EQ(r.out, "Velmor Quorvex Server stopped\nVelmor Quorvex Server started\n\n");
  long after = 0;
  std::sscanf(read_file(service_layer_lock_path(SERVICE)).c_str(), "%ld %ld", &after, &worker);
  EXPECT_NE(after, before);  // a new supervisor: the service really went down and up

  // Stop, import and start again in one run, in that order.
  r = tool(root, {"--noheader", "-cStopServer", "-cImportDatabase", xml, "-cStartServer", "-l"});
  EXPECT_EQ(r.out, "Velmor Quorvex Server stopped\nDatabase '" + xml +
                       "' imported successfully\nVelmor Quorvex Server started\n" +
                       listing(root.dir, {.status = "Running", .port = port, .lifts = 9}) + "\n");
  // The server that started afterwards uses the imported database.
  const std::string log = root.dir + "/logs/log000.log";
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("start\n") != std::string::npos; }));

  r = tool(root, {"--noheader", "-cStopServer"});
  EXPECT_EQ(r.out, "Velmor Quorvex Server stopped\n\n");
  EXPECT_TRUE(wait_until([&] { return !service_data_lock_held(root.dir.c_str()); }));
  r = tool(root, {"--noheader", "-l"});
  EXPECT_EQ(r.out, listing(root.dir, {.status = "Stopped", .port = port, .lifts = 9}) + "\n");
}

}  // namespace
