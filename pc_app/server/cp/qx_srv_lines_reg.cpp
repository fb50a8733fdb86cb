// Lines layer: the lines themselves. A usable set of LINE_CFG rows at start, one LINE_STATE row per LINE_CFG
// row, registration and its outcomes, clients' changes of LINE_CFG (posted from the TCP server thread to the
// SIP thread), removal after a line's calls, and the unregistration of every line at shutdown.
//
// Everything here that touches LINE_STATE runs on the SIP thread, so the rows are read, changed and written
// without interleaving with the outcomes and call events of the same line.
#include <cstring>
#include <string>

#include "common/db/cnf.h"
#include "common/db/dbapi.h"
#include "common/db/rtdb.h"
#include "common/log.h"
#include "server/cp/qx_srv_lines_int.h"

namespace {

constexpr char kTrying[] = "Trying to register...";
constexpr char kNotStarted[] = "Attempt to register line was not successfull...";

std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

#define FIELD(row, name) text_of((row).name, sizeof(row).name)
#define COPY_FIELD(dst, src, name) memcpy((dst).name, (src).name, sizeof(dst).name)

LINE_CFG default_line_cfg(int32_t lines_cfg_id, int32_t is_local, int32_t is_communicator) {
  LINE_CFG row{};
  row.size = sizeof row;
  row.lines_cfg_id = lines_cfg_id;
  row.max_inactivity_duration_ms = LINE_CFG_DEFAULT_INACTIVITY_MS;
  row.is_local = is_local;
  row.is_communicator = is_communicator;
  return row;
}

// Inserts a default LINE_CFG row in a transaction of its own. 1 when the insert failed; 0 when it was done
// or skipped (no transaction could be begun).
int insert_line_cfg(LINE_CFG* row) {
  lines_log(LOG_INFO, "config for line will be inserted.");
  if (cnf_begin_transaction() != DB_TXN_BEGUN) {
    return 0;
  }
  int id = 0;
  if (cnf_insert(TABLE_TYPE_LINE_CFG, row, &id) != 1) {
    lines_log(LOG_ERR, "config for line could not be inserted.");
    cnf_rollback_transaction();
    return 1;
  }
  if (cnf_end_transaction() != 0) {
    lines_log(LOG_ERR, "config for line could not be inserted.");
    return 1;
  }
  return 0;
}

bool line_cfg_exists_where(const char* condition) {
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_LINE_CFG, condition, {}, 1, 0, &rows, nullptr, nullptr);
  return rows.count > 0;
}

void copy_registration_values(LINE_STATE& state, const LINE_CFG& cfg) {
  COPY_FIELD(state, cfg, domain);
  COPY_FIELD(state, cfg, username);
  COPY_FIELD(state, cfg, authname);
  COPY_FIELD(state, cfg, server);
  COPY_FIELD(state, cfg, registrar);
  state.reg_timeout = cfg.reg_timeout;
  memset(state.password, 0, sizeof state.password);  // the SIP password is never stored here
}

int register_from_cfg(const LINE_CFG& cfg, int* line_id) {
  return qx_srv_lines_register_line(cfg.id, FIELD(cfg, server).c_str(), FIELD(cfg, domain).c_str(),
                                    FIELD(cfg, registrar).c_str(), FIELD(cfg, username).c_str(),
                                    FIELD(cfg, authname).c_str(), FIELD(cfg, password).c_str(), cfg.reg_timeout,
                                    line_id);
}

// Sets the line_id of the LINE_STATE row with this row id, keeping everything else written meanwhile.
void set_row_line_id(int32_t row_id, int line_id) {
  DB_ROWS rows;
  LINE_STATE row;
  if (rtdb_get(TABLE_TYPE_LINE_STATE, row_id, &rows, nullptr) != 1 || rows.count < 1 ||
      rows.row_size != static_cast<int>(sizeof row)) {
    return;
  }
  memcpy(&row, rows.row(0), sizeof row);
  if (row.line_id != line_id) {
    row.line_id = line_id;
    // LINE_STATE rows are what clients are shown: a failed write is logged by the engine and the next change
    // writes the row again.
    (void)qx_srv_lines_update_line_state(&row);
  }
}

