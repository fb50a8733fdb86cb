// Row records of the runtime database "runtime_db" (in memory, empty at every start).
//
// Records named after their tables, packed and little-endian; clients read them byte for
// byte through the configuration requests but cannot write them.
//
// Each table is written down once, as its column list: name, kind, offset, size and
// flags of every column in table order. The record, its descriptor (tables.cpp) and
// the compile-time checks of its size and of every column's offset and size are all
// derived from that list (see table_def.h).
#pragma once

#include "common/db/table_def.h"

// CONNECTION: type 11, row size 136, 9 columns.
// One row per accepted client connection: the user, lift or communicator id of its
// login (0 until then), peer address and ports; state 2 when added, 1 after a login.
#define QX_COLUMNS_CONNECTION(COL, R)           \
  COL(R, id, INTEGER, 4, 4, PK)                 \
  COL(R, user_id, INTEGER, 8, 4, NONE)          \
  COL(R, lift_id, INTEGER, 12, 4, NONE)         \
  COL(R, communicator_id, INTEGER, 16, 4, NONE) \
  COL(R, ip_addr, TEXT, 20, 100, NONE)          \
  COL(R, lport, INTEGER, 120, 4, NONE)          \
  COL(R, rport, INTEGER, 124, 4, NONE)          \
  COL(R, timestamp, TIMESTAMP, 128, 4, NONE)    \
  COL(R, state, INTEGER, 132, 4, NONE)

// TUNNEL: type 12, row size 24, 5 columns.
// One row per open tunnel end: conn_id is the CONNECTION row holding the end,
// itunnel_id the inverse end on the peer connection.
#define QX_COLUMNS_TUNNEL(COL, R)           \
  COL(R, id, INTEGER, 4, 4, PK)             \
  COL(R, conn_id, INTEGER, 8, 4, NONE)      \
  COL(R, itunnel_id, INTEGER, 12, 4, NONE)  \
  COL(R, timestamp, TIMESTAMP, 16, 4, NONE) \
  COL(R, state, INTEGER, 20, 4, NONE)

// NOTIFICATION: type 7, row size 24, 5 columns.
// One row per posted change: table type, row id and state (0 removed, 1 updated,
// 2 inserted).
#define QX_COLUMNS_NOTIFICATION(COL, R)   \
  COL(R, id, INTEGER, 4, 4, PK)           \
  COL(R, table_type, INTEGER, 8, 4, NONE) \
  COL(R, row_id, INTEGER, 12, 4, NONE)    \
  COL(R, state, INTEGER, 16, 4, NONE)     \
  COL(R, timestamp, TIMESTAMP, 20, 4, NONE)

// LINE_STATE: type 16, row size 5172, 19 columns.
// One row per SIP line set up by the lines layer, keyed to LINE_CFG by line_cfg_id.
// password is plain TEXT here.
#define QX_COLUMNS_LINE_STATE(COL, R)                  \
  COL(R, id, INTEGER, 4, 4, PK_AI)                     \
  COL(R, line_cfg_id, INTEGER, 8, 4, NONE)             \
  COL(R, remove_after_call, INTEGER, 12, 4, NONE)      \
  COL(R, reconfigure_after_call, INTEGER, 16, 4, NONE) \
  COL(R, active_calls, INTEGER, 20, 4, NONE)           \
  COL(R, line_id, INTEGER, 24, 4, NONE)                \
  COL(R, domain, TEXT, 28, 512, NONE)                  \
  COL(R, username, TEXT, 540, 512, NONE)               \
  COL(R, authname, TEXT, 1052, 512, NONE)              \
  COL(R, password, TEXT, 1564, 512, NONE)              \
  COL(R, reg_state_code, INTEGER, 2076, 4, NONE)       \
  COL(R, reg_state_string, TEXT, 2080, 2048, NONE)     \
  COL(R, registered, INTEGER, 4128, 4, NONE)           \
  COL(R, active, INTEGER, 4132, 4, NONE)               \
  COL(R, state, INTEGER, 4136, 4, NONE)                \
  COL(R, timestamp, TIMESTAMP, 4140, 4, NONE)          \
  COL(R, server, TEXT, 4144, 512, NONE)                \
  COL(R, registrar, TEXT, 4656, 512, NONE)             \
  COL(R, reg_timeout, INTEGER, 5168, 4, NONE)

