// The e-mail module against real SMTP peers on loopback (aiosmtpd): plain
// SMTP, STARTTLS and SMTPS with a test CA, the bytes that arrive, refused
// recipients, peers that are down or silent, stop during a send, and the two
// consumers of the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "../../log_capture.h"
#include "test_email_fixture.h"

namespace {

using email_test::Completions;
using email_test::SmtpSink;

constexpr char BOM[] = "\xEF\xBB\xBF";

// Each test gets its own SMTP peers under the scratch directory, with their CA set as the SMTP CA
// file. The email_limits values that tests change are saved here.
class EmailSmtp : public email_test::EmailDbTest {
 protected:
  void SetUp() override {
    EmailDbTest::SetUp();
    // The sink writes under the scratch directory, which is removed at teardown together with the
    // stored messages.
    ASSERT_TRUE(sink_.start(dir_ + "/sink")) << "the SMTP test peers did not start";
    ASSERT_EQ(settings_set(SETTINGS_SMTP_CA_FILE, sink_.ca().c_str()), 0);
    saved_response_ = email_limits().response_timeout_s;
    saved_grace_ = email_limits().stop_grace_ms;
  }
  void TearDown() override {
    // The base TearDown stops the module first, and only after that are the saved limits put back.
    EmailDbTest::TearDown();
    email_limits().response_timeout_s = saved_response_;
    email_limits().stop_grace_ms = saved_grace_;
  }

  // Queues one e-mail with a completion under the tag.
  int send(std::vector<const char*> recipients, int bcc, const char* subject, const char* body, int tag,
           const std::vector<EMAIL_ATTACHMENT>& attachments = {}, char* error_text = nullptr) {
    // Null and empty recipient entries are passed through unchanged. email_send itself decides
    // what to do with them.
    return email_send(recipients.data(), static_cast<int32_t>(recipients.size()), bcc, subject, body,
                      attachments.empty() ? nullptr : attachments.data(), static_cast<int32_t>(attachments.size()),
                      error_text, done_.argument(tag), Completions::callback);
  }

  // Waits for the n-th completion (the e-mail thread or this thread's drain sends it).
  Completions::Outcome outcome(size_t n) {
    // A drain on this thread lets the job be sent here if the e-mail thread has not taken it yet.
    // Both paths end in the same callback.
    email_queue_drain();
    const auto all = done_.wait(n);
    EXPECT_GE(all.size(), n);
    // If the wait times out, a made-up outcome with tag -1 is returned, so the callers' checks
    // fail instead of indexing past the end.
    return all.size() >= n ? all[n - 1] : Completions::Outcome{-1, -1, "no completion"};
  }

  SmtpSink sink_;
  Completions done_;
  uint32_t saved_response_ = 0;
  uint32_t saved_grace_ = 0;
};

// Every line of the raw message ends in CRLF and none passes 998 bytes.
void expect_wire_lines(const std::string& raw) {
  // Unlike the message tests, only LF is checked here: a bare CR in the received bytes is not
  // reported.
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at byte " << i;
    EXPECT_LE(i - 1 - start, 998u);
    start = i + 1;
  }
}

