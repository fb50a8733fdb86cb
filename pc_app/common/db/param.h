// Parameters: the server's scalar settings as name and value texts in the table PARAM.
//
// A built-in list names every known parameter with its kind, default and range. Missing parameters are
// created with their defaults when the configuration database opens; reads and writes go by name, never by
// row id, and are checked against the list. The param_ functions take the database to work on (the server's
// configuration context, or a context of the configuration tool); the cnf_ wrappers work on cnf_context(), their
// reads on cnf_read_context().
//
// Threads: no lock of its own; each statement is one engine call on the shared connection.
#pragma once

#include <cstdint>

struct DB_CONTEXT;

// One entry of the built-in list; the list ends with an entry whose name is empty.
struct PARAM_DEF {
  char name[32];
  int32_t is_string;  // 1 text parameter, 0 integer parameter
  char default_value[256];
  int32_t min;  // integer: smallest value; text: shortest length
  int32_t max;  // integer: largest value; text: longest length
};

// The schema version this build requires; the default of db_version.
inline constexpr int32_t CNF_DB_VERSION = 2085033026;  // 0x7C471442

// Results of the param_ functions.
inline constexpr int PARAM_OK = 0;
inline constexpr int PARAM_NO_ROW = 1;        // get: no row (or more than one); write: not stored
inline constexpr int PARAM_UNKNOWN = 2;       // the name is not in the list
inline constexpr int PARAM_WRONG_KIND = 3;    // an integer setter on a text parameter or the reverse
inline constexpr int PARAM_OUT_OF_RANGE = 4;  // below min or above max (length for text parameters)

// The built-in list, in order: log_level, db_version, listen_port, max_user_tcp_con, max_lift_tcp_con,
// max_communicator_tcp_con, then the empty entry.
const PARAM_DEF* param_list();

// The entry with exactly this name (case-sensitive), or nullptr.
const PARAM_DEF* param_find(const char* name);

// Copies the value text, cut to length - 1 characters and NUL-ended, into dest. PARAM_OK, PARAM_NO_ROW or
// PARAM_UNKNOWN; dest is untouched unless PARAM_OK.
[[nodiscard]] int param_get_string(DB_CONTEXT* ctx, const char* name, char* dest, int length);

// The value as a number: leading blanks and a sign are accepted, the conversion stops at the first non-digit
// ("12abc" is 12, "abc" is 0) and saturates at the int range. *value is untouched unless PARAM_OK.
[[nodiscard]] int param_get_int(DB_CONTEXT* ctx, const char* name, int* value);

// Writes an integer parameter: PARAM_OK, PARAM_UNKNOWN, PARAM_WRONG_KIND, PARAM_OUT_OF_RANGE, or
// PARAM_NO_ROW when the row could not be written. Posts no notification.
[[nodiscard]] int param_set_int(DB_CONTEXT* ctx, const char* name, int value);

// Writes a text parameter; the same results, the range bounding the text's length.
[[nodiscard]] int param_set_string(DB_CONTEXT* ctx, const char* name, const char* text);

// Stores the value text (its first 99 characters) in the PARAM row of that name, inserting the row when
// there is none. 0 stored; 1 when two or more rows share the name (nothing written) or the statement
// failed. *row_id, when given, receives the row's id on success.
[[nodiscard]] int param_write(DB_CONTEXT* ctx, const char* name, const char* value, int* row_id = nullptr);

// Gives every listed parameter that cannot be read its default. Returns 0.
int param_create_defaults(DB_CONTEXT* ctx);

// ---- wrappers on the configuration database --------------------------------------------------------------

[[nodiscard]] int cnf_get_listen_port(int* port);
[[nodiscard]] int cnf_get_max_user_tcp_con(int* limit);
[[nodiscard]] int cnf_get_max_lift_tcp_con(int* limit);
[[nodiscard]] int cnf_get_db_version(int* version);
[[nodiscard]] int cnf_get_log_level(int* level);

// The setters below post DB_ROW_UPDATED for the parameter's PARAM row after a successful write (listen_port,
// max_user_tcp_con, max_lift_tcp_con); cnf_set_log_level posts nothing.
// cnf_set_listen_port: 1 when listen_port cannot be read (nothing written), else the param_set_int result.
[[nodiscard]] int cnf_set_listen_port(int port);
[[nodiscard]] int cnf_set_max_user_tcp_con(int limit);
[[nodiscard]] int cnf_set_max_lift_tcp_con(int limit);
[[nodiscard]] int cnf_set_log_level(int level);
