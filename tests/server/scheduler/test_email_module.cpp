// The e-mail module's start-up rows, the checks of email_send, and stop.
#include <gtest/gtest.h>

#include <ctime>

#include "test_email_fixture.h"

namespace {

using email_test::Completions;
using email_test::EmailDbTest;
using email_test::rows_of;

using EmailModule = EmailDbTest;

// On an empty configuration, a start creates one SMTP client row and one test task with its daily
// 20:00 plan. The module reports both on stdout, which is captured here.
TEST_F(EmailModule, StartAddsTheSmtpRowAndTheTestTaskOnce) {
  testing::internal::CaptureStdout();
  // The two readings bracket the moment email_init stamps as first_run.
  const int32_t before = static_cast<int32_t>(::time(nullptr));
  email_init();
  const int32_t after = static_cast<int32_t>(::time(nullptr));
  email_stop();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Add SMTP client row."), std::string::npos) << log;
  EXPECT_NE(log.find("Add smtp test task row."), std::string::npos) << log;

  const auto smtp = rows_of<SMTP_CLIENT>(TABLE_TYPE_SMTP_CLIENT);
  ASSERT_EQ(smtp.size(), 1u);
  EXPECT_EQ(smtp[0].port, 25);
  EXPECT_EQ(smtp[0].auth_type, 0);
  EXPECT_EQ(smtp[0].smtp_server[0], '\0');
  const auto tasks = rows_of<TASK>(TABLE_TYPE_TASK);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].type, 4);
  EXPECT_EQ(tasks[0].par1, 0);
  const auto plans = rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].type, 1);
  // The plan refers to the task that was just created by its id.
  EXPECT_EQ(plans[0].task, tasks[0].id);
  EXPECT_EQ(plans[0].hours, 20);
  EXPECT_EQ(plans[0].minutes, 0);
  EXPECT_GE(plans[0].first_run, before);
  EXPECT_LE(plans[0].first_run, after);

  // A second start finds both and adds nothing.
  testing::internal::CaptureStdout();
  email_init();
  email_stop();
  const std::string again = testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.find("Add "), std::string::npos) << again;
  EXPECT_EQ(rows_of<SMTP_CLIENT>(TABLE_TYPE_SMTP_CLIENT).size(), 1u);
  EXPECT_EQ(rows_of<TASK>(TABLE_TYPE_TASK).size(), 1u);
  EXPECT_EQ(rows_of<SCHEDULER>(TABLE_TYPE_SCHEDULER).size(), 1u);
}

// Every row is deleted first so that store_smtp inserts a fresh row. Port 0 becomes 25 on start,
// and 587 is kept along with the other columns.
TEST_F(EmailModule, StartGivesAFirstRowWithoutPortPort25) {
  for (const int32_t port : {0, 587}) {
    SCOPED_TRACE(port);
    for (const auto& row : rows_of<SMTP_CLIENT>(TABLE_TYPE_SMTP_CLIENT))
      ASSERT_EQ(cnf_delete(TABLE_TYPE_SMTP_CLIENT, row.id), 1);
    store_smtp("mail.x.test", port, 2, "user", "secret");
    email_init();
    email_stop();
    const auto smtp = rows_of<SMTP_CLIENT>(TABLE_TYPE_SMTP_CLIENT);
    ASSERT_EQ(smtp.size(), 1u);
    EXPECT_EQ(smtp[0].port, port == 0 ? 25 : port);
    EXPECT_EQ(smtp[0].auth_type, 2);
    EXPECT_STREQ(smtp[0].password, "secret");
  }
}

