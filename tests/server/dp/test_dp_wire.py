"""The Data protocol over real TCP: golden frames, version and login, keep-alive,
bad input, slow and silent peers. The peer is written from the wire
description (zlib's CRC, hashlib's SHA-256), not from the server's code."""
import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "dp_tools"))
import dp_client as dp  # noqa: E402

USERS = ["--user", "5:tester:abc-123:1", "--user", "6:comm:c0mm:0", "--lift", "7:SN-1:liftpw"]


@pytest.fixture
def start():
    servers = []

    def run(*args, port=None):
        s = dp.Server(*USERS, *args, port=port)
        servers.append(s)
        s.wait_listening()
        return s

    yield run
    for s in servers:
        code = s.stop()
        err = s.stderr()
        s.cleanup()
        assert "Sanitizer" not in err, err
        assert code == 0, err


def test_golden_version_and_login_frames(start):
    s = start()
    c = dp.Client(s.port)
    c.send_raw(bytes.fromhex("5244120000000800010001000000060000003800461f43575a4d"))
    raw = c.sock.recv(100)
    assert raw == bytes.fromhex("5244120000000800018001000000060000003800d92aa2205a4d")
    c.send_raw(bytes.fromhex(
        "52444800000008000200030000003c0000000100000001000000746573746572000000000000000000003539343264393466"
        "353234383832653066323962663061316535613664630000dc04f47c5a4d"))  # digested login, seq 3
    m = c.expect()
    assert (m.type, m.seq, len(m.body)) == (dp.MSG_OK, 3, 40)
    assert struct.unpack_from("<II", m.body) == (92, 5)
    assert m.body[8:] == b"SERVER".ljust(32, b"\0")


@pytest.mark.parametrize("kind,digested,name,password,expected_id", [
    (1, 0, "tester", "abc-123", 5),
    (1, 1, "tester", dp.digest("abc-123", 30), 5),
    (1, 1, "tester", dp.digest("abc-123", 32), 5),
    (3, 0, "comm", "c0mm", 6),
    (2, 0, "SN-1", "liftpw", 7),
    (4, 1, "SN-1", dp.digest("liftpw"), 7),
    (1, 0, "tester", "abc-124", None),
    (1, 1, "tester", dp.digest("abc-123", 29), None),
    (1, 1, "tester", dp.digest("abc-123", 30).upper(), None),
    (2, 0, "", "7q", None),
    (5, 0, "tester", "abc-123", None),
])
def test_login(start, kind, digested, name, password, expected_id):
    s = start("--lift", "9::7q")
    c = dp.Client(s.port)
    c.version()
    m = c.login(kind, digested, name, password)
    if expected_id is None:
        assert (m.type, m.error_code, m.error_text) == (dp.MSG_ERROR, 10, "not authorized")
        s.wait_log("Authorization error, reason: not authorized")
    else:
        assert (m.type, m.word(0), m.word(4)) == (dp.MSG_OK, 92, expected_id)


def test_gate_and_version_errors(start):
    s = start()
    c = dp.Client(s.port)
    m = c.login(1, 0, "tester", "abc-123", seq=11)
    assert (m.type, m.seq, m.error_code, m.error_text) == (
        dp.MSG_ERROR, 11, 15, "protocol version has not been checked")
    m = c.ask(dp.MSG_VERSION, 12, dp.version_body(55))
    assert (m.error_code, m.error_text) == (37, "incompatible data protocol version")
    s.wait_log("Version error, reason: incompatible data protocol version")
    c.version(13)
    assert c.login(1, 0, "tester", "abc-123").type == dp.MSG_OK
    # A repeated version check asks for a new login, which then works again.
    c.version(14)
    assert c.login(1, 0, "tester", "abc-123", seq=15).type == dp.MSG_OK


