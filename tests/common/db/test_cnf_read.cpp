// config.db as cnf_init leaves it: in write-ahead-log mode with a read connection. Who reads through which
// connection and what they see, change notifications that wait for the commit, and the files next to config.db
// when a writer is killed or an import replaces the file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/db/cnf_init.h"
#include "common/db/db_xml.h"
#include "common/db/dbapi.h"
#include "common/db/param.h"
#include "test_cnf_fixture.h"

namespace fs = std::filesystem;

namespace {

// One value of a query, run by SQLite itself on the file ("" when there is none).
std::string sql_value(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

ino_t inode_of(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<unsigned char> plan_named(const std::string& name) {
  auto plan = make_row(TABLE_TYPE_PLAN);
  set_text(plan, TABLE_TYPE_PLAN, "name", name);
  return plan;
}

std::string plan_name(int id) {
  const auto row = stored_row(TABLE_TYPE_PLAN, id);
  return row.empty() ? "" : get_text(row.data(), TABLE_TYPE_PLAN, "name");
}

// Commits the SQL on config.db in a process that is killed right after, so the log it wrote stays next to the
// file. false when the process did not end that way.
bool commit_and_get_killed(const std::string& sql) {
  const pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open("config.db", &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != 0)
      _exit(1);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs a read on another thread and waits for it (bounded: a read that waited for the writer fails the test
// instead of hanging it).
template <typename F>
bool read_elsewhere(F&& read) {
  auto done = std::async(std::launch::async, std::forward<F>(read));
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

class CnfRead : public testing::Test {
 protected:
  void SetUp() override {
    db_notify_init();
    ASSERT_EQ(cnf_init(0, 0), 0);
    ASSERT_EQ(rtdb_init(), 0);
    take_changes();
  }
  void TearDown() override {
    while (cnf_rollback_transaction() == 0) {
    }
    while (rtdb_rollback_transaction() == 0) {
    }
    db_notify_shutdown();
    rtdb_close();
    cnf_close();
  }
  std::string config() const { return dir_.file("config.db"); }

  DbScratchDir dir_;
};

using CnfReadThreads = CnfRead;
using CnfReadFiles = CnfRead;

// A client's batch reads its own uncommitted rows; another thread meanwhile reads the committed state without
// waiting for the batch, and hears of the batch's changes only once they are committed.
TEST_F(CnfReadThreads, ABatchReadsItsOwnRowsOthersOnlyCommittedOnesWithoutWaiting) {
  EXPECT_EQ(cnf_context()->wal, 1);
  EXPECT_TRUE(fs::exists(config() + "-wal"));
  EXPECT_NE(cnf_read_context(), cnf_context());
  auto plan = plan_named("before");
  int plan_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), &plan_id), 1);
  EXPECT_EQ(plan_name(plan_id), "before");  // a write outside a transaction is read back at once
  take_changes();

  ASSERT_EQ(dbapi_begin(0), 0);
  EXPECT_EQ(cnf_read_context(), cnf_context());
  auto lift = make_row(TABLE_TYPE_LIFT);
  set_row_id(lift, -1);
  int lift_id = 0;
  ASSERT_EQ(dbapi_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  set_text(plan, TABLE_TYPE_PLAN, "name", "during");
  ASSERT_EQ(dbapi_update(TABLE_TYPE_PLAN, plan.data()), 1);
  DB_ROWS rows;
  int size = 0;
  ASSERT_EQ(dbapi_get_item(TABLE_TYPE_LIFT, lift_id, &rows, &size), 1);
  EXPECT_EQ(rows.count, 1);
  EXPECT_EQ(plan_name(plan_id), "during");

  bool lift_seen = true;
  std::string name;
  int lifts = -1, port = 0;
  ASSERT_TRUE(read_elsewhere([&] {
    lift_seen = !stored_row(TABLE_TYPE_LIFT, lift_id).empty();
    name = plan_name(plan_id);
    lifts = row_count(TABLE_TYPE_LIFT);
    EXPECT_EQ(cnf_get_listen_port(&port), 0);
  }));
  EXPECT_FALSE(lift_seen);
  EXPECT_EQ(name, "before");
  EXPECT_EQ(lifts, 0);
  EXPECT_EQ(port, 7008);
  EXPECT_TRUE(pending_changes().empty());

  ASSERT_EQ(dbapi_commit(), 0);
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_LIFT, lift_id, DB_ROW_INSERTED},
                                                 {TABLE_TYPE_PLAN, plan_id, DB_ROW_UPDATED}}));
  ASSERT_TRUE(read_elsewhere([&] {
    lift_seen = !stored_row(TABLE_TYPE_LIFT, lift_id).empty();
    name = plan_name(plan_id);
  }));
  EXPECT_TRUE(lift_seen);
  EXPECT_EQ(name, "during");
}