TEST_F(EmailModule, SendChecksSettingsAndRecipients) {
  struct Case {
    const char* name;
    std::string server, username, password, from;
    std::vector<const char*> recipients;
    bool null_array;
    int result;
    const char* buffer;               // expected buffer text ("" = untouched)
    std::vector<const char*> logged;  // err lines expected in the log
  };
  // The buffer holds only the text of the last failed check, while every failed check is logged. A
  // zero count is logged but fills no buffer text.
  const Case cases[] = {
      {"no array", "h", "u", "p", "", {}, true, 3, "", {"Recipients were not set."}},
      {"count 0, no username",
       "h",
       "",
       "p",
       "",
       {},
       false,
       3,
       "SMTP username is not set",
       {"Recipients were not set.", "SMTP username is not set"}},
      {"no server",
       "",
       "u",
       "p",
       "",
       {"a@x.test"},
       false,
       3,
       "SMTP server url is not set",
       {"SMTP server url is not set"}},
      {"nothing set: the last failed check wins",
       "",
       "",
       "",
       "",
       {"a@x.test"},
       false,
       3,
       "SMTP password is not set",
       {"SMTP server url is not set", "SMTP username is not set", "SMTP password is not set"}},
      {"CRLF in a recipient",
       "h",
       "u",
       "p",
       "",
       {"a@x.test", "b@x.test>\r\nRCPT TO:<evil@x.test"},
       false,
       3,
       "Recipient is not valid",
       {"Recipient is not valid (entry 1)"}},
      {"LF in the only recipient",
       "h",
       "u",
       "p",
       "",
       {"a@x.test\nBcc: evil@x.test"},
       false,
       3,
       "Recipient is not valid",
       {"Recipient is not valid (entry 0)"}},
      {"tab in a recipient", "h", "u", "p", "", {"a@x.test\t"}, false, 3, "Recipient is not valid", {}},
      {"line break in the sender",
       "h",
       "u",
       "p",
       "s@x.test\r\nBcc: evil@x.test",
       {"a@x.test"},
       false,
       3,
       "SMTP sender is not valid",
       {"SMTP sender is not valid"}},
      {"queued", "h", "u", "p", "s@x.test", {"a@x.test", nullptr, ""}, false, 0, "", {}},
  };
  // The hold is set before the start, so a queued job stays in the queue for email_queue_take
  // below and is never sent.
  email_thread_hold(1);
  email_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is rewritten before each case, and the change is dispatched so that email_send reads
    // the new values.
    store_smtp(c.server, 25, 0, c.username, c.password, c.from);
    // The buffer starts empty, so an expected "" means email_send wrote nothing.
    char buffer[EMAIL_ERROR_TEXT_MIN] = "";
    testing::internal::CaptureStdout();
    const int rc = email_send(c.null_array ? nullptr : c.recipients.data(), static_cast<int32_t>(c.recipients.size()),
                              0, "s", "b", nullptr, 0, buffer, nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    EXPECT_STREQ(buffer, c.buffer);
    for (const char* line : c.logged) {
      EXPECT_NE(log.find(std::string("SMTP client] ") + line), std::string::npos) << log;
    }
    // Nothing refused reaches the queue.
    std::unique_ptr<EMAIL_JOB> job = email_queue_take();
    EXPECT_EQ(job != nullptr, rc == 0);
  }
}