def test_keepalive_and_lost_peer(start):
    s = start("--keepalive", 300, "--rx-timeout", 1500)
    silent = dp.Client(s.port)
    polite = dp.Client(s.port)
    fresh = dp.Client(s.port)
    silent.version()
    polite.version()
    seen = {"silent": 0, "polite": 0, "fresh": 0}
    end = time.monotonic() + 4
    while time.monotonic() < end:
        for name, c in (("silent", silent), ("polite", polite), ("fresh", fresh)):
            for m in c.receive(0.05):
                assert m.type == dp.KEEPALIVE_TYPE
                seen[name] += 1
                if c is polite:
                    c.send_raw(dp.KEEPALIVE)
    # The silent peer got one keep-alive, no second one, and was dropped a
    # receive time-out later; the polite one stays; a peer that never sent a
    # frame is left alone.
    assert seen["silent"] == 1
    assert silent.closed
    assert seen["polite"] >= 3 and not polite.closed
    assert seen["fresh"] == 0 and not fresh.closed
    # Its row id depends on which of the three got a row first (at a second).
    s.wait_log_match(r"Connection \(\d+\) lost")
    polite.version(9)


def test_connection_without_a_login_is_closed_at_the_deadline(start):
    s = start("--login-deadline", 800)
    idle = dp.Client(s.port)
    versioned = dp.Client(s.port)
    user = dp.Client(s.port)
    versioned.version()
    user.version()
    assert user.login(1, 0, "tester", "abc-123").type == dp.MSG_OK
    assert idle.wait_closed()
    assert versioned.wait_closed()
    s.wait_log("no login within", 2)
    assert not user.closed
    user.version(5)  # back to needing a login: the deadline runs again
    assert user.wait_closed()


def test_fifth_failed_login_closes_the_connection(start):
    s = start()
    c = dp.Client(s.port)
    c.version()
    for i in range(5):
        m = c.login(1, 0, "tester", "guess%d" % i, seq=20 + i)
        assert (m.seq, m.error_code) == (20 + i, 10)
    assert c.wait_closed()
    s.wait_log("closed after 5 failed logins")
    log = s.log()
    assert "guess" not in log  # names are logged, passwords never
    assert "Login refused for 'tester'" in log


def test_address_with_many_failures_is_paused(start):
    s = start()
    for _ in range(4):  # 16 failures from one address, none closing its connection
        c = dp.Client(s.port)
        c.version()
        for i in range(4):
            assert c.login(1, 0, "tester", "bad").error_code == 10
    c = dp.Client(s.port)
    c.version()
    assert c.login(1, 0, "tester", "abc-123").error_code == 10  # refused unchecked for a while


def _valid_version(seq):
    return dp.frame(dp.message(dp.MSG_VERSION, seq, dp.version_body()))


BAD_INPUT = {
    "wrong magic": b"XD" + _valid_version(1)[2:],
    "wrong CRC": _valid_version(1)[:-3] + b"\x00" + _valid_version(1)[-2:],
    "header shorter than 8 bytes": dp.frame(b"\x08\x00\x01\x00"),
    "header length beyond the message": dp.frame(dp.message(dp.MSG_VERSION, 1, dp.version_body(), header_length=99)),
    "unknown message type": dp.frame(dp.message(3, 1)),
    "unknown answer": dp.frame(dp.message(dp.MSG_OK, 77)),
    "garbage": bytes(range(256)) * 4,
    "broken end marker": _valid_version(1)[:-1] + b"X",
    "cancel of nothing": dp.frame(dp.message(dp.MSG_CANCEL, 1, struct.pack("<II", 8, 5))),
}


@pytest.mark.parametrize("case", sorted(BAD_INPUT))
def test_bad_input_is_dropped_and_the_connection_goes_on(start, case):
    s = start()
    c = dp.Client(s.port)
    c.send_raw(BAD_INPUT[case] + _valid_version(42))
    msgs = c.receive(5)
    assert [(m.type, m.seq) for m in msgs] == [(dp.MSG_OK, 42)]
    assert c.quiet(0.3)


@pytest.mark.parametrize("mtype,body,code", [
    (dp.MSG_VERSION, b"\x06\x00", 37),
    (dp.MSG_AUTHORIZATION, dp.login_body(1, 0, "tester", "abc-123")[:40], 10),
])
def test_body_too_short_for_its_request(start, mtype, body, code):
    s = start()
    c = dp.Client(s.port)
    if mtype == dp.MSG_AUTHORIZATION:
        c.version()
    m = c.ask(mtype, 5, body)
    assert (m.type, m.seq, m.error_code) == (dp.MSG_ERROR, 5, code)


