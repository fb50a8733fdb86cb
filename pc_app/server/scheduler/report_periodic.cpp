// Periodic reports and the report rows made at start.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/db/cnf.h"
#include "common/log.h"
#include "server/scheduler/csv.h"
#include "server/scheduler/email.h"
#include "server/scheduler/report.h"
#include "server/scheduler/report_internal.h"

namespace {

// Scheduler type stored in SCHEDULER.type by add_task; report_init gives the two instant tasks
// this hourly type.
constexpr int32_t SCHEDULER_HOURLY = 1;
// Scheduler type of the periodic report task that report_init adds.
constexpr int32_t SCHEDULER_DAILY = 2;

// Rows of the call tables are read in pages so that a large table never sits in memory at once.
constexpr int REPORT_PAGE_ROWS = 1000;

// Default subject of each of the three periodic e-mails in a newly created default row.
constexpr char DEFAULT_SUBJECT[] = "Velmor Quorvex Server - report";
// Subject of both instant e-mails in a new default row.
constexpr char DEFAULT_INSTANT_SUBJECT[] = "Velmor Quorvex Server - warning";
// Also written back by report_init into an existing default row whose instant checking body is
// empty.
constexpr char DEFAULT_INSTANT_CHECKING_BODY[] = "Lifts listed below have not called for the specified time interval.";
// Also written back by report_init into an existing default row whose instant alarm body is empty.
constexpr char DEFAULT_INSTANT_ALARM_BODY[] = "Alarm call occured on lifts listed below.";

using IdSet = std::unordered_set<int32_t>;

// Takes month 1..12 and the year as struct tm counts it. For example, (2, 124) is February 2024, a
// leap year, so the result is 29. (2, 100) is 2000, a leap year by the 400 rule, so 29. (2, 0) is
// 1900, divisible by 100 but not by 400, so 28.
int days_in_month(int month, int year_since_1900) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = year_since_1900 + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) return 29;
  return days[(month - 1) % 12];
}

// Builds the default REPORT row with all three call kinds enabled. Each filter has every bit set
// that its filter function tests: 15 covers the four checking bits, 31 the five alarm bits and 3
// the two outgoing bits.
REPORT default_report_row() {
  REPORT row;
  // Zeroing leaves every field not set below at 0, including the group, and leaves every text that
  // is not filled empty.
  std::memset(&row, 0, sizeof row);
  row.size = sizeof row;
  // def=1 is how report_init and report_send_periodic find this row, through the "def=1" query.
  row.def = 1;
  row.checking_calls = 1;
  row.alarm_calls = 1;
  row.outgoing_calls = 1;
  row.checking_calls_filter = 15;
  row.alarm_calls_filter = 31;
  row.outgoing_calls_filter = 3;
  report_set_text(row.checking_body_text, "Checking calls report.");
  report_set_text(row.alarm_body_text, "Alarm calls report.");
  report_set_text(row.outgoing_body_text, "Outgoing calls report.");
  report_set_text(row.checking_subject_text, DEFAULT_SUBJECT);
  report_set_text(row.alarm_subject_text, DEFAULT_SUBJECT);
  report_set_text(row.outgoing_subject_text, DEFAULT_SUBJECT);
  report_set_text(row.instant_checking_subject_text, DEFAULT_INSTANT_SUBJECT);
  report_set_text(row.instant_alarm_subject_text, DEFAULT_INSTANT_SUBJECT);
  report_set_text(row.instant_checking_body_text, DEFAULT_INSTANT_CHECKING_BODY);
  report_set_text(row.instant_alarm_body_text, DEFAULT_INSTANT_ALARM_BODY);
  return row;
}

