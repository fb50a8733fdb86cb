// The record writer (see call_record_writer.h).
//
// DESIGN
// One thread, one FIFO. The writer takes records out of the queue one at a time while its group is open,
// so a record posted during a group's window joins that group and the order of the queue is the order of
// the rows. in_flight counts the records taken but not yet settled, so backlog and flush see them too.
// Lock order: configuration gate, runtime gate, notification lock, insert lock are taken only by the
// records and the transaction calls, never while mu_ is held; mu_ is a leaf.
#include "server/cp/call_record_writer.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/log.h"

namespace {

using Clock = std::chrono::steady_clock;

class RecordWriter {
 public:
  int start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return 1;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    running_ = true;
    return 0;
  }

  void stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      t = std::move(thread_);
    }
    work_.notify_all();
    t.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }

  bool running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }

  // false when the writer does not run (the caller writes the record itself).
  bool post(CALL_RECORD& record) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_ || stop_) return false;
      queue_.push_back(std::move(record));
      ++posted_;
    }
    work_.notify_one();
    return true;
  }

  size_t backlog() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size() + in_flight_;
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = posted_;
    settled_cv_.wait(lock, [&] { return settled_ >= target || !running_; });
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, and everything was written
      }
      write_group();
    }
  }

  // Takes the next record of the queue into the open group; false when there is none.
  bool take(std::vector<CALL_RECORD>* group) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return false;
    group->push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++in_flight_;
    return true;
  }

  void settle(size_t count) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_ -= count;
      settled_ += count;
    }
    settled_cv_.notify_all();
  }

  // SQLite left the transaction on its own (a failed statement it could not undo alone).
  static bool transaction_lost() {
    sqlite3* db = cnf_context()->handle;
    return db == nullptr || sqlite3_get_autocommit(db) != 0;
  }

  void write_group() {
    std::vector<CALL_RECORD> group;
    const bool began = cnf_begin_transaction() == DB_TXN_BEGUN;  // waits while a client's batch holds the gate
    bool ok = began;
    if (began) {
      const Clock::time_point opened = Clock::now();
      db_notify_hold();
      while (Clock::now() - opened < std::chrono::milliseconds(CALL_RECORD_GROUP_WINDOW_MS) && take(&group)) {
        if (group.back().write(false) != 0 || transaction_lost()) {
          ok = false;
          break;
        }
      }
      if (ok) {
        ok = cnf_end_transaction() == 0;
      } else {
        (void)cnf_rollback_transaction();
      }
      if (ok) {
        (void)db_notify_release();
      } else {
        db_notify_drop();
      }
    } else {
      take(&group);  // no group: the next record is tried alone below
    }
    if (!ok) {
      for (CALL_RECORD& record : group) write_alone(record, began);
    }
    settle(group.size());
  }

  // One record in a transaction of its own; its notifications follow its commit.
  static void write_alone(CALL_RECORD& record, bool again) {
    const int state = cnf_begin_transaction();
    if (state == DB_TXN_BEGIN_FAILED) {
      log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER, "call record not written {%s}", record.text.c_str());
      return;
    }
    db_notify_hold();
    const int written = record.write(again);
    if (cnf_end_transaction() != 0) {
      db_notify_drop();
      log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER, "call record not written {%s}", record.text.c_str());
      return;
    }
    (void)db_notify_release();
    if (written != 0)
      log_both(LOG_ERR, LOG_CAT_CALL_SERVER_MANAGER, "call record not written {%s}", record.text.c_str());
  }

  std::mutex mu_;  // leaf
  std::condition_variable work_;
  std::condition_variable settled_cv_;
  std::deque<CALL_RECORD> queue_;
  size_t in_flight_ = 0;
  uint64_t posted_ = 0;
  uint64_t settled_ = 0;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

RecordWriter& writer() {
  static RecordWriter w;
  return w;
}

}  // namespace

int call_record_writer_start() { return writer().start(); }

void call_record_writer_stop() { writer().stop(); }

int call_record_writer_running() { return writer().running() ? 1 : 0; }

int call_record_writer_post(CALL_RECORD record) {
  if (writer().post(record)) return 0;
  return record.write(false);
}

size_t call_record_writer_backlog() { return writer().backlog(); }

void call_record_writer_flush() { writer().flush(); }