// Another thread's transaction (the scheduler's, the call server's): a dispatch turn while it is open hands
// out none of its changes, so a client that hears of a change and reads the row finds the change stored.
TEST_F(CnfReadThreads, AnotherThreadsChangesAreAnnouncedAfterItsCommit) {
  auto plan = plan_named("old");
  int plan_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), &plan_id), 1);
  take_changes();

  std::atomic<bool> written{false}, commit{false};
  std::thread writer([&] {
    ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
    auto row = plan;
    set_text(row, TABLE_TYPE_PLAN, "name", "new");
    EXPECT_EQ(cnf_update(TABLE_TYPE_PLAN, row.data()), 1);
    written = true;
    EXPECT_TRUE(wait_for(commit)) << "the main thread never let it commit";
    EXPECT_EQ(cnf_end_transaction(), DB_TXN_ENDED);
  });
  EXPECT_TRUE(wait_for(written)) << "the writer did not update the row";  // still joined below
  EXPECT_TRUE(take_changes().empty());
  EXPECT_EQ(plan_name(plan_id), "old");
  commit = true;
  writer.join();
  EXPECT_EQ(take_changes(), (std::vector<CHANGE>{{TABLE_TYPE_PLAN, plan_id, DB_ROW_UPDATED}}));
  EXPECT_EQ(plan_name(plan_id), "new");
}

// A process killed right after its commit leaves its log next to config.db. An import then replaces config.db:
// the log is folded into the old file and removed first, never played into the new one; while another
// connection has config.db open the replacement is refused and the file stays.
TEST_F(CnfReadFiles, AnImportNeverTakesTheOldFilesLog) {
  auto kept = plan_named("kept");
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, kept.data(), nullptr), 1);
  ASSERT_EQ(db_export_xml(cnf_context(), "export.xml", CNF_DB_VERSION), DB_XML_OK);
  cnf_close();

  ASSERT_TRUE(commit_and_get_killed("INSERT INTO PLAN (name) VALUES ('ghost')"));
  ASSERT_GT(fs::file_size(config() + "-wal"), 0u);
  ASSERT_TRUE(fs::exists(config() + "-shm"));

  std::string why;
  {
    // Another process at work on config.db (here a connection of this one): refused, nothing changes.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(config().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM PLAN", nullptr, nullptr, nullptr), SQLITE_OK);
    const ino_t inode = inode_of(config());
    ASSERT_EQ(cnf_build_import_db("export.xml", 0, &why), 0) << why;
    EXPECT_EQ(cnf_replace_config_db(&why), 1);
    EXPECT_EQ(why, "config.db-wal exists: config.db is in use");
    EXPECT_EQ(inode_of(config()), inode);
    EXPECT_EQ(sql_value(config(), "SELECT group_concat(name) FROM PLAN"), "kept,ghost");
    sqlite3_close(other);
  }

  ASSERT_EQ(cnf_replace_config_db(&why), 0) << why;
  EXPECT_FALSE(fs::exists(config() + "-wal"));
  EXPECT_FALSE(fs::exists(config() + "-shm"));
  EXPECT_FALSE(fs::exists(dir_.file("config-import.db")));
  EXPECT_EQ(sql_value(config(), "SELECT group_concat(name) FROM PLAN"), "kept");
  EXPECT_EQ(sql_value(config(), "PRAGMA integrity_check"), "ok");

  // The server's next start opens the imported file in WAL mode with its read connection.
  ASSERT_EQ(cnf_init(0, 0), 0);
  EXPECT_EQ(cnf_context()->wal, 1);
  EXPECT_NE(cnf_read_context(), cnf_context());
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 1);
}

// A database of another version whose last writer was killed after its commit: the migration exports what the
// log holds too, and the converted file is sound with no log of the old one next to it.
TEST_F(CnfReadFiles, AMigrationTakesTheLogsCommittedRowsAlong) {
  cnf_close();
  ASSERT_TRUE(commit_and_get_killed(
      "UPDATE PARAM SET value = '2085033099' WHERE name = 'db_version'; INSERT INTO PLAN (name) VALUES ('logged')"));
  ASSERT_GT(fs::file_size(config() + "-wal"), 0u);

  ASSERT_EQ(cnf_init(0, 0), 0);
  EXPECT_EQ(sql_value(config(), "SELECT value FROM PARAM WHERE name = 'db_version'"), std::to_string(CNF_DB_VERSION));
  EXPECT_EQ(sql_value(config(), "SELECT group_concat(name) FROM PLAN"), "logged");
  EXPECT_EQ(sql_value(config(), "PRAGMA integrity_check"), "ok");
  cnf_close();
  EXPECT_FALSE(fs::exists(config() + "-wal"));
  EXPECT_FALSE(fs::exists(config() + "-shm"));
}

// A writer killed in the middle of its writes loses none that it had committed, and the file stays sound.
TEST_F(CnfReadFiles, KillMidWriteLosesNothingCommitted) {
  cnf_close();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (cnf_init(0, 0) != 0) _exit(1);
    for (int i = 0;; ++i) {
      auto plan = plan_named("p" + std::to_string(i));
      int id = 0;
      if (cnf_insert(TABLE_TYPE_PLAN, plan.data(), &id) != CNF_DONE) _exit(1);
      if (write(fds[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(1);
    }
  }
  close(fds[1]);
  std::vector<int> committed;
  int id = 0;
  while (committed.size() < 300 && read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
    committed.push_back(id);
  }
  kill(child, SIGKILL);
  while (read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) committed.push_back(id);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(committed.size(), 300u);
  EXPECT_TRUE(fs::exists(config() + "-wal"));

  ASSERT_EQ(cnf_init(0, 0), 0);
  for (int committed_id : committed) {
    EXPECT_EQ(cnf_row_exists(TABLE_TYPE_PLAN, committed_id), 1) << committed_id;
  }
  EXPECT_EQ(sql_value(config(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
