// The e-mail module's state: start and stop, the settings cache, the job
// queue and its two consumers.
#include "server/scheduler/email.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/db/cnf.h"
#include "common/db/db_notify.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "common/platform/libwrap.h"
#include "server/scheduler/email_internal.h"

namespace {

// The one module instance.
struct EMAIL_MODULE {
  std::atomic<int> running{0};   // 1 while jobs are accepted and the thread turns
  std::atomic<int> stopping{0};  // 1 from email_stop until the thread has ended
  std::atomic<uint32_t> stop_tick{0};
  std::atomic<int> thread_held{0};  // tests only: the thread takes no job while set
  bool curl_ready = false;          // curl_global_init succeeded (start-up and shutdown thread only)
  LIBWRAP_THREAD thread = nullptr;

  std::mutex queue_lock;  // guards queue, queue_open; wake is its condition
  std::condition_variable wake;
  std::deque<std::unique_ptr<EMAIL_JOB>> queue;
  bool queue_open = false;

  std::mutex settings_lock;  // guards settings
  std::shared_ptr<const EMAIL_SETTINGS> settings;
};

EMAIL_MODULE& module() {
  static EMAIL_MODULE m;
  return m;
}

std::string column_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The first SMTP_CLIENT row, or nullptr.
std::shared_ptr<const EMAIL_SETTINGS> load_settings() {
  DB_ROWS rows;
  if (cnf_select(TABLE_TYPE_SMTP_CLIENT, 0, 0, &rows, nullptr, nullptr) != 1 || rows.count == 0) return nullptr;
  SMTP_CLIENT row;
  std::memcpy(&row, rows.row(0), sizeof row);
  auto s = std::make_shared<EMAIL_SETTINGS>();
  s->smtp_server = column_text(row.smtp_server, sizeof row.smtp_server);
  s->port = row.port;
  s->auth_type = row.auth_type;
  s->username = column_text(row.username, sizeof row.username);
  s->password = column_text(row.password, sizeof row.password);
  s->from_url = column_text(row.from_url, sizeof row.from_url);
  return s;
}

// Runs writes in one configuration transaction (joining the caller's own). When they report a failure (logged
// by the engine) a transaction of its own is rolled back, so rows that belong together are stored together or
// not at all, and the next start writes them again.
template <class Writes>
void in_transaction(Writes writes) {
  const DB_TXN_BEGIN_RESULT state = cnf_begin_transaction();
  if (state == DB_TXN_BEGIN_FAILED) return;
  const bool done = writes();
  if (state != DB_TXN_BEGUN) return;  // the caller's own transaction: its owner ends it
  if (done) {
    (void)cnf_end_transaction();  // a failed commit is rolled back and logged
  } else {
    (void)cnf_rollback_transaction();
  }
}

// An SMTP_CLIENT row with port 25, or port 25 for a first row without one.
void ensure_smtp_row() {
  DB_ROWS rows;
  cnf_select(TABLE_TYPE_SMTP_CLIENT, 0, 0, &rows, nullptr, nullptr);
  if (rows.count == 0) {
    in_transaction([] {
      log_both(LOG_INFO, LOG_CAT_SMTP, "Add SMTP client row.");
      SMTP_CLIENT row;
      std::memset(&row, 0, sizeof row);
      row.size = sizeof row;
      row.port = EMAIL_DEFAULT_PORT;
      row.auth_type = 0;
      return cnf_insert(TABLE_TYPE_SMTP_CLIENT, &row, nullptr) == CNF_DONE;
    });
    return;
  }
  SMTP_CLIENT row;
  std::memcpy(&row, rows.row(0), sizeof row);
  if (row.port == 0) {
    in_transaction([&row] {
      row.size = sizeof row;
      row.port = EMAIL_DEFAULT_PORT;
      return cnf_update(TABLE_TYPE_SMTP_CLIENT, &row) == CNF_DONE;
    });
  }
}

constexpr int32_t TASK_TYPE_TEST_SMTP_VALUE = 4;
constexpr int32_t SCHEDULER_TYPE_HOURLY_VALUE = 1;
constexpr int32_t TEST_SMTP_HOURS = 20;

// The TEST_SMTP task with an hourly SCHEDULER row, when there is none.
void ensure_test_task() {
  DB_ROWS rows;
  cnf_select_where(TABLE_TYPE_TASK, "type=?", {DB_VALUE{int64_t{TASK_TYPE_TEST_SMTP_VALUE}}}, 0, 0, &rows, nullptr,
                   nullptr);
  if (rows.count != 0) return;
  in_transaction([] {
    log_both(LOG_INFO, LOG_CAT_SMTP, "Add smtp test task row.");
    TASK task;
    std::memset(&task, 0, sizeof task);
    task.size = sizeof task;
    task.type = TASK_TYPE_TEST_SMTP_VALUE;
    task.par1 = 0;
    int task_id = 0;
    if (cnf_insert(TABLE_TYPE_TASK, &task, &task_id) != CNF_DONE) return false;
    SCHEDULER plan;
    std::memset(&plan, 0, sizeof plan);
    plan.size = sizeof plan;
    plan.type = SCHEDULER_TYPE_HOURLY_VALUE;
    plan.task = task_id;
    plan.first_run = static_cast<int32_t>(::time(nullptr));
    plan.hours = TEST_SMTP_HOURS;
    return cnf_insert(TABLE_TYPE_SCHEDULER, &plan, nullptr) == CNF_DONE;  // a TASK without it never runs
  });
}

void set_error(char* buffer, const char* text) {
  if (buffer != nullptr) std::snprintf(buffer, EMAIL_ERROR_TEXT_MIN, "%s", text);
}

}  // namespace

