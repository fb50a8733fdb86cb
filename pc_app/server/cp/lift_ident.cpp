// Lift identification by the caller's number (see lift_ident.h).
#include "server/cp/lift_ident.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/db/cnf.h"
#include "common/log.h"
#include "common/platform/settings.h"

namespace {

// The suffix match in SQL, case-sensitive, on characters as SQLite counts them: a row's key is its last
// clip_length characters, and a tel_num shorter than clip_length can never equal a suffix of exactly
// clip_length characters. Same result as comparing every row in turn, without handing every row out.
constexpr char kSuffixCondition[] = "substr(tel_num,-?)=? AND length(tel_num)>=?";

// Characters as SQLite's substr and length count them: every byte that is not a UTF-8 continuation byte
// starts one.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t character_count(const std::string& text) {
  size_t n = 0;
  for (char c : text) {
    n += starts_character(c) ? 1 : 0;
  }
  return n;
}

// The last `count` characters of the text (the whole text when it has no more).
std::string last_characters(const std::string& text, size_t count) {
  size_t pos = text.size();
  for (size_t seen = 0; pos > 0 && seen < count;) {
    --pos;
    seen += starts_character(text[pos]) ? 1 : 0;
  }
  return text.substr(pos);
}

void copy_text(char* dest, size_t size, const std::string& text) {
  memset(dest, 0, size);
  memcpy(dest, text.data(), std::min(text.size(), size - 1));
}

std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

// Rows of LIFT_TEL_NUM whose tel_num equals the text (at most max_rows).
void select_exact(const std::string& number, DB_ROWS* rows, int max_rows) {
  cnf_select_where(TABLE_TYPE_LIFT_TEL_NUM, "tel_num=?", {number}, max_rows, 0, rows, nullptr, nullptr);
}

}  // namespace

std::string lift_stored_number(const char* number) {
  std::string n = number != nullptr ? number : "";
  if (n.size() > static_cast<size_t>(LIFT_TEL_NUM_MAX)) {
    n.erase(0, n.size() - LIFT_TEL_NUM_MAX);  // the end of a number is what identifies it
  }
  for (char& c : n) {
    if (c == '"') {
      c = '\'';
    }
  }
  return n;
}

int lift_find_tel_num_by_clip(const char* number, LIFT_TEL_NUM* row, int clip_length) {
  const std::string n = lift_stored_number(number);
  const int64_t clip = clip_length > 0 ? clip_length : 0;
  DB_ROWS rows;
  if (static_cast<int64_t>(character_count(n)) < clip) {
    select_exact(n, &rows, 2);
  } else if (clip == 0) {
    // every key is empty: one row is a match, more are ambiguous
    cnf_select(TABLE_TYPE_LIFT_TEL_NUM, 2, 0, &rows, nullptr, nullptr);
  } else {
    const std::string suffix = last_characters(n, static_cast<size_t>(clip));
    cnf_select_where(TABLE_TYPE_LIFT_TEL_NUM, kSuffixCondition, {clip, suffix, clip}, 2, 0, &rows, nullptr, nullptr);
  }
  if (rows.count != 1 || rows.row_size != static_cast<int>(sizeof(LIFT_TEL_NUM))) {
    return 1;
  }
  if (row != nullptr) {
    memcpy(row, rows.row(0), sizeof *row);
    row->size = sizeof *row;
  }
  return 0;
}

void lift_fill_unrecognized_tel_num(LIFT_TEL_NUM* row, const char* number) {
  *row = LIFT_TEL_NUM{};
  row->size = sizeof *row;
  copy_text(row->tel_num, sizeof row->tel_num, lift_stored_number(number));
  row->checking_call_periodicity = LIFT_UNRECOGNIZED_PERIODICITY;
  copy_text(row->lift_checking_call_resp_type, sizeof row->lift_checking_call_resp_type, LIFT_UNRECOGNIZED_PROCESSOR);
  row->lift_alarm_call_resp_type = 0;
}