// Rows other than keep_row_id that still name an account id the phone has just handed out again.
void clear_stale_line_id(int line_id, int32_t keep_row_id) {
  DB_ROWS rows;
  rtdb_select_where(TABLE_TYPE_LINE_STATE, "line_id=? AND id<>?",
                    {static_cast<int64_t>(line_id), static_cast<int64_t>(keep_row_id)}, 0, 0, &rows, nullptr, nullptr);
  for (int i = 0; i < rows.count; ++i) {
    LINE_STATE row;
    memcpy(&row, rows.row(i), sizeof row);
    row.line_id = -1;
    (void)qx_srv_lines_update_line_state(&row);
  }
}

int init_lines_here(int lines_cfg_id) {
  int n = 0;
  cnf_select(TABLE_TYPE_LINE_CFG, 0, 0, nullptr, &n, nullptr);
  if (n < LINE_CFG_MIN_ROWS) {
    for (int i = 0; i < LINE_CFG_DEFAULT_ROWS - n; ++i) {
      LINE_CFG row = default_line_cfg(lines_cfg_id, i == 8 ? 1 : 0, i == 9 ? 1 : 0);
      if (insert_line_cfg(&row) != 0) {
        return 1;
      }
    }
  }
  if (!line_cfg_exists_where("outgoing_calls=1")) {
    DB_ROWS rows;
    cnf_select(TABLE_TYPE_LINE_CFG, 1, 0, &rows, nullptr, nullptr);
    if (rows.count > 0 && rows.row_size == static_cast<int>(sizeof(LINE_CFG))) {
      LINE_CFG first;
      memcpy(&first, rows.row(0), sizeof first);
      first.size = sizeof first;
      first.outgoing_calls = 1;
      if (cnf_begin_transaction() == DB_TXN_BEGUN) {
        // A repair that is not stored (logged by the engine) is made again at the next start.
        (void)cnf_update(TABLE_TYPE_LINE_CFG, &first);
        (void)cnf_end_transaction();
      }
    }
  }
  if (!line_cfg_exists_where("is_local=1")) {
    LINE_CFG row = default_line_cfg(lines_cfg_id, 1, 0);
    insert_line_cfg(&row);
  }
  if (!line_cfg_exists_where("is_communicator=1")) {
    LINE_CFG row = default_line_cfg(lines_cfg_id, 0, 1);
    insert_line_cfg(&row);
  }

  DB_ROWS rows;
  (void)dbapi_get_list(TABLE_TYPE_LINE_CFG, 0, 0, &rows, nullptr, nullptr);  // a known type: rows or none
  if (rows.row_size != static_cast<int>(sizeof(LINE_CFG))) {
    return 0;
  }
  for (int i = 0; i < rows.count; ++i) {
    LINE_CFG cfg;
    memcpy(&cfg, rows.row(i), sizeof cfg);
    LINE_STATE state{};
    state.size = sizeof state;
    state.line_cfg_id = cfg.id;
    state.remove_after_call = 0;
    state.reconfigure_after_call = 0;
    state.line_id = cfg.is_local != 0 ? QX_PHONE_LOCAL_ACCOUNT : -1;
    state.registered = LINE_NO_OUTCOME;
    state.active = cfg.active;
    copy_registration_values(state, cfg);
    int state_id = 0;
    // Without its state row (the engine logs why) the line still registers; clients just do not see it,
    // and set_row_line_id skips id 0.
    (void)rtdb_insert(TABLE_TYPE_LINE_STATE, &state, &state_id);
    g_lines.passwords[cfg.id] = FIELD(cfg, password);
    if (cfg.active == 1) {
      int line_id = -1;
      register_from_cfg(cfg, &line_id);
      set_row_line_id(state_id, line_id);
    }
  }
  return 0;
}

