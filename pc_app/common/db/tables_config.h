// Row records of the configuration database "config".
//
// Records named after their tables (USER_S and LIFT_S for USER and LIFT), packed and
// little-endian; they are also the bodies of the configuration requests, byte for byte.
//
// Each table is written down once, as its column list: name, kind, offset, size and
// flags of every column in table order. The record, its descriptor (tables.cpp) and
// the compile-time checks of its size and of every column's offset and size are all
// derived from that list (see table_def.h).
#pragma once

#include "common/db/table_def.h"

// PARAM: type 0, row size 208, 3 columns.
// One row per parameter; an integer parameter holds its value as decimal text.
#define QX_COLUMNS_PARAM(COL, R)     \
  COL(R, id, INTEGER, 4, 4, PK_AI)   \
  COL(R, name, TEXT, 8, 100, UNIQUE) \
  COL(R, value, TEXT, 108, 100, NONE)

// STATE_TABLE: type 1, row size 20, 4 columns.
#define QX_COLUMNS_STATE_TABLE(COL, R)    \
  COL(R, id, INTEGER, 4, 4, PK_AI)        \
  COL(R, table_type, INTEGER, 8, 4, NONE) \
  COL(R, row_id, INTEGER, 12, 4, NONE)    \
  COL(R, timestamp, TIMESTAMP, 16, 4, NONE)

// USER_CHANNEL_TYPE: type 5, row size 20, 4 columns.
#define QX_COLUMNS_USER_CHANNEL_TYPE(COL, R)    \
  COL(R, id, INTEGER, 4, 4, PK_AI)              \
  COL(R, user_id, INTEGER, 8, 4, NONE)          \
  COL(R, channel_type_id, INTEGER, 12, 4, NONE) \
  COL(R, timestamp, TIMESTAMP, 16, 4, NONE)

// USER_TRIGGER_TYPE: type 6, row size 20, 4 columns.
#define QX_COLUMNS_USER_TRIGGER_TYPE(COL, R)    \
  COL(R, id, INTEGER, 4, 4, PK_AI)              \
  COL(R, user_id, INTEGER, 8, 4, NONE)          \
  COL(R, trigger_type_id, INTEGER, 12, 4, NONE) \
  COL(R, timestamp, TIMESTAMP, 16, 4, NONE)

// ROLE: type 3, row size 236, 34 columns.
// The INTEGER columns after name are the role's rights and properties, 1 when given.
// reserved_1 has no meaning; it keeps the layout.
#define QX_COLUMNS_ROLE(COL, R)                                             \
  COL(R, id, INTEGER, 4, 4, PK_AI)                                          \
  COL(R, name, TEXT, 8, 100, UNIQUE)                                        \
  COL(R, default_role, INTEGER, 108, 4, NONE)                               \
  COL(R, user_management, INTEGER, 112, 4, NONE)                            \
  COL(R, role_management, INTEGER, 116, 4, NONE)                            \
  COL(R, lift_management, INTEGER, 120, 4, NONE)                            \
  COL(R, lift_management_create_lift, INTEGER, 124, 4, NONE)                \
  COL(R, lift_management_delete_lift, INTEGER, 128, 4, NONE)                \
  COL(R, group_management, INTEGER, 132, 4, NONE)                           \
  COL(R, logs_alarm_calls, INTEGER, 136, 4, NONE)                           \
  COL(R, logs_checking_calls, INTEGER, 140, 4, NONE)                        \
  COL(R, logs_outgoing_calls, INTEGER, 144, 4, NONE)                        \
  COL(R, plans, INTEGER, 148, 4, NONE)                                      \
  COL(R, maps, INTEGER, 152, 4, NONE)                                       \
  COL(R, storages, INTEGER, 156, 4, NONE)                                   \
  COL(R, planned_actions_within_all_lift_groups, INTEGER, 160, 4, NONE)     \
  COL(R, planned_actions_within_single_lift_group, INTEGER, 164, 4, NONE)   \
  COL(R, unplanned_actions_within_all_lift_groups, INTEGER, 168, 4, NONE)   \
  COL(R, unplanned_actions_within_single_lift_group, INTEGER, 172, 4, NONE) \
  COL(R, statistics, INTEGER, 176, 4, NONE)                                 \
  COL(R, checking_calls_settings, INTEGER, 180, 4, NONE)                    \
  COL(R, export_lifts, INTEGER, 184, 4, NONE)                               \
  COL(R, export_users, INTEGER, 188, 4, NONE)                               \
  COL(R, export_calls, INTEGER, 192, 4, NONE)                               \
  COL(R, import_lifts, INTEGER, 196, 4, NONE)                               \
  COL(R, import_users, INTEGER, 200, 4, NONE)                               \
  COL(R, surveillance_global_map, INTEGER, 204, 4, NONE)                    \
  COL(R, surveillance_io_modules, INTEGER, 208, 4, NONE)                    \
  COL(R, timestamp, TIMESTAMP, 212, 4, NONE)                                \
  COL(R, is_technician, INTEGER, 216, 4, NONE)                              \
  COL(R, is_dispatcher, INTEGER, 220, 4, NONE)                              \
  COL(R, email_server, INTEGER, 224, 4, NONE)                               \
  COL(R, reserved_1, INTEGER, 228, 4, NONE)                                 \
  COL(R, logs_error_calls, INTEGER, 232, 4, NONE)

