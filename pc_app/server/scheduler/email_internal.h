// Inside the e-mail module: the job, the cached settings, the message
// composer and the libcurl transfer. Used by email*.cpp and by the module's
// tests; producers include only email.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/scheduler/email.h"

// ---- constants ----------------------------------------------------------------------------------------------

constexpr uint32_t EMAIL_ENCODED_SIZE_LIMIT = 29360128;  // Base64 size of the largest attachment (logged)
constexpr size_t EMAIL_ERROR_TEXT_SIZE = 1024;           // a job's error text
constexpr size_t EMAIL_LIST_BUDGET = 978;                // bytes of the recipient list in one To header line
constexpr uint32_t EMAIL_THREAD_PAUSE_MS = 500;          // pause of the e-mail thread after each turn
constexpr int32_t EMAIL_DEFAULT_PORT = 25;               // port stored when the SMTP_CLIENT row has none
constexpr char EMAIL_BOUNDARY[] = "15811c36-aeea-495c-8819-fddd1de6bc55";  // MIME boundary of every message
constexpr int32_t EMAIL_AUTH_SMTPS = 1;                                    // SMTP_CLIENT.auth_type: TLS from the start
constexpr int32_t EMAIL_AUTH_STARTTLS = 2;  // SMTP with TLS required; any other value is plain SMTP

// Texts of email_send's checks (each fits EMAIL_ERROR_TEXT_MIN bytes).
constexpr char EMAIL_TEXT_NO_RECIPIENTS[] = "Recipients were not set.";
constexpr char EMAIL_TEXT_NO_SERVER[] = "SMTP server url is not set";
constexpr char EMAIL_TEXT_NO_USERNAME[] = "SMTP username is not set";
constexpr char EMAIL_TEXT_NO_PASSWORD[] = "SMTP password is not set";
constexpr char EMAIL_TEXT_BAD_RECIPIENT[] = "Recipient is not valid";
constexpr char EMAIL_TEXT_BAD_SENDER[] = "SMTP sender is not valid";
// Error texts of a send that no library call produced.
constexpr char EMAIL_TEXT_EMPTY_LIST[] = "recipients list is empty";
constexpr char EMAIL_TEXT_OVERSIZE[] = "The report file is not included, because the size limit has been exceeded.";

// Time limits of one send (libcurl has none of its own for a silent peer
// during the upload). Tests shorten them.
struct EMAIL_LIMITS {
  std::atomic<uint32_t> connect_timeout_s{30};   // TCP and TLS connect
  std::atomic<uint32_t> response_timeout_s{60};  // each SMTP reply
  std::atomic<uint32_t> stall_time_s{60};        // upload below 1 byte/s for this long
  std::atomic<uint32_t> stop_grace_ms{10000};    // a send still running at email_stop is aborted after this
};
EMAIL_LIMITS& email_limits();

// ---- records ------------------------------------------------------------------------------------------------

// The cached SMTP settings (the columns of SMTP_CLIENT that the module reads).
struct EMAIL_SETTINGS {
  std::string smtp_server;
  int32_t port = 0;
  int32_t auth_type = 0;
  std::string username;
  std::string password;
  std::string from_url;
};

// The job's copy of one attachment; an entry refused for its size keeps no
// data and no name, and only entries with a name are written.
struct EMAIL_JOB_ATTACHMENT {
  uint32_t type = 0;
  uint32_t size = 0;
  std::string data;  // the producer's size bytes
  std::string name;
};

// One queued e-mail; every text is the job's own copy ("" stands for none).
struct EMAIL_JOB {
  std::string server;
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> recipients;  // the producer's entries, null ones as ""
  int32_t recipient_count = 0;
  std::string subject;
  std::string body;
  int32_t bcc = 0;
  int32_t auth_type = 0;
  std::vector<EMAIL_JOB_ATTACHMENT> attachments;
  int32_t attachment_count = 0;
  char error_text[EMAIL_ERROR_TEXT_SIZE] = {};
  void* done_argument = nullptr;
  EMAIL_DONE_FUNC done = nullptr;
};

// The read cursor of one upload.
struct EMAIL_UPLOAD {
  const std::string* message = nullptr;
  int end_reached = 0;
  size_t offset = 0;
  size_t length = 0;
};

// ---- module (email.cpp) -------------------------------------------------------------------------------------

// Appends the job under the queue lock. 0 queued; 1 when the queue is closed
// (the job is dropped).
[[nodiscard]] int email_queue_push(std::unique_ptr<EMAIL_JOB> job);
// Takes the head job under the queue lock; nullptr when there is none.
std::unique_ptr<EMAIL_JOB> email_queue_take();
// The e-mail thread's entry.
void email_thread(void* argument);
// Drops a job with everything it owns and logs that it did.
void email_job_free(std::unique_ptr<EMAIL_JOB> job);
// Appends the oversize note to the job's subject and body.
void email_note_oversize(EMAIL_JOB* job, uint32_t size);
// The cached settings now (nullptr when there is no SMTP_CLIENT row).
std::shared_ptr<const EMAIL_SETTINGS> email_settings_current();
// 1 while a stop asks the sends in progress to end (after the grace time).
int email_abort_requested();
// Tests: hold 1 keeps the e-mail thread from taking jobs (the drain still
// sends them), so a test can look at a queued job; 0 releases it.
void email_thread_hold(int hold);

// ---- message (email_message.cpp) ----------------------------------------------------------------------------

// 1 when the text holds no control character (below 0x20, or 0x7F): such a
// text could end an SMTP command or a header line.
int email_text_is_safe(std::string_view text);

// The header block: Date, To, From, Message-ID, Subject, MIME lines and the
// blank line. With bcc_flag 1 only the first listed recipient is named (To);
// the others are in the envelope only.
std::string email_build_headers(const std::vector<std::string>& recipients, int32_t count, int32_t bcc_flag,
                                const std::string& from, const std::string& subject);
// "Date: ...\r\n" for the instant, in local time with its zone offset.
std::string email_date_line(time_t when);
// The subject as one RFC 2047 encoded word, "=?utf-8?Q?...?=".
std::string email_q_encode(std::string_view text);
// Base64 through libcrypto's filter, lines of 64 characters joined by CRLF,
// no line end after the last line.
std::string email_base64(const void* bytes, size_t length);
// Appends the Base64 of prefix followed by bytes (one stream) in the same form.
void email_base64_append(std::string* out, std::string_view prefix, const void* bytes, size_t length);
// The text with every line end (CRLF, lone CR, lone LF) as CRLF.
std::string email_crlf(std::string_view text);
// The whole message: header block, text part, attachment parts.
std::string email_compose_message(const EMAIL_JOB& job, const std::string& headers);
// "smtps://server" (auth_type 1) or "smtp://server", with ":port" when port > 0.
std::string email_curl_url(int32_t auth_type, const std::string& server, int32_t port);
// The content type of an attachment type.
const char* email_attachment_type(uint32_t type);

// ---- transfer (email_curl.cpp) ------------------------------------------------------------------------------

// Sends the job, writes its error text and calls its completion. 0 sent, 1 failed.
[[nodiscard]] int email_internal_send(EMAIL_JOB* job);
size_t email_curl_read_cb(char* destination, size_t size, size_t count, void* upload);