void lift_fill_unrecognized(LIFT_S* row, const char* number, const char* identification, int tel_num_id) {
  *row = LIFT_S{};
  row->size = sizeof *row;
  std::string name = lift_stored_number(number);
  if (name.size() > static_cast<size_t>(LIFT_NAME_MAX)) {
    name.erase(0, name.size() - LIFT_NAME_MAX);
  }
  copy_text(row->name, sizeof row->name, name);
  copy_text(row->password, sizeof row->password, settings_get(SETTINGS_INITIAL_PASSWORD));
  row->lift_type = 0;
  row->lift_auth_type = 0;
  row->tel_num = tel_num_id;
  if (identification != nullptr && identification[0] != '\0') {
    std::string ident = identification;
    if (ident.size() > static_cast<size_t>(LIFT_ID_MAX)) {
      ident.resize(LIFT_ID_MAX);
    }
    copy_text(row->lift_id, sizeof row->lift_id, ident);
  }
}

int lift_insert_unrecognized_tel_num(const char* number, int* new_id) {
  DB_ROWS rows;
  select_exact(lift_stored_number(number), &rows, 1);
  if (rows.count > 0) {
    return 1;
  }
  // The joined insert in a transaction of its own; it looks for the number again inside it.
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return 0;
  }
  int id = 0;
  (void)lift_insert_unrecognized_tel_num_joined(number, &id);
  if (id == 0) {
    (void)cnf_rollback_transaction();
    return 0;
  }
  if (cnf_end_transaction() == DB_TXN_ENDED && new_id != nullptr) {
    *new_id = id;
  }
  return 0;
}

int lift_insert_unrecognized(const char* number, const char* identification, int tel_num_id) {
  // The joined insert in a transaction of its own.
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return 0;
  }
  const int id = lift_insert_unrecognized_joined(number, identification, tel_num_id);
  if (id == 0) {
    (void)cnf_rollback_transaction();
    return 0;
  }
  return cnf_end_transaction() == DB_TXN_ENDED ? id : 0;
}

int lift_insert_unrecognized_tel_num_joined(const char* number, int* new_id) {
  if (cnf_transaction_is_owner() == 0) {
    return 1;
  }
  const std::string n = lift_stored_number(number);
  DB_ROWS rows;
  select_exact(n, &rows, 1);
  if (rows.count > 0) {
    return 1;
  }
  log_both(LOG_INFO, LOG_CAT_LIFT, "inserting unrecognized tel_num {clip : '%s'}", printable(n).c_str());
  LIFT_TEL_NUM row;
  lift_fill_unrecognized_tel_num(&row, n.c_str());
  int id = 0;
  if (cnf_insert(TABLE_TYPE_LIFT_TEL_NUM, &row, &id) == 1 && new_id != nullptr) {
    *new_id = id;
  }
  return 0;
}

int lift_insert_unrecognized_joined(const char* number, const char* identification, int tel_num_id) {
  if (cnf_transaction_is_owner() == 0) {
    return 0;
  }
  const std::string n = lift_stored_number(number);
  log_both(LOG_INFO, LOG_CAT_LIFT, "inserting unrecognized lift with name and clip {clip : '%s'}",
           printable(n).c_str());
  LIFT_S row;
  lift_fill_unrecognized(&row, n.c_str(), identification, tel_num_id);
  int id = 0;
  return cnf_insert(TABLE_TYPE_LIFT, &row, &id) == 1 ? id : 0;
}

int lift_count_by_tel_num(const LIFT_TEL_NUM* row, int* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (row == nullptr) {
    return 1;
  }
  DB_COND_LIST cond;
  if (cond.add("tel_num", std::to_string(row->id).c_str()) != 0) {
    return 1;
  }
  int n = 0;
  if (db_count(cnf_read_context(), "LIFT", cond.head, &n) != 0) {
    return 1;
  }
  if (count != nullptr) {
    *count = n;
  }
  return 0;
}

int lift_check_clip_length(int minimum) {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_LINES_CFG, 2, 0, &rows, nullptr, nullptr);
  if (rows.count == 1 && rows.row_size == static_cast<int>(sizeof(LINES_CFG))) {
    LINES_CFG cfg;
    memcpy(&cfg, rows.row(0), sizeof cfg);
    if (cfg.clip_length >= minimum) {
      return 0;
    }
  }
  log_both(LOG_WARN, LOG_CAT_LIFT, "missing or wrong clip_length parameter");
  return 1;
}
