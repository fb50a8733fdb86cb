"""File requests against the real QuorvexServer over TCP, with a peer written
from the wire description: a storage made through the configuration
requests, upload in blocks, listing, download, CRC, delete, the rights of a
lift-free reader, a connection dropped mid-download, a burst of CRCs of small
files, CRCs of large files shared fairly between clients, and the CRC of a
large file, which holds no other connection, ends with its connection and
does not hold up a stop.

Bodies (little-endian, offsets in the body):
  256 {u32 275, u32 trans id, u32 0, dir[255]}  -> 0x8100 {6, u16 n}, then n x 264
      {275, trans id, flags (0x200 dir), size, name[255], 0}, each acknowledged by OK
  257 {u32 275, u32 trans id, path[255], u32 block}  -> 0x8101 {12, block, size}, then
      259 {24+n, 20, trans id, block no, 28, n, data} and 260 {16, trans id, blocks, 0},
      each acknowledged by OK
  258 {u32 279, u32 trans id, path[255], u32 size, u32 block}  -> OK {8, block}; the
      client sends 259 blocks and a 260, each answered by OK
  261/262/265/266 {u32 len, path NUL}  -> OK / 0x8103 {8, crc}
"""
import os
import struct
import sys
import time
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "dp_tools"))
import dp_client as dp  # noqa: E402
import dp_cnf_peer as cp  # noqa: E402

FILELIST, FILERECV, FILESEND, FILE_DATA, FILE_END = 256, 257, 258, 259, 260
FILEREMOVE, FILECREATEDIR, FILELIST_ENTRY, FILECRC, UPGRADEFW = 261, 262, 264, 265, 6
FILELIST_ANSWER, FILERECV_ANSWER, FILECRC_ANSWER = 0x8100, 0x8101, 0x8103
T_FS_STORAGE = 21


def field(path):
    return path.encode().ljust(255, b"\0")


def list_body(trans_id, path):
    return struct.pack("<III", 275, trans_id, 0) + field(path)


def recv_body(trans_id, path, block):
    return struct.pack("<II", 275, trans_id) + field(path) + struct.pack("<I", block)


def send_body(trans_id, path, size, block):
    return struct.pack("<II", 279, trans_id) + field(path) + struct.pack("<II", size, block)


def data_body(trans_id, block, data):
    return struct.pack("<IIIIII", 24 + len(data), 20, trans_id, block, 28, len(data)) + data


def end_body(trans_id, block):
    return struct.pack("<IIII", 16, trans_id, block, 0)


def path_body(path):
    raw = path.encode() + b"\0"
    return struct.pack("<I", 4 + len(raw)) + raw


@pytest.fixture(scope="module")
def server():
    s = cp.RealServer()
    try:
        s.wait_listening()
        yield s
    finally:
        code = s.stop()
        out = s.output()
        s.cleanup()
        assert "Sanitizer" not in out, out
        assert code == 0, out


def make_storage(server):
    """A storage below the default root: (storage id, its directory)."""
    admin = server.connect()
    m = admin.request(UPGRADEFW, b"", timeout=5)
    assert m.type == dp.MSG_OK, m
    root = os.path.join(server.data, "storage") + "/"
    row = cp.record(T_FS_STORAGE, 0, [(8, "files"), (112, root), (212, "files"), (722, struct.pack("<q", -1))])
    m = admin.insert(T_FS_STORAGE, row)
    assert m.type == cp.INSERT_ANSWER, m
    storage_id = m.word(4)
    directory = os.path.join(root, "files")
    os.makedirs(directory, exist_ok=True)  # storage directories are made at the next start
    admin.close()
    return storage_id, directory


@pytest.fixture(scope="module")
def storage(server):
    return make_storage(server)


CRC_STARTED = "transaction started type: filecrc_server"
CRC_FINISHED = "transaction finished type: filecrc_server"


