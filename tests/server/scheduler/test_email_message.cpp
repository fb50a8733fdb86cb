// The e-mail message as it goes on the wire: header block, recipient lines,
// encoded subject, Date zone, Base64 parts, line ends, the SMTP URL and the
// upload cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server/scheduler/email_internal.h"
#include "test_berlin_time.h"

namespace {

// An independent Base64 decoder (ignores line ends).
std::string decode_base64(const std::string& text) {
  // The standard Base64 alphabet. Each character's index in it is the 6-bit value it encodes.
  static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // -1 marks every byte outside the alphabet, so the loop can return "(not Base64)" for stray
  // characters instead of decoding them as garbage.
  int value[256];
  std::fill(std::begin(value), std::end(value), -1);
  for (size_t i = 0; i < ALPHABET.size(); ++i) value[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
  std::string out;
  // Four Base64 characters carry three bytes, so this is the decoded size when no padding is
  // present.
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // Padding ends the input. Any leftover pending bits (fewer than 8) are dropped, as they are
    // filler.
    if (c == '=') break;
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return "(not Base64)";
    // Bits shifted out of the top of the 32-bit accumulator are never needed. Only the low count
    // bits are still pending.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // Whenever a full byte is pending, the oldest 8 bits are emitted. Example "TWE=": T=19 and
    // W=22 give bits 1238 with count 12, so 1238>>4 = 77 ('M'). E=4 then gives count 10, and
    // (79236>>2)&0xFF = 97 ('a'), so the result is "Ma".
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Every line ends in CRLF and none is longer than 998 bytes.
void expect_clean_lines(const std::string& text) {
  // The line length counts bytes before the CR. For "ab\r\n" at offset 0, the LF is at i=3, and
  // 3-1-0 = 2.
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // A failed ASSERT inside this void helper returns from the helper only. The calling test
      // goes on and is still marked failed.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
      EXPECT_LE(i - 1 - line_start, 998u) << "long line at " << line_start;
      line_start = i + 1;
    } else if (text[i] == '\r') {
      // The i+1 bound makes a CR as the very last byte count as bare.
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

// Splits on CRLF. Text after the last CRLF is not returned, and a block ending in a blank line
// yields a final empty element.
std::vector<std::string> header_lines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = block.find("\r\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(block.substr(start, pos - start));
  return lines;
}

std::vector<std::string> lines_starting(const std::string& block, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : header_lines(block))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Empty strings are skipped when the To line is built. With bcc set, only the first non-empty
// recipient is named.
TEST(EmailHeaders, RecipientLines) {
  struct Case {
    std::vector<std::string> recipients;
    int bcc;
    std::vector<std::string> to_lines;
  };
  const Case cases[] = {
      {{"a@x.test"}, 0, {"To: a@x.test"}},
      {{"a@x.test"}, 1, {"To: a@x.test"}},
      {{""}, 0, {}},
      {{"a@x.test", "", "b@x.test", "c@x.test"}, 0, {"To: a@x.test, b@x.test, c@x.test"}},
      // The others receive the message unseen: no Bcc line names them.
      {{"a@x.test", "", "b@x.test", "c@x.test"}, 1, {"To: a@x.test"}},
      {{"", "", "b@x.test"}, 1, {"To: b@x.test"}},
      {{"", ""}, 0, {}},
  };
  for (const Case& c : cases) {
    // The count is the vector size, so the empty entries are part of the count. An empty sender
    // leaves out From.
    const std::string h = email_build_headers(c.recipients, static_cast<int32_t>(c.recipients.size()), c.bcc, "", "s");
    EXPECT_EQ(lines_starting(h, "To:"), c.to_lines) << c.recipients.size() << " bcc " << c.bcc;
    // The prefix has no colon, so any header starting with Bcc would be caught.
    EXPECT_TRUE(lines_starting(h, "Bcc").empty());
    if (c.bcc == 1) {
      // With bcc set, the hidden recipients must not appear anywhere in the header block, not only
      // outside the To line.
      EXPECT_EQ(h.find("c@x.test"), std::string::npos);
    }
  }
}

TEST(EmailHeaders, RecipientListBudgetOf978Bytes) {
  const std::string a(500, 'a');
  const std::string b(470, 'b');
  const std::string c(10, 'c');
  // 502 counted after a; b fits (502 + 470 + 3 = 975); c does not (974 + 10 + 3 = 987).
  EXPECT_EQ(lines_starting(email_build_headers({a, b, c}, 3, 0, "", ""), "To:"),
            std::vector<std::string>{"To: " + a + ", " + b});
  // The first entry that does not fit ends the list: a later short one is not named either.
  const std::string b2(480, 'b');
  // 502 + 480 + 3 = 985 exceeds 978, so the list stops after a. The short c, which would have fit,
  // is never tried.
  EXPECT_EQ(lines_starting(email_build_headers({a, b2, c}, 3, 0, "", ""), "To:"), std::vector<std::string>{"To: " + a});
}

TEST(EmailHeaders, BlockLayout) {
  const std::string h = email_build_headers({"a@x.test"}, 1, 0, "server@x.test", "Quorvex Server - test email");
  expect_clean_lines(h);
  const auto lines = header_lines(h);
  // Seven header lines plus the empty element from the closing blank line.
  ASSERT_EQ(lines.size(), 8u) << h;
  EXPECT_EQ(lines[0].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[1], "To: a@x.test");
  EXPECT_EQ(lines[2], "From: server@x.test");
  // The identifier between the angle brackets is exactly 36 characters.
  ASSERT_EQ(lines[3].size(), std::string("Message-ID: <>").size() + 36);
  EXPECT_EQ(lines[3].rfind("Message-ID: <", 0), 0u);
  // In the Q encoding each space becomes an underscore. Plain letters and '-' are kept.
  EXPECT_EQ(lines[4], "Subject: =?utf-8?Q?Quorvex_Server_-_test_email?=");
  EXPECT_EQ(lines[5], "MIME-Version: 1.0");
  // This boundary string is fixed. The message tests below look for it to find the parts and the
  // closing delimiter.
  EXPECT_EQ(lines[6], "Content-type: multipart/mixed; boundary=15811c36-aeea-495c-8819-fddd1de6bc55");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");

  // Without sender and subject those lines are left out.
  const std::string bare = email_build_headers({"a@x.test"}, 1, 0, "", "");
  EXPECT_TRUE(lines_starting(bare, "From:").empty());
  EXPECT_TRUE(lines_starting(bare, "Subject:").empty());
}

// '=', '?', '_', CR, LF, ':', '@', parentheses and every non-ASCII byte become =XX. This is why a
// CRLF in a subject cannot start a new header line.
TEST(EmailHeaders, SubjectEncodedWord) {
  struct Case {
    std::string subject;
    std::string encoded;
  };
  const Case cases[] = {
      {"Report", "=?utf-8?Q?Report?="},
      {"a=b?c_d", "=?utf-8?Q?a=3Db=3Fc=5Fd?="},
      {"x\r\nBcc: evil@x.test", "=?utf-8?Q?x=0D=0ABcc=3A_evil=40x.test?="},
      {"\xC5\xBDilina (warning)", "=?utf-8?Q?=C5=BDilina_=28warning=29?="},
  };
  for (const Case& c : cases) EXPECT_EQ(email_q_encode(c.subject), c.encoded);
}

TEST(EmailHeaders, DateLineZone) {
  struct Case {
    const char* tz;
    time_t when;
    std::string line;
  };
  // One instant in four zones, plus a summer instant. The offset is always written as sign and
  // four digits: half-hour zones give +0530, and UTC is written -0000.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1767571200, "Date: Mon, 05 Jan 2026 01:00:00 +0100\r\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, "Date: Wed, 01 Jul 2026 14:00:00 +0200\r\n"},
      {"EST5EDT,M3.2.0,M11.1.0", 1767571200, "Date: Sun, 04 Jan 2026 19:00:00 -0500\r\n"},
      {"UTC0", 1767571200, "Date: Mon, 05 Jan 2026 00:00:00 -0000\r\n"},
      {"IST-5:30", 1767571200, "Date: Mon, 05 Jan 2026 05:30:00 +0530\r\n"},
  };
  ZoneGuard zone(cases[0].tz);
  for (const Case& c : cases) {
    zone.set(c.tz);
    EXPECT_EQ(email_date_line(c.when), c.line) << c.tz;
  }
}

// Lengths 0..200 cover every remainder modulo 3 and several 48-byte (one 64-character line)
// boundaries, such as 48 and 49.
TEST(EmailBase64, RoundTripsWithCrlfLines) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.push_back(EMAIL_ATTACHMENT_SIZE_LIMIT - 1);
  for (size_t n : lengths) {
    std::string bytes(n, '\0');
    // Above 4096 bytes a fixed pattern replaces the generator, which keeps the largest case quick.
    // The unsigned values are cut to their low byte.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(n > 4096 ? i * 131 + (i >> 9) : rng());
    const std::string encoded = email_base64(bytes.data(), bytes.size());
    ASSERT_EQ(decode_base64(encoded), bytes) << n;
    // No CRLF follows the final line. The caller adds the separator after the encoded part itself.
    ASSERT_NE(encoded.substr(encoded.size() >= 2 ? encoded.size() - 2 : 0), "\r\n") << n;
    // 64-character lines joined by CRLF.
    size_t start = 0;
    // Every line except the last is exactly 64 characters. The last may be shorter or empty.
    for (size_t pos; (pos = encoded.find("\r\n", start)) != std::string::npos; start = pos + 2)
      ASSERT_EQ(pos - start, 64u) << n;
    ASSERT_LE(encoded.size() - start, 64u);
    // CRLF is appended because the encoded text has none at its end, so the last line is also
    // checked for length.
    expect_clean_lines(encoded + "\r\n");
  }
}

TEST(EmailBody, LineEndsBecomeCrlf) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A lone LF or a lone CR becomes CRLF, and an existing CRLF is kept. "\r\r\n" is a lone CR
  // followed by a CRLF, so it gives two CRLFs.
  const Case cases[] = {
      {"a\nb", "a\r\nb"},     {"a\r\nb", "a\r\nb"}, {"a\rb", "a\r\nb"}, {"a\n\nb\r", "a\r\n\r\nb\r\n"},
      {"\r\r\n", "\r\n\r\n"}, {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(email_crlf(c.in), c.out);
}

// Sets only the recipients, the body and the attachments. The remaining fields keep the values
// EMAIL_JOB's construction gives them.
EMAIL_JOB job_with(const std::string& body, std::vector<EMAIL_JOB_ATTACHMENT> attachments) {
  EMAIL_JOB job;
  job.recipients = {"a@x.test"};
  job.recipient_count = 1;
  job.body = body;
  job.attachment_count = static_cast<int32_t>(attachments.size());
  job.attachments = std::move(attachments);
  return job;
}

TEST(EmailMessage, TextOnlyEndsAfterTheBody) {
  const std::string headers = email_build_headers({"a@x.test"}, 1, 0, "", "s");
  const std::string m = email_compose_message(job_with("Hello\nworld.", {}), headers);
  // A text-only message has one delimiter, the part header, the body in CRLF form and a blank
  // line, with no closing delimiter.
  EXPECT_EQ(m, headers +
                   "--15811c36-aeea-495c-8819-fddd1de6bc55\r\n"
                   "Content-type: text/plain; charset=utf8\r\n\r\n"
                   "Hello\r\nworld.\r\n\r\n");
  expect_clean_lines(m);
}

TEST(EmailMessage, AttachmentPartsAndClosingDelimiter) {
  const std::string csv = "Lift;Contact number\r\nLift A;12345\r\n";
  EMAIL_JOB_ATTACHMENT a;
  a.type = EMAIL_ATTACHMENT_CSV;
  a.data = csv + std::string(1, '\0');  // the producer counts the terminating NUL
  a.size = static_cast<uint32_t>(a.data.size());
  a.name = "lifts.csv";
  EMAIL_JOB_ATTACHMENT refused;  // dropped for its size: no name, no part
  const std::string headers = email_build_headers({"a@x.test"}, 1, 1, "", "s");
  const std::string m = email_compose_message(job_with("", {refused, a}), headers);
  expect_clean_lines(m);
  const std::string part_head =
      "--15811c36-aeea-495c-8819-fddd1de6bc55\r\n"
      "Content-Type: text/csv; charset=utf8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=lifts.csv\r\n\r\n";
  // With an empty body no text part is written. An empty line pair follows the headers, and then
  // the first attachment part begins.
  ASSERT_EQ(m.rfind(headers + "\r\n\r\n" + part_head, 0), 0u) << m;
  const std::string closing = "\r\n\r\n--15811c36-aeea-495c-8819-fddd1de6bc55--\r\n";
  ASSERT_EQ(m.substr(m.size() - closing.size()), closing);
  // 4 is the size of the CRLF CRLF between the header block and the part head.
  const size_t begin = headers.size() + 4 + part_head.size();
  const std::string encoded = m.substr(begin, m.size() - closing.size() - begin);
  // The byte order mark, then the text without its NUL.
  EXPECT_EQ(decode_base64(encoded), "\xEF\xBB\xBF" + csv);
  EXPECT_EQ(m.find("text/plain"), std::string::npos);
}

TEST(EmailMessage, AttachmentJustBelowTheLimitFitsTheBudget) {
  EMAIL_JOB_ATTACHMENT a;
  a.data.assign(EMAIL_ATTACHMENT_SIZE_LIMIT - 1, 'x');
  a.data.back() = '\0';
  a.size = static_cast<uint32_t>(a.data.size());
  a.name = "alarm_calls.csv";
  const std::string m = email_compose_message(job_with("b", {a}), email_build_headers({"a@x.test"}, 1, 0, "", ""));
  EXPECT_LT(m.size(), static_cast<size_t>(EMAIL_ENCODED_SIZE_LIMIT));
  // Base64 turns every 3 bytes into 4 characters, so a nearly full attachment alone makes the
  // message larger than this bound.
  EXPECT_GT(m.size(), static_cast<size_t>(EMAIL_ATTACHMENT_SIZE_LIMIT) / 3 * 4);
}

TEST(EmailUrl, SchemeAndPort) {
  struct Case {
    int32_t auth_type;
    int32_t port;
    std::string url;
  };
  const Case cases[] = {
      {2, 587, "smtp://mail.x.test:587"}, {1, 0, "smtps://mail.x.test"}, {1, 465, "smtps://mail.x.test:465"},
      {0, 25, "smtp://mail.x.test:25"},   {0, 0, "smtp://mail.x.test"},  {7, 25, "smtp://mail.x.test:25"},
  };
  // Only auth type 1 gives smtps, and every other value, even 7, gives smtp. Port 0 leaves out
  // ":port".
  for (const Case& c : cases) EXPECT_EQ(email_curl_url(c.auth_type, "mail.x.test", c.port), c.url);
}

TEST(EmailUpload, ReadCallbackHandsOutTheMessageOnce) {
  const std::string message = "0123456789abcdefghij";
  EMAIL_UPLOAD upload;
  upload.message = &message;
  upload.length = message.size();
  std::string got;
  char buf[16];
  // A size or count of zero returns 0 without moving the cursor, so the whole message is still
  // handed out afterwards.
  EXPECT_EQ(email_curl_read_cb(buf, 0, 7, &upload), 0u);
  EXPECT_EQ(email_curl_read_cb(buf, 7, 0, &upload), 0u);
  // With size 1 and 7 items, the 20 bytes come as 7, 7 and 6, and then 0 ends the loop.
  for (size_t n; (n = email_curl_read_cb(buf, 1, 7, &upload)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, message);
  EXPECT_EQ(upload.end_reached, 1);
  EXPECT_EQ(email_curl_read_cb(buf, 1, 7, &upload), 0u);
}

TEST(EmailText, ControlCharactersAreUnsafe) {
  EXPECT_TRUE(email_text_is_safe("a@x.test"));
  EXPECT_TRUE(email_text_is_safe("Name <a@x.test>"));
  EXPECT_TRUE(email_text_is_safe(""));
  // Tab and DEL are refused as well as CR and LF. The empty string is accepted.
  for (const char* bad : {"a@x.test\r\nRCPT TO:<evil@x.test>", "a@x.test\n", "a\r", "a\tb", "a\x7f", "\x01"})
    EXPECT_FALSE(email_text_is_safe(bad)) << bad;
}

}  // namespace
