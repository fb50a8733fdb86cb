// The logger: line building, the rotating file sink and the console sink.
//
// The file sink's state lives behind g_file_mutex, which is never destroyed,
// so a thread still logging while log_close runs finds either the open sink
// or none. The console sink has a lock of its own.
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform/libwrap.h"

const char* const LOG_LEVEL_TEXT[6] = {"dbg ", "info", "warn", "err ", "ERR!", "----"};

const char* const LOG_CATEGORY_TEXT[LOG_CATEGORY_COUNT] = {"Data protocol",
                                                           "Internal",
                                                           "Unused-03",
                                                           "Unused-04",
                                                           "Unused-05",
                                                           "Unused-06",
                                                           "Unused-07",
                                                           "Unused-08",
                                                           "Call server",
                                                           "Call server manager",
                                                           "Call server lines",
                                                           "pjSIP phone",
                                                           "LIFT",
                                                           "FS",
                                                           "TCP",
                                                           "",
                                                           "DB",
                                                           "CNFGET",
                                                           "WATCH",
                                                           "SCHEDULER",
                                                           "Call server outgoing calls",
                                                           "SMTP client",
                                                           "Reporting"};

namespace {

struct FILE_SINK {
  LOG_CONFIG config;
  int32_t size = 0;   // bytes in the current file, as counted by the logger
  int32_t index = 0;  // current file of the ring
  int fd = -1;        // the open file, -1 when none could be opened
};

std::mutex g_file_mutex;            // guards g_sink; outlives it
std::unique_ptr<FILE_SINK> g_sink;  // present between log_init and log_close
std::mutex g_console_mutex;
std::atomic<bool> g_console_off{false};  // the configuration tool prints only its own output

std::string file_path(const FILE_SINK& s, const char* name) { return std::string(s.config.log_dir) + "/" + name; }

std::string log_file_path(const FILE_SINK& s, int32_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "log%03d.log", static_cast<int>(index));
  return file_path(s, name);
}

