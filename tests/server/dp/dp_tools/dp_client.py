"""A Data-protocol peer for the wire tests, written from the wire description.

Frames: "RD", u32 L (message length + 4; 0 for keep-alive), message,
u32 CRC-32 of the message (zlib's CRC), "ZM". Messages: u16 header length 8,
u16 type, u16 seq id, u16 tunnel id, body. All little-endian.
"""
import hashlib
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib

MSG_VERSION = 1
MSG_AUTHORIZATION = 2
MSG_CANCEL = 1024
MSG_OK = 0x8001
MSG_ERROR = 0x8003
KEEPALIVE = b"RD\x00\x00\x00\x00ZM"
KEEPALIVE_TYPE = -1  # type given to received keep-alive frames


def wait_for(cond, timeout):
    """True once cond() holds, polled until timeout seconds have passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


_given_ports = []


def free_port():
    """A port p of 127.0.0.1, free now for UDP and TCP, with TCP p+1 and UDP p+2 free too, and not within
    three of a port given before. Taken from below the kernel's ephemeral range: a port the kernel hands
    out for bind(0) is free only until some outgoing connection takes it as its source port."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    high = low - 4
    for _ in range(200):
        p = random.randrange(10000 if high > 20000 else 1024, high)
        if any(abs(p - g) <= 3 for g in _given_ports):
            continue
        if all(_bindable(kind, port) for kind, port in
               ((socket.SOCK_DGRAM, p), (socket.SOCK_STREAM, p), (socket.SOCK_STREAM, p + 1),
                (socket.SOCK_DGRAM, p + 2))):
            _given_ports.append(p)
            return p
    raise RuntimeError("no free port")


def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def message(mtype, seq, body=b"", tunnel=0, header_length=8):
    return struct.pack("<HHHH", header_length, mtype, seq, tunnel) + body


def frame(msg):
    return b"RD" + struct.pack("<I", len(msg) + 4) + msg + struct.pack("<I", zlib.crc32(msg)) + b"ZM"


def version_body(version=56):
    return struct.pack("<IH", 6, version)


def login_body(kind, digested, name, password):
    name = name.encode() if isinstance(name, str) else name
    password = password.encode() if isinstance(password, str) else password
    return struct.pack("<III", 60, kind, digested) + name[:16].ljust(16, b"\0") + password[:32].ljust(32, b"\0")


def digest(password, n=30):
    return hashlib.sha256(password.encode()).hexdigest()[:n]


class Msg:
    def __init__(self, mtype, seq=0, tunnel=0, body=b""):
        self.type, self.seq, self.tunnel, self.body = mtype, seq, tunnel, body

    def word(self, offset):
        return struct.unpack_from("<I", self.body, offset)[0]

    @property
    def error_code(self):
        return self.word(8)

    @property
    def error_text(self):
        return self.body[22:].split(b"\0")[0].decode()

    def __repr__(self):
        return f"Msg(type={self.type:#x}, seq={self.seq}, body={self.body.hex()})"


class Parser:
    """Cuts frames out of a received byte stream; anything else is a fault."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        out = []
        while len(self.buffer) >= 8:
            assert self.buffer[:2] == b"RD", f"not a frame: {self.buffer[:16].hex()}"
            length = struct.unpack_from("<I", self.buffer, 2)[0]
            if len(self.buffer) < length + 8:
                break
            if length == 0:
                out.append(Msg(KEEPALIVE_TYPE))
            else:
                msg = self.buffer[6:2 + length]
                crc = struct.unpack_from("<I", self.buffer, 2 + length)[0]
                assert crc == zlib.crc32(msg), "bad CRC from the server"
                assert self.buffer[6 + length:8 + length] == b"ZM"
                hlen, mtype, seq, tunnel = struct.unpack_from("<HHHH", msg)
                out.append(Msg(mtype, seq, tunnel, msg[hlen:]))
            self.buffer = self.buffer[length + 8:]
        return out


class Client:
    def __init__(self, port, host="127.0.0.1", rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect((host, port))
        self.parser = Parser()
        self.pending = []
        self.closed = False

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, mtype, seq, body=b"", tunnel=0):
        self.send_raw(frame(message(mtype, seq, body, tunnel)))

    def receive(self, timeout):
        """Messages that arrive within timeout seconds (returns early once some came)."""
        end = time.monotonic() + timeout
        while not self.pending and not self.closed:
            left = end - time.monotonic()
            if left <= 0:
                break
            poller = select.poll()
            poller.register(self.sock, select.POLLIN)
            if not poller.poll(left * 1000):
                break
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                break
            self.pending.extend(self.parser.feed(data))
        out, self.pending = self.pending, []
        return out

    def expect(self, timeout=10):
        """The next message other than a keep-alive; fails when none comes in time."""
        end = time.monotonic() + timeout
        while True:
            self.pending = [m for m in self.pending if m.type != KEEPALIVE_TYPE]
            if self.pending:
                return self.pending.pop(0)
            msgs = self.receive(max(0.0, end - time.monotonic()))
            if msgs:
                self.pending = msgs + self.pending
                continue
            raise AssertionError("closed by the server" if self.closed else "no answer in time")

    def ask(self, mtype, seq, body=b"", timeout=10):
        self.send(mtype, seq, body)
        return self.expect(timeout)

    def quiet(self, seconds):
        """True when nothing arrives for that long."""
        return not self.receive(seconds)

    def wait_closed(self, timeout=10):
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            self.receive(end - time.monotonic())
        return self.closed

    def version(self, seq=1):
        m = self.ask(MSG_VERSION, seq, version_body())
        assert m.type == MSG_OK, m
        return m

    def login(self, kind, digested, name, password, seq=2):
        return self.ask(MSG_AUTHORIZATION, seq, login_body(kind, digested, name, password))


class Server:
    """dp_test_server in a temporary directory."""

    def __init__(self, *args, port=None):
        build = os.environ.get("QX_BUILD_DIR", "build")
        self.binary = os.path.join(build, "tests", "dp_test_server")
        self.dir = tempfile.TemporaryDirectory(prefix="dp-wire-")
        self.port_file = os.path.join(self.dir.name, "port")
        self.log_dir = os.path.join(self.dir.name, "logs")
        cmd = [self.binary, "--log-dir", self.log_dir, "--port-file", self.port_file, *map(str, args)]
        if port:
            cmd += ["--port", str(port)]
        self.out = open(os.path.join(self.dir.name, "stdout"), "wb")
        self.err = open(os.path.join(self.dir.name, "stderr"), "wb")
        env = dict(os.environ, QUORVEX_ROOT=self.dir.name)
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=self.err, env=env)
        self.port = None

    def wait_listening(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    self.port = int(f.read())
                return self.port
            assert self.proc.poll() is None, "server exited: " + self.stderr()
            time.sleep(0.02)
        raise AssertionError("server did not listen")

    def log(self):
        path = os.path.join(self.log_dir, "log000.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def _wait_log(self, found, what, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            result = found(self.log())
            if result:
                return result
            time.sleep(0.05)
        raise AssertionError(f"log line not seen {what}")

    def wait_log(self, text, count=1, timeout=20):
        return self._wait_log(lambda log: log.count(text) >= count, f"{count}x: {text}", timeout)

    def wait_log_match(self, pattern, timeout=20):
        """The first match of a regular expression in the log, once it is there."""
        return self._wait_log(lambda log: re.search(pattern, log), f": {pattern}", timeout)

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def stop(self, timeout=60):
        """SIGTERM; returns the exit code (sanitizer reports fail it)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self.out.close()
        self.err.close()
        return code

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()
