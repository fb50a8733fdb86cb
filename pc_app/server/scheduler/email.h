// The e-mail module: the server's e-mails over SMTP, SMTP with STARTTLS or
// SMTPS, through libcurl.
//
// Producers call email_send, which checks the SMTP settings and the
// recipients, copies everything into a job and appends it to one queue; it
// never waits on the network. Two consumers send the queued jobs: the
// module's e-mail thread (one job every 500 ms) and the server's main loop
// (email_queue_drain every 100 ms, all jobs). A job's outcome reaches its
// producer only through the completion callback, on the consumer's thread.
//
// The settings are the first row of SMTP_CLIENT, cached at start and reloaded
// whenever a client changes that table; a queued job keeps the settings it
// was queued with. TLS connections always verify the server's certificate and
// host name, against the CA bundle of the setting smtp_ca_file (the system
// bundle when it is empty).
//
// Threads: email_send from any producer thread; email_queue_drain from the
// main loop; email_init and email_stop from the start-up and the shutdown.
// Lock order: the queue lock and the settings lock are never held together,
// and neither is held while sending, calling a callback or reading the
// database.
#pragma once

#include <cstdint>

// EMAIL_ATTACHMENT.type: the only kind, a CSV text.
constexpr uint32_t EMAIL_ATTACHMENT_CSV = 0;

// An attachment of 20 MiB or more is not sent (the e-mail goes out with a
// note instead).
constexpr uint32_t EMAIL_ATTACHMENT_SIZE_LIMIT = 20971520;

// Results of email_send.
constexpr int EMAIL_QUEUED = 0;
constexpr int EMAIL_NOT_RUNNING = 1;
constexpr int EMAIL_CHECK_FAILED = 3;

// Size of the error-text buffer that a producer hands to email_send: every
// text it receives fits in it.
constexpr int EMAIL_ERROR_TEXT_MIN = 27;

// One attachment as a producer passes it; the job keeps its own copy.
struct EMAIL_ATTACHMENT {
  uint32_t type;     // EMAIL_ATTACHMENT_CSV
  const void* data;  // the bytes; a text whose terminating NUL may be counted in size
  uint32_t size;     // bytes of data (producers pass the text length + 1); a last NUL byte is not sent
  const char* name;  // file name in the part header, for example "checking_calls.csv"
};

// Completion of one job: the producer's argument, 0 sent or 1 failed, and the
// error text ("" when sent), valid only during the call.
typedef void (*EMAIL_DONE_FUNC)(void* argument, int32_t result, const char* error_text);

// Starts the module: libcurl's global state, the default SMTP_CLIENT row
// (port 25) and the TEST_SMTP task with its SCHEDULER row when missing, the
// settings cache, the settings listener, the queue and the e-mail thread.
// Called once after the configuration database is open.
void email_init();

// Stops the module: no job is accepted any more, the e-mail thread ends (a
// send in progress gets a short grace time, then is aborted and reported as
// failed) and is waited for, jobs still queued are dropped without their
// callbacks, and libcurl's global state is released. No callback runs after
// it returns.
void email_stop();

// Queues one e-mail. recipients: recipient_count texts (null or empty entries
// are skipped); bcc_flag 1 puts only the first recipient into the To header
// and sends to the others unseen. subject and body may be null or empty.
// attachments: attachment_count entries or null. error_text: null or at least
// EMAIL_ERROR_TEXT_MIN bytes; on EMAIL_CHECK_FAILED it holds the text of the
// last failed check of the settings or the recipients. Returns EMAIL_QUEUED,
// EMAIL_NOT_RUNNING or EMAIL_CHECK_FAILED (nothing queued).
[[nodiscard]] int email_send(const char* const* recipients, int32_t recipient_count, int32_t bcc_flag,
                             const char* subject, const char* body, const EMAIL_ATTACHMENT* attachments,
                             int32_t attachment_count, char* error_text, void* done_argument, EMAIL_DONE_FUNC done);

// Sends every queued job on the calling thread; returns when the queue is
// empty, or at once when the module is not running.
void email_queue_drain();

// The settings listener (DB_CHANGE_LISTENER): a change of any SMTP_CLIENT row
// reloads the cached settings.
void email_settings_reload(int table_type, int row_id);