TEST_F(EmailSmtp, DeliversOverEachConnectionKind) {
  LogCapture capture;
  struct Case {
    const char* kind;
    int32_t auth_type;
    const char* host;
  };
  const Case cases[] = {{"plain", 0, "127.0.0.1"}, {"starttls", 2, "localhost"}, {"smtps", 1, "localhost"}};
  // A caller number or a name may hold the separator, a quote or a line break.
  const std::string csv = "Lift;Contact number;Time;Result\r\n\"Lift; A\";12345;2026-05-04 13:07:09;SUCCESS;\r\n";
  // The subject mixes UTF-8 with '=', '?' and '_', the characters the Q encoding escapes. The
  // sink's header() gives the decoded text back for comparison.
  const std::string subject = "Kontroln\xC3\xAD hovory = report? _1_";
  email_init();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    store_smtp(c.host, sink_.port(c.kind), c.auth_type, "user", "secret", "reports@x.test");
    const EMAIL_ATTACHMENT attachment = {EMAIL_ATTACHMENT_CSV, csv.c_str(), static_cast<uint32_t>(csv.size() + 1),
                                         "checking_calls.csv"};
    ASSERT_EQ(send({"a@x.test", "", "b@x.test", nullptr, "c@x.test"}, 1, subject.c_str(),
                   "Line 1\nLine 2\n.\nLast line", n, {attachment}),
              0);
    ++n;
    // n counts completions across all three cases, so outcome(n) is the one for this case.
    const auto o = outcome(static_cast<size_t>(n));
    ASSERT_EQ(o.result, 0) << o.text;
    EXPECT_EQ(o.text, "");
    ASSERT_TRUE(sink_.wait_count(n));

    // "kind" records which of the sink's peers received the message, which proves the port and the
    // mode matched.
    EXPECT_EQ(sink_.env(n, "kind"), std::vector<std::string>{c.kind});
    EXPECT_EQ(sink_.env(n, "login"), std::vector<std::string>{"user"});
    EXPECT_EQ(sink_.env(n, "from"), std::vector<std::string>{"reports@x.test"});
    EXPECT_EQ(sink_.env(n, "rcpt"), (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));

    const std::string raw = sink_.file(n, ".eml");
    expect_wire_lines(raw);
    // The other recipients are in the envelope only: no header names them.
    EXPECT_EQ(raw.find("b@x.test"), std::string::npos);
    EXPECT_EQ(raw.find("\r\nBcc"), std::string::npos);
    EXPECT_EQ(sink_.header(n, "To"), "a@x.test");
    EXPECT_EQ(sink_.header(n, "From"), "reports@x.test");
    EXPECT_EQ(sink_.header(n, "Subject"), subject);
    EXPECT_EQ(sink_.header(n, "MIME-Version"), "1.0");
    EXPECT_FALSE(sink_.header(n, "Message-ID").empty());
    EXPECT_FALSE(sink_.header(n, "Date").empty());

    ASSERT_EQ(sink_.parts(n), 2);
    EXPECT_EQ(sink_.part_info(n, 0, "type"), "text/plain");
    // The lone "." line survives the transfer (dot-stuffing both ways).
    EXPECT_EQ(sink_.part(n, 0).rfind("Line 1\r\nLine 2\r\n.\r\nLast line", 0), 0u) << sink_.part(n, 0);
    EXPECT_EQ(sink_.part_info(n, 1, "type"), "text/csv");
    EXPECT_EQ(sink_.part_info(n, 1, "filename"), "checking_calls.csv");
    EXPECT_EQ(sink_.part_info(n, 1, "encoding"), "base64");
    // The file: the byte order mark and the CSV text, without the C string's NUL.
    EXPECT_EQ(sink_.part(n, 1), BOM + csv);
  }
  // The library's trace is logged, the login never (neither as text nor as the AUTH PLAIN Base64).
  const std::string log = capture.take();
  // Lines of the curl trace carry this prefix. Their presence shows the trace is logged at all, so
  // the checks below are meaningful.
  EXPECT_NE(log.find("curl -> "), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(log.find("AHVzZXIAc2VjcmV0"), std::string::npos);
}

TEST_F(EmailSmtp, PlainMessageWithoutSubjectBodyOrAttachment) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  // The body is a null pointer and the subject is empty. With bcc 0, both recipients are named in
  // To.
  ASSERT_EQ(send({"a@x.test", "b@x.test"}, 0, "", nullptr, 1), 0);
  const auto o = outcome(1);
  ASSERT_EQ(o.result, 0) << o.text;
  ASSERT_TRUE(sink_.wait_count(1));
  const std::string raw = sink_.file(1, ".eml");
  expect_wire_lines(raw);
  EXPECT_EQ(sink_.header(1, "To"), "a@x.test, b@x.test");
  EXPECT_EQ(sink_.header(1, "Subject"), "");
  EXPECT_EQ(sink_.header(1, "From"), "");
  // An empty sender gives an empty reverse path in the envelope, and no From header is written.
  EXPECT_EQ(sink_.env(1, "from"), std::vector<std::string>{"<>"});
  // With no subject text part and no attachment, the message is not multipart and the boundary
  // never appears.
  EXPECT_EQ(raw.find("--15811c36-aeea-495c-8819-fddd1de6bc55"), std::string::npos);
}

TEST_F(EmailSmtp, RefusedRecipientFailsTheWholeEmail) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  ASSERT_EQ(send({"a@x.test", "refused@x.test", "b@x.test"}, 1, "s", "b", 1), 0);
  const auto o = outcome(1);
  // One recipient that the peer refuses fails the whole send with result 1. No message is stored
  // for the others.
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.text, "Failed sending data to the peer");
  // Nobody got it; the next e-mail is the peer's first message.
  ASSERT_EQ(send({"a@x.test"}, 0, "second", "b", 2), 0);
  ASSERT_EQ(outcome(2).result, 0);
  ASSERT_TRUE(sink_.wait_count(1));
  EXPECT_EQ(sink_.count(), 1);
  EXPECT_EQ(sink_.header(1, "Subject"), "second");
}