// Inserts a TASK of this type with its SCHEDULER row, in one transaction: both or neither, since a TASK without
// its SCHEDULER row never runs and would keep the next start from adding it again. A failure is logged by the
// engine.
void add_task(int32_t task_type, int32_t par3, int32_t scheduler_type, int32_t first_run, int32_t day32, int32_t hours,
              int32_t minutes) {
  // When no transaction can be begun nothing is inserted. The caller's has_rows check then finds
  // no task at the next start and calls again.
  if (cnf_begin_transaction() != DB_TXN_BEGUN) return;
  TASK task;
  std::memset(&task, 0, sizeof task);
  task.size = sizeof task;
  task.type = task_type;
  task.par3 = par3;
  int task_id = 0;
  // task_id receives the id of the new TASK, which the SCHEDULER row points to through sch.task.
  bool stored = cnf_insert(TABLE_TYPE_TASK, &task, &task_id) == CNF_DONE;
  if (stored) {
    SCHEDULER sch;
    std::memset(&sch, 0, sizeof sch);
    sch.size = sizeof sch;
    sch.type = scheduler_type;
    sch.task = task_id;
    // first_run is in epoch seconds, narrowed to 32 bits by the caller.
    sch.first_run = first_run;
    sch.day32 = day32;
    sch.hours = hours;
    sch.minutes = minutes;
    stored = cnf_insert(TABLE_TYPE_SCHEDULER, &sch, nullptr) == CNF_DONE;
  }
  if (stored) {
    (void)cnf_end_transaction();  // a failed commit is rolled back and logged: nothing was added
  } else {
    (void)cnf_rollback_transaction();
  }
}

// Reads at most one row and decodes it as a TASK; every call in this file passes TABLE_TYPE_TASK.
bool has_rows(int type, const char* where, const std::vector<DB_VALUE>& args) {
  return !report_select<TASK>(type, where, args, 1).empty();
}

// The e-mail of one kind of calls.
struct KIND {
  // Table whose rows are paged through and filtered for this e-mail.
  int table_type;
  // First line of the CSV attachment; its columns match the order csv_line writes.
  const char* header;
  // Bit mask handed to listed and from there to the kind's filter function.
  int32_t filter;
  // Token in the body that report_fill_template replaces with the number of listed rows.
  const char* placeholder;
  const char* file_name;
  // One address per destination row, empty strings included, so its length equals
  // recipients.count.
  const std::vector<std::string>* recipients;
  // An empty subject sends the mail with an empty subject and no group suffix.
  const char* subject;
  const char* body;
  // Logged only when email_send answers EMAIL_NOT_RUNNING.
  const char* not_sent;
  // Logged when csv_new gives no CSV; nothing is sent then.
  const char* not_created;
};

// Everything a periodic report run holds.
struct RUN {
  // Row of the report being sent. Its lift_group and instant_group_description are read here.
  const REPORT* report = nullptr;
  const REPORT* texts = nullptr;
  // Lift ids whose calls are listed.
  IdSet lifts;
  // Agent user ids. Outgoing calls are listed only when made by one of these users.
  IdSet users;
  // Phone numbers of the group's lifts, filled only by build_group. In a default run it stays
  // empty, so rows with lift 0 never match.
  IdSet numbers;
  // Number put into %INTERCOMS in every body.
  int32_t lift_count = 0;
  REPORT_RECIPIENTS recipients;
  REPORT_DIRECTORY directory;
};

// Declared only. The three specializations below are the only definitions, so any other row type
// fails to link.
template <class Row>
bool listed(const RUN& run, const Row& row, int32_t mask);

template <>
bool listed<OUTGOING_CALL>(const RUN& run, const OUTGOING_CALL& row, int32_t mask) {
  // An outgoing call needs both its agent and its called lift in the run, and its state must pass
  // the mask.
  return run.users.count(row.user) != 0 && run.lifts.count(row.called_lift) != 0 &&
         report_outgoing_filter(mask, row) == 1;
}

template <class Row>
bool lift_listed(const RUN& run, const Row& row) {
  // A row without a lift id (0) is matched by its telephone number against the group's lift
  // numbers. Any other row is matched by lift id.
  return (row.lift == 0 && run.numbers.count(row.lift_tel_num) != 0) || run.lifts.count(row.lift) != 0;
}

template <>
bool listed<ALARM_CALL>(const RUN& run, const ALARM_CALL& row, int32_t mask) {
  return lift_listed(run, row) && report_alarm_filter(mask, row) == 1;
}

template <>
bool listed<CHECKING_CALL>(const RUN& run, const CHECKING_CALL& row, int32_t mask) {
  return lift_listed(run, row) && report_checking_filter(mask, row) == 1;
}