def sparse_file(path, size):
    """A file of size bytes that takes next to no disk: holes, with random data at its start, middle and end."""
    with open(path, "wb") as f:
        f.truncate(size)
        for at in (0, size // 2 + 12345, size - 70001):
            f.seek(at)
            f.write(os.urandom(70001))


def file_crc(path):
    crc = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            crc = zlib.crc32(block, crc)
    return crc


def wait_log_count(server, text, count, timeout=60):
    deadline = time.monotonic() + timeout
    while server.log().count(text) < count:
        assert time.monotonic() < deadline, f"{count}x not logged: {text}"
        time.sleep(0.01)


def ask_crc(server, peer, path):
    """Sends a CRC request and returns once the server has taken it up."""
    started = server.log().count(CRC_STARTED)
    peer.send(FILECRC, peer.next_seq(), path_body(path))
    wait_log_count(server, CRC_STARTED, started + 1)


def send_crcs(peer, path, seqs):
    """CRC requests of one file with these seqs, all in one write."""
    peer.send_raw(b"".join(dp.frame(dp.message(FILECRC, seq, path_body(path))) for seq in seqs))


def answers_now(peer, seconds=0.05):
    """What has arrived for the peer other than change notifications (acknowledged) and keep-alives."""
    out = []
    for m in peer.receive(seconds):
        if m.type == cp.NOTIFY:
            peer.send(dp.MSG_OK, m.seq)
        elif m.type != dp.KEEPALIVE_TYPE:
            out.append(m)
    return out


def open_on(pid, name):
    """How many descriptors of the process name a file that ends with name."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").endswith(name)
        except OSError:
            pass
    return n


def download(peer, path, block=1024, trans_id=31):
    peer.send(FILERECV, peer.next_seq(), recv_body(trans_id, path, block))
    head = peer.take()
    if head.type == dp.MSG_ERROR:
        return head, b""
    assert head.type == FILERECV_ANSWER, head
    data = b""
    while True:
        m = peer.take()
        if m.type == FILE_END:
            peer.send(dp.MSG_OK, m.seq)
            return head, data
        assert m.type == FILE_DATA and m.word(8) == trans_id, m
        data += m.body[24:24 + m.word(20)]
        peer.send(dp.MSG_OK, m.seq)


def test_upload_list_download_crc_and_delete(server, storage):
    storage_id, directory = storage
    peer = server.connect()
    content = bytes(range(256)) * 12  # 3072 bytes: three full blocks
    m = peer.request(FILESEND, send_body(5, f"{storage_id}:\\file.bin", len(content), 4096))
    assert m.type == dp.MSG_OK and m.word(4) == 1024, m
    for i in range(3):
        m = peer.request(FILE_DATA, data_body(5, i, content[i * 1024:(i + 1) * 1024]))
        assert m.type == dp.MSG_OK and m.body == b"", m
    assert peer.request(FILE_END, end_body(5, 3)).type == dp.MSG_OK
    with open(os.path.join(directory, "file.bin"), "rb") as f:
        assert f.read() == content

    peer.send(FILELIST, peer.next_seq(), list_body(8, f"{storage_id}:"))
    head = peer.take()
    assert head.type == FILELIST_ANSWER and struct.unpack_from("<H", head.body, 4)[0] == 3, head
    names = {}
    for _ in range(3):
        e = peer.take()
        assert e.type == FILELIST_ENTRY and len(e.body) == 275 and e.word(4) == 8, e
        names[e.body[16:].split(b"\0")[0].decode()] = (e.word(8), e.word(12))
        peer.send(dp.MSG_OK, e.seq)
    assert names == {".": (0x200, 0), "..": (0x200, 0), "file.bin": (0, 3072)}
    assert peer.quiet(0.3)

    head, data = download(peer, f"{storage_id}:file.bin")
    assert head.word(8) == 3072 and data == content
    m = peer.request(FILECRC, path_body(os.path.join(directory, "file.bin")))
    assert m.type == FILECRC_ANSWER and m.word(4) == zlib.crc32(content), m
    assert peer.request(FILEREMOVE, path_body(f"{storage_id}:file.bin")).type == dp.MSG_OK
    assert not os.path.exists(os.path.join(directory, "file.bin"))

    # Escapes and files outside every storage are refused.
    m, _ = download(peer, f"{storage_id}:..\\..\\config.db")
    assert (m.error_code, m.error_text) == (12, "invalid path")
    m, _ = download(peer, "config.db")
    assert (m.error_code, m.error_text) == (12, "storage not founded.")
    peer.close()


def test_user_without_the_storages_right_reads_but_cannot_write(server, storage):
    storage_id, directory = storage
    with open(os.path.join(directory, "r.txt"), "wb") as f:
        f.write(b"readable")
    admin = server.connect()
    role = cp.record(3, 0, [(8, "readers")])
    role_id = admin.insert(3, role).word(4)
    user = cp.record(2, 0, [(8, "fsreader"), (40, "pw-1"), (708, role_id)])
    assert admin.insert(2, user).type == cp.INSERT_ANSWER
    admin.close()
    peer = server.connect(name="fsreader", password="pw-1")
    _, data = download(peer, f"{storage_id}:r.txt")
    assert data == b"readable"
    for mtype, body in [(FILESEND, send_body(3, f"{storage_id}:w.txt", 1, 1024)),
                        (FILEREMOVE, path_body(f"{storage_id}:r.txt")),
                        (FILECREATEDIR, path_body(f"{storage_id}:d"))]:
        m = peer.request(mtype, body)
        assert (m.type, m.error_code, m.error_text) == (dp.MSG_ERROR, 10, "not authorized"), m
    assert os.path.exists(os.path.join(directory, "r.txt"))
    peer.close()


def test_dropped_connection_mid_download_releases_the_file(server, storage):
    storage_id, directory = storage
    with open(os.path.join(directory, "big.bin"), "wb") as f:
        f.write(os.urandom(50000))
    pid = server.proc.pid

    def open_on_big():
        n = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").endswith("big.bin")
            except OSError:
                pass
        return n

    peer = server.connect()
    peer.send(FILERECV, peer.next_seq(), recv_body(44, f"{storage_id}:big.bin", 1024))
    assert peer.take().type == FILERECV_ANSWER
    assert peer.take().type == FILE_DATA
    assert open_on_big() == 1
    peer.close()
    deadline = time.monotonic() + 30
    while open_on_big() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert open_on_big() == 0


def test_a_path_with_a_line_break_starts_no_line_of_its_own(server, storage):
    storage_id, directory = storage
    forged = "[2026-12-15 00:00:00.000 err  TCP] FORGED LINE"
    name = "no-dir/x\n" + forged
    peer = server.connect()
    m = peer.request(FILESEND, send_body(6, f"{storage_id}:{name}", 1, 1024))
    assert (m.type, m.error_code) == (dp.MSG_ERROR, 13), m
    m, _ = download(peer, f"{storage_id}:{name}")
    assert (m.type, m.error_code) == (dp.MSG_ERROR, 12), m
    m = peer.request(FILECRC, path_body(os.path.join(directory, name)))
    assert (m.type, m.error_code) == (dp.MSG_ERROR, 12), m
    peer.close()
    log, out = server.log(), server.output()
    # Each refusal names the path within its own line, the line break shown.
    shown = os.path.join(directory, "no-dir/x\\n" + forged)
    for line in (f"File send error, reason: cannot open the file, filename: {shown}\n",
                 f"File recv error, reason: file was not found, filename: {shown}\n",
                 f"File CRC error, reason: file was not found, filename: {shown}\n"):
        assert line in log, log
    assert f"file was not found - '{shown}'\n" in out, out
    assert "\n" + forged not in log and "\n" + forged not in out


@pytest.mark.parametrize("size", [0, 100, 40 << 10, 64 << 10])
def test_a_burst_of_small_file_crcs_is_answered_in_full_and_in_order(server, storage, size):
    """More CRC requests than a connection may have in progress, in one write: a file of one piece is read in its
    request's own step, so none is refused and the answers keep the order of the requests."""
    data = os.urandom(size)
    path = os.path.join(storage[1], f"small-{size}.bin")
    with open(path, "wb") as f:
        f.write(data)
    peer = server.connect()
    seqs = [peer.next_seq() for _ in range(2000)]
    send_crcs(peer, path, seqs)
    got = [peer.take(timeout=60) for _ in seqs]
    outcome = [(m.type, m.seq, m.word(4) if m.type == FILECRC_ANSWER else m.error_code) for m in got]
    assert outcome == [(FILECRC_ANSWER, seq, zlib.crc32(data)) for seq in seqs]
    assert answers_now(peer) == []
    peer.close()


def test_a_client_with_many_crcs_takes_no_more_of_the_reading_than_one_with_a_single_crc(server, storage):
    """The pieces go round the connections, then round each connection's CRCs: one CRC of a file as large as
    each of another client's eight ends long before any of those eight."""
    path = os.path.join(storage[1], "shared.bin")
    sparse_file(path, 64 << 20)
    crc = file_crc(path)
    busy, other = server.connect(), server.connect()
    seqs = [busy.next_seq() for _ in range(8)]
    send_crcs(busy, path, seqs)
    m = other.request(FILECRC, path_body(path), timeout=300)
    assert m.type == FILECRC_ANSWER and m.word(4) == crc, m
    assert answers_now(busy) == []
    got = [busy.take(timeout=300) for _ in seqs]
    assert [(m.type, m.seq, m.word(4)) for m in got] == [(FILECRC_ANSWER, seq, crc) for seq in seqs]
    busy.close()
    other.close()


@pytest.fixture(scope="module")
def huge(storage):
    """A 2 GiB file in the storage: its CRC takes seconds."""
    path = os.path.join(storage[1], "huge.bin")
    sparse_file(path, 2 << 30)
    return path


def test_the_crc_of_a_large_file_holds_no_other_connection(server, huge):
    asker, other = server.connect(), server.connect()
    ask_crc(server, asker, huge)
    # The other connection is served while the CRC reads: its answers come first.
    for _ in range(3):
        m = other.get_item(cp.T_USER, 1)
        assert m.type == dp.MSG_OK, m
        assert answers_now(asker) == []
    m = asker.take(timeout=300)
    assert m.type == FILECRC_ANSWER and m.word(0) == 8, m
    assert m.word(4) == file_crc(huge), m  # read in many pieces, holes included
    other.close()
    asker.close()


def test_a_connection_closed_during_its_crc_leaves_nothing_behind(server, huge):
    pid = server.proc.pid
    finished = server.log().count(CRC_FINISHED)
    peer = server.connect()
    ask_crc(server, peer, huge)
    deadline = time.monotonic() + 30
    while open_on(pid, "huge.bin") == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert open_on(pid, "huge.bin") == 1
    peer.close()
    deadline = time.monotonic() + 30
    while open_on(pid, "huge.bin") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert open_on(pid, "huge.bin") == 0
    # Given up, not finished: no late answer, no finished line.
    assert server.log().count(CRC_FINISHED) == finished
    other = server.connect()
    assert other.get_item(cp.T_USER, 1).type == dp.MSG_OK
    other.close()


def test_a_stop_during_a_crc_is_not_held_up_by_it():
    s = cp.RealServer()
    try:
        s.wait_listening()
        _, directory = make_storage(s)
        path = os.path.join(directory, "larger.bin")
        sparse_file(path, 8 << 30)
        peer = s.connect()
        ask_crc(s, peer, path)
        code = s.stop()
        out = s.output()
        assert code == 0, out
        assert "Sanitizer" not in out, out
        # The server stopped while the CRC was still reading: the connection ends without its answer.
        got, deadline = [], time.monotonic() + 10
        while not peer.closed and time.monotonic() < deadline:
            got += peer.receive(deadline - time.monotonic())
        assert peer.closed
        assert all(m.type != FILECRC_ANSWER for m in got), got
        assert s.log().count(CRC_FINISHED) == 0
        peer.close()
    finally:
        s.cleanup()
