// File storages against a real database and a real directory tree: the
// start-up step, remote path resolution (escapes, symlinks, storage id 0),
// the refusal code of each request type, the quota, and the start on a
// kernel that refuses openat2.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "../../log_capture.h"
#include "dp_test_wire.h"
#include "server/dp/dp_transaction.h"
#include "test_fs_fixture.h"

namespace {

std::vector<std::string> published_drives() {
  DB_ROWS rows;
  rtdb_select(TABLE_TYPE_FS_ROOT, 0, 0, &rows, nullptr, nullptr);
  std::vector<std::string> drives;
  for (int i = 0; i < rows.count; ++i) {
    FS_ROOT r;
    std::memcpy(&r, rows.row(i), sizeof r);
    drives.emplace_back(r.drive, strnlen(r.drive, sizeof r.drive));
    const int64_t total = r.total_size;
    EXPECT_GT(total, 0);
  }
  return drives;
}

struct Resolved {
  int result = -1;
  std::string local, dir, error;
  int32_t id = -7;
};

Resolved resolve(const std::string& remote) {
  Resolved r;
  r.result = fs_resolve_remote_path(remote.c_str(), &r.local, &r.dir, &r.error, &r.id);
  return r;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Makes openat2 fail with error on the calling thread (and threads it starts)
// from now on, as an older kernel or a container's filter does. False when no
// filter can be installed.
bool refuse_openat2_on_this_thread(int error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

TEST_F(FsTest, MountPublishesWritableRootsAndCreatesStorageDirectoriesOneLevel) {
  const int fresh = add_storage(root_, "fresh");
  const int deep = add_storage(root_, "no\\such\\parent");
  const int elsewhere = add_storage("/no/such/root/", "x");
  const int escaping = add_storage(root_, "..\\escaped");
  (void)fresh, (void)deep, (void)elsewhere, (void)escaping;

  EXPECT_EQ(fs_mount_storages(), 1);
  // The missing root is not published.
  EXPECT_EQ(published_drives(), std::vector<std::string>{root_});
  struct stat st;
  EXPECT_EQ(::stat((root_ + "fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(::stat((root_ + "no").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/escaped").c_str(), &st), 0);
}

TEST_F(FsTest, MountCreatesTheDefaultRootInTheDataDirectory) {
  ASSERT_EQ(settings_set(SETTINGS_STORAGE_ROOTS, ""), 0);
  EXPECT_EQ(fs_mount_storages(), 1);
  EXPECT_EQ(published_drives(), std::vector<std::string>{dir_ + "/storage/"});
}

// Where the kernel refuses openat2 (an older kernel: ENOSYS; a container's
// system-call filter: EPERM), every file request is refused; the start says
// why, once. The refusal comes from a real system-call filter on the thread
// that mounts and resolves.
TEST_F(FsTest, MountSaysOnceWhenTheKernelRefusesOpenat2) {
  const int storage = add_storage(root_, "files");
  const std::string line = "File requests will be refused: the kernel does not allow openat2";
  const struct {
    int error;
    const char* shown;
  } cases[] = {{0, ""}, {ENOSYS, " (Function not implemented)"}, {EPERM, " (Operation not permitted)"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    rtdb_close();  // each start publishes its roots afresh
    ASSERT_EQ(rtdb_init(), 0);
    bool filtered = false;
    Resolved r;
    std::string out;
    std::thread([&] {
      filtered = k.error == 0 || refuse_openat2_on_this_thread(k.error);
      if (!filtered) return;
      LogCapture capture;
      (void)fs_mount_storages();
      r = resolve(std::to_string(storage) + ":a.txt");
      out = capture.take();
    }).join();
    if (!filtered) GTEST_SKIP() << "no system-call filter can be installed here";
    if (k.error == 0) {
      EXPECT_EQ(out.find(line), std::string::npos) << out;
      EXPECT_EQ(r.result, 0);
      continue;
    }
    EXPECT_EQ(count_of(out, line), 1u) << out;
    EXPECT_NE(out.find(" err  FS] " + line + k.shown + "\n"), std::string::npos) << out;
    EXPECT_EQ(r.result, 1);  // refused: the storage below its root cannot be reached
  }
}

TEST_F(FsTest, RemotePathsResolveOnlyBeneathTheirStorage) {
  const int plans = add_storage(root_, "plans");
  const int whole = add_storage(root_, "");
  const int unpublished = add_storage("/no/such/root/", "x");
  const int escaping = add_storage(root_, "plans\\..\\..");
  ASSERT_EQ(fs_mount_storages(), 1);
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root_ + "plans/sub");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "plans/out").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root_ + "plans/in").c_str()), 0);
  ASSERT_EQ(::symlink("../sub", (root_ + "plans/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (root_ + "plans/sub/climb").c_str()), 0);
  // Written as an absolute path, a link is refused even where it points inside.
  ASSERT_EQ(::symlink((root_ + "plans/sub").c_str(), (root_ + "plans/absolute").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nowhere/file").c_str(), (root_ + "plans/dangle").c_str()), 0);
  const std::string p = std::to_string(plans) + ":";
  const std::string planned = root_ + "plans";

  struct Case {
    std::string remote;
    std::string local;  // "" when refused
    std::string error;
    int32_t id;
  } cases[] = {
      {p + "sub\\a.txt", planned + "/sub/a.txt", "", plans},
      {std::to_string(whole) + ":sub\\a.txt", root_ + "sub/a.txt", "", whole},
      {" " + p + "a.txt", planned + "/a.txt", "", plans},  // atoi skips blanks
      {p + "\\sub/./a.txt", planned + "/sub/a.txt", "", plans},
      {p + "/etc/passwd", planned + "/etc/passwd", "", plans},  // absolute within the storage
      {p, planned, "", plans},
      {p + "in\\a.txt", planned + "/in/a.txt", "", plans},  // a link that stays inside
      // A link whose target climbs with ".." but stays inside.
      {p + "sub/up/up/a.txt", planned + "/sub/up/up/a.txt", "", plans},
      {p + "sub/climb/a.txt", "", FS_TEXT_INVALID_PATH, 0},
      {p + "absolute\\a.txt", "", FS_TEXT_INVALID_PATH, 0},
      {p + "absolute", "", FS_TEXT_INVALID_PATH, 0},
      {p + "..\\..\\x", "", FS_TEXT_INVALID_PATH, 0},
      {p + "a\\..\\..\\x", "", FS_TEXT_INVALID_PATH, 0},
      {p + "sub/../a", "", FS_TEXT_INVALID_PATH, 0},
      {p + "out", "", FS_TEXT_INVALID_PATH, 0},
      {p + "out\\new.txt", "", FS_TEXT_INVALID_PATH, 0},
      {p + "dangle", "", FS_TEXT_INVALID_PATH, 0},
      {"9999:x", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"-1:x", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"99999999999999999999:x", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {std::to_string(unpublished) + ":x", "", FS_TEXT_ROOT_NOT_FOUND, 0},
      {std::to_string(escaping) + ":x", "", FS_TEXT_ROOT_NOT_FOUND, 0},
      // Storage id 0: only absolute paths inside a storage, the innermost one.
      {planned + "\\sub\\a.txt", planned + "/sub/a.txt", "", plans},
      {root_ + "other/a.txt", root_ + "other/a.txt", "", whole},
      {planned + "/out/x", "", FS_TEXT_INVALID_PATH, 0},
      {planned + "/../../x", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"/etc/passwd", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"config.db", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"0:abc", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"C:\\temp\\a.txt", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
      {"", "", FS_TEXT_STORAGE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    Resolved r = resolve(c.remote);
    if (c.local.empty()) {
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_EQ(r.result, 0) << r.error;
      EXPECT_EQ(r.local, c.local);
      EXPECT_EQ(r.id, c.id);
    }
  }
}

TEST_F(FsTest, EachRequestTypeRefusesWithItsOwnCode) {
  ASSERT_EQ(fs_mount_storages(), 1);
  const int limited = add_storage(root_, "", 0);
  (void)limited;
  auto request = [](uint32_t offset, const std::string& path, bool terminated = true, uint32_t tail = 8) {
    dpw::Bytes body(offset, 0);
    body.insert(body.end(), path.begin(), path.end());
    if (terminated) body.push_back(0);
    body.resize(std::max<size_t>(body.size(), offset + 255 + tail));
    return dpw::message(1, 1, body);
  };
  struct Case {
    int32_t type;
    uint32_t offset;
    int32_t code;
  } cases[] = {{DP_TT_FILESEND, 8, 32}, {DP_TT_FILERECV, 8, 12}, {DP_TT_FILELIST, 12, 23}, {DP_TT_FILEOP, 4, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    for (const std::string& path : {std::string("9999:x"), std::string("/etc/passwd")}) {
      dpw::Bytes msg = request(c.offset, path);
      DP_RX rx{msg.data(), static_cast<uint32_t>(msg.size())};
      int32_t code = 0;
      std::string text, local;
      EXPECT_EQ(fs_resolve_request_path(nullptr, c.type, rx, &local, nullptr, nullptr, &code, &text), 0);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(text, FS_TEXT_STORAGE_NOT_FOUND);
    }
    // A path without its NUL inside the message (or its 255-byte field).
    dpw::Bytes open = dpw::message(1, 1, [&] {
      dpw::Bytes b(c.offset, 0);
      b.insert(b.end(), 300, 'a');
      return b;
    }());
    DP_RX rx{open.data(), static_cast<uint32_t>(open.size())};
    int32_t code = 0;
    std::string text;
    EXPECT_EQ(fs_resolve_request_path(nullptr, c.type, rx, nullptr, nullptr, nullptr, &code, &text), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, FS_TEXT_INVALID_PATH);
  }
  // An upload request too short to announce its size.
  dpw::Bytes shortened = request(8, std::to_string(limited) + ":a", true, 0);
  shortened.resize(8 + 263);
  DP_RX rx{shortened.data(), static_cast<uint32_t>(shortened.size())};
  int32_t code = 0;
  std::string text;
  EXPECT_EQ(fs_resolve_request_path(nullptr, DP_TT_FILESEND, rx, nullptr, nullptr, nullptr, &code, &text), 0);
  EXPECT_EQ(code, 32);
}

TEST_F(FsTest, QuotaCountsFilesDirectlyInTheStorageAgainstTheLimit) {
  ASSERT_EQ(fs_mount_storages(), 1);
  const std::string dir = root_ + "q";
  write_file(dir + "/a", 500);
  write_file(dir + "/b", 399);
  write_file(dir + "/sub/big", 5000);  // files in subdirectories do not count
  struct Case {
    int64_t limit;
    uint64_t incoming;
    int fits;
  } cases[] = {{1000, 100, 1}, {1000, 101, 0}, {999, 100, 0}, {0, 0, 0}, {-1, 0xFFFFFFFFu, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const int id = add_storage(root_, "q", c.limit);
    EXPECT_EQ(fs_storage_has_room(c.incoming, id, dir), c.fits);
  }
  const int id = add_storage(root_, "q", 1000);
  EXPECT_EQ(fs_storage_has_room(1, id, root_ + "missing"), 0);
  EXPECT_EQ(fs_storage_has_room(1, 99999, dir), 0);

  // Through the request: the announced size is checked, also for a storage-id-0 path.
  auto upload = [&](const std::string& path, uint32_t size) {
    dpw::Bytes body(8, 0);
    body.insert(body.end(), path.begin(), path.end());
    body.resize(8 + 255, 0);
    dpw::u32(body, size);
    dpw::u32(body, 1024);
    dpw::Bytes msg = dpw::message(DP_MSG_FILESEND, 1, body);
    DP_RX rx{msg.data(), static_cast<uint32_t>(msg.size())};
    int32_t code = 0;
    std::string text;
    int ok = fs_resolve_request_path(nullptr, DP_TT_FILESEND, rx, nullptr, nullptr, nullptr, &code, &text);
    return ok ? std::string("ok") : std::to_string(code) + " " + text;
  };
  EXPECT_EQ(upload(std::to_string(id) + ":x", 100), "ok");
  EXPECT_EQ(upload(std::to_string(id) + ":x", 101), "32 " FS_TEXT_NO_ROOM);
  EXPECT_EQ(upload(dir + "/x", 101), "32 " FS_TEXT_NO_ROOM);
}
