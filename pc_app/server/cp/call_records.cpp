// Call records: ALARM_CALL(_LAST), CHECKING_CALL(_LAST), ERROR_CALL and the summaries they keep current in
// LIFT_TEL_NUM and LIFT. See call_records.h.
//
// A summary row is read again inside the transaction that updates it, so a client's change of the same
// row made meanwhile is never overwritten by the copy read during the caller's lookup.
#include "server/cp/call_records.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/db/cnf.h"
#include "common/log.h"
#include "server/cp/call_record_writer.h"
#include "server/cp/cp_services.h"
#include "server/cp/lift_ident.h"
#include "server/cp/qx_srv_call_processor_manager.h"

namespace {

// The configuration transaction of one write step. A thread that already owns an open transaction writes
// inside it and leaves its end to the owner.
class CnfTxn {
 public:
  CnfTxn() : state_(cnf_begin_transaction()) {}
  ~CnfTxn() {
    if (state_ == DB_TXN_BEGUN) (void)cnf_end_transaction();
  }
  CnfTxn(const CnfTxn&) = delete;
  CnfTxn& operator=(const CnfTxn&) = delete;

  bool begun() const { return state_ != DB_TXN_BEGIN_FAILED; }
  // Commits: true when the writes are stored (or belong to the caller's own open transaction).
  [[nodiscard]] bool end() {
    if (state_ != DB_TXN_BEGUN) return state_ == DB_TXN_ALREADY_OWNED;
    state_ = -1;
    return cnf_end_transaction() == 0;
  }

 private:
  int state_;
};

// Copies at most max_chars characters of text into a NUL-padded column of size bytes.
template <size_t N>
void put_text(char (&column)[N], const char* text, size_t max_chars = N - 1) {
  std::memset(column, 0, N);
  if (text == nullptr) return;
  const size_t n = strnlen(text, std::min(max_chars, N - 1));
  std::memcpy(column, text, n);
}

int32_t now_stamp() { return static_cast<int32_t>(static_cast<uint32_t>(cp_services()->now_s())); }

// The local time of a stamp in the C library's asctime form, without its line end.
std::string time_text(int32_t stamp) {
  const time_t t = static_cast<time_t>(static_cast<uint32_t>(stamp));
  struct tm local {};
  char buf[64] = {};
  if (localtime_r(&t, &local) == nullptr || asctime_r(&local, buf) == nullptr) return std::to_string(stamp);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The identification read as a decimal number, as the C library's atoi reads it (overflow clamps).
long long decimal_of(const char* text) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return v;
}

int one_lift(const char* where, const std::vector<DB_VALUE>& args, std::unique_ptr<LIFT_S>* lift) {
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_LIFT, where, args, 0, 0, &rows, nullptr, nullptr);
  if (rows.count != 1) return 1;
  if (lift != nullptr) {
    auto copy = std::make_unique<LIFT_S>();
    std::memcpy(copy.get(), rows.row(0), sizeof(LIFT_S));
    *lift = std::move(copy);
  }
  return 0;
}

template <class Row>
std::vector<Row> select_rows(int type, const char* where, const std::vector<DB_VALUE>& args) {
  DB_ROWS rows;
  cnf_select_where(type, where, args, 0, 0, &rows, nullptr, nullptr);
  std::vector<Row> out(static_cast<size_t>(rows.count));
  for (int i = 0; i < rows.count; ++i) std::memcpy(&out[static_cast<size_t>(i)], rows.row(i), sizeof(Row));
  return out;
}

// A LIFT for an identification not seen before: in the record writer's group when the record runs in one.
int insert_unrecognized_lift(const char* number, const char* ident, int tel_num_id) {
  return cnf_transaction_is_owner() != 0 ? lift_insert_unrecognized_joined(number, ident, tel_num_id)
                                         : lift_insert_unrecognized(number, ident, tel_num_id);
}