// A client's change of a LINE_CFG row, on the SIP thread.
void reconfigure_line(int line_cfg_id) {
  lines_log(LOG_INFO, "reconfiguration of some line.");
  LINE_CFG cfg;
  LINE_STATE state;
  if (qx_srv_lines_get_line_cfg(line_cfg_id, &cfg) != 0) {
    return;  // deleted: followed at the next start
  }
  if (qx_srv_lines_get_line_state_by_cfg(cfg.id, &state) != 0) {
    return;  // added after the start: followed at the next start
  }
  if (qx_srv_lines_line_cfg_equal(&cfg, &state) == 1) {
    return;
  }
  copy_registration_values(state, cfg);
  g_lines.passwords[cfg.id] = FIELD(cfg, password);
  lines_log(LOG_INFO, "reconfiguration line {line_id :%d}, attemtp to reconfiguration.", state.line_id);

  if (state.active == 1 && cfg.active == 0) {
    state.active = 0;
    (void)qx_srv_lines_update_line_state(&state);
    // Only a line without an account (nothing to remove) or without its state row (logged) fails here.
    (void)qx_srv_lines_unregister_line(state.line_id, 0);
  } else if (state.active == 0 && cfg.active == 1) {
    state.active = 1;
    (void)qx_srv_lines_update_line_state(&state);
    int line_id = -1;
    register_from_cfg(cfg, &line_id);
    set_row_line_id(state.id, line_id);
  } else if (state.active == 1 && cfg.active == 1) {
    (void)qx_srv_lines_update_line_state(&state);
    if (state.line_id > QX_PHONE_LOCAL_ACCOUNT) {
      (void)qx_srv_lines_unregister_line(state.line_id, 1);
    } else {
      // No account to remove (its registration could not start): register with the new values now.
      int line_id = -1;
      register_from_cfg(cfg, &line_id);
      set_row_line_id(state.id, line_id);
    }
  }
}

int unregister_all_here() {
  g_lines.shutting_down = true;
  g_lines.unregistered = 0;
  DB_ROWS rows;
  rtdb_select(TABLE_TYPE_LINE_STATE, 0, 0, &rows, nullptr, nullptr);
  if (rows.row_size == static_cast<int>(sizeof(LINE_STATE))) {
    for (int i = 0; i < rows.count; ++i) {
      LINE_STATE state;
      memcpy(&state, rows.row(i), sizeof state);
      LINE_CFG cfg;
      if (qx_srv_lines_get_line_cfg(state.line_cfg_id, &cfg) != 0 || cfg.active <= 0) {
        continue;
      }
      if (qx_srv_lines_unregister_line(state.line_id, 0) == 0) {
        g_lines.waiting_lines.insert(state.line_id);
      } else if (state.line_id > QX_PHONE_LOCAL_ACCOUNT) {
        ++g_lines.unregistered;
      }
    }
  }
  g_lines.waiting_count = static_cast<int>(g_lines.waiting_lines.size());
  return g_lines.waiting_lines.empty() ? 1 : 0;
}

}  // namespace

int qx_srv_lines_init_lines(int lines_cfg_id) {
  int result = 1;
  lines_run_on_sip_thread([&] { result = init_lines_here(lines_cfg_id); });
  return result;
}

int qx_srv_lines_register_line(int line_cfg_id, const char* server, const char* domain, const char* registrar,
                               const char* username, const char* authname, const char* password, int32_t reg_timeout,
                               int* line_id) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr) {
    return 1;
  }
  int new_id = -1;
  LINE_STATE state;
  if (ops->add_line(server, domain, registrar, username, authname, password, reg_timeout, &new_id) == 0) {
    if (qx_srv_lines_get_line_state_by_cfg(line_cfg_id, &state) != 0) {
      ops->remove_line(new_id);  // no row would ever show or remove the account
      return 1;
    }
    clear_stale_line_id(new_id, state.id);
    state.line_id = new_id;
    lines_copy_text(state.reg_state_string, sizeof state.reg_state_string, kTrying);
    (void)qx_srv_lines_update_line_state(&state);
    if (line_id != nullptr) {
      *line_id = new_id;
    }
    return 0;
  }
  lines_log(LOG_ERR,
            "attempt to register line {server:%s, registrar:%s, domain:%s, username:%s, authname:%s, "
            "password:*****} was not successfull",
            lines_printable(server).c_str(), lines_printable(registrar).c_str(), lines_printable(domain).c_str(),
            lines_printable(username).c_str(), lines_printable(authname).c_str());
  if (qx_srv_lines_get_line_state_by_cfg(line_cfg_id, &state) == 0) {
    lines_copy_text(state.reg_state_string, sizeof state.reg_state_string, kNotStarted);
    (void)qx_srv_lines_update_line_state(&state);
  }
  return 1;
}

