// Start-up of the configuration database in a real data directory: a fresh start, a start on an older
// database that is converted, and conversions that fail half-way and must leave the original as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/db/cnf.h"
#include "common/db/cnf_init.h"
#include "common/db/db_notify.h"
#include "common/db/param.h"
#include "common/db/tables.h"
#include "common/platform/settings.h"
#include "test_sql_util.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QX_SOURCE_DIR) + "/tests/common/db/fixtures/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> files_matching(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every row of the tables the old fixture holds, as SQLite stores them.
std::string old_tables(const std::string& file) {
  return sql_on(file,
                "SELECT * FROM COMPANY; SELECT * FROM USER; SELECT * FROM LIFT_TEL_NUM; SELECT * FROM LIFT;"
                " SELECT * FROM OLD_STUFF; SELECT value FROM PARAM WHERE name='db_version'");
}

class CnfInit : public testing::Test {
 protected:
  void SetUp() override { db_notify_init(); }
  void TearDown() override {
    cnf_close();
    db_notify_shutdown();
  }
  std::string config() const { return dir.file("config.db"); }

  DbScratchDir dir;
};

}  // namespace

TEST_F(CnfInit, FreshStartCreatesTheDatabaseAdminParametersAndDefaultRows) {
  ASSERT_EQ(settings_set(SETTINGS_INITIAL_PASSWORD, "Start-1"), 0);
  LogCapture log;
  EXPECT_EQ(cnf_init(0, 1), 0);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("db version: 2085033026;  required version: 2085033026"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("converting"), std::string::npos);
  EXPECT_TRUE(files_matching(dir.path(), ".xml").empty());

  EXPECT_EQ(sql_on(config(), "SELECT count(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"),
            "31\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name, value FROM PARAM ORDER BY id"),
            "1|log_level|3\n2|db_version|2085033026\n3|listen_port|7008\n4|max_user_tcp_con|2\n"
            "5|max_lift_tcp_con|2\n6|max_communicator_tcp_con|16\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name, url_map, url_addr FROM MAP"), "1|default||\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name FROM ROLE ORDER BY id"),
            "1|DB_ADMIN\n2|DB_TECHNICIAN\n3|DB_DISPATCHER\n4|DB_SUPERUSER\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, username, user_flags, role FROM USER"), "1|Admin|1|1\n");

  // The password comes from the setting and is stored enciphered.
  DB_ROWS admin = cnf_user_find("Admin");
  ASSERT_EQ(admin.count, 1);
  USER_S u;
  memcpy(&u, admin.row(0), sizeof u);
  EXPECT_STREQ(u.password, "Start-1");
  EXPECT_EQ(sql_on(config(), "SELECT substr(password, 1, 4) FROM USER"), "PWD:\n");

  // A second start finds everything in place and adds nothing.
  cnf_close();
  EXPECT_EQ(cnf_init(0, 1), 0);
  EXPECT_EQ(sql_on(config(),
                   "SELECT (SELECT count(*) FROM PARAM), (SELECT count(*) FROM MAP),"
                   " (SELECT count(*) FROM ROLE), (SELECT count(*) FROM USER)"),
            "6|1|4|1\n");
}

TEST_F(CnfInit, DefaultInitialPasswordAndADatabaseWithoutVersionRow) {
  // A database whose PARAM table lacks db_version gets the required version and is not converted.
  sql_on(config(),
         "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, value TEXT);"
         "INSERT INTO PARAM VALUES (9, 'listen_port', '7100')");
  EXPECT_EQ(cnf_init(0, 0), 0);
  EXPECT_TRUE(files_matching(dir.path(), ".xml").empty());
  EXPECT_EQ(sql_on(config(), "SELECT value FROM PARAM WHERE name IN ('db_version', 'listen_port') ORDER BY id"),
            "7100\n2085033026\n");
  EXPECT_EQ(sql_on(config(), "SELECT password FROM USER WHERE id=1"), "PWD:AAA5175BB8FE9C15\n");  // "7q"
}

