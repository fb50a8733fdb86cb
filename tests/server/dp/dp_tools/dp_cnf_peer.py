"""The configuration requests and change notifications of the Data protocol,
written from the wire description, and the real QuorvexServer under a
temporary root for the tests that drive it.

Bodies (little-endian, offsets in the body):
  768 {u32 9, u8 table, u32 id}            -> OK {13+n, 13, table, id, row}
  769 {u32 17, u32 trans id, u8 table, u32 limit, u32 offset}
      -> OK {17, table, total, count, row size}, then 786 chunks
         {21+k*rs, 21, trans id, table, k, rs, rows}, each acknowledged by OK
  770/771 {u32 r, u32 0, u8 table, row @r}  -> 0x8302 {8, new id} / OK
  772 {u32 9, u8 table, u32 id}            -> OK
  784 {u32 len, u32 0, u32 count, items}   -> 0x8310 / 0x8311 {12+sum, 12, count, answers}
  785 {u32 12, u32 12, u32 count, count x {u32 13, u8 table, u32 id, u32 state}}
"""
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import dp_client as dp

GETITEM, GETLIST, INSERT, UPDATE, REMOVE = 768, 769, 770, 771, 772
SAVE, NOTIFY, CHUNK, GETID = 784, 785, 786, 7
INSERT_ANSWER, SAVE_OK, SAVE_FAILED = 0x8302, 0x8310, 0x8311

ROW_SIZES = {
    0: 208, 1: 20, 2: 1348, 3: 236, 4: 112, 5: 20, 6: 20, 7: 24, 8: 948, 9: 24, 10: 348, 11: 136, 12: 24,
    13: 4984, 14: 4244, 15: 3116, 16: 5172, 17: 528, 18: 436, 19: 868, 20: 128, 21: 738, 22: 216, 23: 744,
    24: 340, 25: 240, 26: 1732, 27: 528, 28: 24, 29: 436, 30: 436, 31: 868, 33: 24, 34: 10536, 35: 324,
    36: 24, 37: 1636, 38: 852, 39: 20, 40: 1608,
}
T_PARAM, T_USER, T_ROLE, T_COMPANY, T_LIFT, T_LIFT_GROUP, T_CONNECTION = 0, 2, 3, 4, 8, 10, 11
T_LIFT_GROUP_USER, T_TIME, T_SMTP_CLIENT, T_REPORT = 28, 39, 27, 34

# ROLE rights by name: their offsets in the ROLE row.
ROLE_RIGHTS = {
    "user_management": 112, "role_management": 116, "lift_management": 120,
    "lift_management_create_lift": 124, "lift_management_delete_lift": 128, "group_management": 132,
    "logs_alarm_calls": 136, "logs_checking_calls": 140, "logs_outgoing_calls": 144, "plans": 148,
    "maps": 152, "storages": 156, "planned_actions_within_all_lift_groups": 160, "statistics": 176,
    "checking_calls_settings": 180, "email_server": 224,
}


def record(table, row_id=0, fields=()):
    """A row record: size and id, then (offset, bytes or int) fields."""
    size = ROW_SIZES[table]
    row = bytearray(size)
    struct.pack_into("<Ii", row, 0, size, row_id)
    for offset, value in fields:
        if isinstance(value, int):
            struct.pack_into("<i", row, offset, value)
        else:
            value = value.encode() if isinstance(value, str) else value
            row[offset:offset + len(value)] = value
    return bytes(row)


def text_at(row, offset, size):
    return row[offset:offset + size].split(b"\0")[0].decode(errors="replace")


def int_at(row, offset):
    return struct.unpack_from("<i", row, offset)[0]


def getitem_body(table, row_id):
    return struct.pack("<IBI", 9, table, row_id & 0xFFFFFFFF)


def getlist_body(trans_id, table, limit=0, offset=0):
    return struct.pack("<IIBII", 17, trans_id, table, limit, offset)


def write_body(table, row, row_offset=9):
    body = struct.pack("<IIB", row_offset, 0, table)
    return body.ljust(row_offset, b"\0") + row


def remove_body(table, row_id):
    return struct.pack("<IBI", 9, table, row_id & 0xFFFFFFFF)


def item(mtype, body):
    return dp.message(mtype, 0, body)


def insert_item(table, row):
    return item(INSERT, struct.pack("<IIB", 9 + len(row), 0, table) + row)


def update_item(table, row):
    return item(UPDATE, struct.pack("<IIB", 9 + len(row), 0, table) + row)


def remove_item(table, row_id):
    return item(REMOVE, remove_body(table, row_id))


def save_body(items, count=None):
    payload = b"".join(items)
    return struct.pack("<III", 12 + len(payload), 0, len(items) if count is None else count) + payload


