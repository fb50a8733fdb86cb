// Instant reports: new alarm calls and overdue or failed checking calls,
// e-mailed per REPORT row as "lifts.csv".
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/db/cnf.h"
#include "common/log.h"
#include "server/scheduler/csv.h"
#include "server/scheduler/email.h"
#include "server/scheduler/report.h"
#include "server/scheduler/report_internal.h"

namespace {

// Numbers of these types are handled lift by lift even when they serve several lifts.
bool per_lift_type(const LIFT_TEL_NUM& number) {
  const std::string type = report_text(number.lift_checking_call_resp_type);
  return type == "DB_P100" || type == "DB_CPC_KONE" || type == "DB_CPC_ANTENNA";
}

// Applies change to the current LIFT row of this id and stores it, in one
// configuration transaction. The row is read again inside the transaction so
// that a client's change made meanwhile to other columns is not overwritten. A write that fails is logged by
// the engine and leaves the row as it was, as when no transaction can be begun.
template <class Change>
void update_lift(int32_t lift_id, Change change) {
  if (cnf_begin_transaction() != DB_TXN_BEGUN) return;
  std::vector<LIFT_S> rows = report_get<LIFT_S>(TABLE_TYPE_LIFT, lift_id);
  if (!rows.empty()) {
    LIFT_S& row = rows[0];
    row.size = sizeof row;
    change(&row);
    (void)cnf_update(TABLE_TYPE_LIFT, &row);
  }
  (void)cnf_end_transaction();
}

// The newest ALARM_CALL of every value of the column (lift or lift_tel_num; 0 left out), in one pass over the
// table: SQLite gives the bare id column of the row that holds the group's maximum.
std::unordered_map<int32_t, ALARM_CALL> newest_alarms(bool by_number) {
  const char* where = by_number ? "lift_tel_num<>0 AND id IN (SELECT id FROM (SELECT id, MAX(time_stamp) FROM "
                                  "ALARM_CALL WHERE lift_tel_num<>0 GROUP BY lift_tel_num))"
                                : "lift<>0 AND id IN (SELECT id FROM (SELECT id, MAX(time_stamp) FROM ALARM_CALL "
                                  "WHERE lift<>0 GROUP BY lift))";
  std::unordered_map<int32_t, ALARM_CALL> out;
  for (const ALARM_CALL& call : report_select<ALARM_CALL>(TABLE_TYPE_ALARM_CALL, where, {})) {
    out[by_number ? call.lift_tel_num : call.lift] = call;
  }
  return out;
}

// Every lift by its LIFT_TEL_NUM id, each list in id order (one select instead of one per number).
std::unordered_map<int32_t, std::vector<LIFT_S>> lifts_by_number() {
  std::unordered_map<int32_t, std::vector<LIFT_S>> out;
  for (const LIFT_S& lift : report_select<LIFT_S>(TABLE_TYPE_LIFT, nullptr, {})) out[lift.tel_num].push_back(lift);
  return out;
}

// Queues the lift for its newest alarm call when that call is newer than the
// lift's mark, and notes the new mark (that call's time) in *stamps.
void handle_alarm(INSTANT_REPORT_MAP* map, LIFT_S* lift, const ALARM_CALL& call, const LIFT_TEL_NUM& number,
                  std::vector<std::pair<int32_t, int32_t>>* stamps) {
  if (static_cast<int64_t>(call.time_stamp) - static_cast<int64_t>(lift->last_alarm_call_report_timestamp) <= 0) {
    return;
  }
  const std::string contact = report_text(number.tel_num);
  const std::string note = report_text(call.note);
  report_queue_instant_alarm(map, lift, call.time_stamp, contact.c_str(), note.c_str());
  lift->last_alarm_call_report_timestamp = call.time_stamp;
  stamps->emplace_back(lift->id, call.time_stamp);
}

// Stores the marks of one run in one configuration transaction (one commit, not one per lift); each LIFT row is
// read again inside it so that a client's change to other columns is kept. A mark that is not stored (logged by
// the engine) makes the next run report the alarm again: the safe side.
void store_alarm_stamps(const std::vector<std::pair<int32_t, int32_t>>& stamps) {
  if (stamps.empty() || cnf_begin_transaction() != DB_TXN_BEGUN) return;
  for (const auto& stamp : stamps) {
    std::vector<LIFT_S> rows = report_get<LIFT_S>(TABLE_TYPE_LIFT, stamp.first);
    if (rows.empty()) continue;
    rows[0].size = sizeof(LIFT_S);
    rows[0].last_alarm_call_report_timestamp = stamp.second;
    (void)cnf_update(TABLE_TYPE_LIFT, &rows[0]);
  }
  (void)cnf_end_transaction();
}

void send_all(const INSTANT_REPORT_MAP& map, int (*send)(const INSTANT_REPORT_GROUP&)) {
  for (const auto& entry : map) send(entry.second);
}

// One group's e-mail.
struct INSTANT_KIND {
  const char* header;
  bool checking;
  const char* fallback_subject;
};

int send_group(const INSTANT_REPORT_GROUP& group, const INSTANT_KIND& kind) {
  const std::vector<REPORT> defaults = report_select<REPORT>(TABLE_TYPE_REPORT, "def=1", {}, 1);
  if (defaults.empty()) return 0;
  const REPORT& def = defaults[0];
  std::unique_ptr<CSV_TEXT> csv = csv_new(kind.header);
  const std::vector<REPORT> own = report_get<REPORT>(TABLE_TYPE_REPORT, group.report_id);
  for (const INSTANT_REPORT_ITEM& item : group.items) {
    std::vector<std::string> fields = {item.lift_name, item.contact_number,
                                       item.call_time != 0 ? report_time_text(item.call_time) : std::string()};
    if (kind.checking) {
      fields.push_back(item.text);
      fields.emplace_back();  // the line ends in ';'
    } else if (item.has_text) {
      fields.push_back(item.text);
    }
    (void)csv_add_fields(csv.get(), fields);  // fails only without a CSV text, whose join is then empty
  }
  const std::string text = csv_join(csv.get());
  csv_free(std::move(csv));
  const EMAIL_ATTACHMENT attachment = {EMAIL_ATTACHMENT_CSV, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                                       "lifts.csv"};

  std::string subject =
      kind.checking ? report_text(def.instant_checking_subject_text) : report_text(def.instant_alarm_subject_text);
  if (subject.empty()) subject = kind.fallback_subject;
  if (!own.empty() && own[0].instant_group_description[0] != '\0') {
    subject += " (" + report_text(own[0].instant_group_description) + ")";
  }
  if (subject.size() > REPORT_INSTANT_SUBJECT_MAX) subject.resize(REPORT_INSTANT_SUBJECT_MAX);
  const std::string body =
      kind.checking ? report_text(def.instant_checking_body_text) : report_text(def.instant_alarm_body_text);

  REPORT_RECIPIENTS recipients;
  if (group.is_default == 1) {
    report_email_recipients(0, group.report_id, &recipients);
  } else {
    report_user_recipients(0, group.report_id, &recipients);
  }
  const std::vector<const char*> to = report_pointers(kind.checking ? recipients.checking : recipients.alarm);
  const int r = email_send(to.data(), recipients.count, 1, subject.c_str(), body.c_str(), &attachment, 1, nullptr,
                           nullptr, nullptr);
  if (r == EMAIL_NOT_RUNNING) log_both(LOG_ERR, LOG_CAT_REPORTING, "Instant report was not sent.");
  return 0;
}

INSTANT_REPORT_GROUP* group_for(INSTANT_REPORT_MAP* map, int32_t report_id, int32_t def) {
  auto it = map->find(report_id);
  if (it == map->end()) {
    INSTANT_REPORT_GROUP group;
    group.report_id = report_id;
    group.is_default = def;
    it = map->emplace(report_id, std::move(group)).first;
  }
  return &it->second;
}

INSTANT_REPORT_ITEM make_item(const LIFT_S* lift, int32_t call_time, const char* number, const char* text) {
  INSTANT_REPORT_ITEM item;
  item.lift_id = lift->id;
  item.contact_number = number != nullptr ? number : "";
  item.lift_name = report_text(lift->name);
  item.call_time = call_time;
  item.has_text = text != nullptr;
  item.text = text != nullptr ? text : "";
  return item;
}

// What the checking report needs of the calls around one time limit ("since"):
// per lift the last call at or after it and the last call before it, per number
// the last calls at or after it (as many as it has lifts) and their count. Read
// in two passes over the table instead of one or two selects per lift.
struct CALL_BRIEF {
  int32_t time_stamp = 0;
  int32_t result = 0;
  std::string result_string;
};

struct CHECKING_WINDOW {
  std::unordered_map<int32_t, CALL_BRIEF> last_recent_of_lift;
  std::unordered_map<int32_t, CALL_BRIEF> last_older_of_lift;
  std::unordered_map<int32_t, std::deque<CALL_BRIEF>> recent_of_number;
  std::unordered_map<int32_t, int64_t> recent_count_of_number;
};

constexpr int CHECKING_PAGE_ROWS = 1000;

CALL_BRIEF brief(const CHECKING_CALL& call) {
  CALL_BRIEF b;
  b.time_stamp = call.time_stamp;
  b.result = call.result;
  b.result_string = report_text(call.result_string);
  return b;
}

const CHECKING_WINDOW& checking_window(std::map<int64_t, CHECKING_WINDOW>* windows, int64_t since,
                                       const std::unordered_map<int32_t, std::vector<LIFT_S>>& lifts_of,
                                       const std::vector<LIFT_TEL_NUM>& numbers) {
  const auto found = windows->find(since);
  if (found != windows->end()) return found->second;
  CHECKING_WINDOW& w = (*windows)[since];
  std::unordered_map<int32_t, size_t> keep;  // per number: its lift count
  for (const LIFT_TEL_NUM& number : numbers) {
    const auto lifts = lifts_of.find(number.id);
    if (lifts != lifts_of.end()) keep[number.id] = lifts->second.size();
  }
  report_for_each_row<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL, CHECKING_PAGE_ROWS,
                                     [&](const CHECKING_CALL& call) {
                                       if (call.lift != 0) w.last_recent_of_lift[call.lift] = brief(call);
                                       const auto k = keep.find(call.lift_tel_num);
                                       if (k == keep.end()) return;
                                       std::deque<CALL_BRIEF>& last = w.recent_of_number[call.lift_tel_num];
                                       last.push_back(brief(call));
                                       if (last.size() > k->second) last.pop_front();
                                       ++w.recent_count_of_number[call.lift_tel_num];
                                     },
                                     "time_stamp>=?", {since});
  for (const CHECKING_CALL& call : report_select<CHECKING_CALL>(
           TABLE_TYPE_CHECKING_CALL, "id IN (SELECT MAX(id) FROM CHECKING_CALL WHERE time_stamp<? GROUP BY lift)",
           {since})) {
    w.last_older_of_lift[call.lift] = brief(call);
  }
  return w;
}

}  // namespace