EMAIL_LIMITS& email_limits() {
  static EMAIL_LIMITS limits;
  return limits;
}

void email_init() {
  EMAIL_MODULE& m = module();
  if (m.curl_ready) return;  // already started
  const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "SMTP client module has not started, global_init failed %s",
             curl_easy_strerror(code));
    return;
  }
  m.curl_ready = true;
  ensure_smtp_row();
  ensure_test_task();
  {
    auto s = load_settings();
    std::lock_guard<std::mutex> lock(m.settings_lock);
    m.settings = std::move(s);
  }
  db_notify_register(email_settings_reload);
  {
    std::lock_guard<std::mutex> lock(m.queue_lock);
    m.queue.clear();
    m.queue_open = true;
  }
  m.stopping = 0;
  m.running = 1;
  // A thread that fails to start is not fatal: the main loop's drain still sends every job.
  if (libwrap_thread_create(email_thread, nullptr, &m.thread) != 0) m.thread = nullptr;
}

void email_stop() {
  EMAIL_MODULE& m = module();
  if (!m.curl_ready) return;
  m.stop_tick = libwrap_ms_tick();
  m.stopping = 1;
  {
    std::lock_guard<std::mutex> lock(m.queue_lock);
    m.running = 0;
  }
  m.wake.notify_all();
  if (m.thread != nullptr) {
    (void)libwrap_thread_join(m.thread);  // only fails for a thread that is not joinable
    m.thread = nullptr;
  }
  std::deque<std::unique_ptr<EMAIL_JOB>> dropped;
  {
    std::lock_guard<std::mutex> lock(m.queue_lock);
    m.queue_open = false;
    dropped.swap(m.queue);
  }
  dropped.clear();  // not sent, no callbacks
  {
    std::lock_guard<std::mutex> lock(m.settings_lock);
    m.settings.reset();
  }
  curl_global_cleanup();
  m.curl_ready = false;
  m.stopping = 0;
}

int email_abort_requested() {
  EMAIL_MODULE& m = module();
  if (m.stopping == 0) return 0;
  return libwrap_ms_tick() - m.stop_tick >= email_limits().stop_grace_ms ? 1 : 0;
}

void email_thread_hold(int hold) { module().thread_held = hold; }

std::shared_ptr<const EMAIL_SETTINGS> email_settings_current() {
  EMAIL_MODULE& m = module();
  std::lock_guard<std::mutex> lock(m.settings_lock);
  return m.settings;
}

void email_settings_reload(int table_type, int row_id) {
  (void)row_id;
  if (table_type != TABLE_TYPE_SMTP_CLIENT) return;
  auto s = load_settings();  // outside the lock: a database read
  EMAIL_MODULE& m = module();
  std::lock_guard<std::mutex> lock(m.settings_lock);
  m.settings = std::move(s);
}

void email_note_oversize(EMAIL_JOB* job, uint32_t size) {
  log_both(LOG_WARN, LOG_CAT_SMTP, "%s (%d)", EMAIL_TEXT_OVERSIZE, static_cast<int>(size));
  if (!job->subject.empty()) job->subject += " (warning)";
  if (!job->body.empty()) {
    job->body += "\n";
    job->body += EMAIL_TEXT_OVERSIZE;
  }
}