// Overloads chosen by row type, so send_kind stays one template for all three tables.
std::string csv_line(const OUTGOING_CALL& row, const REPORT_DIRECTORY& d) { return report_outgoing_csv_row(row, d); }
std::string csv_line(const ALARM_CALL& row, const REPORT_DIRECTORY& d) { return report_alarm_csv_row(row, d); }
std::string csv_line(const CHECKING_CALL& row, const REPORT_DIRECTORY& d) { return report_checking_csv_row(row, d); }

template <class Row>
void send_kind(const RUN& run, const KIND& kind) {
  std::string subject;
  if (kind.subject[0] != '\0') {
    subject = kind.subject;
    // Group reports append the group description. For example, subject "Report" and description
    // "North" give "Report (North)".
    if (run.report->lift_group != 0 && run.report->instant_group_description[0] != '\0') {
      subject += " (";
      subject += report_text(run.report->instant_group_description);
      subject += ')';
    }
  }
  // csv may be null. The rows are still walked and counted, and the send is given up once the body
  // is built.
  std::unique_ptr<CSV_TEXT> csv = csv_new(kind.header);
  int32_t calls = 0;
  // Walks the whole table in pages of REPORT_PAGE_ROWS rows and keeps only the rows the run lists.
  report_for_each_row<Row>(kind.table_type, REPORT_PAGE_ROWS, [&](const Row& row) {
    if (!listed(run, row, kind.filter)) return;
    const std::string line = csv_line(row, run.directory);
    if (csv != nullptr) (void)csv_add_row(csv.get(), line.c_str());  // a row line is never empty
    ++calls;
  });
  const std::string body = report_fill_template(kind.body, run.lift_count, kind.placeholder, calls);
  if (csv == nullptr) {
    log_both(LOG_ERR, LOG_CAT_REPORTING, "%s", kind.not_created);
    return;
  }
  const std::string text = csv_join(csv.get());
  // text already holds the joined bytes, so the CSV object can be freed before the attachment
  // points into text.
  csv_free(std::move(csv));
  // The length counts the terminating NUL of text.
  const EMAIL_ATTACHMENT attachment = {EMAIL_ATTACHMENT_CSV, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                                       kind.file_name};
  const std::vector<const char*> to = report_pointers(*kind.recipients);
  // The recipient count comes from run.recipients. Both recipient functions push one entry per row
  // to every list, so it matches kind.recipients.
  const int r = email_send(to.data(), run.recipients.count, 1, subject.c_str(), body.c_str(), &attachment, 1, nullptr,
                           nullptr, nullptr);
  // Other results of email_send are not logged here.
  if (r == EMAIL_NOT_RUNNING) log_both(LOG_ERR, LOG_CAT_REPORTING, "%s", kind.not_sent);
}

// The lifts, users and recipients of a group report; false when it cannot be sent.
bool build_group(RUN* run, int32_t group, int32_t delete_after) {
  // Takes the group's lifts, the group's users and the users' addresses. It returns false, and the
  // report is neither sent nor deleted, when the group has no lifts or no destination rows.
  const int32_t id = run->report->id;
  // Each lift adds both its id and its phone number, so calls recorded without a lift id can still
  // match by number.
  for (const LIFT_S& lift : report_select<LIFT_S>(TABLE_TYPE_LIFT, "lift_group=?", {int64_t{group}})) {
    run->lifts.insert(lift.id);
    run->numbers.insert(lift.tel_num);
    ++run->lift_count;
  }
  if (run->lift_count == 0) {
    log_both(LOG_ERR, LOG_CAT_REPORTING, "Report {id:%d} cound not be sent, no lifts in group where found.", id);
    return false;
  }
  // Users linked to the group become the agents whose outgoing calls are listed.
  for (const LIFT_GROUP_USER& link :
       report_select<LIFT_GROUP_USER>(TABLE_TYPE_LIFT_GROUP_USER, "lift_group_id=?", {int64_t{group}})) {
    run->users.insert(link.user_id);
  }
  // Addresses come from the report's user destination rows, each resolved to that user's e-mail.
  report_user_recipients(delete_after, id, &run->recipients);
  // Counts destination rows, so a row whose user has no e-mail still counts here.
  if (run->recipients.count == 0) {
    log_both(LOG_ERR, LOG_CAT_REPORTING, "Report {id:%d} cound not be sent, no user in group where found.", id);
    return false;
  }
  return true;
}