// COMPANY: type 4, row size 112, 3 columns.
#define QX_COLUMNS_COMPANY(COL, R) \
  COL(R, id, INTEGER, 4, 4, PK_AI) \
  COL(R, name, TEXT, 8, 100, NONE) \
  COL(R, timestamp, TIMESTAMP, 108, 4, NONE)

// USER: type 2, row size 1348, 26 columns.
// Row id 1 is the built-in Admin; bit 0 of user_flags is the admin flag; role is a
// ROLE id. password and sip_password are PWD columns.
#define QX_COLUMNS_USER(COL, R)                      \
  COL(R, id, INTEGER, 4, 4, PK_AI)                   \
  COL(R, username, TEXT, 8, 32, UNIQUE)              \
  COL(R, password, PWD, 40, 64, NONE)                \
  COL(R, firstname, TEXT, 104, 100, NONE)            \
  COL(R, surname, TEXT, 204, 100, NONE)              \
  COL(R, tel_num, TEXT, 304, 100, NONE)              \
  COL(R, email, TEXT, 404, 100, NONE)                \
  COL(R, description, TEXT, 504, 100, NONE)          \
  COL(R, user_flags, INTEGER, 604, 4, NONE)          \
  COL(R, company, TEXT, 608, 100, NONE)              \
  COL(R, role, INTEGER, 708, 4, NONE)                \
  COL(R, is_online, INTEGER, 712, 4, NONE)           \
  COL(R, last_time_online, INTEGER, 716, 4, NONE)    \
  COL(R, sip_domain, TEXT, 720, 100, NONE)           \
  COL(R, sip_username, TEXT, 820, 100, NONE)         \
  COL(R, sip_authname, TEXT, 920, 100, NONE)         \
  COL(R, sip_password, PWD, 1020, 100, NONE)         \
  COL(R, timestamp, TIMESTAMP, 1120, 4, NONE)        \
  COL(R, sip_server, TEXT, 1124, 100, NONE)          \
  COL(R, sip_registrar, TEXT, 1224, 100, NONE)       \
  COL(R, sip_reg_timeout, INTEGER, 1324, 4, NONE)    \
  COL(R, sip_rtp_type, INTEGER, 1328, 4, NONE)       \
  COL(R, sip_transport_type, INTEGER, 1332, 4, NONE) \
  COL(R, sip_rtp_port, INTEGER, 1336, 4, NONE)       \
  COL(R, sip_port, INTEGER, 1340, 4, NONE)           \
  COL(R, sip_use_local, INTEGER, 1344, 4, NONE)

// LIFT: type 8, row size 948, 29 columns.
// sn_num is the lift's login name; tel_num is a LIFT_TEL_NUM id, lift_group a LIFT_GROUP
// id. password is a PWD column.
#define QX_COLUMNS_LIFT(COL, R)                                   \
  COL(R, id, INTEGER, 4, 4, PK_AI)                                \
  COL(R, name, TEXT, 8, 100, NONE)                                \
  COL(R, password, PWD, 108, 64, NONE)                            \
  COL(R, lift_id, TEXT, 172, 100, NONE)                           \
  COL(R, ip_address, TEXT, 272, 100, NONE)                        \
  COL(R, description, TEXT, 372, 100, NONE)                       \
  COL(R, address, TEXT, 472, 100, NONE)                           \
  COL(R, geocode, TEXT, 572, 100, NONE)                           \
  COL(R, local_plan, TEXT, 672, 100, NONE)                        \
  COL(R, lift_group, INTEGER, 772, 4, NONE)                       \
  COL(R, lift_type, INTEGER, 776, 4, NONE)                        \
  COL(R, lift_auth_type, INTEGER, 780, 4, NONE)                   \
  COL(R, plan, INTEGER, 784, 4, NONE)                             \
  COL(R, plan_pos_x, INTEGER, 788, 4, NONE)                       \
  COL(R, plan_pos_y, INTEGER, 792, 4, NONE)                       \
  COL(R, tel_num, INTEGER, 796, 4, NONE)                          \
  COL(R, sn_num, TEXT, 800, 100, NONE)                            \
  COL(R, download_cam_image, INTEGER, 900, 4, NONE)               \
  COL(R, report_was_sent, INTEGER, 904, 4, NONE)                  \
  COL(R, rescue_active, INTEGER, 908, 4, NONE)                    \
  COL(R, last_rescue_action_error_call, INTEGER, 912, 4, NONE)    \
  COL(R, last_battery_failed_error_call, INTEGER, 916, 4, NONE)   \
  COL(R, last_stucked_button_error_call, INTEGER, 920, 4, NONE)   \
  COL(R, last_audio_error_call, INTEGER, 924, 4, NONE)            \
  COL(R, rescue_enabled, INTEGER, 928, 4, NONE)                   \
  COL(R, show_plan_communicator, INTEGER, 932, 4, NONE)           \
  COL(R, show_map_communicator, INTEGER, 936, 4, NONE)            \
  COL(R, last_alarm_call_report_timestamp, INTEGER, 940, 4, NONE) \
  COL(R, timestamp, TIMESTAMP, 944, 4, NONE)

