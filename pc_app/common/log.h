// The logger: one line format, two independent sinks.
//
// The file sink writes a ring of files "log000.log" .. in the log directory
// (max_files of them, each closed once it passes max_file_size bytes; the
// line that passes the limit stays whole in the old file) and keeps the index
// of the current file in "log.idx" as a little-endian u32. The console sink
// prints the same lines to standard output. Line format:
//
//   "[YYYY-MM-DD hh:mm:ss.mmm LEVL Category] message\n"
//
// with local time, the level text cut or blank-padded to 4 characters, and at
// most 4094 characters per line including the line end (longer messages are
// cut). Line breaks at the end of a message are dropped: the line's end
// stands for them. Messages carry outside text (paths, names, numbers from
// clients and peers), so every other control character of the message is
// written in a visible form (see log_visible_text): a log call always writes
// exactly one line, and no text can pass for a line of its own. The logger
// filters nothing: callers simply do not log at "dbg ".
// Call sites write to both sinks (log_write then log_console, or log_both)
// except the Data-protocol transactions, which write to the file only.
// Never pass a secret to the logger.
//
// Threads: any thread may log. Each sink has its own lock, so the sinks never
// wait for each other. log_close excludes log_write: a line is either written
// before the close or not at all. A log directory that cannot be written
// leaves the file sink silent; the console sink goes on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Level texts (LOG_LEVEL indexes the table LOG_LEVEL_TEXT).
enum LOG_LEVEL { LOG_LEVEL_DBG = 0, LOG_LEVEL_INFO, LOG_LEVEL_WARN, LOG_LEVEL_ERR, LOG_LEVEL_ERR2, LOG_LEVEL_NONE };
extern const char* const LOG_LEVEL_TEXT[6];
#define LOG_DBG "dbg "
#define LOG_INFO "info"
#define LOG_WARN "warn"
#define LOG_ERR "err "

// Category texts (LOG_CATEGORY indexes LOG_CATEGORY_TEXT; 15 is unused and "").
enum LOG_CATEGORY {
  LOG_CATEGORY_DATA_PROTOCOL = 0,
  LOG_CATEGORY_INTERNAL = 1,
  LOG_CATEGORY_CALL_SERVER = 8,
  LOG_CATEGORY_CALL_SERVER_MANAGER = 9,
  LOG_CATEGORY_CALL_SERVER_LINES = 10,
  LOG_CATEGORY_PHONE = 11,
  LOG_CATEGORY_LIFT = 12,
  LOG_CATEGORY_FS = 13,
  LOG_CATEGORY_TCP = 14,
  LOG_CATEGORY_DB = 16,
  LOG_CATEGORY_CNFGET = 17,
  LOG_CATEGORY_WATCH = 18,
  LOG_CATEGORY_SCHEDULER = 19,
  LOG_CATEGORY_OUTGOING_CALLS = 20,
  LOG_CATEGORY_SMTP = 21,
  LOG_CATEGORY_REPORTING = 22,
  LOG_CATEGORY_COUNT = 23
};
extern const char* const LOG_CATEGORY_TEXT[LOG_CATEGORY_COUNT];
#define LOG_CAT_DATA_PROTOCOL "Data protocol"
#define LOG_CAT_INTERNAL "Internal"
#define LOG_CAT_CALL_SERVER "Call server"
#define LOG_CAT_CALL_SERVER_MANAGER "Call server manager"
#define LOG_CAT_CALL_SERVER_LINES "Call server lines"
#define LOG_CAT_PHONE "pjSIP phone"
#define LOG_CAT_LIFT "LIFT"
#define LOG_CAT_FS "FS"
#define LOG_CAT_TCP "TCP"
#define LOG_CAT_DB "DB"
#define LOG_CAT_CNFGET "CNFGET"
#define LOG_CAT_WATCH "WATCH"
#define LOG_CAT_SCHEDULER "SCHEDULER"
#define LOG_CAT_OUTGOING_CALLS "Call server outgoing calls"
#define LOG_CAT_SMTP "SMTP client"
#define LOG_CAT_REPORTING "Reporting"

// Limits of one line.
constexpr int LOG_LINE_BUFFER = 4096;    // each of the two build buffers
constexpr int LOG_LINE_MAX_TEXT = 4093;  // header + message, without the line end

// File-sink configuration. The server passes 10, 10000000 and "<data dir>/logs".
struct LOG_CONFIG {
  int32_t max_files;      // files in the ring, "log000.log" .. "log<max_files-1>.log"
  int32_t max_file_size;  // a file is left once its size passes this many bytes
  char log_dir[1000];     // directory of the files; only its last component is created
};

// Opens the file sink (closing an open one first): creates the log directory
// (last component only, failure ignored), reads "log.idx" (missing, short or
// out-of-range contents restart the ring at index 0) and opens the current
// file, appending while it is below the size limit.
void log_init(const LOG_CONFIG* config);

// Closes the file sink; later log_write calls write nothing.
void log_close();

// One line into the current log file; nothing before log_init or after
// log_close or when the file could not be opened.
void log_write(const char* level, const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_vwrite(const char* level, const char* category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Prepares the console sink; call once before the first log_console (a
// console line before it is still printed).
void log_console_init();

// Turns the console sink off for the rest of the process (the configuration
// tool writes no log lines; the file sink stays closed there anyway).
void log_console_off();

// The same line on standard output (flushed).
void log_console(const char* level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_vconsole(const char* level, const char* category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// log_write followed by log_console with the same arguments: the usual call.
void log_both(const char* level, const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The text with every control character (bytes below 0x20, and 0x7f) in a
// visible form: "\n", "\r", "\t", else "\x" and two lower-case hex digits.
// Every other byte, UTF-8 included, stays as it is.
std::string log_visible_text(std::string_view text);

// Builds one line as both sinks do (header with the local time now, message
// without its closing line breaks, in visible form and cut, "\n") into out
// (LOG_LINE_BUFFER bytes). Returns the line's length.
int log_format_line(char* out, const char* level, const char* category, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