// Stamps are compared as unsigned 32-bit values.
uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// CHECKING_CALL_LAST keeps three rows per lift: the oldest rows beyond the allowance go, but never one
// younger than the number's checking periodicity. Rows of the number without a lift expire with it.
// The write results are not acted on : the engine logs a failure, a row that stays is pruned on
// the next call, and a pruned row was due to go whether or not the new one is stored.
void prune_and_insert_last(const LIFT_TEL_NUM& tel_num, int lift_id, CHECKING_CALL* last, int32_t now) {
  // The periodicity is a client's value: 64-bit arithmetic, then the stamp's 32 bits.
  const uint32_t limit =
      static_cast<uint32_t>(static_cast<int64_t>(now) - static_cast<int64_t>(tel_num.checking_call_periodicity) * 3600);
  auto older = [](const CHECKING_CALL& a, const CHECKING_CALL& b) {
    return u32(a.time_stamp) != u32(b.time_stamp) ? u32(a.time_stamp) < u32(b.time_stamp) : a.id < b.id;
  };
  if (lift_id != 0) {
    auto rows = select_rows<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST, "lift_tel_num=? AND lift=?",
                                           {int64_t{tel_num.id}, int64_t{lift_id}});
    std::sort(rows.begin(), rows.end(), older);
    int excess = static_cast<int>(rows.size()) - 2;
    {
      CnfTxn txn;
      if (!txn.begun()) return;
      if (excess > 0) {
        for (const CHECKING_CALL& row : rows) {
          if (u32(row.time_stamp) >= limit) continue;
          if (excess <= 0) break;
          (void)cnf_delete(TABLE_TYPE_CHECKING_CALL_LAST, row.id);
          --excess;
        }
      }
      int id = 0;
      (void)cnf_insert(TABLE_TYPE_CHECKING_CALL_LAST, last, &id);
      (void)txn.end();
    }
    auto orphans =
        select_rows<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST, "lift_tel_num=? AND lift=0", {int64_t{tel_num.id}});
    CnfTxn txn;
    if (!txn.begun()) return;
    for (const CHECKING_CALL& row : orphans)
      if (u32(row.time_stamp) < limit) (void)cnf_delete(TABLE_TYPE_CHECKING_CALL_LAST, row.id);
    (void)txn.end();
    return;
  }
  DB_ROWS lifts;
  cnf_select_where(TABLE_TYPE_LIFT, "tel_num=?", {int64_t{tel_num.id}}, 0, 0, &lifts, nullptr, nullptr);
  const int allowance = 3 * lifts.count;
  auto rows = select_rows<CHECKING_CALL>(TABLE_TYPE_CHECKING_CALL_LAST, "lift_tel_num=?", {int64_t{tel_num.id}});
  std::sort(rows.begin(), rows.end(), older);
  const int count = static_cast<int>(rows.size());
  int excess = count - allowance;
  CnfTxn txn;
  if (!txn.begun()) return;
  if (count > allowance) {
    for (const CHECKING_CALL& row : rows) {
      if (u32(row.time_stamp) >= limit) continue;
      if (excess < 0) break;
      (void)cnf_delete(TABLE_TYPE_CHECKING_CALL_LAST, row.id);
      --excess;
    }
  }
  int id = 0;
  (void)cnf_insert(TABLE_TYPE_CHECKING_CALL_LAST, last, &id);
  (void)txn.end();
}

}  // namespace

void qx_srv_cpm_error_result_string(char* result, int error_type) {
  const char* text = nullptr;
  if (error_type == CALL_ERROR_LINE_UNREGISTERED) text = CP_RESULT_LINE_UNREGISTERED;
  if (error_type == CALL_ERROR_TIMEOUT_EXPIRED) text = CP_RESULT_TIMEOUT_EXPIRED;
  if (text == nullptr || result == nullptr) return;
  std::strncpy(result, text, CP_RESULT_TEXT_SIZE - 1);
  result[CP_RESULT_TEXT_SIZE - 1] = '\0';
}

int qx_srv_cpm_find_lift(const LIFT_TEL_NUM* tel_num, const char* ident, std::unique_ptr<LIFT_S>* lift) {
  if (tel_num == nullptr) return 1;
  const std::string id_text = ident != nullptr ? ident : "";
  if (std::strcmp(tel_num->lift_checking_call_resp_type, "DB_P100") == 0) {
    return one_lift("tel_num=? AND (lift_id=? OR lift_id=?)",
                    {int64_t{tel_num->id}, std::to_string(decimal_of(id_text.c_str())), id_text}, lift);
  }
  return one_lift("tel_num=? AND lift_id=?", {int64_t{tel_num->id}, id_text}, lift);
}