int32_t report_lift_group(const LIFT_S* lift) { return lift != nullptr ? lift->lift_group : 0; }

int32_t report_find_instant(const LIFT_S* lift, int32_t task_type, int32_t* def) {
  if (lift == nullptr) return 0;
  const char* where = nullptr;
  if (task_type == REPORT_TASK_INSTANT_CHECKING) {
    where = "lift_group=? AND is_instant_report_check_calls_active=1";
  } else if (task_type == REPORT_TASK_INSTANT_ALARM) {
    where = "lift_group=? AND is_instant_report_alarm_calls_active=1";
  } else {
    log_both(LOG_ERR, LOG_CAT_REPORTING, "unexpected task_type %d", task_type);
    return 0;
  }
  const std::vector<REPORT> rows =
      report_select<REPORT>(TABLE_TYPE_REPORT, where, {int64_t{report_lift_group(lift)}}, 1);
  if (rows.empty()) return 0;
  if (def != nullptr) *def = rows[0].def;
  return rows[0].id;
}

int report_queue_instant_alarm(INSTANT_REPORT_MAP* map, const LIFT_S* lift, int32_t call_time,
                               const char* contact_number, const char* note) {
  int32_t def = 0;
  const int32_t report_id = report_find_instant(lift, REPORT_TASK_INSTANT_ALARM, &def);
  if (report_id == 0) return 0;
  group_for(map, report_id, def)->items.push_back(make_item(lift, call_time, contact_number, note));
  return 1;
}

