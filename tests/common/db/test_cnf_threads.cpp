// The transactions under several threads on real databases: a client batch that rolls back never takes
// another thread's call records, runtime writes or notifications with it; a begin waits for the owner; only the
// owner ends; and concurrent writers, batches and dispatch turns hand every change to the listeners once.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/db/dbapi.h"
#include "test_cnf_fixture.h"

namespace {

using CnfThreads = CnfDbTest;

// Gives a thread that announced itself a moment to reach the gate. Correctness does not depend on it: a write
// that has not yet arrived when the batch ends must survive just the same.
void let_it_block() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST_F(CnfThreads, RolledBackBatchKeepsOtherThreadsWrites) {
  auto lift = make_row(TABLE_TYPE_LIFT);
  int lift_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
  auto line = make_row(TABLE_TYPE_LINE_STATE);
  int line_id = 0;
  ASSERT_EQ(rtdb_insert(TABLE_TYPE_LINE_STATE, line.data(), &line_id), 1);
  take_changes();

  // The TCP thread's batch.
  ASSERT_EQ(dbapi_begin(0), 0);
  auto batch_lift = make_row(TABLE_TYPE_LIFT);
  set_row_id(batch_lift, -1);
  int batch_lift_id = 0;
  ASSERT_EQ(dbapi_insert(TABLE_TYPE_LIFT, batch_lift.data(), &batch_lift_id), 1);

  // The SIP worker stores a call record; it also updates a line's state.
  std::atomic<bool> call_started{false}, call_done{false}, line_started{false}, line_done{false};
  int call_id = 0;
  std::thread sip([&] {
    auto call = make_row(TABLE_TYPE_ALARM_CALL);
    set_int(call, TABLE_TYPE_ALARM_CALL, "lift", lift_id);
    call_started = true;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_ALARM_CALL, call.data(), &call_id), 1);
    call_done = true;
  });
  std::thread lines([&] {
    auto row = line;
    set_int(row, TABLE_TYPE_LINE_STATE, "reg_state_code", 200);
    line_started = true;
    EXPECT_EQ(rtdb_update(TABLE_TYPE_LINE_STATE, row.data()), 1);
    line_done = true;
  });
  ASSERT_TRUE(wait_for(call_started));
  ASSERT_TRUE(wait_for(line_started));
  let_it_block();
  // Neither write can finish while the batch holds both gates: they wait instead of joining it.
  EXPECT_FALSE(call_done.load());
  EXPECT_FALSE(line_done.load());

  auto more = make_row(TABLE_TYPE_SHAFT);
  ASSERT_EQ(dbapi_insert(TABLE_TYPE_SHAFT, more.data(), nullptr), 1);
  ASSERT_EQ(dbapi_rollback(), 0);
  sip.join();
  lines.join();

  EXPECT_TRUE(stored_row(TABLE_TYPE_LIFT, batch_lift_id).empty());
  EXPECT_EQ(row_count(TABLE_TYPE_SHAFT), 0);
  auto call = stored_row(TABLE_TYPE_ALARM_CALL, call_id);
  ASSERT_FALSE(call.empty());
  EXPECT_EQ(get_int(call.data(), TABLE_TYPE_ALARM_CALL, "lift"), lift_id);
  EXPECT_EQ(get_int(stored_row(TABLE_TYPE_LINE_STATE, line_id).data(), TABLE_TYPE_LINE_STATE, "reg_state_code"), 200);

  const auto changes = take_changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), CHANGE{TABLE_TYPE_ALARM_CALL, call_id, DB_ROW_INSERTED}),
            changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), CHANGE{TABLE_TYPE_LINE_STATE, line_id, DB_ROW_UPDATED}),
            changes.end());
  EXPECT_EQ(std::find(changes.begin(), changes.end(), CHANGE{TABLE_TYPE_LIFT, batch_lift_id, DB_ROW_INSERTED}),
            changes.end());
}

TEST_F(CnfThreads, BeginWaitsForTheOwnerAndOnlyTheOwnerEnds) {
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  auto plan = make_row(TABLE_TYPE_PLAN);
  ASSERT_EQ(cnf_insert(TABLE_TYPE_PLAN, plan.data(), nullptr), 1);

  std::thread stranger([] {
    EXPECT_EQ(cnf_end_transaction(), 1);
    EXPECT_EQ(cnf_rollback_transaction(), 1);
    EXPECT_EQ(cnf_transaction_is_open(), 1);
    EXPECT_EQ(cnf_transaction_is_owner(), 0);
  });
  stranger.join();
  EXPECT_EQ(cnf_transaction_is_owner(), 1);

  std::atomic<bool> started{false}, began{false};
  std::thread second([&] {
    started = true;
    EXPECT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
    began = true;
    auto own = make_row(TABLE_TYPE_PLAN);
    EXPECT_EQ(cnf_insert(TABLE_TYPE_PLAN, own.data(), nullptr), 1);
    EXPECT_EQ(cnf_end_transaction(), 0);
  });
  ASSERT_TRUE(wait_for(started));
  let_it_block();
  EXPECT_FALSE(began.load());
  ASSERT_EQ(cnf_end_transaction(), 0);
  second.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(row_count(TABLE_TYPE_PLAN), 2);
}