int qx_srv_cpm_find_lift_by_tel_num(const LIFT_TEL_NUM* tel_num, std::unique_ptr<LIFT_S>* lift) {
  if (tel_num == nullptr) return 1;
  return one_lift("tel_num=?", {int64_t{tel_num->id}}, lift);
}

namespace {

// What a record keeps from the moment it was made: its time stamp, the clip_length then in use, and
// whether it logs its line (not when it is written again after its group failed).
struct RECORD_MOMENT {
  int32_t stamp;
  int clip_length;
  bool log;
};

RECORD_MOMENT moment_now() { return RECORD_MOMENT{now_stamp(), qx_srv_cpm_clip_length(), true}; }

int write_alarm_call(const char* number, int answered_elsewhere, const RECORD_MOMENT& at) {
  ALARM_CALL row{};
  row.size = sizeof row;
  row.time_stamp = at.stamp;
  put_text(row.tel_num, number, 99);
  row.shaft_number = -1;
  put_text(row.note, answered_elsewhere != 0 ? CP_NOTE_COMPLETED_ELSEWHERE : CP_RESULT_NOT_FINISHED);
  row.call_state = answered_elsewhere != 0 ? 4 : 0;
  row.completed_elsewhere = answered_elsewhere;
  row.dispatched_by_server = 1;

  LIFT_TEL_NUM tel_num{};
  const bool known = lift_find_tel_num_by_clip(number, &tel_num, at.clip_length) == 0;
  if (known) {
    row.lift_tel_num = tel_num.id;
    std::unique_ptr<LIFT_S> lift;
    if (qx_srv_cpm_find_lift_by_tel_num(&tel_num, &lift) == 0) row.lift = lift->id;
  }
  ALARM_CALL_LAST last;
  static_assert(sizeof last == sizeof row, "ALARM_CALL_LAST is an ALARM_CALL");
  std::memcpy(&last, &row, sizeof row);

  if (at.log)
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER,
             "new alarm call inserted into database {clip : %s, lift_tel_num : %d, lift : %d , timestamp : %s}", number,
             row.lift_tel_num, row.lift, time_text(row.time_stamp).c_str());

  CnfTxn txn;
  if (!txn.begun()) return 1;
  int result = 1;
  int id = 0;
  if (cnf_insert(TABLE_TYPE_ALARM_CALL, &row, &id) == 1) {
    result = 0;
    if (known) {
      DB_ROWS current;
      result = 1;
      if (cnf_get(TABLE_TYPE_LIFT_TEL_NUM, tel_num.id, &current, nullptr) == 1 && current.count == 1) {
        LIFT_TEL_NUM fresh;
        std::memcpy(&fresh, current.row(0), sizeof fresh);
        fresh.size = sizeof fresh;
        fresh.last_alarm_call = row.time_stamp;
        if (cnf_update(TABLE_TYPE_LIFT_TEL_NUM, &fresh) == 1) result = 0;
      }
    }
  }
  int last_id = 0;
  if (cnf_insert(TABLE_TYPE_ALARM_CALL_LAST, &last, &last_id) != CNF_DONE) result = 1;
  if (!txn.end()) result = 1;
  return result;
}