def test_message_naming_a_tunnel_is_refused(start):
    s = start()
    c = dp.Client(s.port)
    c.send_raw(dp.frame(dp.message(dp.MSG_VERSION, 8, dp.version_body(), tunnel=3)))
    m = c.expect()
    assert (m.type, m.seq, m.tunnel, m.error_code, m.error_text) == (dp.MSG_ERROR, 8, 3, 33, "unknown tunnel")


def test_frame_longer_than_the_buffer_is_dropped(start):
    s = start("--buffer-size", 4096)
    c = dp.Client(s.port)
    c.send_raw(dp.frame(dp.message(dp.MSG_VERSION, 1, dp.version_body() + bytes(5000))))
    # What came with it in the same read is dropped too; ask until answered.
    for attempt in range(50):
        c.send_raw(_valid_version(100 + attempt))
        msgs = c.receive(0.2)
        if msgs:
            assert msgs[0].type == dp.MSG_OK and msgs[0].seq >= 100
            break
    else:
        pytest.fail("no answer after the oversized frame")


def test_pipelined_requests_all_answered_in_order(start):
    s = start()
    c = dp.Client(s.port)
    n = 3000
    c.send_raw(b"".join(_valid_version(i) for i in range(n)))
    got = []
    while len(got) < n:
        msgs = c.receive(10)
        assert msgs, "answers stopped after %d" % len(got)
        got.extend(m.seq for m in msgs if m.type == dp.MSG_OK)
    assert got == list(range(n))


def test_slow_reader_gets_every_frame_intact(start):
    s = start()
    c = dp.Client(s.port, rcvbuf=4096)
    n = 60000  # about 1.5 MB of answers, far more than the socket buffers hold
    data = b"".join(_valid_version(i % 65536) for i in range(n))
    c.sock.setblocking(False)
    sent = 0
    while sent < len(data):  # send all without reading a byte
        try:
            sent += c.sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            time.sleep(0.01)
    c.sock.setblocking(True)
    time.sleep(0.5)
    got = []
    while len(got) < n:
        msgs = c.receive(10)
        assert msgs, "answers stopped after %d" % len(got)
        got.extend(msgs)
    assert [m.seq for m in got] == [i % 65536 for i in range(n)]
    assert all(m.type == dp.MSG_OK and m.body == b"\x06\x00\x00\x008\x00" for m in got)


def test_peer_that_never_reads_is_closed_past_the_output_cap(start):
    s = start("--output-cap", 200000)
    c = dp.Client(s.port, rcvbuf=4096)
    other = dp.Client(s.port)
    c.sock.setblocking(False)
    frame = _valid_version(1) * 1000
    end = time.monotonic() + 60
    try:
        while time.monotonic() < end and "Output limit exceeded" not in s.log():
            try:
                c.sock.send(frame)
            except BlockingIOError:
                time.sleep(0.01)
    except (ConnectionResetError, BrokenPipeError):
        pass
    # the never-reader may be closed before its first second, while it has no row yet (id 0)
    s.wait_log_match(r"Output limit exceeded for client \d+")
    other.version()  # everyone else is still served


def test_flood_does_not_starve_other_connections(start):
    s = start()
    flood = dp.Client(s.port)
    flood.version()
    victim = dp.Client(s.port)
    victim.version()
    keepalives = dp.KEEPALIVE * 8192
    start_time = time.monotonic()
    flood.sock.setblocking(False)
    worst = 0.0
    seq = 2
    while time.monotonic() - start_time < 3:
        try:
            flood.sock.send(keepalives)
        except BlockingIOError:
            pass
        t = time.monotonic()
        victim.version(seq)
        worst = max(worst, time.monotonic() - t)
        seq += 1
    assert worst < 5.0


def test_stop_closes_every_connection_cleanly(start):
    s = start()
    clients = [dp.Client(s.port) for _ in range(5)]
    for c in clients:
        c.version()
    assert s.stop() == 0
    for c in clients:
        assert c.wait_closed()
    assert "TCP server stopped" in s.log()
    assert "Stopping all clients, reason 2" in s.log()