// LIFT_GROUP: type 10, row size 348, 14 columns.
// reserved_1 and reserved_2 have no meaning; they keep the layout.
#define QX_COLUMNS_LIFT_GROUP(COL, R)                              \
  COL(R, id, INTEGER, 4, 4, PK_AI)                                 \
  COL(R, name, TEXT, 8, 100, UNIQUE)                               \
  COL(R, lift_group, INTEGER, 108, 4, NONE)                        \
  COL(R, lift_type, INTEGER, 112, 4, NONE)                         \
  COL(R, lift_address, TEXT, 116, 100, NONE)                       \
  COL(R, lift_plan, INTEGER, 216, 4, NONE)                         \
  COL(R, tel_num_checking_call_periodicity, INTEGER, 220, 4, NONE) \
  COL(R, tel_num_alarm_call_resp_type, INTEGER, 224, 4, NONE)      \
  COL(R, tel_num_checking_call_resp_type, TEXT, 228, 100, NONE)    \
  COL(R, sch_first_run, INTEGER, 328, 4, NONE)                     \
  COL(R, sch_attempts, INTEGER, 332, 4, NONE)                      \
  COL(R, timestamp, TIMESTAMP, 336, 4, NONE)                       \
  COL(R, reserved_1, INTEGER, 340, 4, NONE)                        \
  COL(R, reserved_2, INTEGER, 344, 4, NONE)

// LIFT_GROUP_USER: type 28, row size 24, 5 columns.
#define QX_COLUMNS_LIFT_GROUP_USER(COL, R)   \
  COL(R, id, INTEGER, 4, 4, PK_AI)           \
  COL(R, lift_group_id, INTEGER, 8, 4, NONE) \
  COL(R, user_id, INTEGER, 12, 4, NONE)      \
  COL(R, state, INTEGER, 16, 4, NONE)        \
  COL(R, timestamp, TIMESTAMP, 20, 4, NONE)

// LINES_CFG: type 13, row size 4984, 16 columns.
// The one row of SIP settings of the whole line set. clip_length is the number of
// trailing digits by which a caller number is matched.
#define QX_COLUMNS_LINES_CFG(COL, R)                                   \
  COL(R, id, INTEGER, 4, 4, PK_AI)                                     \
  COL(R, active, INTEGER, 8, 4, NONE)                                  \
  COL(R, local_port, INTEGER, 12, 4, NONE)                             \
  COL(R, outgoing_calls_repeat_cnt, INTEGER, 16, 4, NONE)              \
  COL(R, outgoing_calls_message_format, TEXT, 20, 320, NONE)           \
  COL(R, outgoing_calls_repeat_sec_interval, INTEGER, 340, 4, NONE)    \
  COL(R, outgoing_calls_hangup_sec_interval, INTEGER, 344, 4, NONE)    \
  COL(R, outgoing_calls_max_simultaneous_calls, INTEGER, 348, 4, NONE) \
  COL(R, timestamp, TIMESTAMP, 352, 4, NONE)                           \
  COL(R, outgoing_calls_message_dest, TEXT, 356, 512, NONE)            \
  COL(R, clip_length, INTEGER, 868, 4, NONE)                           \
  COL(R, log_pjsip, INTEGER, 872, 4, NONE)                             \
  COL(R, rtp_type, INTEGER, 876, 4, NONE)                              \
  COL(R, transport_type, INTEGER, 880, 4, NONE)                        \
  COL(R, certificate, TEXT, 884, 4096, NONE)                           \
  COL(R, rtp_port, INTEGER, 4980, 4, NONE)

