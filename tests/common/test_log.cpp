// Logger: file choice, ring rotation, index file, line format and limits, on
// temporary directories with small size limits.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "foundation_tmpdir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void put_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string idx_bytes(uint32_t v) {
  return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// The index stored in "log.idx" (-1 when the file is not exactly 4 bytes).
int64_t read_idx(const std::string& dir) {
  std::string b = slurp(dir + "/log.idx");
  if (b.size() != 4) return -1;
  return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
         uint32_t(uint8_t(b[3])) << 24;
}

std::string log_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "log%03d.log", i);
  return name;
}

LOG_CONFIG config(const std::string& dir, int files, int size) {
  LOG_CONFIG c{};
  c.max_files = files;
  c.max_file_size = size;
  std::snprintf(c.log_dir, sizeof c.log_dir, "%s", dir.c_str());
  return c;
}

class Logger : public ::testing::Test {
 protected:
  void TearDown() override { log_close(); }
  FoundationTempDir tmp_;
  std::string dir() const { return tmp_.path() + "/logs"; }
  std::string file(int i) const { return dir() + "/" + log_name(i); }
};

}  // namespace

TEST_F(Logger, FreshDirectoryStartsAtFileZero) {
  LOG_CONFIG c = config(dir(), 10, 10000000);
  log_init(&c);  // creates the logs directory itself
  EXPECT_TRUE(exists(file(0)));
  EXPECT_EQ(read_idx(dir()), 0);
  log_write(LOG_INFO, LOG_CAT_TCP, "hello %d", 42);
  std::string text = slurp(file(0));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} info TCP\] hello 42\n)")))
      << text;
}