def sub_answers(msg):
    """The whole messages inside a batch answer: (type, body) each."""
    assert msg.word(4) == 12 and msg.word(0) == len(msg.body)
    count = msg.word(8)
    out, at = [], 12
    while at < len(msg.body):
        hlen, mtype, _seq, _tunnel = struct.unpack_from("<HHHH", msg.body, at)
        if mtype == dp.MSG_OK:
            size = 8
        elif mtype == INSERT_ANSWER:
            size = 16
        else:
            size = 8 + struct.unpack_from("<I", msg.body, at + 8)[0]
        out.append(dp.Msg(mtype, body=msg.body[at + hlen:at + size]))
        at += size
    assert len(out) == count
    return out


def notify_items(msg):
    assert msg.type == NOTIFY and msg.word(0) == 12 and msg.word(4) == 12
    count = msg.word(8)
    assert len(msg.body) == 12 + 13 * count
    return [struct.unpack_from("<IBII", msg.body, 12 + 13 * i)[1:] for i in range(count)]


class Peer(dp.Client):
    """A logged-in client that answers change notifications as they come."""

    def __init__(self, port):
        super().__init__(port)
        self.seq = 10
        self.notified = []  # (table, id, state) of every 785 acknowledged

    def next_seq(self):
        self.seq = (self.seq + 1) & 0xFFFF
        return self.seq

    def take(self, timeout=10):
        """The next message that is not a keep-alive or a change notification."""
        while True:
            m = self.expect(timeout)
            if m.type == NOTIFY:
                self.notified.extend(notify_items(m))
                self.send(dp.MSG_OK, m.seq)
                continue
            return m

    def request(self, mtype, body=b"", timeout=10):
        self.send(mtype, self.next_seq(), body)
        return self.take(timeout)

    def wait_notified(self, wanted, timeout=10):
        """Collects 785 items until every wanted (table, id, state) came."""
        end = time.monotonic() + timeout
        while not set(wanted) <= set(self.notified):
            left = end - time.monotonic()
            assert left > 0, f"not notified: {set(wanted) - set(self.notified)}; got {self.notified}"
            for m in self.receive(left):
                if m.type == NOTIFY:
                    self.notified.extend(notify_items(m))
                    self.send(dp.MSG_OK, m.seq)
                elif m.type != dp.KEEPALIVE_TYPE:
                    self.pending.append(m)
        return True

    def get_item(self, table, row_id):
        return self.request(GETITEM, getitem_body(table, row_id))

    def get_list(self, table, limit=0, offset=0, trans_id=1):
        """First answer and every row (acknowledging each chunk)."""
        first = self.request(GETLIST, getlist_body(trans_id, table, limit, offset))
        if first.type != dp.MSG_OK:
            return first, []
        count, row_size = first.word(9), first.word(13)
        rows = []
        while len(rows) < count:
            chunk = self.take(60)  # up to 10 MB
            assert chunk.type == CHUNK and chunk.word(8) == trans_id and chunk.word(17) == row_size, chunk
            k = chunk.word(13)
            assert len(chunk.body) == 21 + k * row_size
            rows += [chunk.body[21 + i * row_size:21 + (i + 1) * row_size] for i in range(k)]
            self.send(dp.MSG_OK, chunk.seq)
        return first, rows

    def insert(self, table, row):
        return self.request(INSERT, write_body(table, row))

    def update(self, table, row):
        return self.request(UPDATE, write_body(table, row))

    def remove(self, table, row_id):
        return self.request(REMOVE, remove_body(table, row_id))

    def save(self, items, count=None):
        return self.request(SAVE, save_body(items, count))


class RealServer:
    """QuorvexServer in console mode under a temporary root."""

    def __init__(self):
        build = os.environ.get("QX_BUILD_DIR", "build")
        self.binary = os.path.join(build, "QuorvexServer")
        if not os.path.exists(self.binary):
            self.binary = os.path.join(build, "pc_app", "programs", "server", "QuorvexServer")
        self.dir = tempfile.TemporaryDirectory(prefix="dp-cnf-")
        etc = os.path.join(self.dir.name, "etc", "quorvex")
        os.makedirs(etc)
        with open(os.path.join(etc, "settings.conf"), "w") as f:
            f.write("sip_bind_address = 127.0.0.1\n")
        os.chmod(os.path.join(etc, "settings.conf"), 0o600)
        # The server works in its data directory (the service host makes it current).
        self.data = os.path.join(self.dir.name, "var", "lib", "Velmor Orbantix", "Velmor Tervane", "Server")
        os.makedirs(self.data)
        self.port = dp.free_port()
        self.out = open(os.path.join(self.dir.name, "stdout"), "wb")
        env = dict(os.environ, QUORVEX_ROOT=self.dir.name)
        self.proc = subprocess.Popen([self.binary, str(self.port)], stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env, cwd=self.data)

    def wait_listening(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            assert self.proc.poll() is None, "server exited: " + self.output()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self.port
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not listen: " + self.output())

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def log(self):
        path = os.path.join(self.data, "logs", "log000.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def connect(self, kind=1, name="Admin", password="7q"):
        peer = Peer(self.port)
        peer.version()
        m = peer.login(kind, 0, name, password)
        assert m.type == dp.MSG_OK, (name, m)
        return peer

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self.out.close()
        return code

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.out.closed:
            self.out.close()
        self.dir.cleanup()
