// The file requests: one server-side transaction per request.
#include "server/dp/dp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/crc32.h"
#include "common/db/cnf.h"
#include "common/db/tables.h"
#include "common/log.h"
#include "server/dp/dp_session.h"
#include "server/dp/dp_thread.h"
#include "server/dp/fs_storage.h"
#include "server/dp/tcp_client.h"

namespace {

constexpr uint32_t DIRECTORY_FLAG = 0x200;
constexpr uint32_t ENTRY_BODY = 275;
constexpr size_t MAX_ENTRIES = 65535;  // the answer counts entries in a u16
constexpr size_t NAME_FIELD = 255;

#define DPLOG(level, ...) log_write(level, LOG_CAT_DATA_PROTOCOL, __VA_ARGS__)

// Opens a regular file for reading. Links are not followed, and other kinds
// of file (directories, FIFOs, devices) are refused without blocking.
int open_regular(const FS_PLACE& place, uint64_t* size) {
  const int fd = fs_place_open(place, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Reads up to n bytes (fewer only at the end of the file or on an error).
size_t read_full(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool write_full(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// "<what>: <error text of errno>", cut to 255 characters.
std::string errno_text(const char* what, int error) {
  std::string text = std::string(what) + ": " + std::strerror(error);
  if (text.size() > 255) text.resize(255);
  return text;
}

DP_PACKET_PTR ok_answer(const DP_RX& rx, uint32_t body_length = 0) {
  DP_MESSAGE m = dp_message_new(body_length);
  dp_message_set_header(m, DP_MSG_OK, dp_rx_seq(rx), dp_rx_tunnel(rx));
  return dp_packet_new(std::move(m));
}

DP_PACKET_PTR error_answer(const DP_RX& rx, int32_t code, const std::string& text) {
  return dp_error_answer(text.c_str(), code, dp_rx_seq(rx), dp_rx_tunnel(rx));
}

void finished(DP_TRANSACTION* t, const char* name, DP_TRANSACTION_MANAGER* m) {
  t->state = DP_TRANS_DONE;
  t->progress = 100;
  DPLOG(LOG_INFO, "transaction finished type: %s, id: %u", name, t->id);
  dp_transaction_finish(m, t->id);
}

// Who may do what with files: any logged-in user or communicator may read,
// a lift may only read, and writes need admin or the role's storages right.
// The USER and ROLE rows are read per request so that a changed role or a
// deleted user takes effect at once.
bool file_access_allowed(const TCP_CLIENT* session, bool write) {
  if (!session) return false;
  const int32_t user_id = session_user_id(session);
  if (user_id == 0) return session_lift_id(session) != 0 && !write;
  DB_ROWS rows;
  if (cnf_get(TABLE_TYPE_USER, user_id, &rows, nullptr) != 1 || rows.count <= 0) return false;
  USER_S user;
  std::memcpy(&user, rows.row(0), sizeof user);
  if (!write || (user.user_flags & 1) != 0) return true;
  DB_ROWS roles;
  if (user.role <= 0 || cnf_get(TABLE_TYPE_ROLE, user.role, &roles, nullptr) != 1 || roles.count <= 0) return false;
  ROLE role;
  std::memcpy(&role, roles.row(0), sizeof role);
  return role.storages != 0;
}

// The session gate and (at the request) the access check. True when
// refused: *answer holds the error, the line is logged, the transaction ends.
bool refused(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m, const char* error_line, bool write,
             bool check_access, DP_PACKET_PTR* answer) {
  int32_t code = 0;
  std::string text;
  if (!session_check_transaction(t->session, t->type, &code, &text)) {
  } else if (check_access && !file_access_allowed(t->session, write)) {
    code = DP_ERR_NOT_AUTHORIZED;
    text = dp_error_text(code);
  } else {
    return false;
  }
  *answer = error_answer(rx, code, text);
  DPLOG(LOG_ERR, error_line, text.c_str());
  dp_transaction_set_error(t, code, text.c_str());
  dp_transaction_finish(m, t->id);
  return true;
}

DP_PACKET_PTR file_start(DP_TRANSACTION* t, const char* name) {
  t->state = DP_TRANS_STARTED;
  DPLOG(LOG_INFO, "transaction started type: %s, id: %u", name, t->id);
  return nullptr;
}

// Ends a transaction that received a message it did not expect: failed,
// nothing sent, released at once (with its open file).
DP_PACKET_PTR unexpected(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER* m) {
  t->state = DP_TRANS_FAILED;
  dp_transaction_finish(m, t->id);
  return nullptr;
}

uint32_t granted_block(uint32_t asked) {
  // 0 would never make progress: it gets the full block too.
  return asked == 0 || asked > DP_FILE_MAX_BLOCK ? DP_FILE_MAX_BLOCK : asked;
}

// ---------------------------------------------------------------------------
// Directory listing
// ---------------------------------------------------------------------------

struct FILELIST_SERVER : DP_TRANSACTION {
  std::string directory;
  std::vector<std::vector<uint8_t>> entries;  // pending entry bodies
  size_t next = 0;
  bool listed = false;
};

const char* const LIST_NAME = "filelist_server";
const char* const LIST_ERROR = "File listing error, reason: %s";

DP_PACKET_PTR list_next_entry(FILELIST_SERVER* t, DP_TRANSACTION_MANAGER* m) {
  DP_MESSAGE msg = dp_message_new(ENTRY_BODY);
  dp_message_set_header(msg, DP_MSG_FILELIST_ENTRY, 0, t->tunnel_id);
  std::memcpy(dp_message_body(msg), t->entries[t->next].data(), ENTRY_BODY);
  std::vector<uint8_t>().swap(t->entries[t->next]);
  ++t->next;
  dp_manager_bind_seq(m, msg, t->id);
  return dp_packet_new(std::move(msg));
}

DP_PACKET_PTR filelist_process(DP_TRANSACTION* tx, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<FILELIST_SERVER*>(tx);
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, LIST_ERROR, false, !t->listed, &answer)) return answer;
  const uint16_t type = dp_rx_type(rx);
  if (t->listed) {
    if (type != DP_MSG_OK) return unexpected(t, m);
    if (t->next < t->entries.size()) return list_next_entry(t, m);
    finished(t, LIST_NAME, m);
    return nullptr;
  }
  if (type != DP_MSG_FILELIST) return unexpected(t, m);
  int32_t code = 0;
  std::string text;
  FS_PLACE place;
  if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text)) {
    DPLOG(LOG_ERR, LIST_ERROR, text.c_str());
    dp_transaction_set_error(t, code, text.c_str());
    dp_transaction_finish(m, t->id);
    return error_answer(rx, code, text);
  }
  t->directory = place.local_path;
  // A link to a directory inside the storage is listed like the directory.
  const int dir_fd = fs_place_open(place, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr;
  if (!dir) {
    if (dir_fd >= 0) ::close(dir_fd);
    text = dp_error_text(DP_ERR_DIR_NOT_FOUND);
    DPLOG(LOG_ERR, LIST_ERROR, text.c_str());
    dp_transaction_set_error(t, DP_ERR_DIR_NOT_FOUND, text.c_str());
    dp_transaction_finish(m, t->id);
    return error_answer(rx, DP_ERR_DIR_NOT_FOUND, text);
  }
  while (const dirent* e = ::readdir(dir)) {
    if (t->entries.size() >= MAX_ENTRIES) {
      DPLOG(LOG_WARN, "Directory listing of '%s' cut at %zu entries", t->directory.c_str(), MAX_ENTRIES);
      break;
    }
    std::vector<uint8_t> body(ENTRY_BODY, 0);
    // Type and size of the entry itself: links are not followed.
    struct stat st;
    const bool stated = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && stated && S_ISDIR(st.st_mode));
    uint32_t size = 0;
    if (!is_dir && stated && S_ISREG(st.st_mode))
      size = static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    dp_put_u32le(body.data(), ENTRY_BODY);
    dp_put_u32le(body.data() + 4, t->id);
    dp_put_u32le(body.data() + 8, is_dir ? DIRECTORY_FLAG : 0);
    dp_put_u32le(body.data() + 12, size);
    std::memcpy(body.data() + 16, e->d_name, strnlen(e->d_name, NAME_FIELD - 1));
    t->entries.push_back(std::move(body));
  }
  ::closedir(dir);  // the listing is complete; nothing is left to release
  t->listed = true;

  DP_MESSAGE head = dp_message_new(6);
  dp_message_set_header(head, DP_MSG_FILELIST_ANSWER, dp_rx_seq(rx), dp_rx_tunnel(rx));
  dp_put_u32le(dp_message_body(head), 6);
  dp_put_u16le(dp_message_body(head) + 4, static_cast<uint16_t>(t->entries.size()));
  answer = dp_packet_new(std::move(head));
  if (t->entries.empty()) {
    finished(t, LIST_NAME, m);
    return answer;
  }
  DP_PACKET_PTR first = list_next_entry(t, m);
  answer->second = std::move(first->first);
  return answer;
}

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

struct FILERECV_SERVER : DP_TRANSACTION {
  FILE_FD file;
  uint32_t block_size = DP_FILE_MAX_BLOCK;
  uint32_t file_size = 0;
  uint32_t next_block = 0;
  bool end_sent = false;
  bool end_of_file = false;
  bool requested = false;
};

const char* const RECV_NAME = "filerecv_server";
const char* const RECV_ERROR = "File recv error, reason: %s";

DP_MESSAGE recv_data_block(FILERECV_SERVER* t, DP_TRANSACTION_MANAGER* m) {
  std::vector<uint8_t> data(t->block_size);
  const size_t n = read_full(t->file.fd, data.data(), data.size());
  DP_MESSAGE msg = dp_message_new(24 + static_cast<uint32_t>(n));
  dp_message_set_header(msg, DP_MSG_FILE_DATA, 0, t->tunnel_id);
  uint8_t* b = dp_message_body(msg);
  dp_put_u32le(b, 24 + static_cast<uint32_t>(n));
  dp_put_u32le(b + 4, 20);
  dp_put_u32le(b + 8, t->id);
  dp_put_u32le(b + 12, t->next_block++);
  dp_put_u32le(b + 16, 28);
  dp_put_u32le(b + 20, static_cast<uint32_t>(n));
  if (n) std::memcpy(b + 24, data.data(), n);
  if (t->file_size) t->progress += static_cast<float>(n) / static_cast<float>(t->file_size) * 100.0f;
  if (n < t->block_size) {
    t->progress = 100;
    t->end_of_file = true;
  }
  dp_manager_bind_seq(m, msg, t->id);
  return msg;
}

DP_PACKET_PTR filerecv_process(DP_TRANSACTION* tx, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<FILERECV_SERVER*>(tx);
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, RECV_ERROR, false, !t->requested, &answer)) return answer;
  const uint16_t type = dp_rx_type(rx);
  if (t->requested) {
    if (type == DP_MSG_ERROR) {
      dp_transaction_take_error(t, rx);
      DPLOG(LOG_ERR, RECV_ERROR, t->error_text.c_str());
      dp_transaction_finish(m, t->id);
      return nullptr;
    }
    if (type != DP_MSG_OK) return unexpected(t, m);
    if (t->end_sent) {
      finished(t, RECV_NAME, m);
      return nullptr;
    }
    if (t->end_of_file) {
      DP_MESSAGE end = dp_message_new(16);
      dp_message_set_header(end, DP_MSG_FILE_END, 0, t->tunnel_id);
      dp_put_u32le(dp_message_body(end), 16);
      dp_put_u32le(dp_message_body(end) + 4, t->id);
      dp_put_u32le(dp_message_body(end) + 8, t->next_block++);
      dp_manager_bind_seq(m, end, t->id);
      t->end_sent = true;
      t->file.close();
      return dp_packet_new(std::move(end));
    }
    return dp_packet_new(recv_data_block(t, m));
  }
  if (type != DP_MSG_FILERECV) return unexpected(t, m);
  t->requested = true;
  int32_t code = 0;
  std::string text;
  FS_PLACE place;
  if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text)) {
    DPLOG(LOG_ERR, RECV_ERROR, text.c_str());
    dp_transaction_set_error(t, code, text.c_str());
    dp_transaction_finish(m, t->id);
    return error_answer(rx, code, text);
  }
  uint32_t asked = 0;
  dp_rx_u32(rx, 263, &asked);  // a request without it asks for nothing: the full block
  t->block_size = granted_block(asked);
  uint64_t size = 0;
  t->file.fd = open_regular(place, &size);
  code = DP_ERR_FILE_NOT_FOUND;
  if (t->file.open() && size > 0xFFFFFFFFu) {
    // Its length does not fit the answer's size field.
    t->file.close();
    code = DP_ERR_CANNOT_OPEN_FILE;
  }
  if (!t->file.open()) {
    text = dp_error_text(code);
    dp_transaction_set_error(t, code, text.c_str());
    dp_transaction_finish(m, t->id);
    DPLOG(LOG_ERR, "File recv error, reason: %s, filename: %s", text.c_str(), place.local_path.c_str());
    return error_answer(rx, code, text);
  }
  t->file_size = static_cast<uint32_t>(size);
  DP_MESSAGE head = dp_message_new(12);
  dp_message_set_header(head, DP_MSG_FILERECV_ANSWER, dp_rx_seq(rx), dp_rx_tunnel(rx));
  dp_put_u32le(dp_message_body(head), 12);
  dp_put_u32le(dp_message_body(head) + 4, t->block_size);
  dp_put_u32le(dp_message_body(head) + 8, t->file_size);
  answer = dp_packet_new(std::move(head));
  answer->second = recv_data_block(t, m);
  return answer;
}

