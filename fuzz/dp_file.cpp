// Fuzzes a file-request session: listings, downloads, uploads with their data and end blocks, deletions,
// directories, CRCs and the firmware request, on a connection logged in as the first byte chooses, against
// a real storage with files in it. The peer acknowledges every block the server sends, so downloads and
// listings run to their end.
//
// Input: byte 0 who logs in (see DP_LOGIN_AS; 0 and 1 count as admin). Then steps, each an op byte and its
// fields; a path is a text (u8 length, bytes) put behind "1:" when bit 7 of the op byte is clear:
//   0 list      u32 id, path            1 download  u32 id, path, u16 block size
//   2 upload    u32 id, path, u16 size, u16 block size
//   3 data      u32 id, u16 block no, text            4 end   u32 id, u16 block no
//   5 remove, 6 create directory, 7 remove directory, 8 CRC    path
//   9 firmware request      10 any file request type (u8 index), u16 seq, text as the body
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_dp.h"

using namespace qx_fuzz;

namespace {

constexpr uint16_t FILE_TYPES[] = {DP_MSG_FILELIST, DP_MSG_FILERECV,   DP_MSG_FILESEND,      DP_MSG_FILE_DATA,
                                   DP_MSG_FILE_END, DP_MSG_FILEREMOVE, DP_MSG_FILECREATEDIR, DP_MSG_FILEREMOVEDIR,
                                   DP_MSG_FILECRC,  DP_MSG_UPGRADEFW,  DP_MSG_CANCEL,        DP_MSG_OK};

std::string path(Reader& in, uint8_t op) {
  const std::string text = in.text();
  return (op & 0x80) ? text : std::to_string(DP_FUZZ_STORAGE_ID) + ":" + text;
}

// The 255-byte path field of listings and transfers.
std::string path_field(const std::string& p) {
  std::string f = p.substr(0, 255);
  f.resize(255, '\0');
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dp_world_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  dp_world_reset();
  Reader in(data, size);
  const uint8_t as = in.u8() % AS_COUNT;
  DpConn conn;
  conn.log_in(as < AS_ADMIN ? AS_ADMIN : as);
  uint16_t seq = 10;
  for (int steps = 0; !in.empty() && conn.open() && steps < 64; ++steps) {
    const uint8_t op = in.u8();
    std::string body;
    uint16_t type = 0;
    switch (op & 0x7f) {
      case 0:
        type = DP_MSG_FILELIST;
        put32(body, 275);
        put32(body, in.u32());
        put32(body, 0);
        body += path_field(path(in, op));
        break;
      case 1:
        type = DP_MSG_FILERECV;
        put32(body, 275);
        put32(body, in.u32());
        body += path_field(path(in, op));
        put32(body, in.u16());
        break;
      case 2:
        type = DP_MSG_FILESEND;
        put32(body, 279);
        put32(body, in.u32());
        body += path_field(path(in, op));
        put32(body, in.u16());
        put32(body, in.u16());
        break;
      case 3: {
        type = DP_MSG_FILE_DATA;
        const uint32_t id = in.u32(), block = in.u16();
        const std::string bytes = in.text();
        put32(body, 24 + static_cast<uint32_t>(bytes.size()));
        put32(body, 20);
        put32(body, id);
        put32(body, block);
        put32(body, 28);
        put32(body, static_cast<uint32_t>(bytes.size()));
        body += bytes;
        break;
      }
      case 4:
        type = DP_MSG_FILE_END;
        put32(body, 16);
        put32(body, in.u32());
        put32(body, in.u16());
        put32(body, 0);
        break;
      case 5:
      case 6:
      case 7:
      case 8: {
        static const uint16_t types[] = {DP_MSG_FILEREMOVE, DP_MSG_FILECREATEDIR, DP_MSG_FILEREMOVEDIR, DP_MSG_FILECRC};
        type = types[(op & 0x7f) - 5];
        const std::string p = path(in, op);
        put32(body, static_cast<uint32_t>(5 + p.size()));
        body += p;
        body.push_back('\0');
        break;
      }
      case 9: type = DP_MSG_UPGRADEFW; break;
      default:
        type = FILE_TYPES[in.u8() % (sizeof FILE_TYPES / sizeof FILE_TYPES[0])];
        seq = in.u16();
        body = in.text();
        break;
    }
    conn.send(type, seq++, body);
    conn.drain(true, 8);
  }
  dp_close_all();
  return 0;
}