// The lifts and users that no group report covers, and the default recipients.
void build_default(RUN* run, int32_t delete_after) {
  // Every group that has some REPORT row. The default row's group 0 lands here too, which is why
  // lift_group 0 is tested separately below.
  IdSet groups_with_report;
  for (const REPORT& r : report_select<REPORT>(TABLE_TYPE_REPORT, nullptr, {})) groups_with_report.insert(r.lift_group);
  for (const LIFT_S& lift : report_select<LIFT_S>(TABLE_TYPE_LIFT, nullptr, {})) {
    // A lift is in the default report when it has no group or its group has no report. For
    // example, a lift of group 7 is left out when a report for group 7 exists.
    if (lift.lift_group == 0 || groups_with_report.count(lift.lift_group) == 0) {
      run->lifts.insert(lift.id);
      ++run->lift_count;
    }
  }
  std::unordered_map<int32_t, std::vector<int32_t>> groups_of_user;
  for (const LIFT_GROUP_USER& link : report_select<LIFT_GROUP_USER>(TABLE_TYPE_LIFT_GROUP_USER, nullptr, {})) {
    groups_of_user[link.user_id].push_back(link.lift_group_id);
  }
  // Every known user not linked to a group that has a report is an agent of the default report,
  // including users with no group link at all.
  for (const auto& entry : run->directory.users) {
    const auto it = groups_of_user.find(entry.first);
    bool covered = false;
    if (it != groups_of_user.end()) {
      covered = std::any_of(it->second.begin(), it->second.end(),
                            [&](int32_t g) { return groups_with_report.count(g) != 0; });
    }
    if (!covered) run->users.insert(entry.first);
  }
  // The default report mails plain addresses from its e-mail destination rows.
  report_email_recipients(delete_after, run->report->id, &run->recipients);
}

}  // namespace

// Makes sure the default report row with its destination exists and that its instant bodies are
// filled. It then adds any missing periodic, instant checking and instant alarm task and runs one
// instant checking pass. The result is always 0.
int report_init() {
  int32_t report_id = 0;
  // When several rows have def=1, only the first is used below.
  std::vector<REPORT> defaults = report_select<REPORT>(TABLE_TYPE_REPORT, "def=1", {});
  if (defaults.empty()) {
    log_both(LOG_INFO, LOG_CAT_REPORTING, "Add new report row and report smtp dest row.");
    // The report and its destination: both or neither, as for add_task. A failure is logged by the engine and
    // the next start tries again.
    if (cnf_begin_transaction() == DB_TXN_BEGUN) {
      REPORT row = default_report_row();
      int new_id = 0;
      bool stored = cnf_insert(TABLE_TYPE_REPORT, &row, &new_id) == CNF_DONE;
      if (stored) {
        REPORT_EMAIL_DESTINATION dest;
        std::memset(&dest, 0, sizeof dest);
        dest.size = sizeof dest;
        dest.report = new_id;
        dest.def = 1;
        stored = cnf_insert(TABLE_TYPE_REPORT_EMAIL_DESTINATION, &dest, nullptr) == CNF_DONE;
      }
      // report_id is taken only after the commit succeeds. Otherwise it stays 0 for the task check
      // below.
      if (!stored) {
        (void)cnf_rollback_transaction();
      } else if (cnf_end_transaction() == DB_TXN_ENDED) {
        report_id = new_id;
      }
    }
  } else {
    // The stored row keeps its own texts. Only empty instant bodies are refilled.
    REPORT& row = defaults[0];
    report_id = row.id;
    bool changed = false;
    if (row.instant_alarm_body_text[0] == '\0') {
      report_set_text(row.instant_alarm_body_text, DEFAULT_INSTANT_ALARM_BODY);
      changed = true;
    }
    if (row.instant_checking_body_text[0] == '\0') {
      report_set_text(row.instant_checking_body_text, DEFAULT_INSTANT_CHECKING_BODY);
      changed = true;
    }
    if (changed && cnf_begin_transaction() == DB_TXN_BEGUN) {
      row.size = sizeof row;
      // The texts are filled in again at the next start when this fails (logged by the engine).
      (void)cnf_update(TABLE_TYPE_REPORT, &row);
      (void)cnf_end_transaction();
    }
  }

  // The periodic task is found by its type together with the report id in par3.
  if (!has_rows(TABLE_TYPE_TASK, "type=? AND par3=?", {int64_t{REPORT_TASK_REPORT}, int64_t{report_id}})) {
    log_both(LOG_INFO, LOG_CAT_REPORTING, "Add reporting task row.");
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Time of the first run: 01:00 on the last day of the current month. For example, a start on
    // 10 February 2024 gives 29 February 2024 01:00.
    struct tm first = {};
    first.tm_sec = 0;
    first.tm_min = 0;
    first.tm_hour = 1;
    first.tm_mday = days_in_month(local.tm_mon + 1, local.tm_year);
    first.tm_mon = local.tm_mon;
    first.tm_year = local.tm_year;
    // With tm_isdst 0, mktime reads the fields as standard time. While summer time is in force,
    // the result shows 02:00 on the local clock.
    first.tm_isdst = 0;  // 01:00 standard time
    add_task(REPORT_TASK_REPORT, report_id, SCHEDULER_DAILY, static_cast<int32_t>(mktime(&first)), 1, 0, 1);
  }
  // The start time, narrowed to 32 bits, is the first run of both instant tasks.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  if (!has_rows(TABLE_TYPE_TASK, "type=?", {int64_t{REPORT_TASK_INSTANT_CHECKING}})) {
    log_both(LOG_INFO, LOG_CAT_REPORTING, "Add instant checking call reporting task row.");
    add_task(REPORT_TASK_INSTANT_CHECKING, 0, SCHEDULER_HOURLY, now, 0, 1, 0);
  }
  if (!has_rows(TABLE_TYPE_TASK, "type=?", {int64_t{REPORT_TASK_INSTANT_ALARM}})) {
    log_both(LOG_INFO, LOG_CAT_REPORTING, "Add instant alarm reporting task row.");
    add_task(REPORT_TASK_INSTANT_ALARM, 0, SCHEDULER_HOURLY, now, 0, 0, 5);
  }
  // One instant checking pass at start, independent of the scheduler.
  report_instant_checking();
  return 0;
}