// ---------------------------------------------------------------------------
// Upload
// ---------------------------------------------------------------------------

struct FILESEND_SERVER : DP_TRANSACTION {
  FILE_FD file;
  uint32_t announced_size = 0;
  uint64_t written = 0;
  uint32_t next_block = 0;
};

const char* const SEND_NAME = "filesend_server";
const char* const SEND_ERROR = "File send error, reason: %s";
const char* const ORDER_ERROR = "Data ordering error, order: %d, packet: %d.";

DP_PACKET_PTR send_fail(FILESEND_SERVER* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m, int32_t code,
                        const std::string& text) {
  dp_transaction_set_error(t, code, text.c_str());
  dp_transaction_finish(m, t->id);
  return error_answer(rx, code, text);
}

DP_PACKET_PTR filesend_process(DP_TRANSACTION* tx, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<FILESEND_SERVER*>(tx);
  DP_PACKET_PTR answer;
  const uint16_t type = dp_rx_type(rx);
  // Rights are checked once, at the request; the gate on every message.
  const bool request = type == DP_MSG_FILESEND && !t->file.open();
  if (refused(t, rx, m, SEND_ERROR, true, request, &answer)) return answer;
  const char* order_text = dp_error_text(DP_ERR_PACKET_ORDER);

  if (request) {
    int32_t code = 0;
    std::string text;
    FS_PLACE place;
    if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text)) {
      DPLOG(LOG_ERR, SEND_ERROR, text.c_str());
      return send_fail(t, rx, m, code, text);
    }
    t->file.fd = fs_place_open(place, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0640);
    struct stat st;
    if (t->file.open() && (::fstat(t->file.fd, &st) != 0 || !S_ISREG(st.st_mode))) t->file.close();
    if (!t->file.open()) {
      text = dp_error_text(DP_ERR_CANNOT_OPEN_FILE);
      DPLOG(LOG_ERR, "File send error, reason: %s, filename: %s", text.c_str(), place.local_path.c_str());
      return send_fail(t, rx, m, DP_ERR_CANNOT_OPEN_FILE, text);
    }
    ::fcntl(t->file.fd, F_SETFL, ::fcntl(t->file.fd, F_GETFL) & ~O_NONBLOCK);
    uint32_t asked = 0;
    dp_rx_u32(rx, 263, &t->announced_size);  // present: the path check read it
    dp_rx_u32(rx, 267, &asked);
    answer = ok_answer(rx, 8);
    dp_put_u32le(dp_message_body(answer->first), 8);
    dp_put_u32le(dp_message_body(answer->first) + 4, granted_block(asked));
    return answer;
  }
  if (!t->file.open()) return nullptr;  // stray message before the request: ignored

  if (type == DP_MSG_FILE_DATA) {
    uint32_t block = 0, count_offset = 0, count = 0;
    const bool framed = dp_rx_u32(rx, 12, &block) && dp_rx_u32(rx, 4, &count_offset) && count_offset <= 0xFFFFFFFBu &&
                        dp_rx_u32(rx, count_offset, &count);
    const uint8_t* data = framed ? dp_rx_body(rx, count_offset + 4, count) : nullptr;
    const uint32_t expected = t->next_block++;
    if (!framed || block != expected || (!data && count)) {
      // A block out of order, or one whose data would lie outside the message.
      DPLOG(LOG_ERR, ORDER_ERROR, static_cast<int>(block), static_cast<int>(t->next_block));
      return send_fail(t, rx, m, DP_ERR_PACKET_ORDER, order_text);
    }
    if (t->written + count > t->announced_size) {
      // More than announced would bypass the storage's quota check.
      DPLOG(LOG_ERR, SEND_ERROR, FS_TEXT_NO_ROOM);
      return send_fail(t, rx, m, DP_ERR_STORAGE, FS_TEXT_NO_ROOM);
    }
    if (count && !write_full(t->file.fd, data, count)) {
      const std::string text = dp_error_text(DP_ERR_CANNOT_OPEN_FILE);
      DPLOG(LOG_ERR, SEND_ERROR, text.c_str());
      return send_fail(t, rx, m, DP_ERR_CANNOT_OPEN_FILE, text);
    }
    t->written += count;
    if (t->announced_size) t->progress += static_cast<float>(count) / static_cast<float>(t->announced_size) * 100.0f;
    return ok_answer(rx);
  }
  if (type == DP_MSG_FILE_END) {
    uint32_t block = 0;
    const bool framed = dp_rx_u32(rx, 8, &block);
    const uint32_t expected = t->next_block++;
    if (!framed || block != expected) {
      DPLOG(LOG_ERR, ORDER_ERROR, static_cast<int>(block), static_cast<int>(t->next_block));
      return send_fail(t, rx, m, DP_ERR_PACKET_ORDER, order_text);
    }
    t->file.close();
    answer = ok_answer(rx);
    finished(t, SEND_NAME, m);
    return answer;
  }
  return nullptr;  // any other message is ignored
}