// LINE_CFG: type 15, row size 3116, 16 columns.
// One row per SIP line (account). password is a PWD column.
#define QX_COLUMNS_LINE_CFG(COL, R)                          \
  COL(R, id, INTEGER, 4, 4, PK_AI)                           \
  COL(R, active, INTEGER, 8, 4, NONE)                        \
  COL(R, lines_cfg_id, INTEGER, 12, 4, NONE)                 \
  COL(R, domain, TEXT, 16, 512, NONE)                        \
  COL(R, username, TEXT, 528, 512, NONE)                     \
  COL(R, authname, TEXT, 1040, 512, NONE)                    \
  COL(R, password, PWD, 1552, 512, NONE)                     \
  COL(R, max_inactivity_duration_ms, INTEGER, 2064, 4, NONE) \
  COL(R, state, INTEGER, 2068, 4, NONE)                      \
  COL(R, timestamp, TIMESTAMP, 2072, 4, NONE)                \
  COL(R, server, TEXT, 2076, 512, NONE)                      \
  COL(R, registrar, TEXT, 2588, 512, NONE)                   \
  COL(R, outgoing_calls, INTEGER, 3100, 4, NONE)             \
  COL(R, reg_timeout, INTEGER, 3104, 4, NONE)                \
  COL(R, is_local, INTEGER, 3108, 4, NONE)                   \
  COL(R, is_communicator, INTEGER, 3112, 4, NONE)

// USER_LIFT: type 9, row size 24, 5 columns.
#define QX_COLUMNS_USER_LIFT(COL, R)    \
  COL(R, id, INTEGER, 4, 4, PK_AI)      \
  COL(R, user_id, INTEGER, 8, 4, NONE)  \
  COL(R, lift_id, INTEGER, 12, 4, NONE) \
  COL(R, state, INTEGER, 16, 4, NONE)   \
  COL(R, timestamp, TIMESTAMP, 20, 4, NONE)

// FS_STORAGE: type 21, row size 738, 8 columns.
// maximum_size is a 64-bit byte limit at the unaligned offset 722.
#define QX_COLUMNS_FS_STORAGE(COL, R)         \
  COL(R, id, INTEGER, 4, 4, PK_AI)            \
  COL(R, name, TEXT, 8, 100, NONE)            \
  COL(R, type, INTEGER, 108, 4, NONE)         \
  COL(R, root, TEXT, 112, 100, NONE)          \
  COL(R, path, TEXT, 212, 510, NONE)          \
  COL(R, maximum_size, INTEGER, 722, 8, NONE) \
  COL(R, state, INTEGER, 730, 4, NONE)        \
  COL(R, timestamp, TIMESTAMP, 734, 4, NONE)

// PLAN: type 22, row size 216, 5 columns.
#define QX_COLUMNS_PLAN(COL, R)              \
  COL(R, id, INTEGER, 4, 4, PK_AI)           \
  COL(R, name, TEXT, 8, 100, NONE)           \
  COL(R, file_name, TEXT, 108, 100, NONE)    \
  COL(R, timestamp, TIMESTAMP, 208, 4, NONE) \
  COL(R, state, INTEGER, 212, 4, NONE)

// MAP: type 40, row size 1608, 5 columns.
// A row named "default" always exists.
#define QX_COLUMNS_MAP(COL, R)          \
  COL(R, id, INTEGER, 4, 4, PK_AI)      \
  COL(R, name, TEXT, 8, 100, NONE)      \
  COL(R, key, TEXT, 108, 480, NONE)     \
  COL(R, url_map, TEXT, 588, 510, NONE) \
  COL(R, url_addr, TEXT, 1098, 510, NONE)

// LIFT_TEL_NUM: type 24, row size 340, 12 columns.
// One row per telephone number of a lift. lift_checking_call_resp_type names the call
// processor; checking_call_periodicity is the expected interval of checking calls in hours.
#define QX_COLUMNS_LIFT_TEL_NUM(COL, R)                          \
  COL(R, id, INTEGER, 4, 4, PK_AI)                               \
  COL(R, tel_num, TEXT, 8, 100, UNIQUE)                          \
  COL(R, checking_call_periodicity, INTEGER, 108, 4, NONE)       \
  COL(R, lift_checking_call_resp_type, TEXT, 112, 100, NONE)     \
  COL(R, last_checking_call, INTEGER, 212, 4, NONE)              \
  COL(R, lift_alarm_call_resp_type, INTEGER, 216, 4, NONE)       \
  COL(R, last_alarm_call, INTEGER, 220, 4, NONE)                 \
  COL(R, last_checking_call_result_string, TEXT, 224, 100, NONE) \
  COL(R, last_checking_call_result, INTEGER, 324, 4, NONE)       \
  COL(R, timestamp, TIMESTAMP, 328, 4, NONE)                     \
  COL(R, state, INTEGER, 332, 4, NONE)                           \
  COL(R, checking_call_direction, INTEGER, 336, 4, NONE)

// SMTP_CLIENT: type 27, row size 528, 11 columns.
// The e-mail account of the reports. password is a PWD column.
#define QX_COLUMNS_SMTP_CLIENT(COL, R)     \
  COL(R, id, INTEGER, 4, 4, PK_AI)         \
  COL(R, smtp_server, TEXT, 8, 100, NONE)  \
  COL(R, port, INTEGER, 108, 4, NONE)      \
  COL(R, auth_type, INTEGER, 112, 4, NONE) \
  COL(R, username, TEXT, 116, 100, NONE)   \
  COL(R, password, PWD, 216, 100, NONE)    \
  COL(R, from_url, TEXT, 316, 100, NONE)   \
  COL(R, domain, TEXT, 416, 100, NONE)     \
  COL(R, verify, INTEGER, 516, 4, NONE)    \
  COL(R, state, INTEGER, 520, 4, NONE)     \
  COL(R, timestamp, TIMESTAMP, 524, 4, NONE)