// Returns 1 only when the report row is missing. Every other outcome returns 0, including when
// nothing is sent.
int report_send_periodic(int32_t lift_group, int32_t report_id, int32_t delete_after) {
  std::vector<REPORT> own = report_get<REPORT>(TABLE_TYPE_REPORT, report_id);
  if (own.empty()) {
    log_both(LOG_ERR, LOG_CAT_REPORTING, "Report row {report: %d, group_id: %d} was not found.", report_id, lift_group);
    return 1;
  }
  // Subjects and bodies come from the default row, not from the report being sent.
  const std::vector<REPORT> defaults = report_select<REPORT>(TABLE_TYPE_REPORT, "def=1", {}, 1);
  if (defaults.empty()) {
    // The subjects and bodies live in the default row; without it nothing is sent and nothing deleted.
    log_both(LOG_ERR, LOG_CAT_REPORTING, "Default report row was not found.");
    return 0;
  }
  auto run = std::make_unique<RUN>();
  // own and defaults live until the function returns, so these pointers stay valid for the whole
  // run.
  run->report = &own[0];
  run->texts = &defaults[0];
  report_load_directory(&run->directory);
  const REPORT& r = own[0];
  const REPORT& t = defaults[0];
  // The report row's lift_group picks a group or default run. The group that build_group reads is
  // the lift_group argument.
  if (r.lift_group != 0) {
    if (!build_group(run.get(), lift_group, delete_after)) return 0;
  } else {
    build_default(run.get(), delete_after);
  }
  // Copies whose c_str pointers go into KIND and stay valid through each send_kind call.
  const std::string outgoing_subject = report_text(t.outgoing_subject_text);
  const std::string outgoing_body = report_text(t.outgoing_body_text);
  const std::string alarm_subject = report_text(t.alarm_subject_text);
  const std::string alarm_body = report_text(t.alarm_body_text);
  const std::string checking_subject = report_text(t.checking_subject_text);
  const std::string checking_body = report_text(t.checking_body_text);
  // Each kind is sent only when enabled in the report row, in the order outgoing, alarm, checking.
  if (r.outgoing_calls > 0) {
    send_kind<OUTGOING_CALL>(*run, {TABLE_TYPE_OUTGOING_CALL, "Time;Contact number;State;Address;Opponent;Agent;Note",
                                    r.outgoing_calls_filter, "%OUTGCALLS", "outgoing_calls.csv",
                                    &run->recipients.outgoing, outgoing_subject.c_str(), outgoing_body.c_str(),
                                    "Outgoing calls report was not sent.", "Outgoing calls report file not created."});
  }
  if (r.alarm_calls > 0) {
    send_kind<ALARM_CALL>(
        *run, {TABLE_TYPE_ALARM_CALL,
               "Time;Contact number;State;Address;Shaft number;Audio unit position;Intercom "
               "identification;Intercom;Agent;Note",
               r.alarm_calls_filter, "%ALARMCALLS", "alarm_calls.csv", &run->recipients.alarm, alarm_subject.c_str(),
               alarm_body.c_str(), "Alarm calls report was not sent.", "Alarm calls report file not created."});
  }
  if (r.checking_calls > 0) {
    send_kind<CHECKING_CALL>(
        *run, {TABLE_TYPE_CHECKING_CALL, "Time;Contact number;Intercom identification;Intercom;Result string;Address",
               r.checking_calls_filter, "%CHECKINGCALLS", "checking_calls.csv", &run->recipients.checking,
               checking_subject.c_str(), checking_body.c_str(), "Checking calls report was not sent.",
               "Checking calls report file not created."});
  }
  // The recipient functions have already deleted the destination rows when delete_after is set.
  // This deletes the report row itself.
  if (delete_after != 0 && cnf_begin_transaction() == DB_TXN_BEGUN) {
    // A report that is not deleted (logged by the engine) stays, as when no transaction can be begun.
    (void)cnf_delete(TABLE_TYPE_REPORT, r.id);
    (void)cnf_end_transaction();
  }
  return 0;
}

