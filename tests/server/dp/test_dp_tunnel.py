"""Tunnels through the real QuorvexServer: a desktop client and a lift device
(both Data-protocol peers over TCP) open a tunnel, pass messages both ways,
close it from either side or by going away, and are refused where they may
not. The server is started once to build its database, stopped, given a lift
and two more users with sqlite3, and started again for the whole module.
"""
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

import pytest

BUILD = os.environ.get("QX_BUILD_DIR", "build")
SOURCE = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(BUILD, "QuorvexServer")
DATA = os.path.join("var", "lib", "Velmor Orbantix", "Velmor Tervane", "Server")

sys.path.insert(0, os.path.join(SOURCE, "tests", "server", "dp", "dp_tools"))
import dp_client as dp  # noqa: E402

TUNNEL_ACCEPTED = 4
TUNNEL_REFUSED = 5
TUNNEL_OPEN = 512
TUNNEL_CLOSE = 513
TUNNEL_OPEN_ANSWER = 0x8200
TUNNEL_CLOSE_ANSWER = 0x8201
CNFNOTIFY = 785
APP_REQUEST = 0x4321  # any type the server does not serve itself

LIFT_ID = 7
OTHER_LIFT_ID = 8  # exists, never connected


class Server:
    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, DATA)
        self.port = dp.free_port()
        self.proc = None
        self.out = None

    def start(self):
        env = dict(os.environ, QUORVEX_ROOT=self.root)
        self.out = open(os.path.join(self.root, "server.out"), "ab")
        self.proc = subprocess.Popen([SERVER, str(self.port)], cwd=self.root, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        assert dp.wait_for(self.listening, 90), self.log()

    def listening(self):
        assert self.proc.poll() is None, self.log()
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.out.close()
        return code

    def log(self):
        try:
            with open(os.path.join(self.data, "logs", "log000.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def output(self):
        with open(os.path.join(self.root, "server.out"), errors="replace") as f:
            return f.read()


@pytest.fixture(scope="module")
def server():
    if not os.access(SERVER, os.X_OK):
        pytest.skip("QuorvexServer is not built")
    with tempfile.TemporaryDirectory(prefix="qx-tunnel-") as root:
        os.makedirs(os.path.join(root, "var", "lib", "Velmor Orbantix", "Velmor Tervane"))
        os.makedirs(os.path.join(root, "etc", "quorvex"))
        settings = os.path.join(root, "etc", "quorvex", "settings.conf")
        with open(settings, "w") as f:
            f.write("sip_bind_address = 127.0.0.1\n")
        os.chmod(settings, 0o600)
        s = Server(root)
        s.start()
        assert s.stop() == 0, s.log()
        with sqlite3.connect(os.path.join(s.data, "config.db"), timeout=30) as c:
            c.execute("INSERT INTO ROLE (name, default_role) VALUES ('NO_RIGHTS', 0)")
            none_role = c.execute("SELECT id FROM ROLE WHERE name='NO_RIGHTS'").fetchone()[0]
            tech_role = c.execute("SELECT id FROM ROLE WHERE name='DB_TECHNICIAN'").fetchone()[0]
            c.execute("INSERT INTO USER (username, password, user_flags, role) VALUES ('viewer', 'view-1', 0, ?)",
                      (none_role,))
            c.execute("INSERT INTO USER (username, password, user_flags, role) VALUES ('tech', 'tech-1', 0, ?)",
                      (tech_role,))
            for lift_id, sn in ((LIFT_ID, "SN-7"), (OTHER_LIFT_ID, "SN-8")):
                # A lift needs its telephone number row.
                number = c.execute(
                    "INSERT INTO LIFT_TEL_NUM (tel_num, checking_call_periodicity, lift_checking_call_resp_type,"
                    " last_checking_call, lift_alarm_call_resp_type, last_alarm_call,"
                    " last_checking_call_result_string, last_checking_call_result, timestamp, state,"
                    " checking_call_direction) VALUES (?, 0, 0, 0, 0, 0, '', 0, 0, 0, 0)",
                    ("+4200%d" % lift_id,)).lastrowid
                c.execute("INSERT INTO LIFT (id, name, password, sn_num, lift_group, plan, tel_num)"
                          " VALUES (?, ?, 'lp', ?, 0, 0, ?)", (lift_id, "lift %d" % lift_id, sn, number))
        s.start()
        yield s
        code = s.stop()
        assert code == 0, s.log()
        assert "Sanitizer" not in s.output(), s.output()


class Peer(dp.Client):
    """A logged-in peer that acknowledges change notifications on its own."""

    def next(self, timeout=10):
        while True:
            m = self.expect(timeout)
            if m.type == CNFNOTIFY:
                self.send(dp.MSG_OK, m.seq)
                continue
            return m

    def ask_app(self, mtype, seq, body=b"", tunnel=0, timeout=10):
        self.send(mtype, seq, body, tunnel)
        return self.next(timeout)

    def nothing_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for m in self.receive(end - time.monotonic()):
                if m.type == CNFNOTIFY:
                    self.send(dp.MSG_OK, m.seq)
                elif m.type != dp.KEEPALIVE_TYPE:
                    return False
        return True


def connect(server, kind=None, name=None, password=None):
    p = Peer(server.port)
    p.version()
    if kind is not None:
        m = p.login(kind, 0, name, password)
        assert m.type == dp.MSG_OK, m
    return p


def admin(server):
    return connect(server, 1, "Admin", "7q")


def lift(server, sn="SN-7"):
    return connect(server, 2, sn, "lp")


def open_body(trans_id, lift_id):
    return struct.pack("<IIH4sI4s", 22, trans_id, 0, b"", lift_id, b"")


def close_body(trans_id, tunnel):
    return struct.pack("<IIH", 10, trans_id, tunnel)


def ack(peer, m):
    peer.send(dp.MSG_OK, m.seq, b"", m.tunnel)


def open_tunnel(user, device, trans_id, lift_id=LIFT_ID):
    """Opens a tunnel that the lift accepts; returns (user's end, lift's end)."""
    m = user.ask_app(TUNNEL_OPEN, 40, open_body(trans_id, lift_id))
    assert (m.type, m.seq) == (TUNNEL_OPEN_ANSWER, 40), m
    user_end = struct.unpack_from("<IH", m.body)[1]
    r = device.next()
    assert r.type == TUNNEL_OPEN and len(r.body) == 22, r
    zero, relayed_id, lift_end = struct.unpack_from("<IIH", r.body)
    assert (zero, relayed_id) == (0, trans_id)
    device.send(TUNNEL_OPEN_ANSWER, r.seq, struct.pack("<IH", 0, lift_end))
    a = user.next()
    assert a.type == TUNNEL_ACCEPTED and struct.unpack("<II", a.body) == (8, trans_id), a
    ack(user, a)
    assert 0 < user_end <= 65535 and 0 < lift_end <= 65535
    return user_end, lift_end


def close_tunnel(closer, peer, trans_id, own_end, peer_end):
    m = closer.ask_app(TUNNEL_CLOSE, 41, close_body(trans_id, own_end))
    assert (m.type, m.seq, m.body) == (TUNNEL_CLOSE_ANSWER, 41, struct.pack("<IH", 0, 0)), m
    r = peer.next()
    assert r.type == TUNNEL_CLOSE and struct.unpack("<IIH", r.body) == (0, trans_id, peer_end), r
    peer.send(TUNNEL_CLOSE_ANSWER, r.seq, struct.pack("<IH", 0, 0))
    a = closer.next()
    assert a.type == TUNNEL_ACCEPTED and struct.unpack("<II", a.body) == (8, trans_id), a
    ack(closer, a)


def assert_error(m, code, text, seq=None):
    assert m.type == dp.MSG_ERROR, m
    assert (m.error_code, m.error_text) == (code, text), m
    if seq is not None:
        assert m.seq == seq


def assert_unknown_tunnel(peer, tunnel):
    m = peer.ask_app(APP_REQUEST, 90, b"x", tunnel)
    assert_error(m, 33, "unknown tunnel", 90)
    assert m.tunnel == tunnel


def test_messages_pass_both_ways_and_a_close_by_the_client(server):
    user, device = admin(server), lift(server)
    user_end, lift_end = open_tunnel(user, device, 1001)
    # A request through the tunnel reaches the lift unchanged but for the tunnel id ...
    user.send(APP_REQUEST, 77, b"\x01hello\xff", user_end)
    r = device.next()
    assert (r.type, r.seq, r.tunnel, r.body) == (APP_REQUEST, 77, lift_end, b"\x01hello\xff")
    # ... and the lift's answer comes back under the client's id.
    device.send(dp.MSG_OK, 77, b"answer", lift_end)
    r = user.next()
    assert (r.type, r.seq, r.tunnel, r.body) == (dp.MSG_OK, 77, user_end, b"answer")
    # The lift may ask as well, and a long message passes whole.
    big = bytes(range(256)) * 400
    device.send(APP_REQUEST, 5, big, lift_end)
    r = user.next()
    assert (r.type, r.seq, r.tunnel, r.body) == (APP_REQUEST, 5, user_end, big)

    close_tunnel(user, device, 1002, user_end, lift_end)
    assert_unknown_tunnel(user, user_end)
    assert_unknown_tunnel(device, lift_end)
    assert dp.wait_for(lambda: "transaction finished type: tunnel_close_server, id: 1002" in server.log(), 10)
    assert "transaction finished type: tunnel_open_server, id: 1001" in server.log()
    user.close()
    device.close()


@pytest.mark.parametrize("kind", [1, 3], ids=["user", "communicator"])
def test_a_close_by_the_lift_and_a_requester_with_the_lift_right(server, kind):
    user, device = connect(server, kind, "tech", "tech-1"), lift(server)
    user_end, lift_end = open_tunnel(user, device, 2001 + 10 * kind)
    close_tunnel(device, user, 2002 + 10 * kind, lift_end, user_end)
    assert_unknown_tunnel(device, lift_end)
    assert_unknown_tunnel(user, user_end)
    user.close()
    device.close()


def test_a_client_going_away_closes_its_tunnel_at_the_lift(server):
    user, device = admin(server), lift(server)
    user_end, lift_end = open_tunnel(user, device, 3001)
    user.close()
    r = device.next(20)
    assert r.type == TUNNEL_CLOSE, r
    length, close_id, tunnel = struct.unpack("<IIH", r.body)
    assert (length, tunnel) == (10, lift_end)
    device.send(TUNNEL_CLOSE_ANSWER, r.seq, struct.pack("<IH", 0, 0))
    # The lift's report ends the server's close; the server acknowledges it.
    m = device.ask_app(TUNNEL_ACCEPTED, 9, struct.pack("<II", 8, close_id))
    assert (m.type, m.seq, m.body) == (dp.MSG_OK, 9, b""), m
    assert dp.wait_for(lambda: "transaction finished type: tunnel_close_client, id: %u" % close_id in server.log(), 10)
    assert_unknown_tunnel(device, lift_end)
    device.close()


def test_a_lift_going_away_closes_the_tunnel_at_the_client(server):
    user, device = admin(server), lift(server)
    user_end, lift_end = open_tunnel(user, device, 4001)
    other_end, _ = open_tunnel(user, device, 4002)
    device.close()
    closes = [user.next(20), user.next(20)]
    assert all(r.type == TUNNEL_CLOSE for r in closes), closes
    bodies = [struct.unpack("<IIH", r.body) for r in closes]
    assert {b[2] for b in bodies} == {user_end, other_end} and {b[0] for b in bodies} == {10}
    for i, (_, close_id, _) in enumerate(bodies):
        # A refusal by the client is taken and acknowledged as well.
        text = b"busy\0"
        refusal = struct.pack("<IIIIIHI", 26 + len(text), 22, close_id, 40, 1, 34, len(text)) + text
        m = user.ask_app(TUNNEL_REFUSED, 10 + i, refusal)
        assert (m.type, m.seq, m.body) == (dp.MSG_OK, 10 + i, b""), m
    assert dp.wait_for(lambda: "Tunnel close trans error, reason: busy" in server.log(), 10)
    assert_unknown_tunnel(user, user_end)
    user.close()


def test_either_side_going_away_while_the_lift_has_not_answered(server):
    # The requester goes: the lift is told to close, and its late answer to
    # the open is dropped without harm.
    user, device = admin(server), lift(server)
    user.send(TUNNEL_OPEN, 1, open_body(8001, LIFT_ID))
    assert user.next().type == TUNNEL_OPEN_ANSWER
    r = device.next()
    assert r.type == TUNNEL_OPEN, r
    lift_end = struct.unpack_from("<IIH", r.body)[2]
    user.close()
    c = device.next(20)
    assert c.type == TUNNEL_CLOSE and struct.unpack_from("<IIH", c.body)[2] == lift_end, c
    device.send(TUNNEL_OPEN_ANSWER, r.seq, struct.pack("<IH", 0, lift_end))
    device.send(TUNNEL_CLOSE_ANSWER, c.seq, struct.pack("<IH", 0, 0))
    assert device.nothing_for(0.3)
    assert device.ask_app(dp.MSG_VERSION, 3, dp.version_body()).type == dp.MSG_OK
    assert_unknown_tunnel(device, lift_end)
    device.close()

    # The lift goes: the requester is told to close its end.
    user, device = admin(server), lift(server)
    m = user.ask_app(TUNNEL_OPEN, 2, open_body(8002, LIFT_ID))
    user_end = struct.unpack_from("<IH", m.body)[1]
    assert device.next().type == TUNNEL_OPEN
    device.close()
    c = user.next(20)
    assert c.type == TUNNEL_CLOSE and struct.unpack_from("<IIH", c.body)[2] == user_end, c
    user.send(TUNNEL_CLOSE_ANSWER, c.seq, struct.pack("<IH", 0, 0))
    assert_unknown_tunnel(user, user_end)
    assert user.ask_app(dp.MSG_VERSION, 4, dp.version_body()).type == dp.MSG_OK
    user.close()


def test_a_lift_that_refuses_a_second_tunnel(server):
    user, device = admin(server), lift(server)
    first_user, first_lift = open_tunnel(user, device, 5001)
    m = user.ask_app(TUNNEL_OPEN, 42, open_body(5002, LIFT_ID))
    assert m.type == TUNNEL_OPEN_ANSWER, m
    second_user = struct.unpack_from("<IH", m.body)[1]
    r = device.next()
    assert r.type == TUNNEL_OPEN, r
    second_lift = struct.unpack_from("<IIH", r.body)[2]
    text = b"only one tunnel at a time\0"
    error = struct.pack("<IIIHII", 22 + len(text), 18, 40, 1, 30, len(text)) + text
    device.send(dp.MSG_ERROR, r.seq, error)
    m = user.next()
    assert m.type == TUNNEL_REFUSED, m
    length, at, trans_id, code, count, text_at, n = struct.unpack_from("<IIIIIHI", m.body)
    assert (length, at, trans_id, code, count, text_at, n) == (26 + len(text), 22, 5002, 40, 1, 34, len(text))
    assert m.body[26:] == text
    ack(user, m)
    # The refused tunnel is gone at both ends; the first one still works.
    assert_unknown_tunnel(user, second_user)
    assert_unknown_tunnel(device, second_lift)
    user.send(APP_REQUEST, 3, b"still", first_user)
    r = device.next()
    assert (r.tunnel, r.body) == (first_lift, b"still")
    user.close()
    device.close()


def test_refusals(server):
    device, other_user = lift(server), admin(server)
    viewer = connect(server, 1, "viewer", "view-1")
    anonymous = connect(server)
    user = admin(server)
    cases = [
        # who, lift id, code, text
        (anonymous, LIFT_ID, 10, "not authorized"),
        (viewer, LIFT_ID, 10, "not authorized"),
        (device, LIFT_ID, 10, "not authorized"),
        (user, 0, 35, "client not connected"),
        (user, OTHER_LIFT_ID, 35, "client not connected"),
        (user, 999, 35, "client not connected"),
    ]
    for i, (who, lift_id, code, text) in enumerate(cases):
        m = who.ask_app(TUNNEL_OPEN, 50 + i, open_body(6000 + i, lift_id))
        assert_error(m, code, text, 50 + i)
    # None of them reached the lift.
    assert device.nothing_for(0.5)

    # Tunnel ids nobody owns, before and after a login, and another's end.
    assert_unknown_tunnel(anonymous, 3)
    assert_unknown_tunnel(user, 999)
    m = user.ask_app(TUNNEL_CLOSE, 60, close_body(6100, 999))
    assert_error(m, 33, "unknown tunnel", 60)
    other_end, lift_end = open_tunnel(other_user, device, 6200)
    assert_unknown_tunnel(user, other_end)
    assert_unknown_tunnel(user, lift_end)
    m = user.ask_app(TUNNEL_CLOSE, 61, close_body(6101, other_end))
    assert_error(m, 33, "unknown tunnel", 61)
    assert device.nothing_for(0.3)
    other_user.send(APP_REQUEST, 1, b"mine", other_end)
    assert device.next().body == b"mine"
    assert "Tunnel open trans error, reason: not authorized" in server.log()
    for p in (device, other_user, viewer, anonymous, user):
        p.close()


def test_the_right_is_read_at_each_open(server):
    viewer, device = connect(server, 1, "viewer", "view-1"), lift(server)

    def set_rights(single, every):
        with sqlite3.connect(os.path.join(server.data, "config.db"), timeout=30) as c:
            c.execute("UPDATE ROLE SET unplanned_actions_within_single_lift_group=?,"
                      " unplanned_actions_within_all_lift_groups=? WHERE name='NO_RIGHTS'", (single, every))

    try:
        for trans_id, (single, every) in ((7001, (1, 0)), (7003, (0, 1))):
            set_rights(single, every)
            user_end, lift_end = open_tunnel(viewer, device, trans_id)
            close_tunnel(viewer, device, trans_id + 1, user_end, lift_end)
    finally:
        set_rights(0, 0)
    m = viewer.ask_app(TUNNEL_OPEN, 70, open_body(7005, LIFT_ID))
    assert_error(m, 10, "not authorized", 70)
    viewer.close()
    device.close()


def collect(peer, count, types):
    """count messages of the given types (in any order), acknowledging notifications."""
    got = []
    while len(got) < count:
        m = peer.next(20)
        assert m.type in types, m
        got.append(m)
    return got


def test_many_cycles_leave_nothing_behind(server):
    user, device = admin(server), lift(server)
    # More cycles than one connection may hold transactions: a transaction
    # left behind per cycle would get the later requests dropped. The
    # tunnels go in batches to spare round trips.
    batch, ends = 50, set()
    for n in range(22):
        first = 20000 + n * 2 * batch
        for i in range(batch):
            user.send(TUNNEL_OPEN, i, open_body(first + i, LIFT_ID))
        user_ends = {m.seq: struct.unpack_from("<IH", m.body)[1]
                     for m in collect(user, batch, {TUNNEL_OPEN_ANSWER})}
        lift_ends = {}
        for r in collect(device, batch, {TUNNEL_OPEN}):
            _, trans_id, lift_end = struct.unpack_from("<IIH", r.body)
            lift_ends[trans_id - first] = lift_end
            device.send(TUNNEL_OPEN_ANSWER, r.seq, struct.pack("<IH", 0, lift_end))
        for a in collect(user, batch, {TUNNEL_ACCEPTED}):
            ack(user, a)
        ends.update(user_ends.values())
        for i in range(batch):
            user.send(TUNNEL_CLOSE, i, close_body(first + batch + i, user_ends[i]))
        collect(user, batch, {TUNNEL_CLOSE_ANSWER})
        closed = set()
        for r in collect(device, batch, {TUNNEL_CLOSE}):
            closed.add(struct.unpack_from("<IIH", r.body)[2])
            device.send(TUNNEL_CLOSE_ANSWER, r.seq, struct.pack("<IH", 0, 0))
        assert closed == set(lift_ends.values())
        for a in collect(user, batch, {TUNNEL_ACCEPTED}):
            ack(user, a)
    # Rows are deleted, so their ids are used again.
    assert len(ends) <= 4 * batch, sorted(ends)
    assert user.ask_app(dp.MSG_VERSION, 7, dp.version_body()).type == dp.MSG_OK
    assert device.ask_app(dp.MSG_VERSION, 7, dp.version_body()).type == dp.MSG_OK
    log = server.log()
    assert log.count("transaction finished type: tunnel_close_server") >= 22 * batch
    assert "is dead" not in log and "request 512 dropped" not in log
    user.close()
    device.close()