TEST_F(EmailModule, QueuedJobCopiesEverything) {
  store_smtp("mail.x.test", 587, 2, "user", "secret", "server@x.test");
  email_init();
  std::string r0 = "a@x.test";
  std::vector<const char*> recipients = {r0.c_str(), nullptr, ""};
  std::string csv = "h1;h2\r\n1;2\r\n";
  std::string big(EMAIL_ATTACHMENT_SIZE_LIMIT, 'x');
  // The sizes are the limit, a small CSV with its NUL, and the limit plus 5. The two large ones
  // are dropped, which makes the logged sizes 20971520 and 20971525.
  const EMAIL_ATTACHMENT attachments[] = {
      {EMAIL_ATTACHMENT_CSV, big.c_str(), EMAIL_ATTACHMENT_SIZE_LIMIT, "alarm_calls.csv"},
      {EMAIL_ATTACHMENT_CSV, csv.c_str(), static_cast<uint32_t>(csv.size() + 1), "lifts.csv"},
      {EMAIL_ATTACHMENT_CSV, big.c_str(), EMAIL_ATTACHMENT_SIZE_LIMIT + 5, "outgoing_calls.csv"},
  };
  Completions done;
  // The hold is set after the start but before the send. The job is then still queued when
  // email_queue_take runs.
  email_thread_hold(1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(email_send(recipients.data(), 3, 1, "Report", "Body", attachments, 3, nullptr, done.argument(1),
                       Completions::callback),
            0);
  std::unique_ptr<EMAIL_JOB> job = email_queue_take();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(job, nullptr);
  // The producer's buffers may go away at once.
  r0.assign("changed");
  csv.assign("changed");
  EXPECT_EQ(job->server, "mail.x.test");
  EXPECT_EQ(job->port, 587);
  EXPECT_EQ(job->auth_type, 2);
  EXPECT_EQ(job->username, "user");
  EXPECT_EQ(job->password, "secret");
  EXPECT_EQ(job->from, "server@x.test");
  // A null entry is stored as an empty string, and the count stays 3, so the positions of the
  // entries are kept.
  EXPECT_EQ(job->recipients, (std::vector<std::string>{"a@x.test", "", ""}));
  EXPECT_EQ(job->recipient_count, 3);
  EXPECT_EQ(job->bcc, 1);
  ASSERT_EQ(job->attachments.size(), 3u);
  EXPECT_EQ(job->attachments[0].name, "");  // 20 MiB: dropped
  EXPECT_TRUE(job->attachments[0].data.empty());
  EXPECT_EQ(job->attachments[1].name, "lifts.csv");
  EXPECT_EQ(job->attachments[1].data, std::string("h1;h2\r\n1;2\r\n") + '\0');
  EXPECT_EQ(job->attachments[2].name, "");
  // Each dropped attachment notes itself once in the subject and in the body.
  EXPECT_EQ(job->subject, "Report (warning) (warning)");
  const std::string note = "The report file is not included, because the size limit has been exceeded.";
  EXPECT_EQ(job->body, "Body\n" + note + "\n" + note);
  EXPECT_NE(log.find(note + " (20971520)"), std::string::npos) << log;
  EXPECT_NE(log.find(note + " (20971525)"), std::string::npos) << log;
}

TEST_F(EmailModule, StoppedModuleRefusesAndDropsQueuedJobs) {
  char buffer[EMAIL_ERROR_TEXT_MIN] = "untouched";
  const char* recipients[] = {"a@x.test"};
  // Before the start: refused, buffer untouched; the drain finds no queue.
  EXPECT_EQ(email_send(recipients, 1, 0, "s", "b", nullptr, 0, buffer, nullptr, nullptr), EMAIL_NOT_RUNNING);
  EXPECT_STREQ(buffer, "untouched");
  email_queue_drain();

  // A closed port keeps the e-mail thread's sends short; the jobs left at the stop never call back.
  store_smtp("127.0.0.1", email_test::closed_port(), 0, "user", "secret");
  email_init();
  Completions done;
  // One job is sent (and fails) before the stop; the others stay queued.
  ASSERT_EQ(email_send(recipients, 1, 0, "s", "b", nullptr, 0, nullptr, done.argument(0), Completions::callback), 0);
  // The first job runs on the e-mail thread before the hold. It fails at connect with result 1 and
  // curl's error text.
  ASSERT_EQ(done.wait(1).size(), 1u);
  EXPECT_EQ(done.now()[0].result, 1);
  EXPECT_EQ(done.now()[0].text, "Couldn't connect to server");
  email_thread_hold(1);
  // These 19 jobs are queued while the thread is held. The stop must drop them without calling
  // their callbacks.
  for (int i = 1; i < 20; ++i)
    ASSERT_EQ(email_send(recipients, 1, 0, "s", "b", nullptr, 0, nullptr, done.argument(i), Completions::callback), 0);
  email_stop();
  EXPECT_EQ(email_send(recipients, 1, 0, "s", "b", nullptr, 0, buffer, nullptr, nullptr), EMAIL_NOT_RUNNING);
  // The drain finds nothing, which shows that the stop emptied the queue. The completion count
  // stays 1.
  email_queue_drain();
  EXPECT_EQ(done.now().size(), 1u);

  // A new start has an empty queue.
  email_thread_hold(0);
  email_init();
  email_queue_drain();
  EXPECT_EQ(done.now().size(), 1u);
}

}  // namespace