// Writes of another thread made while a transaction is open are neither mapped nor recorded: its change list
// belongs to its owner.
TEST_F(CnfThreads, OtherThreadsWritesStayOutOfTheChangeList) {
  auto user = make_user("frank");
  int user_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER, user.data(), &user_id), 1);
  auto link = make_row(TABLE_TYPE_USER_LIFT);
  set_int(link, TABLE_TYPE_USER_LIFT, "user_id", user_id);
  int link_id = 0;
  ASSERT_EQ(cnf_insert(TABLE_TYPE_USER_LIFT, link.data(), &link_id), 1);

  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  std::atomic<bool> started{false};
  std::thread other([&] {
    started = true;
    EXPECT_EQ(cnf_delete(TABLE_TYPE_USER, user_id), 1);  // waits, then runs on its own
  });
  ASSERT_TRUE(wait_for(started));
  let_it_block();
  ASSERT_EQ(cnf_end_transaction(), 0);
  other.join();
  // Whenever the deletion ran, it was not the transaction's: no cascade removed the link.
  ASSERT_EQ(cnf_begin_transaction(), DB_TXN_BEGUN);
  ASSERT_EQ(cnf_end_transaction(), 0);
  EXPECT_TRUE(stored_row(TABLE_TYPE_USER, user_id).empty());
  EXPECT_FALSE(stored_row(TABLE_TYPE_USER_LIFT, link_id).empty());
}

std::mutex heard_lock;
std::map<std::pair<int, int>, int> heard;  // (type, id) -> listener calls

void counting_listener(int type, int id) {
  std::lock_guard<std::mutex> lock(heard_lock);
  ++heard[{type, id}];
}

TEST_F(CnfThreads, WritersBatchesAndDispatchTogether) {
  {
    std::lock_guard<std::mutex> lock(heard_lock);
    heard.clear();
  }
  ASSERT_EQ(db_notify_register(counting_listener), 0);
  constexpr int kWriters = 3;
  constexpr int kCallsEach = 12;
  constexpr int kBatches = 8;

  std::atomic<int> writers_left{kWriters + 1};
  std::vector<std::vector<int>> call_ids(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto call = make_row(TABLE_TYPE_CHECKING_CALL);
        set_int(call, TABLE_TYPE_CHECKING_CALL, "result", w);
        int id = 0;
        EXPECT_EQ(cnf_insert(TABLE_TYPE_CHECKING_CALL, call.data(), &id), 1);
        call_ids[static_cast<size_t>(w)].push_back(id);
      }
      --writers_left;
    });
  }
  // Client batches: a number and a lift naming it by a temporary id; every other batch rolls back.
  std::vector<int> committed_lifts;
  threads.emplace_back([&] {
    for (int b = 0; b < kBatches; ++b) {
      ASSERT_EQ(dbapi_begin(0), 0);
      auto tel = make_row(TABLE_TYPE_LIFT_TEL_NUM);
      set_row_id(tel, -1);
      set_text(tel, TABLE_TYPE_LIFT_TEL_NUM, "tel_num", "+49" + std::to_string(b));
      int tel_id = 0;
      EXPECT_EQ(dbapi_insert(TABLE_TYPE_LIFT_TEL_NUM, tel.data(), &tel_id), 1);
      auto lift = make_row(TABLE_TYPE_LIFT);
      set_int(lift, TABLE_TYPE_LIFT, "tel_num", -1);
      int lift_id = 0;
      EXPECT_EQ(dbapi_insert(TABLE_TYPE_LIFT, lift.data(), &lift_id), 1);
      if (b % 2 == 0) {
        EXPECT_EQ(dbapi_commit(), 0);
        committed_lifts.push_back(lift_id);
      } else {
        EXPECT_EQ(dbapi_rollback(), 0);
      }
    }
    --writers_left;
  });
  // The TCP thread's turns.
  std::thread tcp([&] {
    while (writers_left.load() > 0) {
      db_notify_dispatch();
      std::this_thread::yield();
    }
    db_notify_dispatch();
  });
  for (std::thread& t : threads) {
    t.join();
  }
  tcp.join();

  EXPECT_EQ(row_count(TABLE_TYPE_CHECKING_CALL), kWriters * kCallsEach);
  EXPECT_EQ(row_count(TABLE_TYPE_LIFT), kBatches / 2);
  std::lock_guard<std::mutex> lock(heard_lock);
  for (const auto& ids : call_ids) {
    for (int id : ids) {
      EXPECT_EQ((heard[{TABLE_TYPE_CHECKING_CALL, id}]), 1) << id;
    }
  }
  for (int id : committed_lifts) {
    auto lift = stored_row(TABLE_TYPE_LIFT, id);
    ASSERT_FALSE(lift.empty());
    const int tel = get_int(lift.data(), TABLE_TYPE_LIFT, "tel_num");
    EXPECT_GT(tel, 0);
    EXPECT_FALSE(stored_row(TABLE_TYPE_LIFT_TEL_NUM, tel).empty());
    EXPECT_EQ((heard[{TABLE_TYPE_LIFT, id}]), 2);  // inserted, then rewritten by the cascade
  }
}

}  // namespace