// ---------------------------------------------------------------------------
// Single-exchange requests
// ---------------------------------------------------------------------------

const char* const REMOVE_NAME = "fileremove_server";
const char* const REMOVE_ERROR = "file remove trans error, reason: %s";
const char* const DIR_NAME = "filecreatedir_server";
const char* const DIR_ERROR = "file create dir trans error, reason: %s";
const char* const CRC_NAME = "filecrc_server";
const char* const CRC_ERROR = "File CRC error, reason: %s";
const char* const UPGRADE_NAME = "upgradefw_server";
const char* const UPGRADE_ERROR = "Upgrade firmware error, reason: %s";

DP_PACKET_PTR single_fail(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m, const char* line, int32_t code,
                          const std::string& text) {
  DPLOG(LOG_ERR, line, text.c_str());
  dp_transaction_set_error(t, code, text.c_str());
  dp_transaction_finish(m, t->id);
  return error_answer(rx, code, text);
}

DP_PACKET_PTR fileremove_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, REMOVE_ERROR, true, true, &answer)) return answer;
  if (dp_rx_type(rx) != DP_MSG_FILEREMOVE) return unexpected(t, m);
  int32_t code = 0;
  std::string text, name;
  FS_PLACE place;
  if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text))
    return single_fail(t, rx, m, REMOVE_ERROR, code, text);
  FILE_FD parent;
  parent.fd = fs_place_parent(place, &name);
  // Files only: a directory is not removed by this request.
  if (!parent.open() || ::unlinkat(parent.fd, name.c_str(), 0) != 0)
    return single_fail(t, rx, m, REMOVE_ERROR, DP_ERR_FILE_REMOVE, errno_text("file remove error", errno));
  answer = ok_answer(rx);
  finished(t, REMOVE_NAME, m);
  return answer;
}

