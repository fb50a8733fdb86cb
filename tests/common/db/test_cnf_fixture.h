// Shared fixture of the typed-access, notification, runtime-database and table-type tests: a scratch data
// directory with a real config.db, the runtime database in memory, the built-in Admin row, and helpers that
// build row records by column name and take the pending change notifications.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/rtdb.h"
#include "common/db/sql.h"
#include "common/db/tables.h"
#include "test_sql_util.h"

// A zeroed row record of a table type with its size field set.
inline std::vector<unsigned char> make_row(int type) {
  const TABLE_DESCRIPTOR* t = tables_by_type(type);
  std::vector<unsigned char> row(static_cast<size_t>(t->row_size), 0);
  const uint32_t size = static_cast<uint32_t>(t->row_size);
  memcpy(row.data(), &size, sizeof size);
  return row;
}

inline const COLUMN_DESCRIPTOR* column_of(int type, const char* name) {
  const COLUMN_DESCRIPTOR* c = tables_find_column(tables_by_type(type), name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

inline void set_int(std::vector<unsigned char>& row, int type, const char* column, int32_t value) {
  const COLUMN_DESCRIPTOR* c = column_of(type, column);
  memcpy(row.data() + c->offset, &value, sizeof value);
}

inline int32_t get_int(const unsigned char* row, int type, const char* column) {
  const COLUMN_DESCRIPTOR* c = column_of(type, column);
  int32_t v;
  memcpy(&v, row + c->offset, sizeof v);
  return v;
}

inline void set_text(std::vector<unsigned char>& row, int type, const char* column, const std::string& text) {
  const COLUMN_DESCRIPTOR* c = column_of(type, column);
  memset(row.data() + c->offset, 0, static_cast<size_t>(c->size));
  memcpy(row.data() + c->offset, text.data(), std::min(text.size(), static_cast<size_t>(c->size)));
}

inline std::string get_text(const unsigned char* row, int type, const char* column) {
  const COLUMN_DESCRIPTOR* c = column_of(type, column);
  const char* p = reinterpret_cast<const char*>(row + c->offset);
  return std::string(p, strnlen(p, static_cast<size_t>(c->size)));
}

inline int32_t row_id(const std::vector<unsigned char>& row) {
  int32_t id;
  memcpy(&id, row.data() + 4, sizeof id);
  return id;
}

inline void set_row_id(std::vector<unsigned char>& row, int32_t id) { memcpy(row.data() + 4, &id, sizeof id); }

// A USER record that passes the USER rules.
inline std::vector<unsigned char> make_user(const std::string& name, const std::string& password = "pw") {
  auto row = make_row(TABLE_TYPE_USER);
  set_text(row, TABLE_TYPE_USER, "username", name);
  set_text(row, TABLE_TYPE_USER, "password", password);
  return row;
}

// The stored row of a table type (configuration or runtime), or an empty vector.
inline std::vector<unsigned char> stored_row(int type, int id) {
  DB_ROWS rows;
  const int found = tables_is_runtime(type) ? rtdb_get(type, id, &rows, nullptr) : cnf_get(type, id, &rows, nullptr);
  if (found != 1 || rows.count == 0) {
    return {};
  }
  return std::vector<unsigned char>(rows.row(0), rows.row(0) + rows.row_size);
}

inline int row_count(int type) {
  int total = -1;
  if (tables_is_runtime(type)) {
    rtdb_select(type, 0, 0, nullptr, &total, nullptr);
  } else {
    cnf_select(type, 0, 0, nullptr, &total, nullptr);
  }
  return total;
}

using CHANGE = std::tuple<int, int, int>;  // table type, row id, state

// The NOTIFICATION rows posted since the last take, in posting order (read straight from the table).
inline std::vector<CHANGE> pending_changes() {
  DB_ROWS rows;
  std::vector<CHANGE> out;
  if (db_select(rtdb_context(), "NOTIFICATION", nullptr, &rows, 0, 0) == 0) {
    for (int i = 0; i < rows.count; ++i) {
      NOTIFICATION n;
      memcpy(&n, rows.row(i), sizeof n);
      out.emplace_back(n.table_type, n.row_id, n.state);
    }
  }
  return out;
}

// Takes every pending change out of the table through a dispatch turn.
inline std::vector<CHANGE> take_changes() {
  std::vector<CHANGE> out = pending_changes();
  db_notify_dispatch();
  return out;
}

// Waits until another thread sets the flag; false after 30 s, so that a thread which failed before setting it
// fails the test instead of hanging it.
inline bool wait_for(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh data directory with config.db opened, the runtime database, the notification layer and Admin.
class CnfDbTest : public testing::Test {
 protected:
  void SetUp() override {
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
    auto admin = make_user("Admin", "7q");
    set_row_id(admin, 1);
    set_int(admin, TABLE_TYPE_USER, "user_flags", 1);
    ASSERT_EQ(db_insert(cnf_context(), "USER", admin.data(), nullptr), 0);
    take_changes();
  }
  void TearDown() override {
    // A failed assertion must not leave a transaction to the next test of the same process.
    while (cnf_rollback_transaction() == 0) {
    }
    while (rtdb_rollback_transaction() == 0) {
    }
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }

  DbScratchDir dir_;
};