int email_send(const char* const* recipients, int32_t recipient_count, int32_t bcc_flag, const char* subject,
               const char* body, const EMAIL_ATTACHMENT* attachments, int32_t attachment_count, char* error_text,
               void* done_argument, EMAIL_DONE_FUNC done) {
  EMAIL_MODULE& m = module();
  if (m.running == 0) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "SMTP server is not running");
    return EMAIL_NOT_RUNNING;
  }
  const std::shared_ptr<const EMAIL_SETTINGS> settings = email_settings_current();
  int result = EMAIL_QUEUED;
  if (recipients == nullptr || recipient_count <= 0) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "%s", EMAIL_TEXT_NO_RECIPIENTS);
    result = EMAIL_CHECK_FAILED;
  } else {
    // A control character in a recipient would end the SMTP command or the header line it is written into.
    for (int32_t i = 0; i < recipient_count; ++i) {
      if (recipients[i] != nullptr && !email_text_is_safe(recipients[i])) {
        log_both(LOG_ERR, LOG_CAT_SMTP, "%s (entry %d)", EMAIL_TEXT_BAD_RECIPIENT, static_cast<int>(i));
        set_error(error_text, EMAIL_TEXT_BAD_RECIPIENT);
        result = EMAIL_CHECK_FAILED;
        break;
      }
    }
  }
  if (!settings || settings->smtp_server.empty()) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "%s", EMAIL_TEXT_NO_SERVER);
    set_error(error_text, EMAIL_TEXT_NO_SERVER);
    result = EMAIL_CHECK_FAILED;
  }
  if (!settings || settings->username.empty()) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "%s", EMAIL_TEXT_NO_USERNAME);
    set_error(error_text, EMAIL_TEXT_NO_USERNAME);
    result = EMAIL_CHECK_FAILED;
  }
  if (!settings || settings->password.empty()) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "%s", EMAIL_TEXT_NO_PASSWORD);
    set_error(error_text, EMAIL_TEXT_NO_PASSWORD);
    result = EMAIL_CHECK_FAILED;
  }
  // The sender goes into MAIL FROM and the From header just as a recipient does.
  if (settings && !email_text_is_safe(settings->from_url)) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "%s", EMAIL_TEXT_BAD_SENDER);
    set_error(error_text, EMAIL_TEXT_BAD_SENDER);
    result = EMAIL_CHECK_FAILED;
  }
  if (result != EMAIL_QUEUED) return result;

  auto job = std::make_unique<EMAIL_JOB>();
  job->server = settings->smtp_server;
  job->port = settings->port;
  job->username = settings->username;
  job->password = settings->password;
  job->auth_type = settings->auth_type;
  job->from = settings->from_url;
  job->done_argument = done_argument;
  job->done = done;
  if (subject != nullptr && subject[0] != '\0') {
    job->subject = subject;
  } else {
    log_both(LOG_WARN, LOG_CAT_SMTP, "email_send : subject was not set.");
  }
  if (body != nullptr && body[0] != '\0') {
    job->body = body;
  } else {
    log_both(LOG_WARN, LOG_CAT_SMTP, "email_send : body was not set.");
  }
  job->bcc = bcc_flag;
  job->recipient_count = recipient_count;
  job->recipients.reserve(static_cast<size_t>(recipient_count));
  for (int32_t i = 0; i < recipient_count; ++i) {
    job->recipients.emplace_back(recipients[i] != nullptr ? recipients[i] : "");
  }
  if (attachments != nullptr && attachment_count > 0) {
    job->attachment_count = attachment_count;
    job->attachments.resize(static_cast<size_t>(attachment_count));
    for (int32_t i = 0; i < attachment_count; ++i) {
      const EMAIL_ATTACHMENT& a = attachments[i];
      EMAIL_JOB_ATTACHMENT& copy = job->attachments[static_cast<size_t>(i)];
      if (a.size >= EMAIL_ATTACHMENT_SIZE_LIMIT) {
        email_note_oversize(job.get(), a.size);
        continue;
      }
      copy.type = a.type;
      if (a.data != nullptr) {
        copy.size = a.size;
        copy.data.assign(static_cast<const char*>(a.data), a.size);
      }
      if (a.name != nullptr) copy.name = a.name;
    }
  }
  if (email_queue_push(std::move(job)) != 0) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "SMTP server is not running");
    return EMAIL_NOT_RUNNING;
  }
  return EMAIL_QUEUED;
}

int email_queue_push(std::unique_ptr<EMAIL_JOB> job) {
  EMAIL_MODULE& m = module();
  std::lock_guard<std::mutex> lock(m.queue_lock);
  if (!m.queue_open) return 1;
  m.queue.push_back(std::move(job));
  return 0;
}

std::unique_ptr<EMAIL_JOB> email_queue_take() {
  EMAIL_MODULE& m = module();
  std::lock_guard<std::mutex> lock(m.queue_lock);
  if (!m.queue_open || m.queue.empty()) return nullptr;
  std::unique_ptr<EMAIL_JOB> job = std::move(m.queue.front());
  m.queue.pop_front();
  return job;
}

void email_job_free(std::unique_ptr<EMAIL_JOB> job) {
  job.reset();
  log_both(LOG_INFO, LOG_CAT_SMTP, "free p_data done.");
}

void email_queue_drain() {
  // Each job is taken under the lock; the e-mail thread may take some meanwhile.
  while (std::unique_ptr<EMAIL_JOB> job = email_queue_take()) {
    (void)email_internal_send(job.get());  // the job carries its outcome (error text, completion)
    email_job_free(std::move(job));
  }
}

void email_thread(void* argument) {
  (void)argument;
  EMAIL_MODULE& m = module();
  log_both(LOG_INFO, LOG_CAT_SMTP, "SMTP client module started.");
  while (m.running == 1) {
    std::unique_ptr<EMAIL_JOB> job = m.thread_held == 0 ? email_queue_take() : nullptr;
    if (job) {
      (void)email_internal_send(job.get());
      email_job_free(std::move(job));
    }
    // The pause after each turn; a stop ends it early.
    std::unique_lock<std::mutex> lock(m.queue_lock);
    m.wake.wait_for(lock, std::chrono::milliseconds(EMAIL_THREAD_PAUSE_MS), [&m] { return m.running == 0; });
  }
}