// Directory creation (262) and removal (266).
DP_PACKET_PTR filedir_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, DIR_ERROR, true, true, &answer)) return answer;
  const uint16_t type = dp_rx_type(rx);
  if (type != DP_MSG_FILECREATEDIR && type != DP_MSG_FILEREMOVEDIR) return unexpected(t, m);
  const char* what = "directory was not created";
  int32_t code = 0;
  std::string text, name;
  FS_PLACE place;
  if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text))
    return single_fail(t, rx, m, DIR_ERROR, DP_ERR_UNKNOWN_TUNNEL, std::string(what) + ": " + text);
  if (place.components.empty())  // the storage itself is neither made nor removed here
    return single_fail(t, rx, m, DIR_ERROR, DP_ERR_UNKNOWN_TUNNEL, std::string(what) + ": " + FS_TEXT_INVALID_PATH);
  FILE_FD parent;
  parent.fd = fs_place_parent(place, &name);
  const bool failed =
      !parent.open() || (type == DP_MSG_FILECREATEDIR ? ::mkdirat(parent.fd, name.c_str(), 0755)
                                                      : ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR)) != 0;
  if (failed) return single_fail(t, rx, m, DIR_ERROR, DP_ERR_UNKNOWN_TUNNEL, errno_text(what, errno));
  answer = ok_answer(rx);
  finished(t, DIR_NAME, m);
  return answer;
}