int write_checking_call(const char* number, int result, const char* text, const char* ident, int type,
                        const RECORD_MOMENT& at) {
  CHECKING_CALL row{};
  row.size = sizeof row;
  row.time_stamp = at.stamp;
  put_text(row.tel_num, number);
  row.result = result;
  put_text(row.result_string, text);
  row.type = type;

  LIFT_TEL_NUM tel_num{};
  const bool known = lift_find_tel_num_by_clip(number, &tel_num, at.clip_length) == 0;
  int lift_id = 0;
  if (known) {
    row.lift_tel_num = tel_num.id;
    if (ident != nullptr) put_text(row.lift_id, ident, CP_IDENT_MAX);
    std::unique_ptr<LIFT_S> lift;
    int found = 1;
    if (result == 1 || !is_empty(ident))
      found = qx_srv_cpm_find_lift(&tel_num, ident, &lift);
    else
      found = qx_srv_cpm_find_lift_by_tel_num(&tel_num, &lift);
    if (found == 0) {
      lift_id = lift->id;
    } else if (result == 1 && !is_empty(ident)) {
      // A lift reported an identification that none of the number's lifts carries: a new LIFT for it.
      lift_id = insert_unrecognized_lift(number, ident, tel_num.id);
      if (lift_id > 0 && qx_srv_cpm_find_lift(&tel_num, ident, &lift) == 0) lift_id = lift->id;
    }
    row.lift = lift_id;
  }
  CHECKING_CALL last;
  std::memcpy(&last, &row, sizeof row);

  if (at.log)
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER,
             "new checking call inserted into database {clip : %s, result : %d, lift_identification : %s, tel_num : %d "
             ", lift_id : %d, timestamp : %s, result_string : %s}",
             number, result, row.lift_id, row.lift_tel_num, row.lift, time_text(row.time_stamp).c_str(), text);

  int status = 1;
  {
    CnfTxn txn;
    if (!txn.begun()) return 1;
    int id = 0;
    if (cnf_insert(TABLE_TYPE_CHECKING_CALL, &row, &id) == 1) {
      status = 0;
      if (known) {
        status = 1;
        DB_ROWS current;
        if (cnf_get(TABLE_TYPE_LIFT_TEL_NUM, tel_num.id, &current, nullptr) == 1 && current.count == 1) {
          LIFT_TEL_NUM fresh;
          std::memcpy(&fresh, current.row(0), sizeof fresh);
          fresh.size = sizeof fresh;
          fresh.last_checking_call = row.time_stamp;
          fresh.last_checking_call_result = result;
          put_text(fresh.last_checking_call_result_string, text, CP_LAST_RESULT_MAX);
          if (cnf_update(TABLE_TYPE_LIFT_TEL_NUM, &fresh) == 1) status = 0;
        }
      }
    }
    if (!txn.end()) status = 1;
  }
  if (!known) return status;
  prune_and_insert_last(tel_num, lift_id, &last, row.time_stamp);
  return status;
}

