"""Calls from sipp to the real QuorvexServer on its local (peer-to-peer) SIP account.

An alarm call on a communicator line is left ringing and cancelled with "Reason: SIP;cause=200"
(answered elsewhere); checking calls reach a DB_ACCEPT and a DB_15 number and stay up until their
digits went out. Each call must leave its record in config.db, and a Data-protocol client logged in as
Admin must be told of each new record by a change notification (785).

The server is started once to build its database, stopped, configured with sqlite3 (SIP port, lines,
numbers) and started again.

Killed with SIGKILL while refused checking calls arrive at 100 per second, the server must keep in
config.db every record it announced to the client, and the file must pass integrity_check.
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

BUILD = os.environ.get("QX_BUILD_DIR", "")
SOURCE = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVER = os.path.join(BUILD, "QuorvexServer")
SCENARIOS = os.path.join(SOURCE, "tests", "server", "cp", "sipp_cp")
DATA = os.path.join("var", "lib", "Velmor Orbantix", "Velmor Tervane", "Server")

sys.path.insert(0, os.path.join(SOURCE, "tests", "server", "dp", "dp_tools"))
import dp_client as dp  # noqa: E402

MSG_CNFNOTIFY = 785
CHECKING_CALL = 18
ALARM_CALL = 19
INSERTED = 2


class Server:
    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, DATA)
        self.tcp_port = dp.free_port()
        self.proc = None

    def start(self):
        env = dict(os.environ, QUORVEX_ROOT=self.root)
        self.out = open(os.path.join(self.root, "server.out"), "ab")
        self.proc = subprocess.Popen([SERVER, str(self.tcp_port)], cwd=self.root, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        assert dp.wait_for(lambda: os.path.exists(os.path.join(self.data, "act_version.ver")), 60), self.log()

    def log(self):
        try:
            with open(os.path.join(self.data, "logs", "log000.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def call_server_started(self):
        # The call server starts right after the version file is written; a server without it never
        # logs its first line.
        if not dp.wait_for(lambda: "Call server manager] attempt to start." in self.log(), 5):
            return False
        return dp.wait_for(lambda: "call server manager was started." in self.log(), 30)

    def stop(self):
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.proc = None
        self.out.close()
        return code

    def db(self):
        return sqlite3.connect(os.path.join(self.data, "config.db"), timeout=30)

    def rows(self, sql, args=()):
        with self.db() as c:
            return c.execute(sql, args).fetchall()


@pytest.fixture
def server():
    if not os.access(SERVER, os.X_OK):
        pytest.skip("QuorvexServer is not built")
    with tempfile.TemporaryDirectory(prefix="qx-e2e-calls-") as root:
        os.makedirs(os.path.join(root, "var", "lib", "Velmor Orbantix", "Velmor Tervane"))
        os.makedirs(os.path.join(root, "etc", "quorvex"))
        settings = os.path.join(root, "etc", "quorvex", "settings.conf")
        with open(settings, "w") as f:
            f.write("sip_bind_address = 127.0.0.1\n")
        os.chmod(settings, 0o600)
        s = Server(root)
        s.start()
        started = s.call_server_started()
        assert s.stop() == 0, s.log()
        assert started, s.log()
        yield s
        code = s.stop()
        assert code == 0, s.log()
        assert "Sanitizer" not in open(os.path.join(root, "server.out"), errors="replace").read()


def configure(s, communicator, numbers):
    """SIP port, the local account's line (communicator or not) and the callers' numbers."""
    sip_port = dp.free_port()
    with s.db() as c:
        c.execute("UPDATE LINES_CFG SET local_port=?, clip_length=9", (sip_port,))
        c.execute("UPDATE LINE_CFG SET is_communicator=? WHERE is_local=1", (1 if communicator else 0,))
        if communicator:
            c.execute("UPDATE LINE_CFG SET is_communicator=0 WHERE is_local=0")
        for number, processor in numbers:
            c.execute("INSERT INTO LIFT_TEL_NUM (tel_num, checking_call_periodicity, lift_checking_call_resp_type,"
                      " last_checking_call, lift_alarm_call_resp_type, last_alarm_call,"
                      " last_checking_call_result_string, last_checking_call_result, timestamp, state,"
                      " checking_call_direction) VALUES (?, 72, ?, 0, 0, 0, '', 0, 0, 0, 0)", (number, processor))
    return sip_port


def sipp(root, scenario, keys, sip_port):
    with open(os.path.join(SCENARIOS, scenario)) as f:
        text = f.read()
    for key, value in keys.items():
        text = text.replace(key, value)
    path = tempfile.NamedTemporaryFile("w", suffix=".xml", dir=root, delete=False)
    path.write(text)
    path.close()
    out = open(path.name + ".out", "wb")
    return subprocess.Popen(["sipp", "-sf", path.name, "-i", "127.0.0.1", "-p", str(dp.free_port()), "-mp",
                             str(dp.free_port()), "-m", "1", "-nostdin", "-timeout", "60s", "-timeout_error", "-t", "u1",
                             "127.0.0.1:%d" % sip_port], cwd=root, stdout=out, stderr=subprocess.STDOUT)


def admin_client(s):
    """A Data-protocol connection logged in as Admin (the TCP server starts on the main loop's first turn)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            c = dp.Client(s.tcp_port)
            break
        except OSError:
            assert time.monotonic() < deadline, s.log()
            time.sleep(0.1)
    c.version()
    m = c.login(1, 0, "Admin", "7q")
    assert m.type == dp.MSG_OK, m
    return c


def notified(client, timeout):
    """(table type, row id, state) of every 785 item that arrives within timeout; each 785 is acknowledged."""
    items = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for m in client.receive(max(0.0, end - time.monotonic())):
            if m.type != MSG_CNFNOTIFY:
                continue
            count = m.word(8)
            for i in range(count):
                _length, table, row, state = struct.unpack_from("<IBII", m.body, 12 + 13 * i)
                items.append((table, row, state))
            client.send(dp.MSG_OK, m.seq)
    return items


def test_alarm_call_answered_elsewhere_on_a_communicator_line(server):
    sip_port = configure(server, True, [("0603333333", "DB_ACCEPT")])
    server.start()
    assert server.call_server_started(), server.log()
    client = admin_client(server)
    p = sipp(server.root, "fake_cp_uac_cancel.xml",
             {"@CLIP@": "0603333333", "@HOLD@": "1000",
              "@REASON@": 'Reason: SIP;cause=200;text="Call completed elsewhere"'}, sip_port)
    assert p.wait(90) == 0
    assert dp.wait_for(lambda: server.rows("SELECT COUNT(*) FROM ALARM_CALL")[0][0] == 1, 20), server.log()
    note, call_state, elsewhere, dispatched, lift_tel_num = server.rows(
        "SELECT note, call_state, completed_elsewhere, dispatched_by_server, lift_tel_num FROM ALARM_CALL")[0]
    assert (note, call_state, elsewhere, dispatched) == ("COMPLETED_ELSEWHERE", 4, 1, 1)
    assert lift_tel_num > 0
    assert server.rows("SELECT COUNT(*) FROM ALARM_CALL_LAST")[0][0] == 1
    (alarm_id,) = server.rows("SELECT id FROM ALARM_CALL")[0]
    assert (ALARM_CALL, alarm_id, INSERTED) in notified(client, 5)


def test_checking_calls_to_accept_and_15_numbers(server):
    sip_port = configure(server, False, [("0601111111", "DB_ACCEPT"), ("0602222222", "DB_15")])
    server.start()
    assert server.call_server_started(), server.log()
    client = admin_client(server)
    # Each call stays up until its last digit went out: '5' at 10 s, '1' at 10 s and '5' at 20 s.
    accept = sipp(server.root, "fake_cp_uac_call.xml", {"@CLIP@": "0601111111", "@HOLD@": "11500"}, sip_port)
    fifteen = sipp(server.root, "fake_cp_uac_call.xml", {"@CLIP@": "0602222222", "@HOLD@": "21500"}, sip_port)
    assert accept.wait(90) == 0
    assert fifteen.wait(90) == 0
    assert dp.wait_for(lambda: server.rows("SELECT COUNT(*) FROM CHECKING_CALL")[0][0] == 2, 20), server.log()
    rows = server.rows("SELECT tel_num, result, result_string, type FROM CHECKING_CALL ORDER BY tel_num")
    assert rows == [("0601111111", 1, "SUCCESS", 0), ("0602222222", 1, "SUCCESS", 0)]
    summary = server.rows("SELECT last_checking_call_result, last_checking_call_result_string FROM LIFT_TEL_NUM")
    assert summary == [(1, "SUCCESS"), (1, "SUCCESS")]
    log = server.log()
    assert "outgoing dtmf {digit : 5}" in log and "outgoing dtmf {digit : 1}" in log
    ids = [r[0] for r in server.rows("SELECT id FROM CHECKING_CALL")]
    items = notified(client, 5)
    for row_id in ids:
        assert (CHECKING_CALL, row_id, INSERTED) in items


def test_announced_records_survive_kill_9(server):
    sip_port = configure(server, False, [("0604444444", "DB_REJECT")])
    server.start()
    assert server.call_server_started(), server.log()
    client = admin_client(server)
    scenario = os.path.join(SCENARIOS, "fake_cp_uac_refused.xml")
    with open(scenario) as f:
        text = f.read().replace("@CLIP@", "0604444444")
    path = os.path.join(server.root, "refused.xml")
    with open(path, "w") as f:
        f.write(text)
    out = open(path + ".out", "wb")
    lifts = subprocess.Popen(["sipp", "-sf", path, "-i", "127.0.0.1", "-p", str(dp.free_port()), "-mp", str(dp.free_port()),
                              "-r", "100", "-m", "3000", "-nostdin", "-t", "u1", "127.0.0.1:%d" % sip_port],
                             cwd=server.root, stdout=out, stderr=subprocess.STDOUT)
    try:
        announced = [row for table, row, state in notified(client, 4) if table == CHECKING_CALL and state == INSERTED]
        server.proc.kill()
        server.proc.wait()
        # Whatever was already on its way to the client counts as announced too (read, not acknowledged).
        while not client.closed:
            for m in client.receive(2):
                if m.type == MSG_CNFNOTIFY:
                    for i in range(m.word(8)):
                        _length, table, row, state = struct.unpack_from("<IBII", m.body, 12 + 13 * i)
                        if table == CHECKING_CALL and state == INSERTED:
                            announced.append(row)
    finally:
        lifts.terminate()
        lifts.wait()
        out.close()
    server.proc = None
    server.out.close()
    assert len(announced) > 100, server.log()
    starts = server.log().count("call server manager was started.")
    server.start()  # SQLite undoes the transaction the kill cut short
    assert dp.wait_for(lambda: server.log().count("call server manager was started.") > starts, 60), server.log()
    assert server.stop() == 0, server.log()
    with server.db() as c:
        assert c.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        stored = {row for (row,) in c.execute("SELECT id FROM CHECKING_CALL")}
    missing = sorted(set(announced) - stored)
    assert not missing, missing[:20]