// ---------------------------------------------------------------------------
// CRC
// ---------------------------------------------------------------------------

// A CRC reads its whole file. A file that fits in one piece is read and
// answered in its request's own step, as every single-exchange request is, so
// a burst of them never piles up as requests in progress. A larger file is
// computed in pieces between turns of the network thread (dp_file_work), so
// it holds no other request: the connections with CRCs in progress take their
// turns in a ring, one piece each, and within a connection its CRCs take the
// connection's pieces in turn. A client with many CRCs thus gets no more of
// the reading than one with a single CRC. A transaction leaves its queue when
// it is released, so a connection that closes, or a server that stops, drops
// its CRCs at once.
struct CRC_CONNECTION;

// An intrusive list in turn order; T has prev and next.
template <typename T>
struct CRC_RING {
  T* first = nullptr;
  T* last = nullptr;
  size_t count = 0;

  void push_back(T* e) {
    e->prev = last;
    e->next = nullptr;
    (last ? last->next : first) = e;
    last = e;
    ++count;
  }
  void unlink(T* e) {
    (e->prev ? e->prev->next : first) = e->next;
    (e->next ? e->next->prev : last) = e->prev;
    e->prev = e->next = nullptr;
    --count;
  }
  // The first takes its place behind the others.
  void rotate() {
    if (first == last) return;
    T* e = first;
    unlink(e);
    push_back(e);
  }
};

