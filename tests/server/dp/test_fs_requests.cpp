// File requests through the dispatcher of a connection, against a real
// database and real files: listing, download and upload block sequences,
// delete, directories, CRC, rights, release of files when a transfer ends
// early, links inside the storage, and a folder swapped for a link out
// while requests run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "dp_test_conn.h"
#include "server/dp/dp_file.h"
#include "test_fs_fixture.h"

namespace {

using dpw::Bytes;
using dpw::Msg;

// The path goes into a fixed-width field zero-padded to 255 bytes; resize also cuts a longer path
// down to that width.
Bytes path_field(const std::string& path, size_t width = 255) {
  Bytes b(path.begin(), path.end());
  b.resize(width, 0);
  return b;
}

// Listing request: a leading word 275, the listing id that every entry echoes at offset 4, a zero
// word, then the padded path.
Bytes list_body(uint32_t id, const std::string& path) {
  Bytes b;
  dpw::u32(b, 275);
  dpw::u32(b, id);
  dpw::u32(b, 0);
  return dpw::cat({b, path_field(path)});
}

// Download request: the transfer id that each data block echoes at offset 8, the padded path, and
// the block size asked for, which the answer may lower.
Bytes recv_body(uint32_t id, const std::string& path, uint32_t block) {
  Bytes b;
  dpw::u32(b, 275);
  dpw::u32(b, id);
  b = dpw::cat({b, path_field(path)});
  dpw::u32(b, block);
  return b;
}

// Upload request: the announced total size, which caps how many bytes the data blocks may carry
// and is checked against the storage quota, then the block size asked for.
Bytes send_body(uint32_t id, const std::string& path, uint32_t size, uint32_t block) {
  Bytes b;
  dpw::u32(b, 279);
  dpw::u32(b, id);
  b = dpw::cat({b, path_field(path)});
  dpw::u32(b, size);
  dpw::u32(b, block);
  return b;
}

// Data block: the first word is the body length, 24 header bytes plus the data, so "abcd" gives
// 28; the second word, 20, is the offset of the count word, which the corruption cases below
// rewrite; then the id, the block number, a word 28 and the count.
Bytes data_body(uint32_t id, uint32_t block, const std::string& data) {
  Bytes b;
  dpw::u32(b, 24 + static_cast<uint32_t>(data.size()));
  dpw::u32(b, 20);
  dpw::u32(b, id);
  dpw::u32(b, block);
  dpw::u32(b, 28);
  dpw::u32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// End message: a length of 16 for its four words, the transfer id and the block number, which must
// equal the number of data blocks sent, e.g. 2 after blocks 0 and 1.
Bytes end_body(uint32_t id, uint32_t block) {
  Bytes b;
  dpw::u32(b, 16);
  dpw::u32(b, id);
  dpw::u32(b, block);
  dpw::u32(b, 0);
  return b;
}

// Path request used by delete, the directory requests and CRC: a length word that counts its own 4
// bytes, the path and its NUL, so "ab" gives 7.
Bytes path_body(const std::string& path) {
  Bytes b;
  dpw::u32(b, static_cast<uint32_t>(5 + path.size()));
  b.insert(b.end(), path.begin(), path.end());
  b.push_back(0);
  return b;
}

// Reads a NUL-terminated name at offset without running past the body; an offset at or beyond the
// end yields an empty string.
std::string text_at(const Msg& m, size_t offset) {
  if (m.body.size() <= offset) return "";
  const char* p = reinterpret_cast<const char*>(m.body.data() + offset);
  return std::string(p, strnlen(p, m.body.size() - offset));
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// holds; callers only compare counts, so that constant overhead cancels.
int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class FsRequestTest : public FsTest {
 protected:
  // Handlers are registered and storages mounted before any storage row is added; then one storage
  // "files" under root1, a role with the storages right for writer, reader with no role, and boss
  // with user flag 1, which the rights test shows may write without a role.
  void SetUp() override {
    FsTest::SetUp();
    dp_file_register();
    ASSERT_EQ(fs_mount_storages(), 1);
    storage_ = add_storage(root_, "files");
    sdir_ = root_ + "files";
    std::filesystem::create_directories(sdir_);
    ROLE role;
    std::memset(&role, 0, sizeof role);
    role.size = sizeof role;
    std::strncpy(role.name, "storekeeper", sizeof role.name - 1);
    role.storages = 1;
    int role_id = 0;
    ASSERT_EQ(cnf_insert(TABLE_TYPE_ROLE, &role, &role_id), 1);
    writer_ = add_user("writer", role_id, 0);
    reader_ = add_user("reader", 0, 0);
    admin_ = add_user("boss", 0, 1);
  }

  static int add_user(const std::string& name, int role, int flags) {
    USER_S user;
    std::memset(&user, 0, sizeof user);
    user.size = sizeof user;
    std::strncpy(user.username, name.c_str(), sizeof user.username - 1);
    std::strncpy(user.password, "Secret12", sizeof user.password - 1);
    user.role = role;
    user.user_flags = flags;
    int id = 0;
    EXPECT_EQ(cnf_insert(TABLE_TYPE_USER, &user, &id), 1);
    return id;
  }

  // The session is marked logged in and given its ids directly, with no login exchange; user 0
  // with a lift id acts as a lift connection.
  std::unique_ptr<TestConn> logged_in(int user_id, int lift_id = 0) {
    auto c = std::make_unique<TestConn>(SESSION_LOGGED_IN);
    c->client.session->user_id = user_id;
    c->client.session->lift_id = lift_id;
    return c;
  }

  // Remote paths are the storage id, a colon and the path inside it; remote("") names the
  // storage's own directory.
  std::string remote(const std::string& rest) const { return std::to_string(storage_) + ":" + rest; }

  // Downloads a whole file: the block size granted, the data blocks' sizes,
  // the end's block number and the bytes.
  struct Download {
    uint32_t granted = 0, size = 0, end_block = 0;
    std::vector<size_t> blocks;
    std::string bytes;
    Msg error;
  };
  // A lone error as the first reply is kept and returned with every other field empty. Otherwise
  // each round acknowledges the last data or end message seen with DP_MSG_OK on its seq, which
  // makes the server send the next one; an empty drain ends the loop, and 100 rounds cap a server
  // that never stops. No transfer may remain in the manager afterwards.
  Download download(TestConn& c, const std::string& path, uint32_t block) {
    Download d;
    c.send(DP_MSG_FILERECV, 3, recv_body(41, path, block));
    auto msgs = c.drain();
    if (msgs.size() == 1 && msgs[0].type == DP_MSG_ERROR) {
      d.error = msgs[0];
      return d;
    }
    for (int guard = 0; guard < 100 && !msgs.empty(); ++guard) {
      uint16_t reply_to = 0;
      for (const Msg& m : msgs) {
        if (m.type == DP_MSG_FILERECV_ANSWER) {
          d.granted = m.word(4);
          d.size = m.word(8);
        } else if (m.type == DP_MSG_FILE_DATA) {
          EXPECT_EQ(m.word(8), 41u);
          // Block numbers must run 0, 1, 2 in arrival order, so a skipped or repeated block fails
          // here.
          EXPECT_EQ(m.word(12), d.blocks.size());
          const uint32_t n = m.word(20);
          d.blocks.push_back(n);
          // Data starts at offset 24, after the six header words, and the count at offset 20 gives
          // its length.
          d.bytes.append(reinterpret_cast<const char*>(m.body.data() + 24), n);
          reply_to = m.seq;
        } else if (m.type == DP_MSG_FILE_END) {
          d.end_block = m.word(8);
          reply_to = m.seq;
        }
      }
      c.send(DP_MSG_OK, reply_to, {});
      msgs = c.drain();
    }
    EXPECT_EQ(dp_manager_count(c.manager()), 0u);
    return d;
  }

  int storage_ = 0, writer_ = 0, reader_ = 0, admin_ = 0;
  std::string sdir_;
};

}  // namespace

TEST_F(FsRequestTest, ListingSendsOneEntryPerAcknowledgement) {
  write_file(sdir_ + "/a.txt", 3);
  write_file(sdir_ + "/b.bin", 1500);
  auto c = logged_in(reader_);
  c->send(DP_MSG_FILELIST, 9, list_body(77, remote("")));
  auto msgs = c->drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, DP_MSG_FILELIST_ANSWER);
  EXPECT_EQ(msgs[0].seq, 9);
  // The answer body is six bytes: a length word of 6 and a 16-bit entry count.
  EXPECT_EQ(msgs[0].body.size(), 6u);
  EXPECT_EQ(msgs[0].word(0), 6u);
  EXPECT_EQ(dpw::get16(msgs[0].body.data() + 4), 4);  // ".", ".." and the two files
  std::map<std::string, std::pair<uint32_t, uint32_t>> seen;
  Msg entry = msgs[1];
  // Entries arrive one per acknowledgement; each carries the listing id, a flag word at offset 8
  // (0x200 on both directory entries here, 0 on files), the size at 12 and the name at 16. The map
  // makes the comparison independent of directory order.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(entry.type, DP_MSG_FILELIST_ENTRY);
    ASSERT_EQ(entry.body.size(), 275u);
    EXPECT_EQ(entry.word(0), 275u);
    EXPECT_EQ(entry.word(4), 77u);
    EXPECT_EQ(entry.word(271), 0u);
    seen[text_at(entry, 16)] = {entry.word(8), entry.word(12)};
    c->send(DP_MSG_OK, entry.seq, {});
    msgs = c->drain();
    if (i < 3) {
      ASSERT_EQ(msgs.size(), 1u);
      entry = msgs[0];
    }
  }
  EXPECT_TRUE(msgs.empty());  // the last acknowledgement ends it silently
  EXPECT_EQ(dp_manager_count(c->manager()), 0u);
  const std::map<std::string, std::pair<uint32_t, uint32_t>> want = {
      {".", {0x200, 0}}, {"..", {0x200, 0}}, {"a.txt", {0, 3}}, {"b.bin", {0, 1500}}};
  EXPECT_EQ(seen, want);

