// Reports: the periodic report e-mails of the call records and the instant
// warning e-mails (new alarm calls, overdue or failed checking calls), each
// with a CSV attachment, plus report_init, which makes the default report and
// the report tasks at start.
//
// Threads: the scheduler thread runs the report tasks; report_init (with one
// instant checking run) runs on the main thread during start-up. Every write
// goes through the configuration transaction; no lock of this module exists
// and none is held while e-mails are handed to the e-mail module, which sends
// them later on its own consumers (no completion callback: the outcome is
// only logged there).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/tables.h"

// TASK.type values of the report tasks.
constexpr int32_t REPORT_TASK_REPORT = 3;
constexpr int32_t REPORT_TASK_INSTANT_CHECKING = 5;
constexpr int32_t REPORT_TASK_INSTANT_ALARM = 7;

// Working size of the body template.
constexpr size_t REPORT_TEMPLATE_BUFFER = 65535;
// The instant report subject holds at most this many characters.
constexpr size_t REPORT_INSTANT_SUBJECT_MAX = 99;

// ---- periodic reports ---------------------------------------------------------------------------------------

// At start: ensures the default REPORT row (refilling empty instant bodies),
// its REPORT_EMAIL_DESTINATION row, the REPORT task with its DB_DAILY row and
// both instant tasks with their DB_HOURLY rows; then runs the instant
// checking report once on the calling thread. Always 0.
int report_init();

// The REPORT task (TASK.par2, par3, par4): e-mails the outgoing, alarm and
// checking calls of the report's lifts and users as CSV attachments. 1 when the
// REPORT row does not exist, otherwise 0 (also when nothing could be sent).
[[nodiscard]] int report_send_periodic(int32_t lift_group, int32_t report_id, int32_t delete_after);

// Recipient lists of a report, one entry per destination row in each list
// ("" for an entry that names nobody; the e-mail module skips those).
struct REPORT_RECIPIENTS {
  std::vector<std::string> checking;
  std::vector<std::string> alarm;
  std::vector<std::string> outgoing;
  int32_t count = 0;
};

// The addresses of the REPORT_EMAIL_DESTINATION rows of the report; with
// delete_flag each row is deleted (a transaction of its own) once read.
void report_email_recipients(int32_t delete_flag, int32_t report_id, REPORT_RECIPIENTS* out);
// The e-mail addresses of the users of the REPORT_USER_DESTINATION rows; with
// delete_flag each row naming a user with an address is deleted once read.
void report_user_recipients(int32_t delete_flag, int32_t report_id, REPORT_RECIPIENTS* out);

// The body: the template with "%DATE" (local time now), "%USER" (empty),
// "%INTERCOMS" (lift count) and the kind's placeholder (call count) replaced,
// cut to REPORT_TEMPLATE_BUFFER - 1 characters.
std::string report_fill_template(const char* templ, int32_t lift_count, const char* placeholder, int32_t call_count);

// The source with every occurrence of the pattern (left to right, no overlap,
// inserted text not rescanned) replaced; cut to buffer_size - 1 characters.
std::string report_replace_all(std::string_view source, std::string_view pattern, std::string_view replacement,
                               size_t buffer_size);

// Row filters on a REPORT mask: 1 listed, 0 not.
int report_checking_filter(int32_t mask, const CHECKING_CALL& row);
int report_alarm_filter(int32_t mask, const ALARM_CALL& row);
int report_outgoing_filter(int32_t mask, const OUTGOING_CALL& row);

// The LIFT and USER rows a report names in its lines, read once per report.
struct REPORT_DIRECTORY {
  std::map<int32_t, LIFT_S> lifts;
  std::map<int32_t, USER_S> users;
};
void report_load_directory(REPORT_DIRECTORY* directory);

// One CSV line of a call (no line end); fields holding ';', '"' or a line
// break are quoted.
std::string report_checking_csv_row(const CHECKING_CALL& row, const REPORT_DIRECTORY& directory);
std::string report_alarm_csv_row(const ALARM_CALL& row, const REPORT_DIRECTORY& directory);
std::string report_outgoing_csv_row(const OUTGOING_CALL& row, const REPORT_DIRECTORY& directory);

// "%Y-%m-%d %H:%M:%S" of a call time in local time.
std::string report_time_text(int64_t seconds);

// ---- instant reports ----------------------------------------------------------------------------------------

// One listed lift.
struct INSTANT_REPORT_ITEM {
  int32_t lift_id = 0;
  std::string contact_number;
  std::string lift_name;
  int32_t call_time = 0;  // 0: no call
  bool has_text = false;
  std::string text;  // alarm: the call's note; checking: the result string
};

// One e-mail: the REPORT row that takes the lifts and the lifts in the order queued.
struct INSTANT_REPORT_GROUP {
  int32_t report_id = 0;
  int32_t is_default = 0;  // the REPORT row's def: 1 REPORT_EMAIL_DESTINATION, else REPORT_USER_DESTINATION
  std::vector<INSTANT_REPORT_ITEM> items;
};

// The groups of one run, by REPORT id.
using INSTANT_REPORT_MAP = std::map<int32_t, INSTANT_REPORT_GROUP>;

// The INSTANT_ALARM_CALL_REPORT task. Always 0.
int report_instant_alarm();
// The INSTANT_CHECK_CALL_REPORT task (also run once by report_init). Always 0.
int report_instant_checking();

// LIFT.lift_group, 0 for no lift.
int32_t report_lift_group(const LIFT_S* lift);
// The id of the REPORT row that takes the lift in the instant report of this
// task type (5 or 7), its def into *def; 0 for none.
int32_t report_find_instant(const LIFT_S* lift, int32_t task_type, int32_t* def);
// 1 queued, 0 the lift has no instant alarm report.
int report_queue_instant_alarm(INSTANT_REPORT_MAP* map, const LIFT_S* lift, int32_t call_time,
                               const char* contact_number, const char* note);
// Queues the lift when it has an instant checking report and marks it as
// reported (LIFT.report_was_sent 1).
void report_queue_instant_checking(INSTANT_REPORT_MAP* map, LIFT_S* lift, int32_t call_time, const char* contact_number,
                                   const char* result);
// Marks the lift's alarm calls up to this call time as reported
// (LIFT.last_alarm_call_report_timestamp).
void report_stamp_lift_alarm(LIFT_S* lift, int32_t call_time);
// Clears LIFT.report_was_sent when it is set.
void report_clear_lift_sent(LIFT_S* lift);

// Builds and hands over the e-mail of one group. Always 0.
[[nodiscard]] int report_send_instant_alarm_group(const INSTANT_REPORT_GROUP& group);
[[nodiscard]] int report_send_instant_checking_group(const INSTANT_REPORT_GROUP& group);