// SHAFT: type 29, row size 436, 12 columns.
#define QX_COLUMNS_SHAFT(COL, R)            \
  COL(R, id, INTEGER, 4, 4, PK_AI)          \
  COL(R, number, INTEGER, 8, 4, NONE)       \
  COL(R, description, TEXT, 12, 100, NONE)  \
  COL(R, address, TEXT, 112, 100, NONE)     \
  COL(R, geocode, TEXT, 212, 100, NONE)     \
  COL(R, local_plan, TEXT, 312, 100, NONE)  \
  COL(R, plan, INTEGER, 412, 4, NONE)       \
  COL(R, plan_pos_x, INTEGER, 416, 4, NONE) \
  COL(R, plan_pos_y, INTEGER, 420, 4, NONE) \
  COL(R, lift, INTEGER, 424, 4, NONE)       \
  COL(R, state, INTEGER, 428, 4, NONE)      \
  COL(R, timestamp, TIMESTAMP, 432, 4, NONE)

// LIFT_GROUP_PLAN: type 33, row size 24, 5 columns.
#define QX_COLUMNS_LIFT_GROUP_PLAN(COL, R)   \
  COL(R, id, INTEGER, 4, 4, PK_AI)           \
  COL(R, lift_group_id, INTEGER, 8, 4, NONE) \
  COL(R, plan_id, INTEGER, 12, 4, NONE)      \
  COL(R, state, INTEGER, 16, 4, NONE)        \
  COL(R, timestamp, TIMESTAMP, 20, 4, NONE)

// CHECKING_CALL: type 18, row size 436, 12 columns.
// One row per checking call. type 0: the lift called, 1: the server called; result 1
// success, 0 failure; time_stamp is seconds since 1970; lift and lift_tel_num are ids.
#define QX_COLUMNS_CHECKING_CALL(COL, R)      \
  COL(R, id, INTEGER, 4, 4, PK_AI)            \
  COL(R, time_stamp, INTEGER, 8, 4, NONE)     \
  COL(R, tel_num, TEXT, 12, 100, NONE)        \
  COL(R, lift_id, TEXT, 112, 100, NONE)       \
  COL(R, lift, INTEGER, 212, 4, NONE)         \
  COL(R, lift_tel_num, INTEGER, 216, 4, NONE) \
  COL(R, state, INTEGER, 220, 4, NONE)        \
  COL(R, result, INTEGER, 224, 4, NONE)       \
  COL(R, result_string, TEXT, 228, 100, NONE) \
  COL(R, note, TEXT, 328, 100, NONE)          \
  COL(R, timestamp, TIMESTAMP, 428, 4, NONE)  \
  COL(R, type, INTEGER, 432, 4, NONE)

// ALARM_CALL: type 19, row size 868, 19 columns.
// One row per alarm call; completed_elsewhere is set when another endpoint answered.
#define QX_COLUMNS_ALARM_CALL(COL, R)                \
  COL(R, id, INTEGER, 4, 4, PK_AI)                   \
  COL(R, time_stamp, INTEGER, 8, 4, NONE)            \
  COL(R, tel_num, TEXT, 12, 100, NONE)               \
  COL(R, sn_number, TEXT, 112, 100, NONE)            \
  COL(R, lift, INTEGER, 212, 4, NONE)                \
  COL(R, lift_tel_num, INTEGER, 216, 4, NONE)        \
  COL(R, user, INTEGER, 220, 4, NONE)                \
  COL(R, shaft_number, INTEGER, 224, 4, NONE)        \
  COL(R, audio_unit_position, INTEGER, 228, 4, NONE) \
  COL(R, note, TEXT, 232, 600, NONE)                 \
  COL(R, call_state, INTEGER, 832, 4, NONE)          \
  COL(R, state, INTEGER, 836, 4, NONE)               \
  COL(R, timestamp, TIMESTAMP, 840, 4, NONE)         \
  COL(R, calling_user, INTEGER, 844, 4, NONE)        \
  COL(R, shaft, INTEGER, 848, 4, NONE)               \
  COL(R, duration, INTEGER, 852, 4, NONE)            \
  COL(R, internal_call, INTEGER, 856, 4, NONE)       \
  COL(R, completed_elsewhere, INTEGER, 860, 4, NONE) \
  COL(R, dispatched_by_server, INTEGER, 864, 4, NONE)

// CHECKING_CALL_LAST: type 30, row size 436, 12 columns.
// The same columns as CHECKING_CALL: a record of one is a valid record of the other.
#define QX_COLUMNS_CHECKING_CALL_LAST(COL, R) QX_COLUMNS_CHECKING_CALL(COL, R)