// An older database is exported, rebuilt with the current tables and moved into place; the rows keep their
// ids, timestamps and passwords, ANSI text becomes UTF-8, and both XML files stay behind.
TEST_F(CnfInit, OlderDatabaseIsConverted) {
  sql_on(config(), fixture("config_old.sql"));
  LogCapture log;
  EXPECT_EQ(cnf_init(0, 1), 0);
  const std::string lines = log.take();
  for (const char* expected :
       {"db version: 2085033020;  required version: 2085033026",
        "Server detected older (2085033020) version of the database than expected (2085033026), converting",
        "Exporting db", "DB init", "DB import from xml db-", "Conversion from ASCII to UTF-8 is needed: yes",
        "Table OLD_STUFF not found, data may be lost, 0x0", "Setting new DB version 0x7c471442 (2085033026)",
        "Closing db", "DB init new db", "DB export backup", "Checking DB consistency...", "DB consistency checked"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;

  const auto exports = files_matching(dir.path(), "-export.xml");
  ASSERT_EQ(exports.size(), 2u);  // db-<time>-export.xml and db-<time>-post-export.xml
  EXPECT_EQ(exports[0].substr(0, 18) + "post-export.xml", exports[1]);
  EXPECT_FALSE(fs::exists(dir.file("config-import.db")));

  EXPECT_EQ(sql_on(config(), "SELECT value FROM PARAM WHERE name='db_version'"), "2085033026\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name, value FROM PARAM ORDER BY id"),
            "1|log_level|4\n2|db_version|2085033026\n3|listen_port|7010\n4|max_user_tcp_con|5\n"
            "5|max_lift_tcp_con|2\n6|max_communicator_tcp_con|16\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name, timestamp FROM COMPANY"),
            "57|Gr\xc3\xbc\xc3\x9f & S\xc3\xb6hne <Lifts>|1600000057\n");
  // (Admin's row was written again when it received its role.)
  EXPECT_EQ(sql_on(config(),
                   "SELECT id, username, password, firstname, surname, sip_password, timestamp FROM USER"
                   " ORDER BY id"),
            "1|Admin|PWD:AAA5175BB8FE9C15|||PWD:|" + sql_on(config(), "SELECT timestamp FROM USER WHERE id=1") +
                "2|tech|PWD:2B6506B6D90EA894|J\xc3\xbcrgen|M\xc3\xbcller|PWD:|1600000002\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name, tel_num, sn_num, last_audio_error_call, timestamp FROM LIFT"),
            "12|Lift A|8|SN-12|0|1600000012\n13|Lift B|8|SN-13|0|1600000013\n");
  EXPECT_EQ(sql_on(config(), "SELECT count(*) FROM sqlite_master WHERE name IN ('OLD_STUFF')"), "0\n");
  // The new database has every current column (no old_flag) and the built-in rows.
  EXPECT_EQ(sql_on(config(), "SELECT count(*) FROM pragma_table_info('LIFT')"), "29\n");
  EXPECT_EQ(sql_on(config(), "SELECT count(*) FROM ROLE"), "4\n");

  // The backup export is the converted database; the next start converts nothing.
  cnf_close();
  LogCapture again;
  EXPECT_EQ(cnf_init(0, 1), 0);
  EXPECT_EQ(again.take().find("converting"), std::string::npos);
  EXPECT_EQ(files_matching(dir.path(), ".xml").size(), 2u);
}

TEST_F(CnfInit, ANewerVersionIsConvertedToo) {
  ASSERT_EQ(cnf_init(0, 0), 0);
  cnf_close();
  sql_on(config(), "UPDATE PARAM SET value='2085033099' WHERE name='db_version'");
  ASSERT_EQ(cnf_init(0, 0), 0);
  EXPECT_EQ(files_matching(dir.path(), ".xml").size(), 2u);
  EXPECT_EQ(sql_on(config(), "SELECT value FROM PARAM WHERE name='db_version'"), "2085033026\n");
}

// A row the current tables refuse (the newer schema makes LIFT_TEL_NUM.tel_num unique): the import fails
// half-way, config.db keeps every row and its old version, and nothing is half-replaced. Once the data is
// fixed the next start converts it.
TEST_F(CnfInit, FailedImportKeepsTheOriginal) {
  sql_on(config(), fixture("config_old.sql") + "INSERT INTO LIFT_TEL_NUM VALUES(9,'555',12,1600000009);");
  const std::string before = old_tables(config());

  LogCapture log;
  EXPECT_EQ(cnf_init(0, 1), 0);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("Data may be lost, can't insert into table LIFT_TEL_NUM: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Database conversion failed: 1 rows of db-"), std::string::npos) << lines;
  EXPECT_NE(lines.find("could not be imported; config.db is kept at version 2085033020"), std::string::npos);
  EXPECT_NE(lines.find("Consistency check skipped"), std::string::npos);

  EXPECT_EQ(old_tables(config()), before);
  EXPECT_FALSE(fs::exists(dir.file("config-import.db")));
  EXPECT_FALSE(fs::exists(dir.file("config-import.db-journal")));
  EXPECT_EQ(files_matching(dir.path(), "-post-export.xml").size(), 0u);
  // The server goes on with the old database.
  int port = 0;
  EXPECT_EQ(cnf_get_listen_port(&port), 0);
  EXPECT_EQ(port, 7010);

  cnf_close();
  sql_on(config(), "DELETE FROM LIFT_TEL_NUM WHERE id=9");
  EXPECT_EQ(cnf_init(0, 1), 0);
  EXPECT_EQ(sql_on(config(), "SELECT value FROM PARAM WHERE name='db_version'"), "2085033026\n");
  EXPECT_EQ(sql_on(config(), "SELECT id, name FROM LIFT ORDER BY id"), "12|Lift A\n13|Lift B\n");
}

// The disk fills up while the export is written: the export fails half-way, the incomplete file is removed,
// and config.db is left as it was.
TEST_F(CnfInit, DiskFullDuringExportKeepsTheOriginal) {
  // Many small numbers: the XML file is many times the size of the database file.
  sql_on(config(), fixture("config_old.sql") +
                       "CREATE TABLE OLD_LOG (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER,"
                       " d INTEGER, e INTEGER, f INTEGER, g INTEGER, h INTEGER);"
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)"
                       " INSERT INTO OLD_LOG SELECT x, x, x, x, x, x, x, x, x FROM n;");
  // Let the first open add its missing tables before the disk is "full".
  ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  db_close(cnf_context());
  const std::string before = old_tables(config());
  const auto size = fs::file_size(config());

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = size + 256 * 1024;
  ASSERT_LT(limit.rlim_cur, 2u * 1024 * 1024);  // the export needs far more
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  LogCapture log;
  const int result = cnf_init(0, 0);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  const std::string lines = log.take();

  EXPECT_EQ(result, 0);
  EXPECT_NE(lines.find("Database export failed, can't write output file!"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Database conversion failed: export into db-"), std::string::npos) << lines;
  EXPECT_EQ(old_tables(config()), before);
  EXPECT_TRUE(files_matching(dir.path(), ".xml").empty());
  EXPECT_FALSE(fs::exists(dir.file("config-import.db")));
  EXPECT_EQ(sql_on(config(), "SELECT count(*) FROM OLD_LOG"), "20000\n");
}