// Reads "log.idx": a little-endian u32; 0 when missing or short.
int32_t read_index(const FILE_SINK& s) {
  int fd = ::open(file_path(s, "log.idx").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char b[4];
  ssize_t n = ::read(fd, b, 4);
  ::close(fd);
  if (n != 4) return 0;
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return static_cast<int32_t>(v);
}

void write_index(const FILE_SINK& s) {
  int fd = ::open(file_path(s, "log.idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return;
  uint32_t v = static_cast<uint32_t>(s.index);
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  ssize_t n = ::write(fd, b, 4);
  (void)n;  // a lost index only restarts the ring at 0
  ::close(fd);
}

// Chooses the current file and opens it: the file of the current index when
// the index is in range and the file is below the limit (appending), else the
// next file of the ring, truncated. A damaged (out-of-range) index therefore
// restarts the ring at 0. After a rotation (force_next) the current file is
// known to be past the limit, whatever the disk says.
void open_current(FILE_SINK* s, bool force_next = false) {
  if (s->fd >= 0) {
    ::close(s->fd);
    s->fd = -1;
  }
  bool fits = false;
  int64_t existing = 0;
  if (!force_next && s->index >= 0 && s->index < s->config.max_files) {
    struct stat st;
    if (::stat(log_file_path(*s, s->index).c_str(), &st) != 0) {
      fits = true;  // a missing file fits
    } else if (st.st_size < s->config.max_file_size) {
      fits = true;
      existing = st.st_size;
    }
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (fits) {
    s->size = static_cast<int32_t>(existing);
    flags |= O_APPEND;
  } else {
    int64_t next = int64_t(s->index) + 1;
    s->index = (next < 0 || next >= s->config.max_files) ? 0 : static_cast<int32_t>(next);
    s->size = 0;
    flags |= O_TRUNC;
  }
  s->fd = ::open(log_file_path(*s, s->index).c_str(), flags, 0640);
  write_index(*s);
}

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// The visible form of one byte into out (room for 4); its length, 1 for a
// byte that stays as it is.
int visible_byte(unsigned char c, char* out) {
  if (c >= 0x20 && c != 0x7f) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '\\';
  switch (c) {
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default: break;
  }
  static const char HEX[] = "0123456789abcdef";
  out[1] = 'x';
  out[2] = HEX[c >> 4];
  out[3] = HEX[c & 0xf];
  return 4;
}

}  // namespace

std::string log_visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char b[4];
  for (unsigned char c : text) out.append(b, static_cast<size_t>(visible_byte(c, b)));
  return out;
}

int log_format_line(char* out, const char* level, const char* category, const char* format, va_list args) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  int len = std::snprintf(out, LOG_LINE_BUFFER, "[%04d-%02d-%02d %02d:%02d:%02d.%03d %-4.4s %s] ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(ts.tv_nsec / 1000000), level ? level : "", category ? category : "");
  if (len < 0) len = 0;
  if (len > LOG_LINE_MAX_TEXT) len = LOG_LINE_MAX_TEXT;

  char message[LOG_LINE_BUFFER];
  int mlen = format ? std::vsnprintf(message, sizeof message, format, args) : 0;
  if (mlen < 0) mlen = 0;
  if (mlen > LOG_LINE_BUFFER - 1) mlen = LOG_LINE_BUFFER - 1;
  // Line breaks that end the message end its line: the line's own end stands for them.
  while (mlen > 0 && (message[mlen - 1] == '\n' || message[mlen - 1] == '\r')) --mlen;
  // The message in visible form, cut before a byte whose form no longer fits.
  for (int i = 0; i < mlen; ++i) {
    char b[4];
    const int n = visible_byte(static_cast<unsigned char>(message[i]), b);
    if (len + n > LOG_LINE_MAX_TEXT) break;
    std::memcpy(out + len, b, static_cast<size_t>(n));
    len += n;
  }
  out[len++] = '\n';
  out[len] = '\0';
  return len;
}

void log_init(const LOG_CONFIG* config) {
  if (!config) return;
  auto sink = std::make_unique<FILE_SINK>();
  sink->config = *config;
  sink->config.log_dir[sizeof sink->config.log_dir - 1] = '\0';
  if (sink->config.max_files < 1) sink->config.max_files = 1;
  // A directory that cannot be made leaves the file sink silent (see log.h): nothing to report it to.
  (void)libwrap_mkdir(sink->config.log_dir, 0755);
  sink->index = read_index(*sink);
  open_current(sink.get());

  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (g_sink && g_sink->fd >= 0) ::close(g_sink->fd);
  g_sink = std::move(sink);
}

void log_close() {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!g_sink) return;
  if (g_sink->fd >= 0) ::close(g_sink->fd);
  g_sink.reset();
}

void log_vwrite(const char* level, const char* category, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!g_sink || g_sink->fd < 0) return;
  char line[LOG_LINE_BUFFER];
  int len = log_format_line(line, level, category, format, args);
  g_sink->size += len;
  write_all(g_sink->fd, line, static_cast<size_t>(len));
  if (g_sink->size > g_sink->config.max_file_size) open_current(g_sink.get(), true);
}

void log_write(const char* level, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vwrite(level, category, format, args);
  va_end(args);
}

void log_console_init() {
  // The console lock is a static mutex; nothing to prepare. Kept so start-up
  // code reads as it always has.
}

void log_console_off() { g_console_off.store(true, std::memory_order_relaxed); }

void log_vconsole(const char* level, const char* category, const char* format, va_list args) {
  if (g_console_off.load(std::memory_order_relaxed)) return;
  char line[LOG_LINE_BUFFER];
  std::lock_guard<std::mutex> lock(g_console_mutex);
  int len = log_format_line(line, level, category, format, args);
  std::fwrite(line, 1, static_cast<size_t>(len), stdout);
  std::fflush(stdout);
}

void log_console(const char* level, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vconsole(level, category, format, args);
  va_end(args);
}

void log_both(const char* level, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  log_vwrite(level, category, format, args);
  log_vconsole(level, category, format, copy);
  va_end(copy);
  va_end(args);
}