// LINES_STATE: type 14, row size 4244, 13 columns.
// The state of the line set as a whole; state 2 means the SIP stack failed to start.
#define QX_COLUMNS_LINES_STATE(COL, R)              \
  COL(R, id, INTEGER, 4, 4, PK_AI)                  \
  COL(R, local_port, INTEGER, 8, 4, NONE)           \
  COL(R, maximum_lines_count, INTEGER, 12, 4, NONE) \
  COL(R, maximum_calls, INTEGER, 16, 4, NONE)       \
  COL(R, remove_after_call, INTEGER, 20, 4, NONE)   \
  COL(R, state, INTEGER, 24, 4, NONE)               \
  COL(R, state_string, TEXT, 28, 100, NONE)         \
  COL(R, timestamp, TIMESTAMP, 128, 4, NONE)        \
  COL(R, log_pjsip, INTEGER, 132, 4, NONE)          \
  COL(R, rtp_type, INTEGER, 136, 4, NONE)           \
  COL(R, transport_type, INTEGER, 140, 4, NONE)     \
  COL(R, certificate, TEXT, 144, 4096, NONE)        \
  COL(R, rtp_port, INTEGER, 4240, 4, NONE)

// CHECKING_CALL_PROCESSOR: type 17, row size 528, 4 columns.
// One row per registered call processor: its name and a handle meaningful only
// inside the server process.
#define QX_COLUMNS_CHECKING_CALL_PROCESSOR(COL, R) \
  COL(R, id, INTEGER, 4, 4, PK_AI)                 \
  COL(R, name, TEXT, 8, 512, NONE)                 \
  COL(R, p_struct_pointer, INTEGER, 520, 4, NONE)  \
  COL(R, timestamp, TIMESTAMP, 524, 4, NONE)

// FS_ROOT: type 20, row size 128, 5 columns.
// One row per drive usable by the file storages, with free and total bytes.
#define QX_COLUMNS_FS_ROOT(COL, R)          \
  COL(R, id, INTEGER, 4, 4, PK_AI)          \
  COL(R, drive, TEXT, 8, 100, NONE)         \
  COL(R, free_size, INTEGER, 108, 8, NONE)  \
  COL(R, total_size, INTEGER, 116, 8, NONE) \
  COL(R, timestamp, TIMESTAMP, 124, 4, NONE)

// TASK_STATE: type 37, row size 1636, 12 columns.
// The outcome of a scheduled task: task_id is the TASK row.
#define QX_COLUMNS_TASK_STATE(COL, R)       \
  COL(R, id, INTEGER, 4, 4, PK_AI)          \
  COL(R, task_id, INTEGER, 8, 4, NONE)      \
  COL(R, result1, INTEGER, 12, 4, NONE)     \
  COL(R, result2, INTEGER, 16, 4, NONE)     \
  COL(R, result3, INTEGER, 20, 4, NONE)     \
  COL(R, result4, INTEGER, 24, 4, NONE)     \
  COL(R, strresult1, TEXT, 28, 400, NONE)   \
  COL(R, strresult2, TEXT, 428, 400, NONE)  \
  COL(R, strresult3, TEXT, 828, 400, NONE)  \
  COL(R, strresult4, TEXT, 1228, 400, NONE) \
  COL(R, state, INTEGER, 1628, 4, NONE)     \
  COL(R, timestamp, TIMESTAMP, 1632, 4, NONE)

// TIME: type 39, row size 20, 4 columns.
// The server's clock as one row.
#define QX_COLUMNS_TIME(COL, R)       \
  COL(R, id, INTEGER, 4, 4, PK_AI)    \
  COL(R, time, INTEGER, 8, 4, NONE)   \
  COL(R, state, INTEGER, 12, 4, NONE) \
  COL(R, timestamp, TIMESTAMP, 16, 4, NONE)

// Record, table, TABLE_TYPE and row size, in the database's creation order.
#define QX_RUNTIME_TABLES(TAB)                                   \
  TAB(CONNECTION, CONNECTION, 11, 136)                           \
  TAB(TUNNEL, TUNNEL, 12, 24)                                    \
  TAB(NOTIFICATION, NOTIFICATION, 7, 24)                         \
  TAB(LINE_STATE, LINE_STATE, 16, 5172)                          \
  TAB(LINES_STATE, LINES_STATE, 14, 4244)                        \
  TAB(CHECKING_CALL_PROCESSOR, CHECKING_CALL_PROCESSOR, 17, 528) \
  TAB(FS_ROOT, FS_ROOT, 20, 128)                                 \
  TAB(TASK_STATE, TASK_STATE, 37, 1636)                          \
  TAB(TIME, TIME, 39, 20)

#pragma pack(push, 1)
QX_RUNTIME_TABLES(QX_DEFINE_RECORD)
#pragma pack(pop)