// ---- recipients ---------------------------------------------------------------------------------------------

void report_email_recipients(int32_t delete_flag, int32_t report_id, REPORT_RECIPIENTS* out) {
  *out = REPORT_RECIPIENTS{};
  // Each destination row supplies one address per kind. Empty addresses are kept, so the three
  // lists stay the same length.
  const std::vector<REPORT_EMAIL_DESTINATION> rows =
      report_select<REPORT_EMAIL_DESTINATION>(TABLE_TYPE_REPORT_EMAIL_DESTINATION, "report=?", {int64_t{report_id}});
  for (const REPORT_EMAIL_DESTINATION& row : rows) {
    out->checking.push_back(report_text(row.checking_call_destination));
    out->alarm.push_back(report_text(row.alarm_call_destination));
    out->outgoing.push_back(report_text(row.outgoing_call_destination));
    // Rows are deleted as they are read; the addresses are already copied into out.
    if (delete_flag != 0) report_delete_row(TABLE_TYPE_REPORT_EMAIL_DESTINATION, row.id);
  }
  out->count = static_cast<int32_t>(rows.size());
}

void report_user_recipients(int32_t delete_flag, int32_t report_id, REPORT_RECIPIENTS* out) {
  *out = REPORT_RECIPIENTS{};
  const std::vector<REPORT_USER_DESTINATION> rows =
      report_select<REPORT_USER_DESTINATION>(TABLE_TYPE_REPORT_USER_DESTINATION, "report=?", {int64_t{report_id}});
  for (const REPORT_USER_DESTINATION& row : rows) {
    // A user id that is no longer in the table gives an empty address.
    const std::vector<USER_S> user = report_get<USER_S>(TABLE_TYPE_USER, row.user);
    std::string email = user.empty() ? std::string() : report_text(user[0].email);
    // Only rows whose user has an address are deleted; the others stay for a later run.
    if (!email.empty() && delete_flag != 0) report_delete_row(TABLE_TYPE_REPORT_USER_DESTINATION, row.id);
    out->checking.push_back(email);
    out->alarm.push_back(email);
    out->outgoing.push_back(std::move(email));
  }
  out->count = static_cast<int32_t>(rows.size());
}

// ---- body ---------------------------------------------------------------------------------------------------