void report_queue_instant_checking(INSTANT_REPORT_MAP* map, LIFT_S* lift, int32_t call_time, const char* contact_number,
                                   const char* result) {
  int32_t def = 0;
  const int32_t report_id = report_find_instant(lift, REPORT_TASK_INSTANT_CHECKING, &def);
  if (report_id == 0) return;
  group_for(map, report_id, def)->items.push_back(make_item(lift, call_time, contact_number, result));
  lift->report_was_sent = 1;
  update_lift(lift->id, [](LIFT_S* row) { row->report_was_sent = 1; });
}

void report_stamp_lift_alarm(LIFT_S* lift, int32_t call_time) {
  lift->last_alarm_call_report_timestamp = call_time;
  update_lift(lift->id, [call_time](LIFT_S* row) { row->last_alarm_call_report_timestamp = call_time; });
}

void report_clear_lift_sent(LIFT_S* lift) {
  if (lift->report_was_sent != 1) return;
  lift->report_was_sent = 0;
  update_lift(lift->id, [](LIFT_S* row) { row->report_was_sent = 0; });
}

int report_send_instant_alarm_group(const INSTANT_REPORT_GROUP& group) {
  return send_group(group,
                    {"Intercom;Contact number;Last alarm call time;Note", false, "Instant report - Alarm Calls"});
}