// ALARM_CALL_LAST: type 31, row size 868, 19 columns.
// The same columns as ALARM_CALL: a record of one is a valid record of the other.
#define QX_COLUMNS_ALARM_CALL_LAST(COL, R) QX_COLUMNS_ALARM_CALL(COL, R)

// OUTGOING_CALL: type 23, row size 744, 12 columns.
#define QX_COLUMNS_OUTGOING_CALL(COL, R)     \
  COL(R, id, INTEGER, 4, 4, PK_AI)           \
  COL(R, user, INTEGER, 8, 4, NONE)          \
  COL(R, called_num, TEXT, 12, 100, NONE)    \
  COL(R, note, TEXT, 112, 600, NONE)         \
  COL(R, time_stamp, INTEGER, 712, 4, NONE)  \
  COL(R, call_state, INTEGER, 716, 4, NONE)  \
  COL(R, timestamp, TIMESTAMP, 720, 4, NONE) \
  COL(R, state, INTEGER, 724, 4, NONE)       \
  COL(R, called_user, INTEGER, 728, 4, NONE) \
  COL(R, called_lift, INTEGER, 732, 4, NONE) \
  COL(R, duration, INTEGER, 736, 4, NONE)    \
  COL(R, internal_call, INTEGER, 740, 4, NONE)

// SCHEDULER: type 25, row size 240, 59 columns.
// One row per planned run: type is a SCHEDULER_TYPE, task a TASK id; day1..day32 and
// january..december are per-day and per-month flags.
#define QX_COLUMNS_SCHEDULER(COL, R)         \
  COL(R, id, INTEGER, 4, 4, PK_AI)           \
  COL(R, type, INTEGER, 8, 4, NONE)          \
  COL(R, task, INTEGER, 12, 4, NONE)         \
  COL(R, next_run, INTEGER, 16, 4, NONE)     \
  COL(R, first_run, INTEGER, 20, 4, NONE)    \
  COL(R, last_run, INTEGER, 24, 4, NONE)     \
  COL(R, ran, INTEGER, 28, 4, NONE)          \
  COL(R, minutes, INTEGER, 32, 4, NONE)      \
  COL(R, hours, INTEGER, 36, 4, NONE)        \
  COL(R, days, INTEGER, 40, 4, NONE)         \
  COL(R, weeks, INTEGER, 44, 4, NONE)        \
  COL(R, months, INTEGER, 48, 4, NONE)       \
  COL(R, years, INTEGER, 52, 4, NONE)        \
  COL(R, day1, INTEGER, 56, 4, NONE)         \
  COL(R, day2, INTEGER, 60, 4, NONE)         \
  COL(R, day3, INTEGER, 64, 4, NONE)         \
  COL(R, day4, INTEGER, 68, 4, NONE)         \
  COL(R, day5, INTEGER, 72, 4, NONE)         \
  COL(R, day6, INTEGER, 76, 4, NONE)         \
  COL(R, day7, INTEGER, 80, 4, NONE)         \
  COL(R, day8, INTEGER, 84, 4, NONE)         \
  COL(R, day9, INTEGER, 88, 4, NONE)         \
  COL(R, day10, INTEGER, 92, 4, NONE)        \
  COL(R, day11, INTEGER, 96, 4, NONE)        \
  COL(R, day12, INTEGER, 100, 4, NONE)       \
  COL(R, day13, INTEGER, 104, 4, NONE)       \
  COL(R, day14, INTEGER, 108, 4, NONE)       \
  COL(R, day15, INTEGER, 112, 4, NONE)       \
  COL(R, day16, INTEGER, 116, 4, NONE)       \
  COL(R, day17, INTEGER, 120, 4, NONE)       \
  COL(R, day18, INTEGER, 124, 4, NONE)       \
  COL(R, day19, INTEGER, 128, 4, NONE)       \
  COL(R, day20, INTEGER, 132, 4, NONE)       \
  COL(R, day21, INTEGER, 136, 4, NONE)       \
  COL(R, day22, INTEGER, 140, 4, NONE)       \
  COL(R, day23, INTEGER, 144, 4, NONE)       \
  COL(R, day24, INTEGER, 148, 4, NONE)       \
  COL(R, day25, INTEGER, 152, 4, NONE)       \
  COL(R, day26, INTEGER, 156, 4, NONE)       \
  COL(R, day27, INTEGER, 160, 4, NONE)       \
  COL(R, day28, INTEGER, 164, 4, NONE)       \
  COL(R, day29, INTEGER, 168, 4, NONE)       \
  COL(R, day30, INTEGER, 172, 4, NONE)       \
  COL(R, day31, INTEGER, 176, 4, NONE)       \
  COL(R, day32, INTEGER, 180, 4, NONE)       \
  COL(R, january, INTEGER, 184, 4, NONE)     \
  COL(R, february, INTEGER, 188, 4, NONE)    \
  COL(R, march, INTEGER, 192, 4, NONE)       \
  COL(R, april, INTEGER, 196, 4, NONE)       \
  COL(R, may, INTEGER, 200, 4, NONE)         \
  COL(R, june, INTEGER, 204, 4, NONE)        \
  COL(R, july, INTEGER, 208, 4, NONE)        \
  COL(R, august, INTEGER, 212, 4, NONE)      \
  COL(R, september, INTEGER, 216, 4, NONE)   \
  COL(R, october, INTEGER, 220, 4, NONE)     \
  COL(R, november, INTEGER, 224, 4, NONE)    \
  COL(R, december, INTEGER, 228, 4, NONE)    \
  COL(R, timestamp, TIMESTAMP, 232, 4, NONE) \
  COL(R, state, INTEGER, 236, 4, NONE)