// 0 when the ERROR_CALL row was stored, 1 when not; 2 when no transaction could be begun.
int write_error_call(const char* number, const char* ident, int type, int call_state, int shaft, int unit, int* lift_id,
                     int* time, const RECORD_MOMENT& at) {
  ERROR_CALL row{};
  row.size = sizeof row;
  row.time_stamp = at.stamp;
  if (time != nullptr) *time = row.time_stamp;
  put_text(row.tel_num, number);
  row.shaft_number = shaft;
  row.audio_unit_position = unit;
  row.type = type;
  row.call_state = call_state;

  LIFT_TEL_NUM tel_num{};
  const bool known = lift_find_tel_num_by_clip(number, &tel_num, at.clip_length) == 0;
  int lift = 0;
  if (known) {
    row.lift_tel_num = tel_num.id;
    if (ident != nullptr) put_text(row.lift_id, ident, CP_IDENT_MAX);
    std::unique_ptr<LIFT_S> found;
    const int r = !is_empty(ident) ? qx_srv_cpm_find_lift(&tel_num, ident, &found)
                                   : qx_srv_cpm_find_lift_by_tel_num(&tel_num, &found);
    if (r == 0) {
      lift = found->id;
      if (lift_id != nullptr) *lift_id = lift;
    } else if (!is_empty(ident)) {
      lift = insert_unrecognized_lift(number, ident, tel_num.id);
      if (lift > 0 && qx_srv_cpm_find_lift(&tel_num, ident, &found) == 0) lift = found->id;
    }
    row.lift = lift;
  }

  if (at.log)
    log_both(LOG_INFO, LOG_CAT_CALL_SERVER_MANAGER,
             "new error call inserted into database {clip : %s, lift_identification : %s, tel_num : %d , lift_id : %d, "
             "timestamp : %s, type : %d, state : %d, shaft : %d, unit : %d}",
             number, row.lift_id, row.lift_tel_num, row.lift, time_text(row.time_stamp).c_str(), type, call_state,
             shaft, unit);

  int error_call_id = 0;
  {
    CnfTxn txn;
    if (!txn.begun()) return 2;
    row.solution_time = (type == ERROR_CALL_TYPE_RESCUE_ACTION || call_state == 1) ? row.time_stamp : 0;
    put_text(row.note, call_state == 1 ? CP_NOTE_ERROR_CALL_END : "");
    if (cnf_insert(TABLE_TYPE_ERROR_CALL, &row, &error_call_id) != 1) error_call_id = 0;
    if (!txn.end()) error_call_id = 0;
  }
  // Without a stored report the LIFT keeps pointing at its previous one.
  if (error_call_id <= 0) return 1;
  if (lift <= 0) return 0;
  CnfTxn txn;
  if (!txn.begun()) return 0;
  DB_ROWS current;
  if (cnf_get(TABLE_TYPE_LIFT, lift, &current, nullptr) == 1 && current.count == 1) {
    LIFT_S fresh;
    std::memcpy(&fresh, current.row(0), sizeof fresh);
    fresh.size = sizeof fresh;
    bool changed = true;
    switch (type) {
      case ERROR_CALL_TYPE_RESCUE_ACTION:
        fresh.rescue_active = 0;
        fresh.last_rescue_action_error_call = error_call_id;
        break;
      case ERROR_CALL_TYPE_BATTERY_FAILED: fresh.last_battery_failed_error_call = error_call_id; break;
      case ERROR_CALL_TYPE_STUCKED_BUTTON: fresh.last_stucked_button_error_call = error_call_id; break;
      case ERROR_CALL_TYPE_AUDIO: fresh.last_audio_error_call = error_call_id; break;
      default: changed = false; break;
    }
    // The engine logs a failed stamp; the LIFT then keeps pointing at its previous report, as above.
    if (changed) (void)cnf_update(TABLE_TYPE_LIFT, &fresh);
  }
  (void)txn.end();
  return 0;
}

// The record's content for the log line of a record that could not be written.
std::string record_text(const char* kind, const char* number, const RECORD_MOMENT& at, const std::string& rest) {
  return std::string(kind) + " {clip : " + number + ", timestamp : " + std::to_string(at.stamp) + rest + "}";
}

}  // namespace

int qx_srv_cpm_store_alarm_call(const char* number, int answered_elsewhere) {
  const std::string n = number != nullptr ? number : "";
  const RECORD_MOMENT at = moment_now();
  CALL_RECORD record;
  record.text =
      record_text("alarm call", n.c_str(), at, ", completed_elsewhere : " + std::to_string(answered_elsewhere));
  record.write = [n, answered_elsewhere, at](bool again) {
    RECORD_MOMENT m = at;
    m.log = !again;
    return write_alarm_call(n.c_str(), answered_elsewhere, m);
  };
  return call_record_writer_post(std::move(record));
}

int qx_srv_cpm_store_checking_call(const char* number, int result, const char* text, const char* ident, int type) {
  const std::string n = number != nullptr ? number : "";
  const std::string t = text != nullptr ? text : "";
  const bool has_ident = ident != nullptr;
  const std::string id = has_ident ? ident : "";
  const RECORD_MOMENT at = moment_now();
  CALL_RECORD record;
  record.text = record_text("checking call", n.c_str(), at,
                            ", result : " + std::to_string(result) + ", result_string : " + t +
                                ", lift_identification : " + id + ", type : " + std::to_string(type));
  record.write = [n, result, t, has_ident, id, type, at](bool again) {
    RECORD_MOMENT m = at;
    m.log = !again;
    return write_checking_call(n.c_str(), result, t.c_str(), has_ident ? id.c_str() : nullptr, type, m);
  };
  return call_record_writer_post(std::move(record));
}

