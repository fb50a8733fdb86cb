// The record writer: call records leave the SIP thread and reach the configuration database in groups.
//
// A call record is a job that writes the rows of one record (see call_records.h). While the writer runs,
// records are queued in the order they are posted and its own thread writes them: it opens one
// configuration transaction, writes records until the queue is empty or the group has been open for
// CALL_RECORD_GROUP_WINDOW_MS, and commits (one sync for the whole group). The change notifications of a
// group's rows are held back and posted only after the group committed, so a client never hears of a row
// that a crash could still take away. A group that fails (a record that reports failure, a failed begin or
// commit) is rolled back and its records are written again one by one, each in a transaction of its own;
// a record that still fails is logged with its content.
//
// When the writer does not run (tests, tools), a posted record is written at once on the caller's thread.
//
// Threads: post, backlog and flush from any thread; start and stop from the thread that owns the call
// server's lifecycle. The queue's lock is a leaf: it is never held while a record is written, so the writer
// waits for the configuration gate (a client's batch) without ever holding up a thread that posts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The longest a group stays open while records keep coming.
inline constexpr uint32_t CALL_RECORD_GROUP_WINDOW_MS = 10;

struct CALL_RECORD {
  // Writes the record; again is true when it runs once more after its group failed (it logs nothing new
  // then). 0 written, 1 not.
  std::function<int(bool again)> write;
  // The record's content for the log when it cannot be written.
  std::string text;
};

// Starts the writer thread. 0, or 1 when it already runs.
int call_record_writer_start();
// Writes every record still queued, then ends the thread. Nothing when it does not run.
void call_record_writer_stop();
// 1 while the writer thread runs.
int call_record_writer_running();

// Queues the record (writer running: 0) or writes it at once (the record's own result).
int call_record_writer_post(CALL_RECORD record);
// Records posted and not yet written (queued or in the open group).
size_t call_record_writer_backlog();
// Waits until every record posted before the call has been written (or given up). Returns at once when
// the writer does not run.
void call_record_writer_flush();