int report_send_instant_checking_group(const INSTANT_REPORT_GROUP& group) {
  return send_group(group, {"Intercom;Contact number;Last checking call time;Last checking call result", true,
                            "Instant report - Checking Calls"});
}

int report_instant_alarm() {
  const std::vector<LIFT_TEL_NUM> numbers = report_select<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, nullptr, {});
  log_both(LOG_INFO, LOG_CAT_REPORTING, "Instant alarm report send request.");
  if (numbers.empty()) return 0;
  INSTANT_REPORT_MAP map;
  auto lifts_of = lifts_by_number();
  const auto newest_of_lift = newest_alarms(false);
  const auto newest_of_number = newest_alarms(true);
  std::vector<std::pair<int32_t, int32_t>> stamps;
  for (const LIFT_TEL_NUM& number : numbers) {
    const auto found = lifts_of.find(number.id);
    if (found == lifts_of.end()) continue;
    std::vector<LIFT_S>& lifts = found->second;
    if (lifts.size() == 1 || per_lift_type(number)) {
      LIFT_S& lift = lifts[0];
      const auto newest = newest_of_lift.find(lift.id);
      if (newest != newest_of_lift.end()) handle_alarm(&map, &lift, newest->second, number, &stamps);
    } else {
      const auto newest = newest_of_number.find(number.id);
      if (newest == newest_of_number.end()) continue;
      for (LIFT_S& lift : lifts) handle_alarm(&map, &lift, newest->second, number, &stamps);
    }
  }
  store_alarm_stamps(stamps);
  send_all(map, report_send_instant_alarm_group);
  return 0;
}