struct FILECRC_SERVER : DP_TRANSACTION {
  ~FILECRC_SERVER() override;

  FILE_FD file;
  uint32_t crc = 0;
  uint64_t size = 0;                // at the request: chooses the way, and the progress
  uint64_t done = 0;                // bytes read so far
  uint16_t seq = 0;                 // the request's, for the answer
  CRC_CONNECTION* queue = nullptr;  // while it waits for pieces
  FILECRC_SERVER* prev = nullptr;
  FILECRC_SERVER* next = nullptr;
};

// One connection's CRCs in progress.
struct CRC_CONNECTION {
  DP_TRANSACTION_MANAGER* owner = nullptr;
  CRC_RING<FILECRC_SERVER> crcs;
  CRC_CONNECTION* prev = nullptr;
  CRC_CONNECTION* next = nullptr;
};

// Bytes read per piece, and the time one turn gives to CRCs in all.
constexpr size_t CRC_PIECE = 64 * 1024;
constexpr auto CRC_TURN_BUDGET = std::chrono::microseconds(2000);

// The connections with CRCs in progress (network thread only). A connection's
// entry lives while it has a CRC waiting; map nodes keep their address. One
// buffer serves every read: a piece, or a small file and the byte past it.
struct CRC_WORK {
  std::unordered_map<const DP_TRANSACTION_MANAGER*, CRC_CONNECTION> by_owner;
  CRC_RING<CRC_CONNECTION> turns;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(CRC_PIECE + 1);
};
CRC_WORK g_crc_work;

