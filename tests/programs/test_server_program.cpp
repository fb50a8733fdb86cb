// QuorvexServer in console mode (the real binary under a temporary root), the console
// signals, the administrator check and the start-up timing lines.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <regex>

#include "common/platform/libwrap.h"
#include "common/platform/service_data_lock.h"
#include "common/platform/service_ops_linux.h"
#include "program_runner.h"
#include "server/server.h"

using qxtest::Child;
using qxtest::read_file;
using qxtest::TempRoot;
using qxtest::wait_until;

namespace {

// Plain substring search over the whole file.
bool file_has(const std::string& path, const std::string& text) {
  return read_file(path).find(text) != std::string::npos;
}

TEST(ServerProgram, ConsoleModeLogsStartAndStopAndEndsOnASignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempRoot root;
    const std::string dir = root.server_data_dir();
    Child server({QX_SERVER_BIN}, {}, root.path());
    // The version file appearing is the test's sign that start-up got far enough for the signal to
    // be handled.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/act_version.ver"); }));
    server.signal(sig);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.code(), 0);

    const std::string log = read_file(dir + "/logs/log000.log");
    const std::vector<std::string> lines = {
        " info TCP] Velmor Quorvex Server version 2.8.7.33.34 start\n",
        " info TCP] Application data directory: '" + dir + "'\n",
        " info TCP] pjsip_config: max_calls=512, max_acc=32, max_players=32, fd_setsize_setable=1, "
        "ioq_max_handlers=5000\n",
        // The message's closing line breaks end its line: one call, one line, nothing shown.
        " info TCP] Velmor Quorvex Server finished.\n",
    };
    // at moves past each match, so the lines must appear in this order. A missing line leaves at
    // where it was, so the next line is searched from the same place.
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "in\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_NE(server.out().find(lines[0]), std::string::npos);  // the console sink
    // With the lock free, no lock warning is logged.
    EXPECT_EQ(log.find("Data directory lock"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir + "/act_version.ver"), "2.8.7.33.34");
    // The server records its data directory under the root's registry tree as MainDir.
    EXPECT_EQ(read_file(root.path() + "/etc/quorvex/registry/SOFTWARE/Velmor Orbantix/Velmor Tervane/Server/MainDir"),
              dir);
    EXPECT_EQ(server.err(), "");
  }
}

// Another process holds the data directory's lock: the server runs all the same, and says that the tool can
// no longer see it.
TEST(ServerProgram, WithoutTheDataLockTheServerSaysSoAndRuns) {
  TempRoot root;
  const std::string dir = root.server_data_dir();
  std::filesystem::create_directories(dir);
  // The test process takes the lock before the server starts and releases it only after the server
  // has exited, so the server never gets it.
  const int lock = service_data_lock_acquire(dir.c_str());
  ASSERT_GE(lock, 0);
  Child server({QX_SERVER_BIN}, {}, root.path());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/act_version.ver"); }));
  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait());
  service_data_lock_release(lock);
  EXPECT_EQ(server.code(), 0);
  const std::string log = read_file(dir + "/logs/log000.log");
  const std::string line = " warn TCP] Data directory lock " + dir +
                           "/server.lock not taken (another process holds it): the configuration tool cannot see "
                           "that this server uses the directory\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("Velmor Quorvex Server finished."), std::string::npos);
}

TEST(ServerProgram, WithoutTheDefaultFolderTheStartDirectoryIsTheDataDirectory) {
  TempRoot root(false);
  const std::string work = root.path() + "/work";
  std::filesystem::create_directories(work);
  Child server({QX_SERVER_BIN}, {}, work);
  // Without the default folder the server writes its version file, log and database in the
  // directory it was started from, and creates no registry tree.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(work + "/act_version.ver"); }));
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(server.code(), 0);
  EXPECT_TRUE(file_has(work + "/logs/log000.log", "Application data directory: '" + work + "'"));
  EXPECT_TRUE(file_has(work + "/logs/log000.log", "Velmor Quorvex Server finished."));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/quorvex/registry"));
}

