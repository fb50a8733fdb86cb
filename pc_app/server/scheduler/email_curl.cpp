// One e-mail through libcurl: SMTP, SMTP with STARTTLS or SMTPS, the message
// uploaded from memory through the read callback.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/platform/settings.h"
#include "server/scheduler/email_internal.h"

namespace {

// The library's informational texts go to the log; protocol data (which holds
// the login) is never logged.
int email_curl_debug_cb(CURL* handle, curl_infotype type, char* data, size_t length, void* user) {
  (void)handle;
  (void)user;
  // Only CURLINFO_TEXT lines are logged. Header and data lines carry the SMTP exchange, including
  // AUTH, so they are dropped. Trailing CR and LF are trimmed so that each log entry stays on one
  // line.
  if (type != CURLINFO_TEXT) return 0;
  while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) --length;
  log_both(LOG_INFO, LOG_CAT_SMTP, "curl -> %.*s", static_cast<int>(length), data);
  return 0;
}

// Ends a send that is still running after a stop's grace time.
int email_curl_progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  (void)user;
  // This runs only because NOPROGRESS is set to 0 below. A nonzero return makes libcurl abort the
  // transfer, and the job then fails through the perform error path.
  return email_abort_requested();
}

void copy_error(EMAIL_JOB* job, const char* text) {
  // snprintf cuts a long text to EMAIL_ERROR_TEXT_SIZE - 1 bytes and always terminates it.
  std::snprintf(job->error_text, sizeof job->error_text, "%s", text);
}

void finish(EMAIL_JOB* job, int result) {
  if (job->done != nullptr) job->done(job->done_argument, result, job->error_text);
}

}  // namespace

// This fills libcurl's buffer from the message in memory. Once end_reached is set, every later
// call returns 0, which tells libcurl the upload has ended. Example: length 100, room 64 copies 64
// bytes. The next call copies 36 and sets end_reached. The call after that returns 0.
size_t email_curl_read_cb(char* destination, size_t size, size_t count, void* user) {
  EMAIL_UPLOAD* upload = static_cast<EMAIL_UPLOAD*>(user);
  const size_t room = size * count;
  if (size == 0 || count == 0 || room == 0 || upload->end_reached) return 0;
  const size_t remaining = upload->length - upload->offset;
  if (remaining > room) {
    std::memcpy(destination, upload->message->data() + upload->offset, room);
    upload->offset += room;
    return room;
  }
  std::memcpy(destination, upload->message->data() + upload->offset, remaining);
  upload->offset += remaining;
  upload->end_reached = 1;
  return remaining;
}

int email_internal_send(EMAIL_JOB* job) {
  log_both(LOG_INFO, LOG_CAT_SMTP, "e-mail attachment size limit: %d B, (encoded: %d B)",
           static_cast<int>(EMAIL_ATTACHMENT_SIZE_LIMIT), static_cast<int>(EMAIL_ENCODED_SIZE_LIMIT));
  CURL* curl = curl_easy_init();
  // Even when no handle can be made, the producer still hears of the failure through its callback.
  if (curl == nullptr) {
    const char* text = curl_easy_strerror(CURLE_FAILED_INIT);
    log_both(LOG_ERR, LOG_CAT_SMTP, "SMTP curl_easy_init failed: %s.", text);
    copy_error(job, text);
    finish(job, 1);
    return 1;
  }
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, email_curl_debug_cb);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // several threads send at once

  if (job->subject.empty()) log_both(LOG_WARN, LOG_CAT_SMTP, "email_internal_send : subject was not set.");
  const std::string headers =
      email_build_headers(job->recipients, job->recipient_count, job->bcc, job->from, job->subject);

  curl_easy_setopt(curl, CURLOPT_USERNAME, job->username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, job->password.c_str());
  if (job->auth_type == EMAIL_AUTH_SMTPS || job->auth_type == EMAIL_AUTH_STARTTLS) {
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }
  const std::string url = email_curl_url(job->auth_type, job->server, job->port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = settings_get(SETTINGS_SMTP_CA_FILE);
  // An empty setting keeps libcurl's default CA bundle.
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());

  // No send may block its consumer (the main loop, for the drain) for ever.
  const EMAIL_LIMITS& limits = email_limits();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout_s.load()));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.response_timeout_s.load()));
  // Together with LOW_SPEED_TIME, this aborts a transfer that moves less than 1 byte/s for
  // stall_time_s seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time_s.load()));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, email_curl_progress_cb);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  if (!job->from.empty()) curl_easy_setopt(curl, CURLOPT_MAIL_FROM, job->from.c_str());

  curl_slist* list = nullptr;
  int appended = 0;
  // Empty entries are skipped; these include null producer entries, stored as "". A failed append
  // also skips its entry; the list built so far stays usable.
  for (const std::string& r : job->recipients) {
    if (r.empty()) continue;
    curl_slist* grown = curl_slist_append(list, r.c_str());
    if (grown == nullptr) continue;
    list = grown;
    ++appended;
  }
  // A mismatch is only logged. Example: 3 recipients with one empty gives "expected=3 found=2",
  // and the send goes on to the two valid addresses.
  if (appended != job->recipient_count || appended == 0) {
    log_both(LOG_WARN, LOG_CAT_SMTP, "different recipients count: expected=%d found=%d",
             static_cast<int>(job->recipient_count), appended);
  }
  int result = 0;
  // With no recipient, no transfer is attempted. The job still fails through finish below.
  if (list == nullptr) {
    log_both(LOG_ERR, LOG_CAT_SMTP, "email_internal_send : recipients list is empty");
    copy_error(job, EMAIL_TEXT_EMPTY_LIST);
    result = 1;
  } else {
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, list);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, email_curl_read_cb);
    if (job->body.empty()) log_both(LOG_WARN, LOG_CAT_SMTP, "email_internal_send : body was not set.");
    std::string message = email_compose_message(*job, headers);
    // The cursor lives on this stack frame. That works because curl_easy_perform is synchronous,
    // so every read callback runs before it returns.
    EMAIL_UPLOAD upload;
    upload.message = &message;
    upload.length = message.size();
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      const char* text = curl_easy_strerror(code);
      log_both(LOG_ERR, LOG_CAT_SMTP, "curl_easy_perform() failed: %s", text);
      copy_error(job, text);
      result = 1;
    }
  }
  // The handle and list are released before the callback runs. The callback therefore sees only
  // the job's own error text.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  finish(job, result);
  return result;
}