// The file chosen at start from the stored index and the existing files.
TEST_F(Logger, StartChoosesTheFileFromTheIndex) {
  const int limit = 100;
  const std::string full(limit, 'F'), part(10, 'p');
  struct Case {
    const char* what;
    std::string idx;  // contents of log.idx ("" = no file)
    int full_file;    // a file already at the limit (-1 none)
    int part_file;    // a file below the limit (-1 none)
    int chosen;
    bool kept;  // the chosen file's old contents are kept (append)
  } cases[] = {
      {"no index", "", -1, 0, 0, true},
      {"index in range, file below the limit", idx_bytes(3), -1, 3, 3, true},
      {"index in range, file missing", idx_bytes(4), -1, -1, 4, true},
      {"last file full wraps to 0", idx_bytes(9), 9, 0, 0, false},
      {"full file moves on", idx_bytes(2), 2, 3, 3, false},
      {"index past the ring", idx_bytes(12), -1, 0, 0, false},
      {"negative index", idx_bytes(0xFFFFFFFD), -1, 0, 0, false},
      {"short index file", std::string("\x05\x00", 2), -1, 0, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FoundationTempDir t;
    std::string d = t.path();
    if (!k.idx.empty()) put_file(d + "/log.idx", k.idx);
    if (k.full_file >= 0) put_file(d + "/" + log_name(k.full_file), full);
    if (k.part_file >= 0) put_file(d + "/" + log_name(k.part_file), part);
    LOG_CONFIG c = config(d, 10, limit);
    log_init(&c);
    log_write(LOG_WARN, LOG_CAT_DB, "x");
    log_close();
    EXPECT_EQ(read_idx(d), k.chosen);
    std::string text = slurp(d + "/" + log_name(k.chosen));
    bool had_old = k.part_file == k.chosen || k.full_file == k.chosen;
    EXPECT_EQ(text.rfind(had_old && k.kept ? (k.part_file == k.chosen ? part : full) : "[", 0), 0u) << text;
    EXPECT_NE(text.find("warn DB] x\n"), std::string::npos);
  }
}

TEST_F(Logger, RingRotatesAfterTheLineThatPassesTheLimit) {
  LOG_CONFIG c = config(dir(), 3, 100);
  log_init(&c);
  // Each line is 35 header bytes + 6 message bytes + "\n" = 42 bytes: the
  // third line takes a file to 126 > 100 and is the file's last line.
  const int line_len = 42;
  for (int i = 0; i < 3; ++i) log_write(LOG_INFO, "TCP", "line%02d", i);
  EXPECT_EQ(slurp(file(0)).size(), 3u * line_len);
  EXPECT_EQ(read_idx(dir()), 1);
  EXPECT_TRUE(exists(file(1)));
  EXPECT_EQ(slurp(file(1)).size(), 0u);

  for (int i = 3; i < 9; ++i) log_write(LOG_INFO, "TCP", "line%02d", i);
  EXPECT_EQ(read_idx(dir()), 0);  // files 1 and 2 filled, the ring is back at 0
  std::string f0 = slurp(file(0));
  EXPECT_EQ(f0.size(), 0u);  // truncated for reuse
  EXPECT_NE(slurp(file(1)).find("line03"), std::string::npos);
  EXPECT_NE(slurp(file(2)).find("line08"), std::string::npos);
  log_write(LOG_INFO, "TCP", "line09");
  EXPECT_NE(slurp(file(0)).find("line09"), std::string::npos);
  EXPECT_FALSE(exists(file(3)));

  // A restart continues in the file named by the index, appending.
  log_close();
  log_init(&c);
  log_write(LOG_INFO, "TCP", "line10");
  f0 = slurp(file(0));
  EXPECT_NE(f0.find("line09"), std::string::npos);
  EXPECT_NE(f0.find("line10"), std::string::npos);
}

TEST_F(Logger, LineFormatLimits) {
  LOG_CONFIG c = config(dir(), 2, 10000000);
  log_init(&c);
  std::string big(5000, 'm');
  log_write("verylong", "Call server", "%s", big.c_str());
  log_write("ok", "LIFT", "short");
  log_write(LOG_ERR, "", "%s", "");
  std::string text = slurp(file(0));
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size() + 1, 4094u);  // cut to 4093 characters plus the line end
  EXPECT_NE(lines[0].find(" very Call server] mmm"), std::string::npos);
  EXPECT_NE(lines[1].find(" ok   LIFT] short"), std::string::npos);
  EXPECT_NE(lines[2].find(" err  ] "), std::string::npos);
}

TEST_F(Logger, ConsoleSinkPrintsTheSameLine) {
  log_console_init();
  testing::internal::CaptureStdout();
  log_console(LOG_ERR, LOG_CAT_SCHEDULER, "tick %s", "late");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} err  SCHEDULER\] tick late\n)")))
      << out;
}

// Messages carry outside text: its control characters are shown, never
// written, so each call is one line in both sinks and no text can pass for a
// line of the server's own. Line breaks at the message's end are dropped.
TEST_F(Logger, ControlCharactersOfTheMessageAreShownSoEachCallIsOneLine) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"x\n[2026-12-15 00:00:00.000 err  TCP] FORGED LINE", "x\\n[2026-12-15 00:00:00.000 err  TCP] FORGED LINE"},
      {"cr\rlf", "cr\\rlf"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\there", "tab\\there"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"M\xc3\xbcller \xc4\x8d\xe2\x82\xac", "M\xc3\xbcller \xc4\x8d\xe2\x82\xac"},  // UTF-8 stays
      {"back\\slash", "back\\slash"},
      // Line breaks that close the message close its line: neither shown nor written.
      {"finished.\n\n", "finished."},
      {"crlf\r\n", "crlf"},
      {"inner\nlast\n", "inner\\nlast"},
      {"\n\r\n", ""},
  };
  LOG_CONFIG c = config(dir(), 2, 10000000);
  log_init(&c);
  log_console_init();
  testing::internal::CaptureStdout();
  for (const auto& k : cases) log_both(LOG_ERR, LOG_CAT_DATA_PROTOCOL, "path: %s", k.text.c_str());
  const std::string console = testing::internal::GetCapturedStdout();
  for (const std::string& sink : {slurp(file(0)), console}) {
    std::vector<std::string> lines;
    std::stringstream ss(sink);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), std::size(cases)) << sink;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string tail = " err  Data protocol] path: " + cases[i].shown;
      EXPECT_TRUE(lines[i].size() >= tail.size() &&
                  lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
          << lines[i];
    }
  }
  EXPECT_EQ(log_visible_text("a\n\x7f\xc3\xbc"), "a\\n\\x7f\xc3\xbc");
}