std::string report_replace_all(std::string_view source, std::string_view pattern, std::string_view replacement,
                               size_t buffer_size) {
  // Caps the result at buffer_size - 1 characters, leaving room for a C terminator. For example,
  // "a%Xb" with pattern "%X", replacement "123" and size 4 first gives "a123". The loop then
  // stops, and the result is cut to "a12".
  std::string out;
  if (buffer_size == 0) return out;
  const size_t limit = buffer_size - 1;
  // An empty pattern would match everywhere, so the source is copied unchanged up to the limit.
  if (pattern.empty()) {
    out.assign(source.substr(0, std::min(source.size(), limit)));
    return out;
  }
  size_t from = 0;
  // The last append may overshoot the limit; the resize below trims it.
  while (out.size() < limit) {
    const size_t at = source.find(pattern, from);
    if (at == std::string_view::npos) {
      out.append(source.substr(from));
      break;
    }
    out.append(source.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Replaces %DATE, then drops %USER, then writes the lift count for %INTERCOMS and the row count
// for the kind's token. For example, "%INTERCOMS lifts, %ALARMCALLS calls" with 12 lifts and 3
// rows gives "12 lifts, 3 calls". A null template acts as an empty one.
std::string report_fill_template(const char* templ, int32_t lift_count, const char* placeholder, int32_t call_count) {
  const std::string_view source = templ != nullptr ? templ : "";
  const std::string date = report_time_text(time(nullptr));
  std::string text = report_replace_all(source, "%DATE", date, REPORT_TEMPLATE_BUFFER);
  text = report_replace_all(text, "%USER", "", REPORT_TEMPLATE_BUFFER);
  text = report_replace_all(text, "%INTERCOMS", std::to_string(lift_count), REPORT_TEMPLATE_BUFFER);
  if (placeholder != nullptr) {
    text = report_replace_all(text, placeholder, std::to_string(call_count), REPORT_TEMPLATE_BUFFER);
  }
  return text;
}

// ---- filters ------------------------------------------------------------------------------------------------

int report_alarm_filter(int32_t mask, const ALARM_CALL& row) {
  // Mask bit i accepts call_state states[i]. Bit 0 is state 1 (RECEIVED in the CSV), bit 1 is
  // state 0 (MISSED), bit 2 is 2, bit 3 is 3, and bit 4 is 5. For example, mask 4 keeps only state
  // 2.
  static const int32_t states[5] = {1, 0, 2, 3, 5};
  for (int bit = 0; bit < 5; ++bit) {
    if ((mask & (1 << bit)) != 0 && row.call_state == states[bit]) return 1;
  }
  return 0;
}

int report_checking_filter(int32_t mask, const CHECKING_CALL& row) {
  // Bit i accepts the pair (types[i], results[i]): bit 0 is (0,1), bit 1 is (0,0), bit 2 is (1,1)
  // and bit 3 is (1,0). Mask 15 accepts all four.
  static const int32_t types[4] = {0, 0, 1, 1};
  static const int32_t results[4] = {1, 0, 1, 0};
  for (int bit = 0; bit < 4; ++bit) {
    if ((mask & (1 << bit)) != 0 && row.type == types[bit] && row.result == results[bit]) return 1;
  }
  return 0;
}

int report_outgoing_filter(int32_t mask, const OUTGOING_CALL& row) {
  // Bit 0 keeps state 1, written OUTGOING in the CSV. Bit 1 keeps state 0, written MISSED.
  if ((mask & 1) != 0 && row.call_state == 1) return 1;
  if ((mask & 2) != 0 && row.call_state == 0) return 1;
  return 0;
}

// ---- CSV lines ----------------------------------------------------------------------------------------------

std::string report_time_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  // A time localtime_r cannot convert gives an empty text.
  if (localtime_r(&t, &local) == nullptr) return std::string();
  char buf[64];
  // The format gives 19 characters for four-digit years. strftime returns 0 when the result does
  // not fit, which gives an empty text.
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// Replaces both maps with the whole lift and user tables, keyed by id. It is loaded once per
// periodic run.
void report_load_directory(REPORT_DIRECTORY* directory) {
  directory->lifts.clear();
  directory->users.clear();
  for (const LIFT_S& lift : report_select<LIFT_S>(TABLE_TYPE_LIFT, nullptr, {})) directory->lifts[lift.id] = lift;
  for (const USER_S& user : report_select<USER_S>(TABLE_TYPE_USER, nullptr, {})) directory->users[user.id] = user;
}

namespace {

// The pointer stays valid while the directory is not reloaded.
const LIFT_S* find_lift(const REPORT_DIRECTORY& d, int32_t id) {
  const auto it = d.lifts.find(id);
  return it != d.lifts.end() ? &it->second : nullptr;
}

const USER_S* find_user(const REPORT_DIRECTORY& d, int32_t id) {
  const auto it = d.users.find(id);
  return it != d.users.end() ? &it->second : nullptr;
}

// "F S (U)", "F (U)", "S (U)" or "U".
std::string person_text(const USER_S& user) {
  const std::string first = report_text(user.firstname);
  const std::string sur = report_text(user.surname);
  const std::string name = report_text(user.username);
  if (!first.empty() && !sur.empty() && !name.empty()) return first + " " + sur + " (" + name + ")";
  if (!first.empty() && !name.empty() && sur.empty()) return first + " (" + name + ")";
  if (!sur.empty() && !name.empty() && first.empty()) return sur + " (" + name + ")";
  // Any other mix gives the username alone. For example, first "Ann", surname "Lee" and no
  // username give an empty text.
  return name;
}

}  // namespace

// The opponent is the called lift's name when that lift is known, otherwise the called user.
std::string report_outgoing_csv_row(const OUTGOING_CALL& row, const REPORT_DIRECTORY& directory) {
  const LIFT_S* lift = find_lift(directory, row.called_lift);
  const USER_S* called = find_user(directory, row.called_user);
  const USER_S* agent = find_user(directory, row.user);
  const char* state = row.call_state == 0 ? "MISSED" : row.call_state == 1 ? "OUTGOING" : "UNKNOWN";
  std::string opponent;
  if (lift != nullptr) {
    opponent = report_text(lift->name);
  } else if (called != nullptr) {
    opponent = person_text(*called);
  }
  // The columns follow the outgoing header: time, number, state, address, opponent, agent, note.
  return csv_row({report_time_text(row.time_stamp), report_text(row.called_num), state,
                  lift != nullptr ? report_text(lift->address) : std::string(), opponent,
                  agent != nullptr ? person_text(*agent) : std::string(), report_text(row.note)});
}

std::string report_alarm_csv_row(const ALARM_CALL& row, const REPORT_DIRECTORY& directory) {
  const LIFT_S* lift = find_lift(directory, row.lift);
  const USER_S* user = find_user(directory, row.user);
  // State 5 and any other value outside 0..3 print as UNKNOWN.
  const char* state = "UNKNOWN";
  switch (row.call_state) {
    case 0: state = "MISSED"; break;
    case 1: state = "RECEIVED"; break;
    case 2: state = "ANSWERED"; break;
    case 3: state = "TRANSFERRED"; break;
    default: break;
  }
  std::string agent;
  if (user != nullptr) {
    const std::string sur = report_text(user->surname);
    const std::string first = report_text(user->firstname);
    if (!sur.empty() && !first.empty()) {
      // The agent text starts with a space when it has names. For example, "Lee", "Ann", "al" give
      // " Lee Ann (al)", and no names give " (al)".
      agent = " " + sur + " " + first;
    } else if (!sur.empty() || !first.empty()) {
      agent = " " + (sur.empty() ? first : sur);
    }
    agent += " (" + report_text(user->username) + ")";
  } else if (row.dispatched_by_server == 1) {
    agent = "Server";
  }
  // Shaft -1 and audio unit position 0 print as Unknown.
  return csv_row({report_time_text(row.time_stamp), report_text(row.tel_num), state,
                  lift != nullptr ? report_text(lift->address) : std::string(),
                  row.shaft_number == -1 ? std::string("Unknown") : std::to_string(row.shaft_number),
                  row.audio_unit_position == 0 ? std::string("Unknown") : std::to_string(row.audio_unit_position),
                  report_text(row.sn_number), lift != nullptr ? report_text(lift->name) : std::string(), agent,
                  report_text(row.note)});
}

std::string report_checking_csv_row(const CHECKING_CALL& row, const REPORT_DIRECTORY& directory) {
  const LIFT_S* lift = find_lift(directory, row.lift);
  // The lift_id text of the row fills the intercom identification column; the lift's name fills
  // the intercom column.
  return csv_row({report_time_text(row.time_stamp), report_text(row.tel_num), report_text(row.lift_id),
                  lift != nullptr ? report_text(lift->name) : std::string(), report_text(row.result_string),
                  lift != nullptr ? report_text(lift->address) : std::string()});
}