int qx_srv_cpm_store_identification(const char* number, const LIFT_TEL_NUM* tel_num) {
  const std::string n = number != nullptr ? number : "";
  const bool known = tel_num != nullptr;
  const LIFT_TEL_NUM row = known ? *tel_num : LIFT_TEL_NUM{};
  CALL_RECORD record;
  record.text = "identification {clip : " + n + ", lift_tel_num : " + std::to_string(row.id) + "}";
  record.write = [n, known, row](bool) {
    const bool joined = cnf_transaction_is_owner() != 0;
    if (known) {
      int lifts = 0;
      if (lift_count_by_tel_num(&row, &lifts) != 0 || lifts != 0) return 0;
      return insert_unrecognized_lift(n.c_str(), nullptr, row.id) > 0 ? 0 : 1;
    }
    int new_id = 0;
    // A failed insert gives no id: no LIFT is made for a number row that does not exist.
    const int r = joined ? lift_insert_unrecognized_tel_num_joined(n.c_str(), &new_id)
                         : lift_insert_unrecognized_tel_num(n.c_str(), &new_id);
    if (r != 0) return 0;  // the number is stored already
    if (new_id <= 0) return 1;
    return insert_unrecognized_lift(n.c_str(), nullptr, new_id) > 0 ? 0 : 1;
  };
  return call_record_writer_post(std::move(record));
}

int qx_srv_cpm_store_error_call(const char* number, const char* ident, int type, int call_state, int shaft, int unit,
                                int* lift_id, int* time) {
  return write_error_call(number != nullptr ? number : "", ident, type, call_state, shaft, unit, lift_id, time,
                          moment_now()) == 2
             ? 1
             : 0;
}

int qx_srv_cpm_store_error_report(const char* number, const char* ident, int type, int call_state, int shaft,
                                  int unit) {
  const std::string n = number != nullptr ? number : "";
  const bool has_ident = ident != nullptr;
  const std::string id = has_ident ? ident : "";
  const RECORD_MOMENT at = moment_now();
  CALL_RECORD record;
  record.text = record_text("error call", n.c_str(), at,
                            ", lift_identification : " + id + ", type : " + std::to_string(type) +
                                ", state : " + std::to_string(call_state) + ", shaft : " + std::to_string(shaft) +
                                ", unit : " + std::to_string(unit));
  record.write = [n, has_ident, id, type, call_state, shaft, unit, at](bool again) {
    RECORD_MOMENT m = at;
    m.log = !again;
    int lift_id = 0;
    int time = 0;
    const int r = write_error_call(n.c_str(), has_ident ? id.c_str() : nullptr, type, call_state, shaft, unit, &lift_id,
                                   &time, m);
    if (r != 0) return 1;
    if (call_state == 1) qx_srv_cpm_solve_error_calls(n.c_str(), lift_id, time, type, shaft, unit);
    return 0;
  };
  return call_record_writer_post(std::move(record));
}

void qx_srv_cpm_solve_error_calls(const char* number, int lift_id, int time, int type, int shaft, int unit) {
  if (number == nullptr) number = "";
  std::vector<DB_VALUE> args = {std::string(number), int64_t{time}, int64_t{type}, int64_t{shaft}, int64_t{unit}};
  std::string where = "tel_num=? AND time_stamp<? AND type=? AND shaft_number=? AND audio_unit_position=?";
  if (lift_id != 0) {
    where += " AND lift=?";
    args.emplace_back(int64_t{lift_id});
  }
  auto rows = select_rows<ERROR_CALL>(TABLE_TYPE_ERROR_CALL, where.c_str(), args);
  std::sort(rows.begin(), rows.end(), [](const ERROR_CALL& a, const ERROR_CALL& b) {
    return a.time_stamp != b.time_stamp ? a.time_stamp > b.time_stamp : a.id > b.id;
  });
  for (ERROR_CALL& row : rows) {
    if (row.call_state != 0) break;
    CnfTxn txn;
    if (!txn.begun()) return;
    row.size = sizeof row;
    row.solution_time = time;
    put_text(row.note, CP_NOTE_ERROR_CALL_SOLVED);
    // A row left unsolved (the engine logs why) is found again by the next report of the same kind.
    (void)cnf_update(TABLE_TYPE_ERROR_CALL, &row);
    (void)txn.end();
  }
}