// Shown forms are longer than their bytes: the cut still leaves at most 4094
// characters and never half a form.
TEST_F(Logger, ShownControlCharactersAreCutWhole) {
  LOG_CONFIG c = config(dir(), 2, 10000000);
  log_init(&c);
  log_write(LOG_INFO, "TCP", "%s", std::string(3000, '\x1b').c_str());
  const std::string text = slurp(file(0));
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_LE(text.size(), 4094u);
  const std::string message = text.substr(text.find("] ") + 2, text.size() - 1 - (text.find("] ") + 2));
  EXPECT_EQ(message.size() % 4, 0u);
  EXPECT_GT(message.size(), 4000u);
  for (size_t i = 0; i < message.size(); i += 4) ASSERT_EQ(message.substr(i, 4), "\\x1b") << i;
}

TEST_F(Logger, WriteWithoutAnOpenSinkDoesNothing) {
  log_write(LOG_INFO, "TCP", "before init");  // no sink yet
  LOG_CONFIG c = config(dir(), 2, 1000);
  log_init(&c);
  log_close();
  log_write(LOG_INFO, "TCP", "after close");
  EXPECT_EQ(slurp(file(0)), "");
}

TEST_F(Logger, UnwritableDirectoryLeavesTheConsoleWorking) {
  // The parent is missing: only the last component is created, so this fails.
  LOG_CONFIG c = config(tmp_.path() + "/missing/logs", 10, 1000);
  log_init(&c);
  testing::internal::CaptureStdout();
  log_both(LOG_INFO, "TCP", "still here");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("info TCP] still here\n"), std::string::npos);
  EXPECT_FALSE(exists(tmp_.path() + "/missing"));
}

// Many threads logging at once: every line lands whole, the counted size
// matches the files, and rotation under contention loses nothing.
TEST_F(Logger, ConcurrentWritersKeepLinesWhole) {
  LOG_CONFIG c = config(dir(), 50, 20000);
  log_init(&c);
  const int threads = 6, lines = 400;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < lines; ++i) log_write(LOG_INFO, "TCP", "thread %d line %04d end", t, i);
    });
  for (auto& th : pool) th.join();
  log_close();
  int count = 0;
  std::regex shape(R"(\[[^\]]+ info TCP\] thread \d line \d{4} end)");
  for (int i = 0; i < 50; ++i) {
    if (!exists(file(i))) continue;
    std::string text = slurp(file(i));
    EXPECT_LE(text.size(), 20000u + 100u);
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l); ++count) ASSERT_TRUE(std::regex_match(l, shape)) << l;
  }
  EXPECT_EQ(count, threads * lines);
}

// A thread that still logs while the sink closes writes either a whole line
// or nothing.
TEST_F(Logger, CloseWhileAnotherThreadLogs) {
  for (int round = 0; round < 20; ++round) {
    LOG_CONFIG c = config(dir(), 2, 1 << 30);
    log_init(&c);
    std::atomic<bool> go{true};
    std::thread writer([&] {
      while (go.load()) log_write(LOG_INFO, "SMTP client", "mail job done");
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    log_close();
    go.store(false);
    writer.join();
  }
  std::string text = slurp(file(0));
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) ASSERT_NE(l.find("] mail job done"), std::string::npos) << l;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}
