// Lift identification: finds the LIFT_TEL_NUM row of a caller by the last clip_length characters of its
// number, records callers nobody configured (a LIFT_TEL_NUM row and a LIFT row), counts the lifts of a
// number, and checks LINES_CFG.clip_length at server start. Messages: category "LIFT", both sinks.
//
// A caller number is used as its last LIFT_TEL_NUM_MAX characters, with '"' stored as '\'' (the form in
// which the database keeps it), so a long or quoted number is found again by the next call. Numbers only
// ever reach SQL as bound values.
//
// Threads: every function runs on its caller's thread (the SIP thread for the call server); the inserts run
// in a configuration transaction of their own and are skipped when none can be begun.
#pragma once

#include <cstdint>
#include <string>

#include "common/db/tables.h"

inline constexpr int LIFT_TEL_NUM_MAX = 99;                   // characters of LIFT_TEL_NUM.tel_num
inline constexpr int LIFT_NAME_MAX = 50;                      // characters of a new lift's name
inline constexpr int LIFT_ID_MAX = 99;                        // characters of LIFT.lift_id
inline constexpr int32_t LIFT_UNRECOGNIZED_PERIODICITY = 72;  // hours between checking calls
inline constexpr char LIFT_UNRECOGNIZED_PROCESSOR[] = "DB_ACCEPT";

// The number as it is searched and stored: its last LIFT_TEL_NUM_MAX characters, '"' as '\''.
std::string lift_stored_number(const char* number);

// 0 found: *row receives the one row whose tel_num ends like the number (or equals it, for a number shorter
// than clip_length). 1 not found or ambiguous (two rows match); *row untouched.
[[nodiscard]] int lift_find_tel_num_by_clip(const char* number, LIFT_TEL_NUM* row, int clip_length);

// 1 when a row with exactly this tel_num exists (nothing inserted); 0 otherwise, after the insert was tried
// (*new_id set by a successful insert).
[[nodiscard]] int lift_insert_unrecognized_tel_num(const char* number, int* new_id);

// Inserts the LIFT row of an unrecognized caller (identification may be null). The new id, or 0.
[[nodiscard]] int lift_insert_unrecognized(const char* number, const char* identification, int tel_num_id);
// lift_insert_unrecognized_tel_num and lift_insert_unrecognized inside the configuration transaction the
// calling thread owns (the record writer's group), which the row joins. Without one: 1, and 0 (no row).
[[nodiscard]] int lift_insert_unrecognized_tel_num_joined(const char* number, int* new_id);
[[nodiscard]] int lift_insert_unrecognized_joined(const char* number, const char* identification, int tel_num_id);

// The number of LIFT rows whose tel_num is the row's id: 0 with *count, 1 when it could not be counted.
[[nodiscard]] int lift_count_by_tel_num(const LIFT_TEL_NUM* row, int* count);

// 0 when LINES_CFG holds exactly one row and its clip_length is at least minimum; otherwise
// "missing or wrong clip_length parameter" (warn) and 1.
int lift_check_clip_length(int minimum);

// The rows made for an unrecognized caller (ids 0).
void lift_fill_unrecognized_tel_num(LIFT_TEL_NUM* row, const char* number);
void lift_fill_unrecognized(LIFT_S* row, const char* number, const char* identification, int tel_num_id);