TEST_F(EmailSmtp, HostileRecipientIsRefusedBeforeAnythingIsSent) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  char error[EMAIL_ERROR_TEXT_MIN] = "";
  // The check fails inside email_send, which returns EMAIL_CHECK_FAILED, and the callback for tag
  // 1 never runs.
  ASSERT_EQ(send({"a@x.test", "b@x.test>\r\nRCPT TO:<evil@x.test"}, 0, "s", "b", 1, {}, error), EMAIL_CHECK_FAILED);
  EXPECT_STREQ(error, "Recipient is not valid");
  ASSERT_EQ(send({"a@x.test"}, 0, "good", "b", 2), 0);
  const auto o = outcome(1);
  // The first completion belongs to tag 2, which confirms the refused send produced none.
  EXPECT_EQ(o.tag, 2);
  EXPECT_EQ(o.result, 0);
  ASSERT_TRUE(sink_.wait_count(1));
  EXPECT_EQ(sink_.count(), 1);
  EXPECT_EQ(sink_.env(1, "rcpt"), std::vector<std::string>{"a@x.test"});
}

TEST_F(EmailSmtp, FailuresReachTheCallback) {
  struct Case {
    const char* name;
    const char* host;
    int port;
    int32_t auth_type;
    const char* password;
    const char* ca_file;
    std::vector<const char*> recipients;
    const char* text;
  };
  const int closed = email_test::closed_port();
  const std::string ca = sink_.ca();
  const Case cases[] = {
      {"wrong password", "127.0.0.1", sink_.port("plain"), 0, "wrong", ca.c_str(), {"a@x.test"}, "Login denied"},
      {"server down", "127.0.0.1", closed, 0, "secret", ca.c_str(), {"a@x.test"}, "Couldn't connect to server"},
      {"TLS required, none offered",
       "127.0.0.1",
       sink_.port("plain"),
       2,
       "secret",
       ca.c_str(),
       {"a@x.test"},
       "Requested SSL level failed"},
      {"SMTPS, certificate of an unknown CA",
       "localhost",
       sink_.port("smtps"),
       1,
       "secret",
       "",
       {"a@x.test"},
       "SSL peer certificate or SSH remote key was not OK"},
      {"STARTTLS, certificate of an unknown CA",
       "localhost",
       sink_.port("starttls"),
       2,
       "secret",
       "",
       {"a@x.test"},
       "SSL peer certificate or SSH remote key was not OK"},
      {"every recipient empty",
       "127.0.0.1",
       sink_.port("plain"),
       0,
       "secret",
       ca.c_str(),
       {"", nullptr},
       "recipients list is empty"},
  };
  email_init();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA file is changed for each case. An empty path leaves the sink's test CA unknown, so
    // the TLS peers' certificates fail verification.
    ASSERT_EQ(settings_set(SETTINGS_SMTP_CA_FILE, c.ca_file), 0);
    store_smtp(c.host, c.port, c.auth_type, "user", c.password);
    ASSERT_EQ(send(c.recipients, 0, "s", "b", static_cast<int>(n)), 0);
    // outcome(++n) takes the completion of this case, because the completions add up across the
    // cases.
    const auto o = outcome(++n);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, c.text);
  }
  // No case may leave a message at the sink, including the login failure.
  EXPECT_EQ(sink_.count(), 0);
}

TEST_F(EmailSmtp, SilentServerTimesOut) {
  // The silent peer never answers, so the configured 2-second response limit decides when the send
  // ends. The 50-second bound only catches a hang.
  email_limits().response_timeout_s = 2;
  email_init();
  store_smtp("127.0.0.1", sink_.port("silent"), 0, "user", "secret");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send({"a@x.test"}, 0, "s", "b", 1), 0);
  const auto o = outcome(1);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.text, "Timeout was reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST_F(EmailSmtp, StopEndsASendInProgress) {
  // With no grace period, the stop has to abort the running transfer at once instead of waiting
  // for it.
  email_limits().stop_grace_ms = 0;
  email_init();
  store_smtp("127.0.0.1", sink_.port("silent"), 0, "user", "secret");
  ASSERT_EQ(send({"a@x.test"}, 0, "s", "b", 1), 0);
  // The e-mail thread has taken the job once the silent peer has its connection.
  const std::string mark = dir_ + "/sink/silent.accepted";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The sink creates this file when the silent peer accepts a connection. Polling for it makes
  // sure the stop hits a send already in progress.
  while (!email_test::file_exists(mark) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(email_test::file_exists(mark));
  const auto start = std::chrono::steady_clock::now();
  email_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The send reported its end before email_stop returned, and nothing runs after it.
  const auto all = done_.now();
  // Exactly one completion, reported before email_stop returned: an aborted send is still reported
  // to its caller.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].result, 1);
  EXPECT_EQ(all[0].text, "Operation was aborted by an application callback");
}

