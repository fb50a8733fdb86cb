// The engine against other processes and connections: a writer killed in the middle of its transactions
// leaves an intact database, and a lock held by another connection is waited for within the retry bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/db/sql.h"
#include "common/db/tables.h"
#include "test_sql_util.h"

namespace {

constexpr int ROWS_PER_TRANSACTION = 400;

int collect_first_cell(void* arg, int n, char** cells, char**) {
  if (n > 0 && cells[0] != nullptr) {
    *static_cast<std::string*>(arg) += cells[0];
  }
  return 0;
}

CHECKING_CALL call_row(int i) {
  CHECKING_CALL row{};
  row.size = sizeof row;
  row.time_stamp = 1700000000 + i;
  snprintf(row.tel_num, sizeof row.tel_num, "+4312345%06d", i);
  snprintf(row.lift_id, sizeof row.lift_id, "lift %d", i);
  row.lift = i;
  row.result = 1;
  snprintf(row.result_string, sizeof row.result_string, "SUCCESS");
  memset(row.note, 'n', sizeof row.note - 1);
  return row;
}

// The child: transactions of ROWS_PER_TRANSACTION inserts, forever, with a page cache so small that
// SQLite writes into the database file before each commit. Tells the parent once it is inside the second
// transaction.
[[noreturn]] void run_writer(int ready_fd) {
  DB_CONTEXT ctx;
  if (db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE) != 0 ||
      db_exec(&ctx, "PRAGMA cache_size = 4", nullptr, nullptr) != 0) {
    _exit(2);
  }
  for (int t = 0;; ++t) {
    if (db_exec(&ctx, "BEGIN TRANSACTION", nullptr, nullptr) != DB_OK) {
      _exit(3);
    }
    for (int i = 0; i < ROWS_PER_TRANSACTION; ++i) {
      CHECKING_CALL row = call_row(i);
      if (db_insert(&ctx, "CHECKING_CALL", &row, nullptr) != 0) {
        _exit(3);
      }
      if (t == 1 && i == ROWS_PER_TRANSACTION / 2) {
        (void)!write(ready_fd, "x", 1);
      }
    }
    if (db_exec(&ctx, "END TRANSACTION", nullptr, nullptr) != DB_OK) {
      _exit(3);
    }
  }
}

}  // namespace

TEST(SqlDurability, WriterKilledInsideItsTransactionsLeavesAnIntactDatabase) {
  DbScratchDir dir;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      run_writer(fds[1]);
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    // Kill at a different point of the work each round: within inserts, spills and commits.
    usleep(static_cast<useconds_t>(round * 7000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    DB_CONTEXT ctx;
    ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    std::string check;
    ASSERT_EQ(db_exec(&ctx, "PRAGMA integrity_check", collect_first_cell, &check), 0);
    EXPECT_EQ(check, "ok");
    int count = -1;
    ASSERT_EQ(db_count(&ctx, "CHECKING_CALL", nullptr, &count), 0);
    EXPECT_GE(count, ROWS_PER_TRANSACTION);
    EXPECT_EQ(count % ROWS_PER_TRANSACTION, 0) << "a transaction was kept in part";
  }
}

TEST(SqlDurability, LockOfAnotherConnectionIsWaitedForWithinTheBound) {
  DbScratchDir dir;
  DB_CONTEXT ctx;
  ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
  EXPECT_EQ(ctx.busy_sleep_ms, 100);
  EXPECT_EQ(ctx.busy_max_retries, 300);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("config.db", &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Past the bound the statement fails with SQLite's text.
  ctx.busy_sleep_ms = 5;
  ctx.busy_max_retries = 3;
  PARAM p{};
  p.size = sizeof p;
  snprintf(p.name, sizeof p.name, "a");
  {
    LogCapture log;
    EXPECT_EQ(db_insert(&ctx, "PARAM", &p, nullptr), 1);
    const std::string out = log.take();
    EXPECT_NE(out.find("err  DB] Fatal error, can't insert into table PARAM: database is locked\n"), std::string::npos)
        << out;
  }

  // Released while the statement waits: it goes through.
  ctx.busy_sleep_ms = 20;
  ctx.busy_max_retries = 300;
  int result = -1;
  std::thread writer([&] { result = db_insert(&ctx, "PARAM", &p, nullptr); });
  // The writer holds the connection's mutex for its whole statement, busy waits included.
  sqlite3_mutex* m = sqlite3_db_mutex(ctx.handle);
  while (sqlite3_mutex_try(m) == SQLITE_OK) {
    sqlite3_mutex_leave(m);
    std::this_thread::yield();
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  EXPECT_EQ(result, 0);
  sqlite3_close(other);
  int count = -1;
  ASSERT_EQ(db_count(&ctx, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 1);
}
