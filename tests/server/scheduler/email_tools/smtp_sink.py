"""SMTP peers on 127.0.0.1 for the e-mail module's tests.

Run with Debian's interpreter: /usr/bin/python3 smtp_sink.py OUT_DIR

Starts, each on a free port:
  plain     SMTP, AUTH without TLS (login "user" / "secret" required)
  starttls  SMTP that requires STARTTLS before AUTH
  smtps     TLS from the first byte
  silent    accepts connections and never answers (each connection appends
            a line to OUT_DIR/silent.accepted)

The certificate of the TLS peers names "localhost" and 127.0.0.1 and is
issued by a fresh test CA written to OUT_DIR/ca.pem. When every peer listens
the sink prints one line to standard output:

  plain=P starttls=P smtps=P silent=P ca=PATH

A RCPT TO address that begins with "refused" is answered with 550. Each
accepted message N (from 1) is stored as
  N.eml      the DATA bytes exactly as received
  N.env      "kind K", "login L", "from F" and one "rcpt R" line per recipient
  N.headers  the message's headers decoded by Python's email package, one
             "Name: value" line each
  N.part.I   the decoded bytes of MIME part I (text and attachments), with
  N.part.I.info  "type T", "filename F", "encoding E"
N.done is written last. The sink ends when its standard input closes or on
SIGTERM.
"""

import asyncio
import email
import email.policy
import logging
import os
import signal
import ssl
import sys
import warnings

import trustme
from aiosmtpd.smtp import SMTP, AuthResult

USER = b"user"
PASSWORD = b"secret"


class Sink:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0

    def path(self, name):
        return os.path.join(self.out_dir, name)

    def write(self, name, data):
        tmp = self.path(name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, self.path(name))

    def store(self, kind, envelope, login):
        self.count += 1
        n = str(self.count)
        raw = envelope.original_content
        self.write(n + ".eml", raw)
        env = ["kind " + kind, "login " + login, "from " + (envelope.mail_from or "")]
        env += ["rcpt " + r for r in envelope.rcpt_tos]
        self.write(n + ".env", ("\n".join(env) + "\n").encode())
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        headers = []
        for name, value in msg.items():
            headers.append("%s: %s" % (name, str(value)))
        self.write(n + ".headers", ("\n".join(headers) + "\n").encode("utf-8"))
        parts = [p for p in msg.walk() if not p.is_multipart()]
        for i, part in enumerate(parts):
            payload = part.get_payload(decode=True) or b""
            self.write("%s.part.%d" % (n, i), payload)
            info = [
                "type " + part.get_content_type(),
                "filename " + (part.get_filename() or ""),
                "encoding " + (part.get("Content-Transfer-Encoding") or ""),
            ]
            self.write("%s.part.%d.info" % (n, i), ("\n".join(info) + "\n").encode())
        self.write(n + ".done", b"")


class Handler:
    def __init__(self, sink, kind):
        self.sink = sink
        self.kind = kind

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = session.auth_data
        login = data.decode() if isinstance(data, bytes) else str(data or "")
        self.sink.store(self.kind, envelope, login)
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == USER and auth_data.password == PASSWORD
    # handled=False lets the server answer 535 on a failed login.
    return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)


def silent_peer(out_dir):
    async def silent(reader, writer):
        # Marks the accepted connection, so a test knows a send is in progress.
        with open(os.path.join(out_dir, "silent.accepted"), "a") as f:
            f.write("1\n")
        try:
            await reader.read()  # until the client gives up
        finally:
            writer.close()
    return silent


async def main(out_dir):
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    ca_path = os.path.join(out_dir, "ca.pem")
    ca.cert_pem.write_to_path(ca_path)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(ctx)

    sink = Sink(out_dir)
    loop = asyncio.get_running_loop()

    def factory(kind, **kw):
        return lambda: SMTP(Handler(sink, kind), authenticator=authenticator, auth_required=True,
                            hostname="localhost", **kw)

    plain = await loop.create_server(factory("plain", auth_require_tls=False), "127.0.0.1", 0)
    starttls = await loop.create_server(factory("starttls", tls_context=ctx, require_starttls=True),
                                        "127.0.0.1", 0)
    smtps = await loop.create_server(factory("smtps", auth_require_tls=False), "127.0.0.1", 0, ssl=ctx)
    quiet = await asyncio.start_server(silent_peer(out_dir), "127.0.0.1", 0)

    def port(server):
        return server.sockets[0].getsockname()[1]

    print("plain=%d starttls=%d smtps=%d silent=%d ca=%s" % (port(plain), port(starttls), port(smtps),
                                                            port(quiet), ca_path), flush=True)

    done = loop.create_future()

    def finish():
        if not done.done():
            done.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, finish)
    loop.add_reader(sys.stdin.fileno(), lambda: finish() if not sys.stdin.buffer.read1(4096) else None)
    await done


if __name__ == "__main__":
    # Plain AUTH without TLS and failed handshakes are what the tests ask for: no warnings about them.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    asyncio.run(main(sys.argv[1]))