void qx_srv_lines_on_reg_state(int line_id, const char* reason, int code, int registered) {
  const LINES_CALLBACKS* cb = g_lines.callbacks;
  if (cb == nullptr || line_id < 0) {
    return;
  }
  LINE_STATE state;
  if (qx_srv_lines_get_line_state(line_id, &state) != 0) {
    return;
  }
  DB_ROWS rows;
  LINE_CFG cfg;
  if (dbapi_get_item(TABLE_TYPE_LINE_CFG, state.line_cfg_id, &rows, nullptr) == 1 && rows.count > 0 &&
      rows.row_size == static_cast<int>(sizeof cfg)) {
    memcpy(&cfg, rows.row(0), sizeof cfg);
    state.registered = registered == 1 ? LINE_REGISTERED : LINE_NOT_REGISTERED;
    lines_log(registered == 1 ? LOG_INFO : LOG_ERR,
              registered == 1 ? "line {%d} {server:%s, domain:%s, registrar:%s, user:%s} was registered "
                              : "line {%d} {server:%s, domain:%s, registrar:%s, user:%s} was not registered ",
              line_id, lines_printable(FIELD(cfg, server).c_str()).c_str(),
              lines_printable(FIELD(cfg, domain).c_str()).c_str(),
              lines_printable(FIELD(cfg, registrar).c_str()).c_str(),
              lines_printable(FIELD(cfg, username).c_str()).c_str());
  }
  state.reg_state_code = code;
  std::string text = reason != nullptr ? reason : "";
  if (text.size() > static_cast<size_t>(LINES_REG_STATE_TEXT_MAX)) {
    text.resize(LINES_REG_STATE_TEXT_MAX - 1);
  }
  lines_copy_text(state.reg_state_string, sizeof state.reg_state_string, text.c_str());
  (void)qx_srv_lines_update_line_state(&state);
  cb->line_reg_state(line_id, registered);
  if (state.registered == LINE_NOT_REGISTERED) {
    qx_srv_lines_hangup_line_calls(line_id);
  }
}

int qx_srv_lines_unregister_line(int line_id, int reconfigure) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  // Rows without an account carry -1, and 0 is the phone's local account, which is never removed.
  if (ops == nullptr || line_id <= QX_PHONE_LOCAL_ACCOUNT) {
    return 1;
  }
  LINE_STATE state;
  if (qx_srv_lines_get_line_state(line_id, &state) != 0) {
    return 1;
  }
  if (qx_srv_lines_line_has_calls(line_id) == 1) {
    lines_log(LOG_INFO, "remove line after call, reconfiguration {reconfigure :%d}", reconfigure);
    // A pending reconfiguration survives a second mark.
    state.reconfigure_after_call = (reconfigure == 1 || state.reconfigure_after_call == 1) ? 1 : 0;
    state.remove_after_call = 1;
    (void)qx_srv_lines_update_line_state(&state);
    return 0;
  }
  if (state.registered == LINE_REGISTERED) {
    lines_log(LOG_INFO, "line {%d} is registered, unregister ", line_id);
  } else {
    lines_log(LOG_WARN, "line {%d} is not registered, stop register requests ", line_id);
  }
  if (ops->remove_line(line_id) != 0) {
    return 1;
  }
  const bool again = state.reconfigure_after_call == 1 || reconfigure == 1;
  // The account id is free again: the row lets go of it, and of the marks that brought it here.
  state.reg_state_code = 0;
  lines_copy_text(state.reg_state_string, sizeof state.reg_state_string, "");
  state.registered = LINE_NOT_REGISTERED;
  state.line_id = -1;
  state.remove_after_call = 0;
  state.reconfigure_after_call = 0;
  (void)qx_srv_lines_update_line_state(&state);
  if (again && !g_lines.shutting_down) {
    LINE_CFG cfg;
    if (qx_srv_lines_get_line_cfg(state.line_cfg_id, &cfg) == 0 && cfg.active == 1) {
      lines_log(
          LOG_INFO, "reconfiguration of new line {%d} {server:%s, domain:%s, registrar:%s, username:%s, authname:%s}",
          cfg.id, lines_printable(FIELD(cfg, server).c_str()).c_str(),
          lines_printable(FIELD(cfg, domain).c_str()).c_str(), lines_printable(FIELD(cfg, registrar).c_str()).c_str(),
          lines_printable(FIELD(cfg, username).c_str()).c_str(), lines_printable(FIELD(cfg, authname).c_str()).c_str());
      int new_id = -1;
      register_from_cfg(cfg, &new_id);
    }
  }
  return 1;
}