int report_instant_checking() {
  const std::vector<LIFT_TEL_NUM> numbers = report_select<LIFT_TEL_NUM>(TABLE_TYPE_LIFT_TEL_NUM, nullptr, {});
  log_both(LOG_INFO, LOG_CAT_REPORTING, "Instant checking report send request.");
  if (numbers.empty()) return 0;
  INSTANT_REPORT_MAP map;
  const int64_t now = time(nullptr);
  auto lifts_of = lifts_by_number();
  std::map<int64_t, CHECKING_WINDOW> windows;
  for (const LIFT_TEL_NUM& number : numbers) {
    const int64_t period = static_cast<int64_t>(number.checking_call_periodicity) * 3600;
    const int64_t since = now - period;
    const auto found = lifts_of.find(number.id);
    if (found == lifts_of.end()) continue;
    std::vector<LIFT_S>& lifts = found->second;
    const std::string contact = report_text(number.tel_num);
    if (lifts.size() == 1) {
      LIFT_S& lift = lifts[0];
      const bool overdue = now - number.last_checking_call > period || number.last_checking_call_result == 0;
      if (overdue) {
        if (lift.report_was_sent == 0) {
          const std::string result = report_text(number.last_checking_call_result_string);
          report_queue_instant_checking(&map, &lift, number.last_checking_call, contact.c_str(), result.c_str());
        }
      } else {
        report_clear_lift_sent(&lift);
      }
    } else if (per_lift_type(number)) {
      const CHECKING_WINDOW& window = checking_window(&windows, since, lifts_of, numbers);
      for (LIFT_S& lift : lifts) {
        const auto recent = window.last_recent_of_lift.find(lift.id);
        if (recent != window.last_recent_of_lift.end() && recent->second.result == 1) {
          report_clear_lift_sent(&lift);
          continue;
        }
        if (lift.report_was_sent != 0) continue;
        const auto older = window.last_older_of_lift.find(lift.id);
        if (older == window.last_older_of_lift.end()) {
          report_queue_instant_checking(&map, &lift, 0, contact.c_str(), "");
        } else {
          report_queue_instant_checking(&map, &lift, older->second.time_stamp, contact.c_str(),
                                        older->second.result_string.c_str());
        }
      }
    } else {
      const CHECKING_WINDOW& window = checking_window(&windows, since, lifts_of, numbers);
      const auto found_calls = window.recent_of_number.find(number.id);
      static const std::deque<CALL_BRIEF> none;
      const std::deque<CALL_BRIEF>& last = found_calls != window.recent_of_number.end() ? found_calls->second : none;
      const auto found_count = window.recent_count_of_number.find(number.id);
      const int64_t v = found_count != window.recent_count_of_number.end() ? found_count->second : 0;
      const int64_t n = static_cast<int64_t>(lifts.size());
      // last holds calls v - size .. v - 1 (size = min(v, n)).
      const int64_t first_kept = v - static_cast<int64_t>(last.size());
      bool in_time = v >= n;
      for (int64_t i = v - n; in_time && i < v; ++i) {
        if (last[static_cast<size_t>(i - first_kept)].result == 0) in_time = false;
      }
      if (in_time) {
        for (LIFT_S& lift : lifts) report_clear_lift_sent(&lift);
        continue;
      }
      for (int64_t k = 0; k < n; ++k) {
        LIFT_S& lift = lifts[static_cast<size_t>(k)];
        if (lift.report_was_sent != 0) continue;
        const int64_t j = v - 1 - k;
        if (j >= 0) {
          const CALL_BRIEF& call = last[static_cast<size_t>(j - first_kept)];
          report_queue_instant_checking(&map, &lift, call.time_stamp, contact.c_str(), call.result_string.c_str());
        } else {
          report_queue_instant_checking(&map, &lift, 0, contact.c_str(), "");
        }
      }
    }
  }
  send_all(map, report_send_instant_checking_group);
  return 0;
}
