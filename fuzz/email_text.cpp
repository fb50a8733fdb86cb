// Fuzzes what the e-mail module reads from the configuration database: the SMTP settings row (server,
// port, kind of TLS, account, sender), the recipients of a report (its e-mail destination rows and the
// e-mail addresses of its users) and the texts of a message. They go through the module's checks as a
// report sends them; an e-mail that is queued is composed as it would go on the wire (envelope URL, header
// block, text part), and no line of its head may be broken by a lone CR or LF.
//
// Input: texts (u8 length, bytes) for server, user name, password, sender, three destination rows of
// three addresses each and a user's e-mail, then u16 port, u8 TLS kind, u8 Bcc flag, subject and body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "server/scheduler/email.h"
#include "server/scheduler/email_internal.h"
#include "server/scheduler/report.h"

using namespace qx_fuzz;

namespace {

constexpr int32_t REPORT_ID = 1;

// Every CR is followed by LF and every LF follows a CR.
bool lines_whole(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

int32_t smtp_row_id() {
  DB_ROWS rows;
  if (cnf_select(TABLE_TYPE_SMTP_CLIENT, 0, 0, &rows, nullptr, nullptr) != 1 || rows.count == 0) abort();
  SMTP_CLIENT row;
  std::memcpy(&row, rows.row(0), sizeof row);
  return row.id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_console();
  open_databases();
  email_init();
  email_thread_hold(1);  // queued jobs stay in the queue for the target to look at
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  SMTP_CLIENT smtp = blank_row<SMTP_CLIENT>();
  smtp.id = smtp_row_id();
  set_text(smtp.smtp_server, in.text());
  set_text(smtp.username, in.text());
  set_text(smtp.password, in.text());
  set_text(smtp.from_url, in.text());
  for (int i = 0; i < 3; ++i) {
    REPORT_EMAIL_DESTINATION d = blank_row<REPORT_EMAIL_DESTINATION>();
    d.report = REPORT_ID;
    set_text(d.checking_call_destination, in.text());
    set_text(d.alarm_call_destination, in.text());
    set_text(d.outgoing_call_destination, in.text());
    if (cnf_insert(TABLE_TYPE_REPORT_EMAIL_DESTINATION, &d, nullptr) != 1) abort();
  }
  USER_S user = blank_row<USER_S>();
  set_text(user.username, "reporter");
  set_text(user.password, "Secret12");
  set_text(user.email, in.text());
  int32_t user_id = 0;
  if (cnf_insert(TABLE_TYPE_USER, &user, &user_id) != 1) abort();
  REPORT_USER_DESTINATION ud = blank_row<REPORT_USER_DESTINATION>();
  ud.report = REPORT_ID;
  ud.user = user_id;
  if (cnf_insert(TABLE_TYPE_REPORT_USER_DESTINATION, &ud, nullptr) != 1) abort();
  smtp.port = in.u16();
  smtp.auth_type = in.u8() % 4;
  const int32_t bcc = in.u8() & 1;
  const std::string subject = in.text();
  const std::string body = in.rest();
  if (cnf_update(TABLE_TYPE_SMTP_CLIENT, &smtp) != 1) abort();
  email_settings_reload(TABLE_TYPE_SMTP_CLIENT, smtp.id);

  REPORT_RECIPIENTS by_address, by_user;
  report_email_recipients(0, REPORT_ID, &by_address);
  report_user_recipients(0, REPORT_ID, &by_user);
  for (const std::vector<std::string>* list :
       {&by_address.checking, &by_address.alarm, &by_address.outgoing, &by_user.checking}) {
    std::vector<const char*> recipients;
    for (const std::string& r : *list) recipients.push_back(r.c_str());
    std::vector<char> error_text(EMAIL_ERROR_TEXT_MIN);  // exactly the least a producer hands in
    const int result = email_send(recipients.data(), static_cast<int32_t>(recipients.size()), bcc, subject.c_str(),
                                  body.c_str(), nullptr, 0, error_text.data(), nullptr, nullptr);
    if (result != EMAIL_QUEUED) continue;
    std::unique_ptr<EMAIL_JOB> job = email_queue_take();
    if (!job) __builtin_trap();
    for (const std::string& r : job->recipients)
      if (!email_text_is_safe(r)) __builtin_trap();
    const std::string head =
        email_build_headers(job->recipients, job->recipient_count, job->bcc, job->from, job->subject);
    if (!lines_whole(head)) __builtin_trap();
    const std::string message = email_compose_message(*job, head);
    if (!lines_whole(message)) __builtin_trap();
    email_curl_url(job->auth_type, job->server, job->port);
  }
  if (db_exec(cnf_context(),
              "DELETE FROM REPORT_EMAIL_DESTINATION; DELETE FROM REPORT_USER_DESTINATION; "
              "DELETE FROM USER;",
              nullptr, nullptr) != 0)
    abort();
  return 0;
}
