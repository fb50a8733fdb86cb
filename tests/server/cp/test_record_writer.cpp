// The record writer with the call server running: records of one call land in order in one group while a
// client's batch holds the configuration gate, a group that fails is written again record by record (and a
// record that still fails is logged with its content), notifications follow the commit, and a new call is
// refused with 503 once the record queue or the SIP thread's backlog passes its bound.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fake_cp_fixture.h"
#include "server/cp/call_record_writer.h"
#include "server/cp/call_records.h"

namespace fake_cp {
namespace {

constexpr int kLine = 1;
const char* const kNumber = "0601234567";

// A client's batch on a thread of its own: it holds the configuration gate from construction to release().
class ClientBatch {
 public:
  ClientBatch() {
    std::promise<void> begun;
    auto ready = begun.get_future();
    thread_ = std::thread([this, &begun] {
      const int r = cnf_begin_transaction();
      begun.set_value();
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return done_; });
      if (r == DB_TXN_BEGUN) (void)cnf_rollback_transaction();
    });
    ready.wait();
  }
  ~ClientBatch() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The changes handed to the clients by one dispatch turn.
std::vector<DB_NOTIFY_ITEM> g_seen;
void collect(const DB_NOTIFY_ITEM* items, size_t count, void*) { g_seen.insert(g_seen.end(), items, items + count); }

int inserted(int table_type) {
  int n = 0;
  for (const auto& item : g_seen) n += item.table_type == table_type && item.state == DB_ROW_INSERTED ? 1 : 0;
  return n;
}

class RecordWriter : public CpmTest {
 protected:
  void SetUp() override {
    CpmTest::SetUp();
    LOG_CONFIG cfg{};
    cfg.max_files = 2;
    cfg.max_file_size = 10000000;
    std::snprintf(cfg.log_dir, sizeof cfg.log_dir, "%s/logs", dir_.c_str());
    log_init(&cfg);
    g_seen.clear();
    db_notify_set_client_sink(collect, nullptr);
    add_line(kLine, false);
  }
  void TearDown() override {
    CpmTest::TearDown();
    log_close();
  }
  std::string log_text() {
    std::ifstream in(dir_ + "/logs/log000.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// While a client's batch holds the gate, the records of a call wait in the queue without holding up the
// caller; released, they land in posting order: the lift the first record created is the one the error
// reports name, and the ended report solves the one that began.
TEST_F(RecordWriter, RecordsOfOneCallLandInOrder) {
  const int tel_num = add_tel_num(kNumber, "DB_P100");
  add_lift(tel_num, "00000001");
  db_notify_dispatch();
  g_seen.clear();
  {
    ClientBatch batch;
    ASSERT_EQ(qx_srv_cpm_store_checking_call(kNumber, 1, "SUCCESS", "00000042", CHECKING_CALL_INCOMING), 0);
    ASSERT_EQ(qx_srv_cpm_store_error_report(kNumber, "00000042", ERROR_CALL_TYPE_BATTERY_FAILED, 0, 2, 3), 0);
    phone().advance(2000);
    ASSERT_EQ(qx_srv_cpm_store_error_report(kNumber, "00000042", ERROR_CALL_TYPE_BATTERY_FAILED, 1, 2, 3), 0);
    EXPECT_EQ(call_record_writer_backlog(), 3u);
    batch.release();
  }
  const auto lifts = rows_of<LIFT_S>(TABLE_TYPE_LIFT, "lift_id=?", {std::string("00000042")});
  ASSERT_EQ(lifts.size(), 1u);
  const auto checking = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(checking.size(), 1u);
  EXPECT_EQ(checking[0].lift, lifts[0].id);
  const auto errors = rows_of<ERROR_CALL>(TABLE_TYPE_ERROR_CALL);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_LT(errors[0].id, errors[1].id);
  EXPECT_EQ(errors[0].call_state, 0);
  EXPECT_EQ(errors[1].call_state, 1);
  for (const auto& e : errors) EXPECT_EQ(e.lift, lifts[0].id);
  EXPECT_STREQ(errors[0].note, "DB_ERROR_CALL_SOLVED_BY_SERVER");
  EXPECT_EQ(errors[0].solution_time, errors[1].time_stamp);
  EXPECT_EQ(errors[1].time_stamp - errors[0].time_stamp, 2);  // stamped when posted, not when written
  EXPECT_EQ(row_by_id<LIFT_S>(TABLE_TYPE_LIFT, lifts[0].id).last_battery_failed_error_call, errors[1].id);
  db_notify_dispatch();
  EXPECT_EQ(inserted(TABLE_TYPE_CHECKING_CALL), 1);
  EXPECT_EQ(inserted(TABLE_TYPE_ERROR_CALL), 2);
  EXPECT_EQ(inserted(TABLE_TYPE_LIFT), 1);
}

// One record of a group is refused by the database: the group is rolled back and its records are written
// one by one; the good ones are stored and announced once, the refused one is logged with its content.
TEST_F(RecordWriter, FailedGroupIsWrittenAgainRecordByRecord) {
  add_tel_num("111111111", "DB_ACCEPT");
  add_tel_num("222222222", "DB_ACCEPT");
  ASSERT_EQ(db_exec(cnf_context(),
                    "CREATE TRIGGER refuse BEFORE INSERT ON CHECKING_CALL WHEN NEW.tel_num='666666666' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    nullptr, nullptr),
            0);
  db_notify_dispatch();
  g_seen.clear();
  {
    ClientBatch batch;
    ASSERT_EQ(qx_srv_cpm_store_checking_call("111111111", 1, "SUCCESS", nullptr, CHECKING_CALL_INCOMING), 0);
    ASSERT_EQ(qx_srv_cpm_store_checking_call("666666666", 0, "TIMEOUT_OCCURED", "ID-6", CHECKING_CALL_INCOMING), 0);
    ASSERT_EQ(qx_srv_cpm_store_checking_call("222222222", 1, "SUCCESS", nullptr, CHECKING_CALL_INCOMING), 0);
    batch.release();
  }
  const auto rows = rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0].tel_num, "111111111");
  EXPECT_STREQ(rows[1].tel_num, "222222222");
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST).size(), 2u);
  db_notify_dispatch();
  EXPECT_EQ(inserted(TABLE_TYPE_CHECKING_CALL), 2);  // nothing of the rolled-back group
  const std::string log = log_text();
  EXPECT_NE(log.find("call record not written {checking call {clip : 666666666, timestamp : "), std::string::npos)
      << log;
  EXPECT_NE(log.find("result_string : TIMEOUT_OCCURED, lift_identification : ID-6"), std::string::npos);
  // Each record logs its line once, also when it was written again.
  size_t lines = 0;
  for (size_t at = log.find("new checking call inserted into database {clip : 111111111"); at != std::string::npos;
       at = log.find("new checking call inserted into database {clip : 111111111", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
}

// Past the bound on the record queue a new call is refused with 503 before any processor sees it; the call
// in progress goes on and is recorded; the refusals are logged at most once a second.
TEST_F(RecordWriter, FullRecordQueueRefusesNewCalls) {
  add_lift(add_tel_num("111111111", "DB_ACCEPT"));
  add_lift(add_tel_num("222222222", "DB_REJECT"));
  ASSERT_EQ(phone().incoming(kLine, 0, "111111111"), CP_ANSWER);
  phone().confirm(0);
  size_t refused_before = 0;
  {
    ClientBatch batch;
    for (; call_record_writer_backlog() < CPM_RECORD_BACKLOG_MAX; ++refused_before)
      ASSERT_EQ(phone().incoming(kLine, 1 + static_cast<int>(refused_before % 100), "222222222"), CP_REJECT);
    for (int call = 1; call <= 3; ++call) EXPECT_EQ(phone().incoming(kLine, call, "222222222"), CP_OVERLOADED);
    phone().advance(400);
    EXPECT_EQ(phone().incoming(kLine, 4, "222222222"), CP_OVERLOADED);
    phone().advance(700);  // a second after the first refusal: the next one logs the count
    EXPECT_EQ(phone().incoming(kLine, 5, "222222222"), CP_OVERLOADED);
    EXPECT_EQ(qx_srv_cpm_instance_count(), 1);
    phone().advance(11000);
    phone().caller_ends(0);
    batch.release();
  }
  call_record_writer_flush();
  EXPECT_EQ(phone().incoming(kLine, 6, "222222222"), CP_REJECT);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL, "tel_num=?", {std::string("111111111")}).size(), 1u);
  EXPECT_EQ(refused_before, CPM_RECORD_BACKLOG_MAX);
  EXPECT_EQ(rows_of<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL).size(), CPM_RECORD_BACKLOG_MAX + 2);
  const std::string log = log_text();
  const std::string line = "server overloaded, incoming calls refused {count : ";
  std::vector<std::string> counts;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    counts.push_back(log.substr(at + line.size(), log.find(',', at + line.size()) - at - line.size()));
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "4"}));
}

// A SIP thread that keeps its work waiting, or leaves the lifts' messages unread in its socket, past the
// bound refuses new calls the same way.
TEST_F(RecordWriter, SipBacklogRefusesNewCalls) {
  add_lift(add_tel_num("111111111", "DB_ACCEPT"));
  fake_sip_backlog_ms = CPM_SIP_BACKLOG_MAX_MS;
  EXPECT_EQ(phone().incoming(kLine, 1, "111111111"), CP_OVERLOADED);
  EXPECT_EQ(qx_srv_cpm_instance_count(), 0);
  fake_sip_backlog_ms = CPM_SIP_BACKLOG_MAX_MS - 1;
  EXPECT_EQ(phone().incoming(kLine, 2, "111111111"), CP_ANSWER);
  // SIP messages piling up in the socket's receive queue, unread.
  fake_sip_rx_queue_percent = CPM_SIP_RX_QUEUE_MAX_PERCENT;
  EXPECT_EQ(phone().incoming(kLine, 3, "111111111"), CP_OVERLOADED);
  fake_sip_rx_queue_percent = 0;
  EXPECT_EQ(phone().incoming(kLine, 4, "111111111"), CP_ANSWER);
}

}  // namespace
}  // namespace fake_cp