// TASK: type 26, row size 1732, 12 columns.
// One row per task: type is a TASK_TYPE; par1..par4 and strpar1..strpar4 its parameters.
#define QX_COLUMNS_TASK(COL, R)          \
  COL(R, id, INTEGER, 4, 4, PK_AI)       \
  COL(R, type, INTEGER, 8, 4, NONE)      \
  COL(R, name, TEXT, 12, 100, NONE)      \
  COL(R, par1, INTEGER, 112, 4, NONE)    \
  COL(R, par2, INTEGER, 116, 4, NONE)    \
  COL(R, par3, INTEGER, 120, 4, NONE)    \
  COL(R, par4, INTEGER, 124, 4, NONE)    \
  COL(R, strpar1, TEXT, 128, 400, NONE)  \
  COL(R, strpar2, TEXT, 528, 400, NONE)  \
  COL(R, strpar3, TEXT, 928, 400, NONE)  \
  COL(R, strpar4, TEXT, 1328, 400, NONE) \
  COL(R, timestamp, TIMESTAMP, 1728, 4, NONE)

// REPORT: type 34, row size 10536, 24 columns.
// The report settings of one lift group; the largest record, five 2000-byte texts.
#define QX_COLUMNS_REPORT(COL, R)                                      \
  COL(R, id, INTEGER, 4, 4, PK_AI)                                     \
  COL(R, def, INTEGER, 8, 4, NONE)                                     \
  COL(R, lift_group, INTEGER, 12, 4, NONE)                             \
  COL(R, checking_body_text, TEXT, 16, 2000, NONE)                     \
  COL(R, checking_subject_text, TEXT, 2016, 80, NONE)                  \
  COL(R, alarm_body_text, TEXT, 2096, 2000, NONE)                      \
  COL(R, alarm_subject_text, TEXT, 4096, 80, NONE)                     \
  COL(R, outgoing_body_text, TEXT, 4176, 2000, NONE)                   \
  COL(R, outgoing_subject_text, TEXT, 6176, 80, NONE)                  \
  COL(R, checking_calls, INTEGER, 6256, 4, NONE)                       \
  COL(R, alarm_calls, INTEGER, 6260, 4, NONE)                          \
  COL(R, outgoing_calls, INTEGER, 6264, 4, NONE)                       \
  COL(R, checking_calls_filter, INTEGER, 6268, 4, NONE)                \
  COL(R, alarm_calls_filter, INTEGER, 6272, 4, NONE)                   \
  COL(R, outgoing_calls_filter, INTEGER, 6276, 4, NONE)                \
  COL(R, is_instant_report_check_calls_active, INTEGER, 6280, 4, NONE) \
  COL(R, is_instant_report_alarm_calls_active, INTEGER, 6284, 4, NONE) \
  COL(R, instant_checking_body_text, TEXT, 6288, 2000, NONE)           \
  COL(R, instant_checking_subject_text, TEXT, 8288, 80, NONE)          \
  COL(R, instant_group_description, TEXT, 8368, 80, NONE)              \
  COL(R, instant_alarm_body_text, TEXT, 8448, 2000, NONE)              \
  COL(R, instant_alarm_subject_text, TEXT, 10448, 80, NONE)            \
  COL(R, state, INTEGER, 10528, 4, NONE)                               \
  COL(R, timestamp, TIMESTAMP, 10532, 4, NONE)

// REPORT_EMAIL_DESTINATION: type 35, row size 324, 8 columns.
#define QX_COLUMNS_REPORT_EMAIL_DESTINATION(COL, R)       \
  COL(R, id, INTEGER, 4, 4, PK_AI)                        \
  COL(R, report, INTEGER, 8, 4, NONE)                     \
  COL(R, def, INTEGER, 12, 4, NONE)                       \
  COL(R, checking_call_destination, TEXT, 16, 100, NONE)  \
  COL(R, outgoing_call_destination, TEXT, 116, 100, NONE) \
  COL(R, alarm_call_destination, TEXT, 216, 100, NONE)    \
  COL(R, state, INTEGER, 316, 4, NONE)                    \
  COL(R, timestamp, TIMESTAMP, 320, 4, NONE)