int qx_srv_lines_line_cfg_equal(const LINE_CFG* cfg, const LINE_STATE* state) {
  if (cfg == nullptr || state == nullptr) {
    return 0;
  }
  const auto kept = g_lines.passwords.find(cfg->id);
  const std::string password = kept != g_lines.passwords.end() ? kept->second : std::string();
  return FIELD(*cfg, domain) == FIELD(*state, domain) && FIELD(*cfg, username) == FIELD(*state, username) &&
                 FIELD(*cfg, authname) == FIELD(*state, authname) && FIELD(*cfg, server) == FIELD(*state, server) &&
                 FIELD(*cfg, registrar) == FIELD(*state, registrar) && cfg->reg_timeout == state->reg_timeout &&
                 cfg->active == state->active && FIELD(*cfg, password) == password
             ? 1
             : 0;
}

void qx_srv_lines_on_db_change(int table_type, int row_id) {
  if (table_type == TABLE_TYPE_LINES_CFG) {
    lines_log(LOG_INFO, "reconfiguration of the call server, manual restart is necessary.");
    return;
  }
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (table_type != TABLE_TYPE_LINE_CFG || ops == nullptr || !g_lines.running) {
    return;
  }
  ops->post([row_id] {
    if (g_lines.running) {
      reconfigure_line(row_id);
    }
  });
}

int qx_srv_lines_unregister_all() {
  int result = 1;
  lines_run_on_sip_thread([&] { result = unregister_all_here(); });
  return result;
}

int qx_srv_lines_shutdown() {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr) {
    return 0;
  }
  if (qx_srv_lines_unregister_all() == 1) {
    // The wait lets the un-REGISTERs go out; with no account removed there is nothing to wait for.
    if (g_lines.unregistered > 0) {
      ops->sleep(LINES_UNREGISTER_SLEEP_MS);
    }
    qx_srv_lines_stop();
    return 0;
  }
  return 1;
}

void qx_srv_lines_wait_removed(int step_ms) {
  const LINES_PHONE_OPS* ops = g_lines.ops;
  if (ops == nullptr) {
    return;
  }
  const uint32_t step = step_ms > 0 ? static_cast<uint32_t>(step_ms) : 1;
  uint32_t waited = 0;
  bool hung_up = false;
  while (g_lines.waiting_count > 0) {
    if (!hung_up && waited >= LINES_REMOVE_GRACE_MS) {
      lines_log(LOG_WARN, "lines still carry calls {count : %d}, the calls are hung up.", g_lines.waiting_count.load());
      lines_run_on_sip_thread([] {
        for (int line_id : g_lines.waiting_lines) {
          qx_srv_lines_hangup_line_calls(line_id);
        }
      });
      hung_up = true;
      waited = 0;
    } else if (hung_up && waited >= LINES_REMOVE_HANGUP_WAIT_MS) {
      return;
    }
    ops->sleep(step);
    waited += step;
  }
}

int qx_srv_lines_waiting_count() { return g_lines.waiting_count; }