TEST_F(EmailSmtp, QueuedJobKeepsItsSettings) {
  // The held thread keeps both jobs queued until the drain, so the settings change happens between
  // the two email_send calls.
  email_thread_hold(1);
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  ASSERT_EQ(send({"a@x.test"}, 0, "before", "b", 1), 0);
  // A client points the settings at a dead port; the change reaches the listener.
  store_smtp("127.0.0.1", email_test::closed_port(), 0, "user", "secret");
  ASSERT_EQ(send({"a@x.test"}, 0, "after", "b", 2), 0);
  email_queue_drain();
  const auto all = done_.wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tag, 1);
  // The first job uses the settings that were current when it was queued, not the dead port stored
  // later.
  EXPECT_EQ(all[0].result, 0) << all[0].text;
  EXPECT_EQ(all[1].tag, 2);
  EXPECT_EQ(all[1].text, "Couldn't connect to server");
  ASSERT_TRUE(sink_.wait_count(1));
  EXPECT_EQ(sink_.header(1, "Subject"), "before");
}

TEST_F(EmailSmtp, TwoConsumersSendEveryJobOnce) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  constexpr int JOBS = 50;
  std::vector<std::string> subjects;
  for (int i = 0; i < JOBS; ++i) subjects.push_back("job " + std::to_string(i));
  // A producer thread queues while this thread drains, next to the e-mail thread.
  std::thread producer([&] {
    for (int i = 0; i < JOBS; ++i) ASSERT_EQ(send({"a@x.test"}, 0, subjects[i].c_str(), "b", i), 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // This thread drains every 5 ms while the e-mail thread also takes jobs. Each job must be sent
  // by exactly one of them.
  while (done_.now().size() < JOBS && std::chrono::steady_clock::now() < deadline) {
    email_queue_drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  producer.join();
  const auto all = done_.now();
  ASSERT_EQ(all.size(), static_cast<size_t>(JOBS));
  std::set<int> tags;
  for (const auto& o : all) {
    EXPECT_EQ(o.result, 0) << o.text;
    tags.insert(o.tag);
  }
  // Fifty distinct tags means no job was reported twice and none was lost.
  EXPECT_EQ(tags.size(), static_cast<size_t>(JOBS));
  ASSERT_TRUE(sink_.wait_count(JOBS));
  EXPECT_EQ(sink_.count(), JOBS);
  std::multiset<std::string> received;
  for (int n = 1; n <= JOBS; ++n) received.insert(sink_.header(n, "Subject"));
  // Each subject arrives exactly once at the sink, regardless of which consumer sent it.
  EXPECT_EQ(received, std::multiset<std::string>(subjects.begin(), subjects.end()));
}

TEST_F(EmailSmtp, AttachmentSizeLimit) {
  email_init();
  store_smtp("127.0.0.1", sink_.port("plain"), 0, "user", "secret");
  // Just below the limit (text and its NUL): sent whole. At the limit: left out with a note.
  std::string largest(EMAIL_ATTACHMENT_SIZE_LIMIT - 2, 'x');
  // A CRLF is placed about every 64 bytes, so the text contains short lines.
  for (size_t i = 62; i < largest.size(); i += 64) largest[i - 1] = '\r', largest[i] = '\n';
  const std::string over(EMAIL_ATTACHMENT_SIZE_LIMIT - 1, 'y');
  const std::vector<EMAIL_ATTACHMENT> attachments = {
      {EMAIL_ATTACHMENT_CSV, largest.c_str(), static_cast<uint32_t>(largest.size() + 1), "alarm_calls.csv"},
      {EMAIL_ATTACHMENT_CSV, over.c_str(), static_cast<uint32_t>(over.size() + 1), "outgoing_calls.csv"},
  };
  ASSERT_EQ(send({"a@x.test"}, 1, "Monthly report", "See the files.", 1, attachments), 0);
  const auto o = outcome(1);
  ASSERT_EQ(o.result, 0) << o.text;
  ASSERT_TRUE(sink_.wait_count(1));
  EXPECT_EQ(sink_.header(1, "Subject"), "Monthly report (warning)");
  ASSERT_EQ(sink_.parts(1), 2);
  EXPECT_EQ(sink_.part(1, 0).rfind(
                "See the files.\r\nThe report file is not included, because the size limit has been exceeded.", 0),
            0u);
  EXPECT_EQ(sink_.part_info(1, 1, "filename"), "alarm_calls.csv");
  const std::string got = sink_.part(1, 1);
  // The three extra bytes are the byte order mark. The NUL counted in the size is not sent.
  EXPECT_EQ(got.size(), largest.size() + 3);
  // EXPECT_TRUE reports only true or false, so a failure does not print the two strings of about
  // 20 MB.
  EXPECT_TRUE(got == BOM + largest);
}

}  // namespace