// REPORT_USER_DESTINATION: type 36, row size 24, 5 columns.
#define QX_COLUMNS_REPORT_USER_DESTINATION(COL, R) \
  COL(R, id, INTEGER, 4, 4, PK_AI)                 \
  COL(R, report, INTEGER, 8, 4, NONE)              \
  COL(R, user, INTEGER, 12, 4, NONE)               \
  COL(R, state, INTEGER, 16, 4, NONE)              \
  COL(R, timestamp, TIMESTAMP, 20, 4, NONE)

// ERROR_CALL: type 38, row size 852, 15 columns.
// One row per error reported by a lift; type 0 rescue action, 1 battery failure,
// 2 stuck button, 3 audio.
#define QX_COLUMNS_ERROR_CALL(COL, R)                \
  COL(R, id, INTEGER, 4, 4, PK_AI)                   \
  COL(R, time_stamp, INTEGER, 8, 4, NONE)            \
  COL(R, tel_num, TEXT, 12, 100, NONE)               \
  COL(R, lift_id, TEXT, 112, 100, NONE)              \
  COL(R, lift, INTEGER, 212, 4, NONE)                \
  COL(R, lift_tel_num, INTEGER, 216, 4, NONE)        \
  COL(R, shaft_number, INTEGER, 220, 4, NONE)        \
  COL(R, audio_unit_position, INTEGER, 224, 4, NONE) \
  COL(R, solver, INTEGER, 228, 4, NONE)              \
  COL(R, solution_time, INTEGER, 232, 4, NONE)       \
  COL(R, type, INTEGER, 236, 4, NONE)                \
  COL(R, call_state, INTEGER, 240, 4, NONE)          \
  COL(R, note, TEXT, 244, 600, NONE)                 \
  COL(R, state, INTEGER, 844, 4, NONE)               \
  COL(R, timestamp, TIMESTAMP, 848, 4, NONE)

// Record, table, TABLE_TYPE and row size, in the database's creation order.
#define QX_CONFIG_TABLES(TAB)                                      \
  TAB(PARAM, PARAM, 0, 208)                                        \
  TAB(STATE_TABLE, STATE_TABLE, 1, 20)                             \
  TAB(USER_CHANNEL_TYPE, USER_CHANNEL_TYPE, 5, 20)                 \
  TAB(USER_TRIGGER_TYPE, USER_TRIGGER_TYPE, 6, 20)                 \
  TAB(ROLE, ROLE, 3, 236)                                          \
  TAB(COMPANY, COMPANY, 4, 112)                                    \
  TAB(USER_S, USER, 2, 1348)                                       \
  TAB(LIFT_S, LIFT, 8, 948)                                        \
  TAB(LIFT_GROUP, LIFT_GROUP, 10, 348)                             \
  TAB(LIFT_GROUP_USER, LIFT_GROUP_USER, 28, 24)                    \
  TAB(LINES_CFG, LINES_CFG, 13, 4984)                              \
  TAB(LINE_CFG, LINE_CFG, 15, 3116)                                \
  TAB(CHECKING_CALL, CHECKING_CALL, 18, 436)                       \
  TAB(ALARM_CALL, ALARM_CALL, 19, 868)                             \
  TAB(CHECKING_CALL_LAST, CHECKING_CALL_LAST, 30, 436)             \
  TAB(ALARM_CALL_LAST, ALARM_CALL_LAST, 31, 868)                   \
  TAB(OUTGOING_CALL, OUTGOING_CALL, 23, 744)                       \
  TAB(USER_LIFT, USER_LIFT, 9, 24)                                 \
  TAB(FS_STORAGE, FS_STORAGE, 21, 738)                             \
  TAB(PLAN, PLAN, 22, 216)                                         \
  TAB(MAP, MAP, 40, 1608)                                          \
  TAB(LIFT_TEL_NUM, LIFT_TEL_NUM, 24, 340)                         \
  TAB(SCHEDULER, SCHEDULER, 25, 240)                               \
  TAB(TASK, TASK, 26, 1732)                                        \
  TAB(SMTP_CLIENT, SMTP_CLIENT, 27, 528)                           \
  TAB(SHAFT, SHAFT, 29, 436)                                       \
  TAB(LIFT_GROUP_PLAN, LIFT_GROUP_PLAN, 33, 24)                    \
  TAB(REPORT, REPORT, 34, 10536)                                   \
  TAB(REPORT_EMAIL_DESTINATION, REPORT_EMAIL_DESTINATION, 35, 324) \
  TAB(REPORT_USER_DESTINATION, REPORT_USER_DESTINATION, 36, 24)    \
  TAB(ERROR_CALL, ERROR_CALL, 38, 852)

#pragma pack(push, 1)
QX_CONFIG_TABLES(QX_DEFINE_RECORD)
#pragma pack(pop)
