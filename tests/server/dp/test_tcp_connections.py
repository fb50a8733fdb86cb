"""Connections of the TCP server over real TCP: the connection limit, peers
that go away, stop, and a port that cannot be bound."""
import os
import resource
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "dp_tools"))
import dp_client as dp  # noqa: E402


@pytest.fixture
def start():
    servers = []

    def run(*args, port=None, wait=True):
        s = dp.Server(*args, port=port)
        servers.append(s)
        if wait:
            s.wait_listening()
        return s

    yield run
    for s in servers:
        code = s.stop()
        err = s.stderr()
        s.cleanup()
        assert "Sanitizer" not in err, err
        assert code == 0, err


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip("open-file limit %d is below %d" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def test_two_thousand_connections_and_the_one_too_many(start):
    raise_fd_limit(2300)
    s = start("--user", "5:tester:abc-123:0")
    clients = []
    for i in range(2000):
        clients.append(dp.Client(s.port))
    s.wait_log("Accepting connection from", 2000, timeout=120)
    extra = dp.Client(s.port)
    assert extra.wait_closed(60)
    s.wait_log("Maximal number of TCP connections exceeded -> new connection (2001) rejected")
    s.wait_log("FAILED")
    # Everyone admitted before is still served, and logs in.
    for i, c in enumerate(clients):
        c.send(dp.MSG_VERSION, i % 65536, dp.version_body())
    for i, c in enumerate(clients):
        m = c.expect(60)
        assert (m.type, m.seq) == (dp.MSG_OK, i % 65536)
    for c in clients[:50]:
        assert c.login(1, 0, "tester", "abc-123").type == dp.MSG_OK
    # A place that frees up is taken by the next connection.
    clients.pop().close()
    s.wait_log("Disconnected unknown client")
    late = dp.Client(s.port)
    late.version()
    for c in clients:
        c.close()
    s.wait_log("Disconnected", 2000, timeout=120)


def test_peer_closing_is_noticed_and_logged(start):
    s = start("--user", "5:tester:abc-123:0", "--lift", "7:SN-1:pw")
    anon = dp.Client(s.port)
    user = dp.Client(s.port)
    lift = dp.Client(s.port)
    anon.version()
    user.version()
    lift.version()
    assert user.login(1, 0, "tester", "abc-123").type == dp.MSG_OK
    assert lift.login(2, 0, "SN-1", "pw").type == dp.MSG_OK
    anon.close()
    # Its row id: 0 while it has none (no login, younger than a second).
    s.wait_log_match(r"Connection terminated by the remote host, client \d+")
    s.wait_log("Disconnected unknown client")
    user.close()
    s.wait_log("Disconnected user 5, 0 user(s) connected")
    lift.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    lift.close()  # reset instead of an orderly close
    s.wait_log("Disconnected lift 7, 0 lift(s) connected")


def test_port_that_cannot_be_bound_is_retried(start):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    s = start(port=port, wait=False)
    s.wait_log("Unable to bind a socket for the TCP server", 3)
    assert s.log().count("TCP server starting ...") >= 3
    holder.close()
    assert s.wait_listening() == port
    s.wait_log("TCP server started successfully at port %d" % port)
    dp.Client(port).version()


def test_unreadable_port_parameter_is_reported(start):
    s = start("--param", "listen_port=-1", wait=False)
    s.wait_log("Unable to read TCP server port from the database", 2)