TEST(ServerProgram, BadDataDirectories) {
  TempRoot root;
  const std::string dir = root.server_data_dir();
  const std::string main_dir_value =
      root.path() + "/etc/quorvex/registry/SOFTWARE/Velmor Orbantix/Velmor Tervane/Server/MainDir";
  {
    // "MainDir" names a directory whose parent is missing: the default folder is used and
    // written back.
    std::filesystem::create_directories(std::filesystem::path(main_dir_value).parent_path());
    // MainDir names a directory under "gone", which does not exist.
    std::ofstream(main_dir_value) << root.path() + "/gone/dir";
    Child server({QX_SERVER_BIN}, {}, root.path());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/act_version.ver"); }));
    server.signal(SIGINT);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.code(), 0);
    EXPECT_EQ(read_file(main_dir_value), dir);
    // The server does not create the missing parents of a bad MainDir.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/gone"));
  }
  {
    // Neither the log folder nor the version file can be written: the server still runs,
    // logs to the console and stops cleanly.
    std::filesystem::remove_all(dir);
    // A directory where the version file goes and a file where the logs folder goes make both
    // unwritable, so the test waits for console output instead of the version file.
    std::filesystem::create_directories(dir + "/act_version.ver");
    std::ofstream(dir + "/logs") << "not a directory";
    Child server({QX_SERVER_BIN}, {}, root.path());
    ASSERT_TRUE(wait_until([&] { return server.out().find("Application data directory") != std::string::npos; }));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.code(), 0);
    EXPECT_NE(server.out().find("Velmor Quorvex Server finished."), std::string::npos);
    EXPECT_EQ(read_file(dir + "/logs"), "not a directory");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/act_version.ver"));
  }
}

TEST(ServerProgram, ASecondSignalEndsTheProcess) {
  // The probe notes the stop request and then ignores it; the second signal gets the
  // default handling, whichever of the four signals came first.
  struct Case {
    int first, second;
  } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGQUIT, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second));
    TempRoot root;
    const std::string journal = root.probe_data_dir() + "/probe.log";
    Child probe({QX_PROBE_BIN}, {{"QX_PROBE_MODE", "ignore_stop"}}, root.path());
    ASSERT_TRUE(wait_until([&] { return file_has(journal, "start"); }));
    probe.signal(c.first);
    ASSERT_TRUE(wait_until([&] { return file_has(journal, "stop"); }));
    // wait(200) returning false means the probe had not exited by then.
    EXPECT_FALSE(probe.wait(200));  // still alive after the first
    probe.signal(c.second);
    ASSERT_TRUE(probe.wait());
    EXPECT_TRUE(probe.killed_by(c.second));
  }
}

// Total of the sleeps the server asked for, summed by a captureless lambda; reset at the start of
// the test.
uint32_t g_slept = 0;

TEST(ServerProgram, WithoutAdministratorRightsItOnlySaysSo) {
  TempRoot root;
  g_slept = 0;
  // A copy of the Linux table where is_admin always answers 0 and sleeping only adds to g_slept,
  // so the wait costs no real time.
  SERVICE_OPS ops = *service_linux_ops();
  ops.is_admin = [](void*) { return 0; };
  ops.sleep_ms = [](void*, uint32_t ms) { g_slept += ms; };
  service_set_ops(&ops);
  testing::internal::CaptureStdout();
  char arg0[] = "QuorvexServer";
  char* argv[] = {arg0, nullptr};
  const int code = server_program_main(1, argv);
  const std::string out = testing::internal::GetCapturedStdout();
  // ops is a local, so the table is removed before the test can return.
  service_set_ops(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "\n Administrator rights are required to run the QuorvexServer\n");
  // The refusal sleeps exactly once, for SERVER_NOT_ADMIN_WAIT_MS in total.
  EXPECT_EQ(g_slept, SERVER_NOT_ADMIN_WAIT_MS);
  EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/var/lib/Velmor Orbantix/Velmor Tervane"));  // no log
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc"));
}

// Records the order in which step functions ran.
std::vector<std::string> g_ran;
void step_a(SERVER_STATE*) { g_ran.push_back("a"); }
void step_slow(SERVER_STATE*) {
  g_ran.push_back("slow");
  libwrap_sleep(3);
}

// The third field marks a step as measured and the fourth is its table line. Only m1 and m2 are
// measured, so every timing line names the range 20-21 and never 10 or 30.
TEST(ServerSteps, MeasuredBlockPrintsTimingLines) {
  // Two measured steps between plain ones: a line after each measured step and one for
  // the whole block, all naming the block's first and last table line.
  const SERVER_STEP steps[] = {
      {"a", step_a, false, 10}, {"m1", step_slow, true, 20}, {"m2", step_slow, true, 21}, {"b", step_a, false, 30}};
  SERVER_STATE state;
  g_ran.clear();
  testing::internal::CaptureStdout();
  server_run_steps(steps, 4, &state);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_ran, (std::vector<std::string>{"a", "slow", "slow", "a"}));
  const std::regex line("#PROF_[^\n]*server/server\\.cpp\\(20-21\\)([0-9]+)\n");
  std::vector<unsigned long> times;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    times.push_back(std::stoul((*it)[1]));
  ASSERT_EQ(times.size(), 3u) << out;
  // Three lines in order: after m1, after m2, then the whole block, which can be no shorter than
  // the two steps together. Each step sleeps 3, so the first is at least 3.
  EXPECT_GE(times[2], times[0] + times[1]);
  EXPECT_GE(times[0], 3u);
}