  // An empty directory ends right after the count; a missing one is refused.
  std::filesystem::create_directories(sdir_ + "/empty");
  msgs = (c->send(DP_MSG_FILELIST, 10, list_body(78, remote("empty"))), c->drain());
  // Two messages are the answer and the "." entry; the rest stays unacknowledged.
  ASSERT_EQ(msgs.size(), 2u);  // "." and ".." are still there
  Msg missing = c->ask(DP_MSG_FILELIST, 11, list_body(79, remote("nope")));
  EXPECT_EQ(missing.error_code(), 23u);
  EXPECT_EQ(missing.error_text(), "directory was not found");
  // A storage id with no row gets the same code 23 but the storage-not-found text.
  Msg unknown = c->ask(DP_MSG_FILELIST, 12, list_body(80, "9999:x"));
  EXPECT_EQ(unknown.error_code(), 23u);
  EXPECT_EQ(unknown.error_text(), FS_TEXT_STORAGE_NOT_FOUND);
}

// The download ends at the first data block shorter than the granted size, so a file that is an
// exact multiple gets a trailing empty block: 2048 bytes at 1024 give 1024, 1024, 0 and an end
// numbered 3. An ask of 4096 is lowered to 1024 and an ask of 0 is raised to 1024.
TEST_F(FsRequestTest, DownloadSendsBlocksUntilAShortOneThenTheEnd) {
  struct Case {
    size_t size;
    uint32_t asked;
    uint32_t granted;
    std::vector<size_t> blocks;
  } cases[] = {
      {0, 1024, 1024, {0}},          {1000, 1024, 1024, {1000}},
      {1024, 1024, 1024, {1024, 0}}, {2048, 1024, 1024, {1024, 1024, 0}},
      {1000, 512, 512, {512, 488}},  {2048, 4096, 1024, {1024, 1024, 0}},
      {1000, 0, 1024, {1000}},  // 0 would never end: the full block
  };
  auto c = logged_in(reader_);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + "/" + std::to_string(k.asked));
    std::string content;
    // Bytes i*7 cut to a char form a pattern that is not constant, so a block that is out of order
    // or doubled changes the result.
    for (size_t i = 0; i < k.size; ++i) content.push_back(static_cast<char>(i * 7));
    // Creates or truncates f, then writes this case's content over it.
    write_file(sdir_ + "/f", 0);
    std::ofstream(sdir_ + "/f", std::ios::binary) << content;
    Download d = download(*c, remote("f"), k.asked);
    EXPECT_EQ(d.granted, k.granted);
    EXPECT_EQ(d.size, k.size);
    EXPECT_EQ(d.blocks, k.blocks);
    EXPECT_EQ(d.end_block, k.blocks.size());
    EXPECT_EQ(d.bytes, content);
  }
  // Refusals: unknown storage, escapes, and things that are not regular files.
  std::filesystem::create_directories(sdir_ + "/dir");
  ASSERT_EQ(::mkfifo((sdir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("f", (sdir_ + "/link").c_str()), 0);
  // Refusals cover backslash separators that climb out, an absolute path outside any storage,
  // reported as an unknown storage, and a directory, a FIFO and a link that are all reported as
  // not found, the link even though its target f is a regular file inside the storage.
  const std::pair<std::string, std::string> refusals[] = {{"9999:x", FS_TEXT_STORAGE_NOT_FOUND},
                                                          {remote("..\\..\\config.db"), FS_TEXT_INVALID_PATH},
                                                          {dir_ + "/config.db", FS_TEXT_STORAGE_NOT_FOUND},
                                                          {remote("missing"), "file was not found"},
                                                          {remote("dir"), "file was not found"},
                                                          {remote("fifo"), "file was not found"},
                                                          {remote("link"), "file was not found"}};
  for (const auto& [path, text] : refusals) {
    SCOPED_TRACE(path);
    Download d = download(*c, path, 1024);
    // Every download refusal uses code 12, whatever its text.
    EXPECT_EQ(d.error.error_code(), 12u);
    EXPECT_EQ(d.error.error_text(), text);
  }
}

TEST_F(FsRequestTest, UploadWritesBlocksInOrderAndRefusesDisorderAndExcess) {
  auto c = logged_in(writer_);
  // In order: two blocks and the end.
  Msg ok = c->ask(DP_MSG_FILESEND, 1, send_body(5, remote("up.txt"), 8, 4096));
  ASSERT_EQ(ok.type, DP_MSG_OK);
  // The acceptance body is 8 bytes, and the granted block at offset 4 is 1024 although 4096 was
  // asked.
  EXPECT_EQ(ok.word(0), 8u);
  EXPECT_EQ(ok.word(4), 1024u);
  EXPECT_EQ(c->ask(DP_MSG_FILE_DATA, 2, data_body(5, 0, "abcd")).type, DP_MSG_OK);
  EXPECT_EQ(c->ask(DP_MSG_FILE_DATA, 3, data_body(5, 1, "efgh")).type, DP_MSG_OK);
  Msg end = c->ask(DP_MSG_FILE_END, 4, end_body(5, 2));
  EXPECT_EQ(end.type, DP_MSG_OK);
  EXPECT_TRUE(end.body.empty());
  EXPECT_EQ(read_file(sdir_ + "/up.txt"), "abcdefgh");
  EXPECT_EQ(dp_manager_count(c->manager()), 0u);

  // A storage-id-0 path inside the storage works the same way; the block granted follows the ask.
  ok = c->ask(DP_MSG_FILESEND, 1, send_body(6, sdir_ + "\\abs.txt", 2, 512));
  EXPECT_EQ(ok.word(4), 512u);
  c->ask(DP_MSG_FILE_DATA, 2, data_body(6, 0, "zz"));
  EXPECT_EQ(c->ask(DP_MSG_FILE_END, 3, end_body(6, 1)).type, DP_MSG_OK);
  EXPECT_EQ(read_file(sdir_ + "/abs.txt"), "zz");

  // Each case reuses id 7 and bad.txt with 10 bytes announced; kept shows that a new upload
  // truncates the file, since "aaaa" follows a case that kept "aa" and the count cases leave it
  // empty. Every failure must also close the transfer.
  struct Case {
    const char* name;
    std::vector<Bytes> after;  // data and end messages after the request
    uint32_t code;
    std::string kept;
  } cases[] = {
      {"second block numbered 2", {data_body(7, 0, "aa"), data_body(7, 2, "bb")}, 11, "aa"},
      {"end numbered wrong", {data_body(7, 0, "aa"), end_body(7, 5)}, 11, "aa"},
      {"more than announced", {data_body(7, 0, "aaaa"), data_body(7, 1, "aaaaaaa")}, 32, "aaaa"},
      {"count outside the message",
       {[] {
         Bytes b = data_body(7, 0, "aa");
         // Byte 20 is the first byte of the count word, so the count claims far more than the two
         // bytes present.
         b[20] = 0xFF;  // count claims 255 bytes
         return b;
       }()},
       11,
       ""},
      {"count offset outside the message",
       {[] {
         Bytes b = data_body(7, 0, "aa");
         // Byte 4 lies in the count offset word, which then points past the end of the body.
         b[4] = 0xF0;
         return b;
       }()},
       11,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c->ask(DP_MSG_FILESEND, 1, send_body(7, remote("bad.txt"), 10, 1024)).type, DP_MSG_OK);
    Msg last;
    for (size_t i = 0; i < k.after.size(); ++i) {
      // A first word of 16 is the length end_body writes, so those messages are sent as ends and
      // all others as data.
      const uint16_t type = dpw::get32(k.after[i].data()) == 16 ? DP_MSG_FILE_END : DP_MSG_FILE_DATA;
      last = c->ask(type, static_cast<uint16_t>(2 + i), k.after[i]);
    }
    EXPECT_EQ(last.type, DP_MSG_ERROR);
    EXPECT_EQ(last.error_code(), k.code);
    EXPECT_EQ(read_file(sdir_ + "/bad.txt"), k.kept);
    EXPECT_EQ(dp_manager_count(c->manager()), 0u);
  }

  // Paths and quota are checked before anything is created.
  const int full = add_storage(root_, "files", 10);
  Msg quota = c->ask(DP_MSG_FILESEND, 1, send_body(8, std::to_string(full) + ":big", 1000, 1024));
  EXPECT_EQ(quota.error_code(), 32u);
  EXPECT_EQ(quota.error_text(), FS_TEXT_NO_ROOM);
  Msg escape = c->ask(DP_MSG_FILESEND, 1, send_body(8, remote("..\\..\\x"), 1, 1024));
  EXPECT_EQ(escape.error_code(), 32u);
  EXPECT_EQ(escape.error_text(), FS_TEXT_INVALID_PATH);
  std::filesystem::create_directories(sdir_ + "/adir");
  // A directory as the upload target passes the path checks but cannot be opened for writing,
  // giving code 13.
  Msg onto_dir = c->ask(DP_MSG_FILESEND, 1, send_body(8, remote("adir"), 1, 1024));
  EXPECT_EQ(onto_dir.error_code(), 13u);
  EXPECT_EQ(onto_dir.error_text(), "cannot open the file");
  struct stat st;
  EXPECT_NE(::stat((sdir_ + "/big").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/x").c_str(), &st), 0);
}

TEST_F(FsRequestTest, DeleteDirectoriesAndCrc) {
  auto c = logged_in(admin_);
  write_file(sdir_ + "/gone.txt", 4);
  std::filesystem::create_directories(sdir_ + "/d/inner");
  EXPECT_EQ(c->ask(DP_MSG_FILEREMOVE, 1, path_body(remote("gone.txt"))).type, DP_MSG_OK);
  EXPECT_FALSE(std::filesystem::exists(sdir_ + "/gone.txt"));
  // The cases run in order and depend on each other: new is created, then refused as existing,
  // then removed, and d is refused while inner is still in it.
  struct Case {
    uint16_t type;
    std::string path;
    uint32_t code;  // 0: DP_MSG_OK
    std::string text;
  } cases[] = {
      {DP_MSG_FILEREMOVE, remote("gone.txt"), 31, "file remove error: No such file or directory"},
      {DP_MSG_FILEREMOVE, remote("d"), 31, "file remove error: Is a directory"},
      {DP_MSG_FILEREMOVE, "9999:x", 31, FS_TEXT_STORAGE_NOT_FOUND},
      {DP_MSG_FILECREATEDIR, sdir_ + "/new", 0, ""},
      {DP_MSG_FILECREATEDIR, sdir_ + "/new", 33, "directory was not created: File exists"},
      {DP_MSG_FILECREATEDIR, remote("x\\y\\z"), 33, "directory was not created: No such file or directory"},
      {DP_MSG_FILECREATEDIR, dir_ + "/outside", 33, "directory was not created: " FS_TEXT_STORAGE_NOT_FOUND},
      {DP_MSG_FILEREMOVEDIR, sdir_ + "/d", 33, "directory was not created: Directory not empty"},
      {DP_MSG_FILEREMOVEDIR, sdir_, 33, "directory was not created: " FS_TEXT_INVALID_PATH},
      {DP_MSG_FILEREMOVEDIR, remote("d\\inner"), 0, ""},
      {DP_MSG_FILEREMOVEDIR, sdir_ + "/new", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Msg m = c->ask(k.type, 2, path_body(k.path));
    if (k.code == 0) {
      EXPECT_EQ(m.type, DP_MSG_OK);
      EXPECT_TRUE(m.body.empty());
    } else {
      EXPECT_EQ(m.error_code(), k.code);
      EXPECT_EQ(m.error_text(), k.text);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(sdir_ + "/d"));
  EXPECT_FALSE(std::filesystem::exists(sdir_ + "/d/inner"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside"));

  // CRC of the check string, of an empty file, and of things it cannot read.
  std::ofstream(sdir_ + "/check", std::ios::binary) << "123456789";
  write_file(sdir_ + "/empty", 0);
  ASSERT_EQ(::mkfifo((sdir_ + "/fifo").c_str(), 0600), 0);
  // "123456789" is the standard CRC-32 check input with result 0xCBF43926; an empty file gives 0,
  // and the reply body is 8 bytes.
  Msg crc = c->ask(DP_MSG_FILECRC, 3, path_body(sdir_ + "/check"));
  EXPECT_EQ(crc.type, DP_MSG_FILECRC_ANSWER);
  EXPECT_EQ(crc.word(0), 8u);
  EXPECT_EQ(crc.word(4), 0xCBF43926u);
  EXPECT_EQ(c->ask(DP_MSG_FILECRC, 3, path_body(remote("empty"))).word(4), 0u);
  for (const std::string& p : {sdir_ + "/missing", sdir_ + "/fifo", sdir_ + "/d"}) {
    Msg m = c->ask(DP_MSG_FILECRC, 3, path_body(p));
    EXPECT_EQ(m.error_code(), 12u);
    EXPECT_EQ(m.error_text(), "file was not found");
  }
  // A bare relative name without a storage prefix is refused with the same code as a missing file.
  EXPECT_EQ(c->ask(DP_MSG_FILECRC, 3, path_body("config.db")).error_code(), 12u);
  EXPECT_EQ(dp_manager_count(c->manager()), 0u);
}

TEST_F(FsRequestTest, LiftsOnlyReadAndWritesNeedTheStoragesRight) {
  write_file(sdir_ + "/r.txt", 10);
  const Bytes upload = send_body(3, remote("w.txt"), 1, 1024);
  struct Who {
    const char* name;
    int user, lift;
    bool write;
  } who[] = {{"lift", 0, 42, false},
             {"reader", reader_, 0, false},
             {"writer", writer_, 0, true},
             {"admin", admin_, 0, true},
             {"deleted user", 9999, 0, false}};
  // Lifts and existing users may read, but only writer through its role and boss through its flag
  // may send, delete or make directories; a user id with no row is refused even reads.
  for (const Who& w : who) {
    SCOPED_TRACE(w.name);
    auto c = logged_in(w.user, w.lift);
    const bool reads = std::string(w.name) != "deleted user";
    EXPECT_EQ(c->ask(DP_MSG_FILECRC, 1, path_body(remote("r.txt"))).type == DP_MSG_FILECRC_ANSWER, reads);
    Download d = download(*c, remote("r.txt"), 1024);
    EXPECT_EQ(d.bytes.size(), reads ? 10u : 0u);
    const std::pair<uint16_t, Bytes> writes[] = {{DP_MSG_FILESEND, upload},
                                                 {DP_MSG_FILEREMOVE, path_body(remote("nothing"))},
                                                 {DP_MSG_FILECREATEDIR, path_body(remote("nd"))}};
    for (const auto& [type, body] : writes) {
      Msg m = c->ask(type, 2, body);
      if (w.write) {
        // A writer may still fail for another reason, such as deleting the absent "nothing", but
        // never with code 10.
        EXPECT_NE(m.error_code(), 10u) << type;
      } else {
        EXPECT_EQ(m.error_code(), 10u) << type;
        EXPECT_EQ(m.error_text(), "not authorized");
      }
      // Leftover messages are drained and open transfers closed, such as the writer's unfinished
      // upload, so the next identity starts clean.
      c->drain();
    }
    dp_manager_close_all(c->manager());
  }
  EXPECT_FALSE(std::filesystem::exists(sdir_ + "/nothing"));

  // The firmware request needs a login and does nothing else.
  TestConn checked(SESSION_VERSION_OK);
  EXPECT_EQ(checked.ask(DP_MSG_UPGRADEFW, 1, {}).error_code(), 10u);
  EXPECT_EQ(logged_in(reader_)->ask(DP_MSG_UPGRADEFW, 1, {}).type, DP_MSG_OK);
  EXPECT_EQ(checked.ask(DP_MSG_FILELIST, 2, list_body(1, remote(""))).error_code(), 10u);
}

TEST_F(FsRequestTest, TransfersEndedEarlyReleaseTheirFiles) {
  write_file(sdir_ + "/big", 5000);
  const int before = open_fds();
  {
    // The connection goes away mid-download and mid-upload.
    auto c = logged_in(writer_);
    c->send(DP_MSG_FILERECV, 1, recv_body(1, remote("big"), 1024));
    // The two messages are the answer and the first data block, left unacknowledged so that the
    // download stays open.
    EXPECT_EQ(c->drain().size(), 2u);
    EXPECT_EQ(c->ask(DP_MSG_FILESEND, 2, send_body(2, remote("part"), 100, 1024)).type, DP_MSG_OK);
    c->ask(DP_MSG_FILE_DATA, 3, data_body(2, 0, "half"));
    EXPECT_EQ(dp_manager_count(c->manager()), 2u);
    EXPECT_GT(open_fds(), before);
  }
  // Destroying the connection must close both files; the bytes already written to part stay on
  // disk.
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(read_file(sdir_ + "/part"), "half");  // what arrived stays

  // The client refuses a block, answers with something unexpected, or cancels.
  auto c = logged_in(reader_);
  // Returns the seq of the first data block, which the client's reply must reference to reach that
  // download.
  auto start = [&](uint32_t id) {
    c->send(DP_MSG_FILERECV, 1, recv_body(id, remote("big"), 1024));
    auto msgs = c->drain();
    EXPECT_EQ(msgs.size(), 2u);
    return msgs.size() == 2 ? msgs[1].seq : uint16_t{0};
  };
  // An error reply built by hand and sent against the data block; the download must end without
  // sending anything more.
  Bytes refusal;
  dpw::u32(refusal, 27);
  dpw::u32(refusal, 18);
  dpw::u32(refusal, 99);
  dpw::u16(refusal, 1);
  dpw::u32(refusal, 30);
  dpw::u32(refusal, 5);
  refusal.insert(refusal.end(), {'d', 'i', 's', 'k', 0});
  c->send(DP_MSG_ERROR, start(11), refusal);
  EXPECT_TRUE(c->drain().empty());
  // A reply of a type the download does not expect also ends it silently.
  c->send(DP_MSG_FILECRC_ANSWER, start(12), {});
  EXPECT_TRUE(c->drain().empty());
  start(13);
  // The cancel body holds its length 8 and the id 13 of the third download.
  Bytes cancel;
  dpw::u32(cancel, 8);
  dpw::u32(cancel, 13);
  c->send(DP_MSG_CANCEL, 5, cancel);
  EXPECT_EQ(dp_manager_count(c->manager()), 0u);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(FsRequestTest, EveryRequestFollowsRelativeLinksInsideAndRefusesAbsoluteOnes) {
  std::filesystem::create_directories(sdir_ + "/real");
  // rel is a relative link inside the storage; abs is an absolute link to the same directory.
  ASSERT_EQ(::symlink("real", (sdir_ + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((sdir_ + "/real").c_str(), (sdir_ + "/abs").c_str()), 0);
  auto c = logged_in(admin_);
  ASSERT_EQ(c->ask(DP_MSG_FILESEND, 1, send_body(1, remote("rel/a.txt"), 2, 1024)).type, DP_MSG_OK);
  c->ask(DP_MSG_FILE_DATA, 2, data_body(1, 0, "ab"));
  EXPECT_EQ(c->ask(DP_MSG_FILE_END, 3, end_body(1, 1)).type, DP_MSG_OK);
  EXPECT_EQ(read_file(sdir_ + "/real/a.txt"), "ab");
  EXPECT_EQ(download(*c, remote("rel\\a.txt"), 1024).bytes, "ab");
  EXPECT_EQ(c->ask(DP_MSG_FILECRC, 4, path_body(remote("rel/a.txt"))).type, DP_MSG_FILECRC_ANSWER);
  c->send(DP_MSG_FILELIST, 5, list_body(2, remote("rel")));
  auto listed = c->drain();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(dpw::get16(listed[0].body.data() + 4), 3);  // ".", ".." and a.txt
  // The listing is still waiting for acknowledgements, so it is closed before the next requests.
  dp_manager_close_all(c->manager());
  EXPECT_EQ(c->ask(DP_MSG_FILECREATEDIR, 6, path_body(remote("rel/n"))).type, DP_MSG_OK);
  EXPECT_TRUE(std::filesystem::is_directory(sdir_ + "/real/n"));
  EXPECT_EQ(c->ask(DP_MSG_FILEREMOVEDIR, 7, path_body(remote("rel/n"))).type, DP_MSG_OK);
  EXPECT_EQ(c->ask(DP_MSG_FILEREMOVE, 8, path_body(remote("rel/a.txt"))).type, DP_MSG_OK);
  EXPECT_TRUE(std::filesystem::is_empty(sdir_ + "/real"));

  write_file(sdir_ + "/real/b.txt", 2);
  const std::string through = remote("abs/b.txt");
  const std::string dir_refused = "directory was not created: " FS_TEXT_INVALID_PATH;
  // Every request type refuses a path through the absolute link with its own code and the
  // invalid-path text.
  struct Case {
    uint16_t type;
    Bytes body;
    uint32_t code;
    std::string text;
  } cases[] = {
      {DP_MSG_FILESEND, send_body(3, remote("abs/new.txt"), 2, 1024), 32, FS_TEXT_INVALID_PATH},
      {DP_MSG_FILERECV, recv_body(3, through, 1024), 12, FS_TEXT_INVALID_PATH},
      {DP_MSG_FILECRC, path_body(through), 12, FS_TEXT_INVALID_PATH},
      {DP_MSG_FILELIST, list_body(3, remote("abs")), 23, FS_TEXT_INVALID_PATH},
      {DP_MSG_FILEREMOVE, path_body(through), 31, FS_TEXT_INVALID_PATH},
      {DP_MSG_FILECREATEDIR, path_body(remote("abs/n")), 33, dir_refused},
      {DP_MSG_FILEREMOVEDIR, path_body(remote("abs/n")), 33, dir_refused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    Msg m = c->ask(k.type, 9, k.body);
    EXPECT_EQ(m.error_code(), k.code);
    EXPECT_EQ(m.error_text(), k.text);
  }
  // b.txt still holds the two fill bytes write_file put there, so no request went through abs.
  EXPECT_EQ(read_file(sdir_ + "/real/b.txt"), "xx");
  EXPECT_FALSE(std::filesystem::exists(sdir_ + "/real/new.txt"));
}

// A local user who may write in the storage swaps a folder for a link out of
// it as fast as it can, while a client reads, writes, lists, deletes and
// makes directories through that folder. Not one request may reach outside.
TEST_F(FsRequestTest, AFolderSwappedForALinkOutNeverLetsARequestLeaveTheStorage) {
  // A storage with an empty path covers all of root1, so d and the link x are both inside it,
  // while x points to private outside.
  const std::string whole = std::to_string(add_storage(root_, "")) + ":";
  const std::string outside = dir_ + "/private";
  write_file(outside + "/secret.txt", 0);
  std::ofstream(outside + "/secret.txt", std::ios::binary) << "outside secret";
  write_file(outside + "/keep.txt", 4);
  write_file(root_ + "d/secret.txt", 0);
  std::ofstream(root_ + "d/secret.txt", std::ios::binary) << "decoy";
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "x").c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // renameat2 with RENAME_EXCHANGE swaps the names d and x in one step, so at any instant d is
  // either the real folder or the link out.
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (::renameat2(AT_FDCWD, (root_ + "d").c_str(), AT_FDCWD, (root_ + "x").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  auto c = logged_in(admin_);
  int decoy_reads = 0, outside_reads = 0, outside_listed = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string bytes = download(*c, whole + "d/secret.txt", 1024).bytes;
    decoy_reads += bytes == "decoy";
    outside_reads += bytes == "outside secret";
    const std::string up = whole + "d/up" + std::to_string(i) + ".txt";
    // Uploads finish only if accepted; a refused one is just skipped.
    if (c->ask(DP_MSG_FILESEND, 1, send_body(9, up, 2, 1024)).type == DP_MSG_OK) {
      c->ask(DP_MSG_FILE_DATA, 2, data_body(9, 0, "up"));
      c->ask(DP_MSG_FILE_END, 3, end_body(9, 1));
    }
    // Listing, deleting and making a directory run on every tenth round.
    if (i % 10 != 0) continue;
    c->send(DP_MSG_FILELIST, 4, list_body(10, whole + "d"));
    // Each drain's last entry is acknowledged until a drain brings something other than an entry,
    // or nothing.
    for (auto msgs = c->drain(); !msgs.empty(); msgs = c->drain()) {
      const Msg& last = msgs.back();
      if (last.type != DP_MSG_FILELIST_ENTRY) break;
      outside_listed += text_at(last, 16) == "keep.txt";
      c->send(DP_MSG_OK, last.seq, {});
    }
    c->ask(DP_MSG_FILEREMOVE, 5, path_body(whole + "d/keep.txt"));
    c->ask(DP_MSG_FILECREATEDIR, 6, path_body(whole + "d/made" + std::to_string(i)));
  }
  stop = true;
  swapper.join();
  dp_manager_close_all(c->manager());

  // Swaps and decoy reads above zero show that the race really happened and the requests went
  // through d.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(decoy_reads, 0);  // the requests did go through the swapped folder
  EXPECT_EQ(outside_reads, 0);
  EXPECT_EQ(outside_listed, 0);
  int uploads_outside = 0, made_outside = 0;
  // Names starting with "up" or "made" in private would mean an upload or a new directory landed
  // outside.
  for (const auto& e : std::filesystem::directory_iterator(outside)) {
    const std::string name = e.path().filename().string();
    uploads_outside += name.rfind("up", 0) == 0;
    made_outside += name.rfind("made", 0) == 0;
  }
  EXPECT_EQ(uploads_outside, 0);
  EXPECT_EQ(made_outside, 0);
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
  EXPECT_EQ(read_file(outside + "/secret.txt"), "outside secret");
}
