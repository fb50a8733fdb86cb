// The engine shared by threads: concurrent inserts each get the id of their own row, and a writer of another
// thread waits for an open transaction instead of joining it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/db/sql.h"
#include "common/db/tables.h"
#include "test_sql_util.h"

namespace {

PARAM param(const std::string& name) {
  PARAM p{};
  p.size = sizeof p;
  snprintf(p.name, sizeof p.name, "%s", name.c_str());
  snprintf(p.value, sizeof p.value, "%s", name.c_str());
  return p;
}

}  // namespace

TEST(SqlThreads, ConcurrentInsertsReadTheirOwnIds) {
  DbScratchDir dir;
  DB_CONTEXT ctx;
  ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_MEMORY), 0);
  constexpr int THREADS = 4;
  constexpr int ROWS = 250;
  std::vector<std::vector<std::pair<int, std::string>>> got(THREADS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROWS; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        PARAM p = param(name);
        int id = 0;
        if (db_insert(&ctx, "PARAM", &p, &id) != 0) {
          ++failures;
          continue;
        }
        got[static_cast<size_t>(t)].emplace_back(id, name);
        // Readers run between the writers on the same connection.
        DB_ROWS rows;
        if (db_select(&ctx, "PARAM", nullptr, &rows, 5, 0) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<int> ids;
  for (const auto& per_thread : got) {
    for (const auto& [id, name] : per_thread) {
      EXPECT_TRUE(ids.insert(id).second) << "id " << id << " handed out twice";
      DB_COND_LIST conds;
      ASSERT_EQ(conds.add("id", std::to_string(id).c_str()), 0);
      DB_ROWS rows;
      ASSERT_EQ(db_select(&ctx, "PARAM", conds.head, &rows, 0, 0), 0);
      ASSERT_EQ(rows.count, 1);
      PARAM p;
      memcpy(&p, rows.row(0), sizeof p);
      EXPECT_EQ(std::string(p.name), name) << "id " << id;
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(THREADS * ROWS));
}

// The same for a database in a file and one in memory.
class SqlThreadsOpen : public testing::TestWithParam<int> {};

TEST_P(SqlThreadsOpen, WriterWaitsForAnOpenTransactionAndSurvivesItsRollback) {
  DbScratchDir dir;
  DB_CONTEXT ctx;
  ASSERT_EQ(db_open(&ctx, "config", &DB_CONFIG_DESCRIPTOR, GetParam()), 0);

  // The owner of a transaction holds the gate from BEGIN to ROLLBACK.
  ctx.gate.lock();
  ASSERT_EQ(db_exec(&ctx, "BEGIN TRANSACTION", nullptr, nullptr), 0);
  PARAM mine = param("owner");
  ASSERT_EQ(db_insert(&ctx, "PARAM", &mine, nullptr), 0);

  std::atomic<bool> done{false};
  int result = -1;
  std::thread other([&] {
    PARAM theirs = param("other thread");
    result = db_insert(&ctx, "PARAM", &theirs, nullptr);
    done = true;
  });
  // Readers do not wait: they see the open transaction's row.
  int count = -1;
  ASSERT_EQ(db_count(&ctx, "PARAM", nullptr, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(done.load());  // still waiting: the gate is held

  ASSERT_EQ(db_exec(&ctx, "ROLLBACK TRANSACTION", nullptr, nullptr), 0);
  ctx.gate.unlock();
  other.join();
  EXPECT_EQ(result, 0);

  DB_ROWS rows;
  ASSERT_EQ(db_select(&ctx, "PARAM", nullptr, &rows, 0, 0), 0);
  ASSERT_EQ(rows.count, 1);
  PARAM p;
  memcpy(&p, rows.row(0), sizeof p);
  EXPECT_STREQ(p.name, "other thread");
}

INSTANTIATE_TEST_SUITE_P(SqlThreads, SqlThreadsOpen, testing::Values(DB_OPEN_FILE, DB_OPEN_MEMORY),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == DB_OPEN_FILE ? "File" : "Memory");
                         });