void crc_enqueue(FILECRC_SERVER* t) {
  CRC_CONNECTION& c = g_crc_work.by_owner[t->owner];
  if (!c.crcs.first) {
    c.owner = t->owner;
    g_crc_work.turns.push_back(&c);
  }
  c.crcs.push_back(t);
  t->queue = &c;
}

// Takes t off its connection's queue; a connection left without CRCs leaves
// the turns.
void crc_dequeue(FILECRC_SERVER* t) {
  CRC_CONNECTION* c = t->queue;
  if (!c) return;
  c->crcs.unlink(t);
  t->queue = nullptr;
  if (c->crcs.first) return;
  g_crc_work.turns.unlink(c);
  g_crc_work.by_owner.erase(c->owner);
}

FILECRC_SERVER::~FILECRC_SERVER() { crc_dequeue(this); }

// Reads and adds the next piece, up to n bytes (at most CRC_PIECE + 1); true
// when the file has ended (a short read, as when it shrank meanwhile, or a
// read error: the CRC covers what was read).
bool crc_piece(FILECRC_SERVER* t, size_t n) {
  uint8_t* buffer = g_crc_work.buffer.data();
  const size_t got = read_full(t->file.fd, buffer, n);
  if (got) t->crc = crc32_compute(buffer, static_cast<uint32_t>(got), t->crc);
  t->done += got;
  if (t->size) t->progress = static_cast<float>(static_cast<double>(t->done) / static_cast<double>(t->size) * 100.0);
  t->last_activity = libwrap_ms_tick();  // working, not dead: the sweep leaves it alone
  return got < n;
}

// The answer of a complete CRC; finishes (and so releases) t.
DP_PACKET_PTR crc_finish(FILECRC_SERVER* t) {
  DP_MESSAGE message = dp_message_new(8);
  dp_message_set_header(message, DP_MSG_FILECRC_ANSWER, t->seq, t->tunnel_id);
  dp_put_u32le(dp_message_body(message), 8);
  dp_put_u32le(dp_message_body(message) + 4, t->crc);
  DP_PACKET_PTR answer = dp_packet_new(std::move(message));
  finished(t, CRC_NAME, t->owner);
  return answer;
}

DP_PACKET_PTR filecrc_process(DP_TRANSACTION* tx, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  auto* t = static_cast<FILECRC_SERVER*>(tx);
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, CRC_ERROR, false, true, &answer)) return answer;
  if (dp_rx_type(rx) != DP_MSG_FILECRC || t->queue) return unexpected(t, m);
  int32_t code = 0;
  std::string text;
  FS_PLACE place;
  if (!fs_resolve_request_place(t->session, t->type, rx, &place, &code, &text))
    return single_fail(t, rx, m, CRC_ERROR, DP_ERR_FILE_NOT_FOUND, text);
  t->file.fd = open_regular(place, &t->size);
  if (!t->file.open()) {
    text = dp_error_text(DP_ERR_FILE_NOT_FOUND);
    std::printf("%s - '%s'\n", text.c_str(), log_visible_text(place.local_path).c_str());
    std::fflush(stdout);
    dp_transaction_set_error(t, DP_ERR_FILE_NOT_FOUND, text.c_str());
    dp_transaction_finish(m, t->id);
    DPLOG(LOG_ERR, "File CRC error, reason: %s, filename: %s", text.c_str(), place.local_path.c_str());
    return error_answer(rx, DP_ERR_FILE_NOT_FOUND, text);
  }
  t->seq = dp_rx_seq(rx);
  if (t->size <= CRC_PIECE) {
    // One read a byte longer than the file meets its end; a file that grew
    // since it was opened goes on in pieces like a large one.
    if (crc_piece(t, static_cast<size_t>(t->size) + 1)) return crc_finish(t);
  }
  crc_enqueue(t);
  return nullptr;  // dp_file_work answers once the whole file is read
}

