// The MIME message of one e-mail: header block, text part and Base64
// attachment parts, every line ending in CRLF.
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/platform/libwrap.h"
#include "server/scheduler/email_internal.h"

namespace {

constexpr char CRLF[] = "\r\n";
constexpr size_t BASE64_CHUNK = 48 * 1024;  // bytes fed to the filter at a time (a whole number of lines)
constexpr char BOM[] = "\xEF\xBB\xBF";      // UTF-8 byte order mark in front of every attachment

// Day and month names of the Date line, independent of the process locale.
constexpr const char* DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Moves what the filter has written so far from the memory BIO to out, with
// each LF as CRLF.
void drain_base64(BIO* mem, std::string* out) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(mem, &data);
  const char* p = data;
  const char* end = data + (length > 0 ? length : 0);
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) {
      out->append(p, static_cast<size_t>(end - p));
      break;
    }
    out->append(p, static_cast<size_t>(lf - p));
    out->append(CRLF, 2);
    p = lf + 1;
  }
  (void)BIO_reset(mem);
}

}  // namespace

int email_text_is_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return 0;
  }
  return 1;
}

std::string email_date_line(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  const int32_t bias = libwrap_tz_bias_at(when);  // minutes: UTC = local + bias
  const int32_t magnitude = bias < 0 ? -bias : bias;
  char line[96];
  std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d %c%02d%02d\r\n", DAY_NAMES[local.tm_wday % 7],
                local.tm_mday, MONTH_NAMES[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, bias < 0 ? '+' : '-', magnitude / 60, magnitude % 60);
  return line;
}

std::string email_q_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "=?utf-8?Q?";
  for (unsigned char c : text) {
    // Letters, digits and a few safe marks stay; a space is '_'; every other byte (controls, '=', '?', '_',
    // non-ASCII) is =XX, so no line break can reach the header.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
                       c == '*' || c == '+' || c == '-' || c == '/' || c == '.' || c == ',';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('_');
    } else {
      out.push_back('=');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  out += "?=";
  return out;
}

std::string email_build_headers(const std::vector<std::string>& recipients, int32_t count, int32_t bcc_flag,
                                const std::string& from, const std::string& subject) {
  std::string header = email_date_line(::time(nullptr));
  const size_t n = count < 0 ? 0 : std::min(static_cast<size_t>(count), recipients.size());
  if (n == 1) {
    if (!recipients[0].empty()) header += "To: " + recipients[0] + CRLF;
  } else if (n > 1) {
    // Recipients beyond the budget of one header line are not named; they still receive the message. With
    // the Bcc flag only the first one is named: the others must not see each other's addresses, so they go
    // into the envelope alone.
    std::string list;
    size_t counted = 0;
    bool first_named = false;
    for (size_t i = 0; i < n; ++i) {
      const std::string& entry = recipients[i];
      if (entry.empty()) continue;
      if (counted + entry.size() + 3 > EMAIL_LIST_BUDGET) break;
      if (bcc_flag == 1) {
        if (!first_named) header += "To: " + entry + CRLF;
        first_named = true;
        continue;
      }
      if (!list.empty()) list += ", ";
      list += entry;
      counted += entry.size() + 2;
    }
    if (!list.empty()) header += "To: " + list + CRLF;
  }
  if (!from.empty()) header += "From: " + from + CRLF;
  const std::string guid = libwrap_guid_string();
  if (guid.size() == 36) header += "Message-ID: <" + guid + ">" + CRLF;
  if (!subject.empty()) header += "Subject: " + email_q_encode(subject) + CRLF;
  header += "MIME-Version: 1.0\r\n";
  header += "Content-type: multipart/mixed; boundary=";
  header += EMAIL_BOUNDARY;
  header += "\r\n\r\n";
  return header;
}

void email_base64_append(std::string* out, std::string_view prefix, const void* bytes, size_t length) {
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* b64 = BIO_new(BIO_f_base64());
  if (mem == nullptr || b64 == nullptr) {
    BIO_free(mem);
    BIO_free(b64);
    return;
  }
  BIO* chain = BIO_push(b64, mem);
  const size_t start = out->size();
  if (!prefix.empty()) BIO_write(chain, prefix.data(), static_cast<int>(prefix.size()));
  const char* p = static_cast<const char*>(bytes);
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(BASE64_CHUNK, length - done);
    BIO_write(chain, p + done, static_cast<int>(piece));
    done += piece;
    drain_base64(mem, out);
  }
  (void)BIO_flush(chain);
  drain_base64(mem, out);
  BIO_free_all(chain);
  // The filter ends the last line too; the part's own "\r\n\r\n" follows it in the message.
  if (out->size() >= start + 2 && out->compare(out->size() - 2, 2, CRLF) == 0) out->resize(out->size() - 2);
}

std::string email_base64(const void* bytes, size_t length) {
  std::string out;
  email_base64_append(&out, std::string_view(), bytes, length);
  return out;
}

std::string email_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out.append(CRLF, 2);
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.append(CRLF, 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* email_attachment_type(uint32_t type) {
  if (type == EMAIL_ATTACHMENT_CSV) return "text/csv; charset=utf8";
  return "application/octet-stream";
}

std::string email_compose_message(const EMAIL_JOB& job, const std::string& headers) {
  const std::string body = email_crlf(job.body);
  size_t budget = headers.size() + body.size() + 1000;
  for (const EMAIL_JOB_ATTACHMENT& a : job.attachments) {
    // Base64 grows 3 bytes to 4 and adds CRLF after every 64 characters; the part header is short.
    const size_t encoded = (a.data.size() + 3 + 2) / 3 * 4;
    budget += encoded + encoded / 64 * 2 + 300 + a.name.size();
  }
  std::string message;
  message.reserve(budget);
  message += headers;
  if (!job.body.empty()) {
    message += "--";
    message += EMAIL_BOUNDARY;
    message += "\r\nContent-type: text/plain; charset=utf8\r\n\r\n";
    message += body;
  }
  message += "\r\n\r\n";
  bool parts = false;
  for (const EMAIL_JOB_ATTACHMENT& a : job.attachments) {
    if (a.name.empty()) continue;
    message += "--";
    message += EMAIL_BOUNDARY;
    message += "\r\nContent-Type: ";
    message += email_attachment_type(a.type);
    message += "\r\nContent-Transfer-Encoding: base64\r\n";
    message += "Content-Disposition: attachment; filename=";
    message += a.name;
    message += "\r\n\r\n";
    // The attachment is a file, not a C string: its terminating NUL is not part of it.
    size_t length = a.data.size();
    if (length > 0 && a.data[length - 1] == '\0') --length;
    email_base64_append(&message, std::string_view(BOM, 3), a.data.data(), length);
    message += "\r\n\r\n";
    parts = true;
  }
  if (parts) {
    message += "--";
    message += EMAIL_BOUNDARY;
    message += "--\r\n";
  }
  return message;
}

std::string email_curl_url(int32_t auth_type, const std::string& server, int32_t port) {
  std::string url = auth_type == EMAIL_AUTH_SMTPS ? "smtps://" : "smtp://";
  url += server;
  if (port > 0) {
    url += ':';
    url += std::to_string(port);
  }
  return url;
}
