// Change notifications and the change list of the configuration transaction.
//
// Every write of either database posts one NOTIFICATION row in the runtime database (db_notify). Once per turn
// the TCP server thread collects them (db_notify_dispatch): it hands the turn's changes to the logged-in
// connections through the client sink that the server installs, then calls the in-process listeners.
//
// While a configuration transaction is open, its owner records the inserts that replaced a client's temporary
// (negative) id and every deletion in the change list. Later writes of the same transaction name rows by their
// temporary ids (db_change_map_id), and at the end of the transaction the cascade rules rewrite or delete the
// rows that depend on them (db_cascade_apply).
//
// Threads: db_notify may be called from every thread. db_notify_dispatch runs on the TCP server thread; the
// sink and the listeners run there with no lock held, so they may write and post (delivered next turn). The
// change list is touched only by the thread that owns the open configuration transaction, which the
// configuration gate serialises; a write of any other thread is never recorded.
// Lock order: configuration gate, runtime gate, notification lock, insert lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/db/sql.h"

// NOTIFICATION.state: what happened to the row.
enum DB_ROW_STATE : int32_t {
  DB_ROW_REMOVED = 0,
  DB_ROW_UPDATED = 1,
  DB_ROW_INSERTED = 2,
};

// An in-process listener of changes: table type and row id (neither the state nor the writer).
using DB_CHANGE_LISTENER = void (*)(int table_type, int row_id);

// One change as the clients' change-notification message carries it.
struct DB_NOTIFY_ITEM {
  int32_t table_type;  // TABLE_TYPE
  int32_t row_id;
  int32_t state;  // DB_ROW_STATE
};

// Hands one turn's changes, in posting order, to every logged-in user or communicator connection (lift
// connections and connections that have not logged in get nothing). Called by db_notify_dispatch on the TCP
// server thread only in turns with at least one change, with no lock held.
using DB_NOTIFY_CLIENT_SINK = void (*)(const DB_NOTIFY_ITEM* items, size_t count, void* arg);

// CHANGE_ENTRY.operation.
inline constexpr int32_t DB_CHANGE_NEW_ID = 1;   // a temporary id received its real id
inline constexpr int32_t DB_CHANGE_DELETED = 2;  // a row was deleted

// One entry of the change list, in recording order.
struct CHANGE_ENTRY {
  int32_t table_type;
  int32_t operation;  // DB_CHANGE_NEW_ID or DB_CHANGE_DELETED
  int32_t old_id;     // the temporary id (new id), the deleted id (deleted)
  int32_t new_id;     // the real id (new id), 0 (deleted)
};

// One cascade rule: when a row of the referenced table receives its real id (trigger DB_CHANGE_NEW_ID) or is
// deleted (DB_CHANGE_DELETED), the action runs on the dependent table and every dependent row that held the
// old id is announced with the notified state. The statements run on the database of the dependent table.
struct CASCADE_RULE {
  uint32_t dependent_type;   // TABLE_TYPE of the table that holds the reference
  uint32_t referenced_type;  // TABLE_TYPE of the table the reference points to
  uint32_t trigger;          // DB_CHANGE_NEW_ID or DB_CHANGE_DELETED
  uint32_t notified_state;   // DB_ROW_UPDATED (rewritten, cleared) or DB_ROW_REMOVED (deleted)
  const char* column;        // the reference column of the dependent table
  const char* action_sql;    // bound: (new id, old id) for DB_CHANGE_NEW_ID, (old id) for DB_CHANGE_DELETED
};

// Number of cascade rules: each of the 53 references once per trigger.
inline constexpr size_t DB_CASCADE_RULE_COUNT = 106;

// ---- lifecycle ---------------------------------------------------------------------------------------------

// Empties the pending count, the listener list and the client sink. Called at start before the configuration
// database is opened.
void db_notify_init();
// Drops the listeners and the client sink; called after the TCP server thread has ended.
void db_notify_shutdown();

// Appends a listener; it stays until shutdown. 0 appended, 1 not (null function).
int db_notify_register(DB_CHANGE_LISTENER listener);

// Installs the function that delivers each turn's changes to the connections (null: none).
void db_notify_set_client_sink(DB_NOTIFY_CLIENT_SINK sink, void* arg);

// ---- posting and dispatch ----------------------------------------------------------------------------------

// Posts one change as a NOTIFICATION row of the runtime database. Refuses row id 0 and every negative
// (temporary) id. 0 posted, 1 not. A rollback does not withdraw a posted notification, except a client batch's
// own (its runtime transaction rolls them back with it).
// Before the runtime database exists (the start-up of the configuration database) no client can be connected,
// so the change is dropped without a log line. Writers do not check the result: the row they announce is
// written either way, and a post the engine could not store is logged there.
int db_notify(int row_id, int table_type, int state);

// Holding back: between db_notify_hold and db_notify_release or db_notify_drop, the calling thread's posts are
// kept in order instead of being posted, so a writer that commits many rows at once announces them only once
// they are stored. Release posts them (0, or 1 when one could not be posted); drop forgets them. Per thread.
// Holds nest (the configuration transaction holds its owner's posts too): the posts go out when the outermost
// hold is released, and a drop at any depth forgets every post held so far.
void db_notify_hold();
int db_notify_release();
void db_notify_drop();

// One turn of the TCP server thread: takes every pending change out of the NOTIFICATION table, hands them to
// the client sink, then calls every listener once per change in registration order. A turn without posts
// costs no statement. Returns 0.
int db_notify_dispatch();

// ---- change list -------------------------------------------------------------------------------------------

// Records a change when the calling thread owns the open configuration transaction. Only a negative
// temporary id that received a real id is recorded as DB_CHANGE_NEW_ID (an insert that carried a positive id
// moves no references), and only a positive id as DB_CHANGE_DELETED.
void db_change_record(int table_type, int operation, int old_id, int new_id);

// The real id that the open transaction gave the temporary id of this table, or 0 (also for any thread other
// than the transaction's owner).
int db_change_map_id(int table_type, int id);

// Empties the change list (owner of the open configuration transaction only).
void db_change_list_clear();

// Applies the cascade rules to every recorded change, in recording order, inside the still open configuration
// transaction; statements on runtime tables run at once on the runtime database. The cascade does not
// recurse. Called by cnf_end_transaction before its commit, which it fails by DB_FAILED (a dependent row may
// still hold an old id).
[[nodiscard]] DB_RESULT db_cascade_apply();

// The cascade rules in table order (DB_CASCADE_RULE_COUNT of them).
const CASCADE_RULE* db_cascade_rules();