// Numbers wrap to sixteen bits and anything else gives 0. For example, 70000 - 65536 = 4464 and
// 65536 wraps to 0. A missing argument also gives 0.
TEST(ServerSteps, PortArgumentIsTakenAsSixteenBits) {
  struct Case {
    const char* arg;
    uint16_t port;
  } cases[] = {{"7010", 7010}, {"0", 0}, {"65536", 0}, {"letters", 0}, {"70000", 4464}, {"-iService", 0}};
  for (const Case& c : cases) {
    char prog[] = "QuorvexServer";
    std::string arg = c.arg;
    char* argv[] = {prog, arg.data(), nullptr};
    EXPECT_EQ(server_port_argument(2, argv), c.port) << c.arg;
  }
  char prog[] = "QuorvexServer";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(server_port_argument(1, argv), 0);
}

// Returns an empty string when the database cannot be opened, the query fails or no row matches.
// SQLite accepts null in finalize and close, and close is needed even after a failed open.
std::string param_value(const std::string& db_path, const char* name) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM PARAM WHERE name=?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
      // The text is copied before sqlite3_finalize, which invalidates the column pointer.
      if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

TEST(ServerProgram, FreshStartBuildsTheDatabaseAndStoresThePortArgument) {
  TempRoot root;
  const std::string dir = root.server_data_dir();
  Child server({QX_SERVER_BIN, "70000"}, {}, root.path());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/act_version.ver"); }));
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(server.code(), 0);
  // The argument 70000 is stored as 4464, per the sixteen-bit rule above.
  EXPECT_EQ(param_value(dir + "/config.db", "listen_port"), "4464");
  EXPECT_EQ(param_value(dir + "/config.db", "max_communicator_tcp_con"), "16");
  const std::string log = read_file(dir + "/logs/log000.log");
  EXPECT_NE(log.find(" err  TCP] last db version info file not obtained\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" info TCP] ASCII encoding: 1\n"), std::string::npos) << log;
  // The default rows written before the runtime database exists announce nothing and report no error.
  EXPECT_EQ(log.find("Table not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("NOTIFICATION"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dir + "/runtime_db.db"));
}

// A listening socket on a free loopback port (the port stays taken while it lives).
struct Listener {
  // The address is zeroed, so the port is 0 and bind takes any free port. getsockname then reads
  // back which port that was.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // Closing the socket frees the port.
  ~Listener() { ::close(fd); }
};

// Succeeds only if something listens on the loopback port; on loopback a refused connect fails at
// once.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerProgram, TellsAWaitingServiceManagerWhenItServes) {
  // A manager that waits for readiness (systemd's Type=notify) names its socket in NOTIFY_SOCKET.
  for (bool port_taken : {false, true}) {
    SCOPED_TRACE(port_taken ? "port taken" : "port free");
    TempRoot root;
    const std::string notify_path = root.path() + "/notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a null.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify_path.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto taken = std::make_unique<Listener>();
    const int port = taken->port;
    // In the free case the listener is dropped at once, so only its number is used and the server
    // can bind the port.
    if (!port_taken) taken.reset();

    Child server({QX_SERVER_BIN, std::to_string(port)}, {{"NOTIFY_SOCKET", notify_path}}, root.path());
    std::string received;
    // Polls the datagram socket without blocking until the first datagram arrives; that datagram
    // is kept as received.
    ASSERT_TRUE(wait_until([&] {
      char buf[256];
      const ssize_t n = ::recv(notify, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) received.assign(buf, static_cast<size_t>(n));
      return n > 0;
    }));
    EXPECT_EQ(received, "READY=1");
    const std::string log = root.server_data_dir() + "/logs/log000.log";
    if (port_taken) {
      // Without its port the server runs all the same (trying the port again every turn).
      EXPECT_TRUE(file_has(log, "Unable to bind a socket for the TCP server"));
    } else {
      // Ready means the TCP server listens.
      EXPECT_TRUE(accepts_connections(port));
      EXPECT_TRUE(file_has(log, "TCP server started successfully at port " + std::to_string(port)));
    }
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.code(), 0);
    char buf[256];
    // With nothing queued, a non-blocking recv returns -1, so no second datagram was sent.
    EXPECT_LT(::recv(notify, buf, sizeof buf, MSG_DONTWAIT), 0);  // told once
    ::close(notify);
  }
}

}  // namespace