DP_PACKET_PTR upgradefw_process(DP_TRANSACTION* t, const DP_RX& rx, DP_TRANSACTION_MANAGER* m) {
  DP_PACKET_PTR answer;
  if (refused(t, rx, m, UPGRADE_ERROR, false, false, &answer)) return answer;
  answer = ok_answer(rx);
  finished(t, UPGRADE_NAME, m);
  return answer;
}

DP_PACKET_PTR list_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, LIST_NAME); }
DP_PACKET_PTR recv_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, RECV_NAME); }
DP_PACKET_PTR send_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, SEND_NAME); }
DP_PACKET_PTR remove_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, REMOVE_NAME); }
DP_PACKET_PTR dir_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, DIR_NAME); }
DP_PACKET_PTR crc_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, CRC_NAME); }
DP_PACKET_PTR upgrade_start(DP_TRANSACTION* t, DP_TRANSACTION_MANAGER*) { return file_start(t, UPGRADE_NAME); }

}  // namespace

// The records' own members (files, pending entries) are released by their
// destructors when the transaction is freed, which closes any open file.
DP_TRANSACTION* filelist_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<FILELIST_SERVER>(DP_TT_FILELIST, list_start, filelist_process);
}
DP_TRANSACTION* filerecv_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<FILERECV_SERVER>(DP_TT_FILERECV, recv_start, filerecv_process);
}
DP_TRANSACTION* filesend_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<FILESEND_SERVER>(DP_TT_FILESEND, send_start, filesend_process);
}
DP_TRANSACTION* fileremove_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<DP_TRANSACTION>(DP_TT_FILEOP, remove_start, fileremove_process);
}
DP_TRANSACTION* filecreatedir_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<DP_TRANSACTION>(DP_TT_FILEOP, dir_start, filedir_process);
}
DP_TRANSACTION* fileremovedir_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<DP_TRANSACTION>(DP_TT_FILEOP, dir_start, filedir_process);
}
DP_TRANSACTION* filecrc_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<FILECRC_SERVER>(DP_TT_FILEOP, crc_start, filecrc_process);
}
DP_TRANSACTION* upgradefw_server(DP_TRANSACTION_MANAGER*) {
  return dp_server_transaction<DP_TRANSACTION>(DP_TT_UPGRADEFW, upgrade_start, upgradefw_process);
}

bool dp_file_work_pending() { return g_crc_work.turns.first != nullptr; }

void dp_file_work() {
  DP_THREAD_CHECK();
  if (!g_crc_work.turns.first) return;
  const auto deadline = std::chrono::steady_clock::now() + CRC_TURN_BUDGET;
  // A piece of each connection in turn, and of each of its CRCs in turn: the
  // first goes to the back after its piece, and the next turn goes on where
  // this one ended.
  size_t passed = 0;  // connections in a row that were passed over
  while (g_crc_work.turns.first && passed < g_crc_work.turns.count) {
    CRC_CONNECTION* c = g_crc_work.turns.first;
    g_crc_work.turns.rotate();
    FILECRC_SERVER* t = c->crcs.first;
    if (!session_is_open(t->session)) {
      // The connection is being closed, which releases its CRCs this turn.
      ++passed;
      continue;
    }
    passed = 0;
    if (crc_piece(t, CRC_PIECE)) {
      crc_dequeue(t);  // may end c
      DP_TRANSACTION_MANAGER* m = t->owner;
      DP_PACKET_PTR answer = crc_finish(t);  // releases t
      dp_manager_queue_packet(m, std::move(answer));
    } else {
      c->crcs.rotate();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
}

void dp_file_register() {
  dp_register_request(DP_MSG_FILELIST, filelist_server);
  dp_register_request(DP_MSG_FILERECV, filerecv_server);
  dp_register_request(DP_MSG_FILESEND, filesend_server);
  dp_register_request(DP_MSG_FILEREMOVE, fileremove_server);
  dp_register_request(DP_MSG_FILECREATEDIR, filecreatedir_server);
  dp_register_request(DP_MSG_FILEREMOVEDIR, fileremovedir_server);
  dp_register_request(DP_MSG_FILECRC, filecrc_server);
  dp_register_request(DP_MSG_UPGRADEFW, upgradefw_server);
}
