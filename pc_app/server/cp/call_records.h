// Call records: the outcome of a call as rows of the configuration database.
//
// An alarm call becomes an ALARM_CALL and an identical ALARM_CALL_LAST row, a checking call a CHECKING_CALL
// and (for a known number) a CHECKING_CALL_LAST row, an error report of a lift an ERROR_CALL row. The
// writers keep the caller's LIFT_TEL_NUM summary (last alarm call, last checking call and its result) and
// the LIFT's newest error report of each type current, create a LIFT for an identification not seen
// before, prune CHECKING_CALL_LAST to three rows per lift (never a row younger than the number's checking
// periodicity) and mark older error reports solved. Every write runs in a configuration transaction
// through the typed access, so each posts its change notification and connected clients see the call.
//
// Times are seconds since 1970 from the call processors' wall clock (cp_services). Every outside text
// (caller numbers, identifications) reaches SQL only as a bound value.
//
// Threads: the store functions are called by the call processors on the SIP thread (and by the outgoing
// checking calls). They take the record's time stamp and clip_length at once and hand the record to the
// record writer (call_record_writer.h), which looks the caller up and writes the rows on its own thread, in
// posting order; they never wait for the database. Without a running writer they write at once.
// qx_srv_cpm_store_error_call and qx_srv_cpm_solve_error_calls write at once on the calling thread (the
// steps of an error report; tests).
#pragma once

#include <cstdint>
#include <memory>

#include "common/db/tables.h"

// CHECKING_CALL.type.
inline constexpr int CHECKING_CALL_INCOMING = 0;  // the lift called
inline constexpr int CHECKING_CALL_OUTGOING = 1;  // the server called

// ERROR_CALL.type.
inline constexpr int ERROR_CALL_TYPE_RESCUE_ACTION = 0;
inline constexpr int ERROR_CALL_TYPE_BATTERY_FAILED = 1;
inline constexpr int ERROR_CALL_TYPE_STUCKED_BUTTON = 2;
inline constexpr int ERROR_CALL_TYPE_AUDIO = 3;

// Result texts of checking calls.
inline constexpr char CP_RESULT_SUCCESS[] = "SUCCESS";
inline constexpr char CP_RESULT_NOT_FINISHED[] = "COMMUNICATION_NOT_FINISHED";
inline constexpr char CP_RESULT_LINE_UNREGISTERED[] = "LINE_UNREGISTERED";
inline constexpr char CP_RESULT_TIMEOUT_EXPIRED[] = "TIMEOUT_EXPIRED";
inline constexpr char CP_RESULT_INVALID_MSG[] = "INVALID_MSG_RECEIVED";
inline constexpr char CP_RESULT_TIMEOUT_OCCURED[] = "TIMEOUT_OCCURED";
inline constexpr char CP_RESULT_UNEXPECTED_MSG[] = "UNEXPECTED_MSG_RECEIVED";
inline constexpr char CP_RESULT_MSG_TOO_LONG[] = "MSG_TOO_LONG";
inline constexpr char CP_RESULT_CPC_EXPECTED_FORMAT[] = "CPC_EXPECTED_DIFFERENT_CHARACTER(%s,%s)";
inline constexpr char CP_RESULT_BUSY[] = "BUSY_OR_NOT_HANDLED";

// Notes of ALARM_CALL and ERROR_CALL rows.
inline constexpr char CP_NOTE_COMPLETED_ELSEWHERE[] = "COMPLETED_ELSEWHERE";
inline constexpr char CP_NOTE_ERROR_CALL_END[] = "DB_ERROR_CALL_END";
inline constexpr char CP_NOTE_ERROR_CALL_SOLVED[] = "DB_ERROR_CALL_SOLVED_BY_SERVER";

// A processor's result text buffer.
inline constexpr int CP_RESULT_TEXT_SIZE = 64;
// Characters of the identification kept in lift_id, and of the result text kept in LIFT_TEL_NUM.
inline constexpr int CP_IDENT_MAX = 50;
inline constexpr int CP_LAST_RESULT_MAX = 50;

// Call error type 0 writes "LINE_UNREGISTERED", 1 "TIMEOUT_EXPIRED" into the result text
// (CP_RESULT_TEXT_SIZE bytes); any other type leaves it unchanged.
void qx_srv_cpm_error_result_string(char* result, int error_type);

// What the identification of a new call stores, as the call's first record: for a known number without
// any LIFT (tel_num given) a LIFT; for an unknown number (null) a LIFT_TEL_NUM row for it and its LIFT.
// 0 queued or written, 1 not.
[[nodiscard]] int qx_srv_cpm_store_identification(const char* number, const LIFT_TEL_NUM* tel_num);

// An alarm call ended; answered_elsewhere non-zero when another endpoint took it. 0 queued or written, 1 not.
[[nodiscard]] int qx_srv_cpm_store_alarm_call(const char* number, int answered_elsewhere);

// A checking call ended: result 1 success, 0 failure, the result text, the identification the lift sent
// (null or empty: none) and CHECKING_CALL_INCOMING or _OUTGOING. 0 written, 1 not.
[[nodiscard]] int qx_srv_cpm_store_checking_call(const char* number, int result, const char* text, const char* ident,
                                                 int type);

// An error report of a lift (ERROR_CALL_TYPE_*, call_state 0 the error began, 1 it ended; shaft and unit
// -1 when the report carried none). *time receives the row's time_stamp, *lift_id the LIFT found by the
// lookup (untouched when none was found). 0 when the transaction was begun (the insert may still have
// failed), 1 when it could not be.
[[nodiscard]] int qx_srv_cpm_store_error_call(const char* number, const char* ident, int type, int call_state,
                                              int shaft, int unit, int* lift_id, int* time);

// An error report of a lift as one record: the ERROR_CALL row and, for an ended error (call_state 1), the
// older reports it solves (qx_srv_cpm_solve_error_calls). 0 queued or written, 1 not.
[[nodiscard]] int qx_srv_cpm_store_error_report(const char* number, const char* ident, int type, int call_state,
                                                int shaft, int unit);

// Marks solved, newest first, the open reports of the number (and lift, when not 0) of this type, shaft
// and unit older than time, stopping at the first one that reported an ended error.
void qx_srv_cpm_solve_error_calls(const char* number, int lift_id, int time, int type, int shaft, int unit);

// The one LIFT of the number whose lift_id is the identification (for a DB_P100 number also the
// identification read as a decimal number); 0 with *lift, 1 when there is none or more than one.
[[nodiscard]] int qx_srv_cpm_find_lift(const LIFT_TEL_NUM* tel_num, const char* ident, std::unique_ptr<LIFT_S>* lift);
// The one LIFT of the number; 0 with *lift, 1 when there is none or more than one.
[[nodiscard]] int qx_srv_cpm_find_lift_by_tel_num(const LIFT_TEL_NUM* tel_num, std::unique_ptr<LIFT_S>* lift);
