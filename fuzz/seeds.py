#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the golden frames and messages
of the tests, in each target's input layout (see the opening comment of fuzz/<target>.cpp), and the
dictionaries of the Data-protocol targets (fuzz/dict/<target>.dict: message types, markers, lengths).

Run it again after a target's input layout changes: python3 fuzz/seeds.py
"""
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def text(s): return u8(len(s)) + s


# ---- Data protocol ------------------------------------------------------------------------------------

def message(mtype, seq, body=b"", tunnel=0):
    return u16(8) + u16(mtype) + u16(seq) + u16(tunnel) + body


def frame(msg):
    return b"RD" + u32(len(msg) + 4) + msg + u32(zlib.crc32(msg)) + b"ZM"


def version(v=56): return message(1, 1, u32(6) + u16(v))


def login(kind, name, password, digested=0):
    return message(2, 2, u32(60) + u32(kind) + u32(digested) + name.ljust(16, b"\0") + password.ljust(32, b"\0"))


def path_field(p): return p[:255].ljust(255, b"\0")


TABLE_USER, TABLE_LIFT, TABLE_TIME = 2, 8, 39


def get_item(table, row_id): return u32(9) + u8(table) + u32(row_id)
def get_list(tid, table, limit=0, offset=0): return u32(17) + u32(tid) + u8(table) + u32(limit) + u32(offset)
def remove(table, row_id): return u32(9) + u8(table) + u32(row_id)


def insert(table, row): return u32(9) + u32(0) + u8(table) + row


def company_row(name=b"acme"):  # COMPANY: size, id, name[100], timestamp
    return u32(112) + u32(0) + name.ljust(100, b"\0") + u32(0)


def save(items): return u32(12 + sum(len(i) for i in items)) + u32(0) + u32(len(items)) + b"".join(items)


def tunnel_open(tid, lift): return u32(22) + u32(tid) + u16(0) + u32(0) + u32(lift) + u32(0)
def tunnel_close(tid, tunnel): return u32(10) + u32(tid) + u16(tunnel)


def list_body(tid, p): return u32(275) + u32(tid) + u32(0) + path_field(p)
def recv_body(tid, p, block): return u32(275) + u32(tid) + path_field(p) + u32(block)
def send_body(tid, p, size, block): return u32(279) + u32(tid) + path_field(p) + u32(size) + u32(block)


def data_body(tid, block, data):
    return u32(24 + len(data)) + u32(20) + u32(tid) + u32(block) + u32(28) + u32(len(data)) + data


def end_body(tid, block): return u32(16) + u32(tid) + u32(block) + u32(0)
def path_body(p): return u32(5 + len(p)) + p + b"\0"


def framed_list(msgs): return b"".join(u16(len(m)) + m for m in msgs)


def dp_link_seeds():
    admin, keeper, reader, comm, lift = 2, 3, 4, 5, 6
    framed, ack, standby = 0x80, 0x10, 0x08
    s = {}
    # Logins through the stream itself (nobody logged in yet).
    s["login_admin_then_get"] = u8(framed) + u8(40) + framed_list(
        [version(), login(1, b"Admin", b"7q"), message(768, 3, get_item(TABLE_USER, 1))])
    s["login_digest_wrong_version"] = u8(framed) + u8(40) + framed_list(
        [version(55), version(), login(1, b"Admin", b"%030x" % 0x1234, digested=1)])
    s["login_lift_empty_name"] = u8(framed) + u8(40) + framed_list([version(), login(2, b"", b"liftpw")])
    s["raw_stream_admin"] = u8(admin | 0x40) + u8(40) + frame(message(768, 3, get_item(TABLE_USER, 2))) + \
        b"RD\0\0\0\0ZM" + b"junkRD" + frame(message(769, 4, get_list(7, TABLE_USER)))
    s["getlist_acknowledged"] = u8(framed | ack | admin) + u8(40) + framed_list(
        [message(769, 5, get_list(9, TABLE_USER, 2, 0)), message(769, 6, get_list(10, TABLE_LIFT))])
    s["insert_update_remove"] = u8(framed | ack | admin) + u8(40) + framed_list(
        [message(770, 7, insert(4, company_row())), message(772, 8, remove(4, 1)),
         message(784, 9, save([message(770, 0, insert(4, company_row(b"x"))), message(772, 0, remove(4, 1))])),
         message(785, 10, u32(4)), message(7, 11, u32(4))])
    s["reader_refused_write"] = u8(framed | reader) + u8(40) + framed_list(
        [message(770, 7, insert(4, company_row())), message(768, 8, get_item(TABLE_USER, 1))])
    s["lift_reads_time"] = u8(framed | lift) + u8(40) + framed_list(
        [message(768, 3, get_item(39, 1)), message(768, 4, get_item(TABLE_LIFT, 1))])
    s["tunnel_open_close"] = u8(framed | ack | standby | keeper) + u8(40) + framed_list(
        [message(512, 3, tunnel_open(77, 1)), message(0x8001, 1, b"", tunnel=1), message(513, 4, tunnel_close(78, 1))])
    s["tunnel_left_open"] = u8(framed | ack | standby | admin) + u8(40) + framed_list(
        [message(512, 3, tunnel_open(12, 1)), message(768, 4, get_item(TABLE_LIFT, 1), tunnel=1)])
    s["tunnel_communicator"] = u8(framed | ack | standby | comm) + u8(40) + framed_list(
        [message(512, 3, tunnel_open(5, 1)), message(256, 4, list_body(1, b"1:"), tunnel=1)])
    s["files_over_the_stream"] = u8(framed | ack | keeper) + u8(40) + framed_list(
        [message(256, 3, list_body(77, b"1:")), message(257, 4, recv_body(41, b"1:b.bin", 1024)),
         message(258, 5, send_body(5, b"1:up.txt", 8, 4096)), message(259, 6, data_body(5, 0, b"abcd")),
         message(259, 7, data_body(5, 1, b"efgh")), message(260, 8, end_body(5, 2)),
         message(265, 9, path_body(b"1:up.txt")), message(261, 10, path_body(b"1:up.txt")), message(6, 11)])
    s["cancel_and_answers"] = u8(framed | admin) + u8(40) + framed_list(
        [message(1024, 3, u32(8) + u32(1)), message(0x8003, 9, u32(0) + u32(0) + u32(10)), message(0x8001, 1)])
    s["small_buffer_long_answer"] = u8(framed | admin) + u8(0) + framed_list([message(769, 5, get_list(9, 33))])
    return s


def dp_file_seeds():
    def path(p): return text(p)
    s = {}
    s["list_download"] = u8(2) + u8(0) + u32(77) + path(b"") + u8(1) + u32(41) + path(b"b.bin") + u16(1024) + \
        u8(1) + u32(42) + path(b"a.txt") + u16(0)
    s["upload_in_order"] = u8(3) + u8(2) + u32(5) + path(b"up.txt") + u16(8) + u16(4096) + \
        u8(3) + u32(5) + u16(0) + text(b"abcd") + u8(3) + u32(5) + u16(1) + text(b"efgh") + u8(40) + u32(5) + u16(2)
    s["upload_disorder_excess"] = u8(2) + u8(2) + u32(7) + path(b"bad.txt") + u16(10) + u16(1024) + \
        u8(3) + u32(7) + u16(0) + text(b"aa") + u8(3) + u32(7) + u16(2) + text(b"bbbbbbbbbbbbbbbbbbbb")
    s["directories"] = u8(2) + u8(6) + path(b"newdir") + u8(6) + path(b"newdir\\inner") + u8(7) + path(b"newdir") + \
        u8(8) + path(b"a.txt") + u8(5) + path(b"a.txt") + u8(7) + path(b"sub")
    s["escapes_refused"] = u8(2) + u8(0x80 | 2) + u32(8) + text(b"1:..\\..\\x") + u16(1) + u16(1024) + \
        u8(0x81) + u32(9) + text(b"/etc/passwd") + u16(1024) + u8(0x80) + u32(10) + text(b"9999:x") + \
        u8(0x85) + text(b"0:/tmp/x")
    s["lift_may_only_read"] = u8(6) + u8(1) + u32(1) + path(b"a.txt") + u16(512) + u8(2) + u32(2) + \
        path(b"w.txt") + u16(1) + u16(1024) + u8(9)
    s["reader_refused"] = u8(4) + u8(6) + path(b"d") + u8(5) + path(b"a.txt") + u8(9)
    s["raw_requests"] = u8(2) + u8(10) + u8(10) + u16(3) + text(u32(8) + u32(1)) + u8(10) + u8(11) + u16(4) + text(b"")
    return s


def fs_path_seeds():
    s = {}
    for name, kind, body in [
            ("send", 0, u32(279) + u32(1) + path_field(b"1:sub\\x.txt") + u32(8) + u32(1024)),
            ("recv", 1, u32(275) + u32(1) + path_field(b"1:a/out/x") + u32(1024)),
            ("list", 2, u32(275) + u32(1) + u32(0) + path_field(b"2:a")),
            ("op", 3, path_body(b"1:../x")),
            ("absolute", 1, u32(275) + u32(1) + path_field(b"/etc/passwd") + u32(1024))]:
        s[name] = u8(kind) + body
    return s


def dp_cnf_seeds():
    # Byte 0 picks the request type (the order of TYPES in dp_cnf.cpp), the rest is its body.
    return {
        "getitem_user": u8(0) + get_item(TABLE_USER, 1),
        "getlist_user": u8(1) + get_list(9, TABLE_USER, 2, 0),
        "insert_company": u8(2) + insert(4, company_row()),
        "update_company": u8(3) + u32(9) + u32(0) + u8(40) + u32(112) + u32(1) + b"x".ljust(100, b"\0") + u32(0),
        "remove_company": u8(4) + remove(4, 1),
        "save_batch": u8(5) + save([message(770, 0, insert(4, company_row())), message(772, 0, remove(4, 1))]),
        "notify": u8(6) + u32(4),
        "getid": u8(7) + u32(4),
    }


# ---- call processors -----------------------------------------------------------------------------------

P100_KEY = "0123456789ABCD*#"


def p100_value(c):
    if c.isdigit(): return ord(c) - 48
    if c in "ABCDabcd": return ord(c.upper()) - 55
    return {"*": 14, "#": 15}.get(c, ord(c) - 55)


def p100_msg(kind, payload):
    m = kind + P100_KEY[len(payload) & 15] + payload
    total = sum(p100_value(c) for c in m)
    return m + P100_KEY[(total // 16) & 15] + P100_KEY[total % 16]


def cpc_enc(digits, variant):
    """A CPC frame 'C' + digits + check + 'D' (the tests' enc())."""
    total = sum(int(c, 16) if c not in "*#" else 0 for c in digits)
    check = "%X" % (total % 16) if variant == 0 else "%X" % ((16 - total % 16) % 16)
    return "C" + digits + check + "D"


def p100_message_seeds():
    s = {}
    for i, m in enumerate(["38123456782#", "2*12345678801A234C", "0000", "38abcd123443", "38123456782*"]):
        s["as_received_%d" % i] = b"\0" + m.encode()
    for i, (k, p) in enumerate([("3", "12345678"), ("2", "12345678801A23"), ("2", "12345678500A9"),
                                ("2", "12345678200a23"), ("2", "123"), ("0", "")]):
        s["completed_%d" % i] = b"\1" + (k + p).encode()
    return s


def cpc_message_seeds():
    frames = ["C02B7D", "C035D", "C0601BD", "C024D", "C013D", "C0421B23456785D", "C02B4D", "C06017D",
              "c02bd", "B0421123456", "C0490000019876548A23D"]
    return {"frame_%d" % i: f.encode() for i, f in enumerate(frames)}


def dialogue(processor, replies):
    """Events: wait for the server's message (23), then the reply's keys 200 ms apart."""
    keys = "0123456789ABCD*#abcd"
    out = u8(processor)
    for r in replies:
        out += u8(23) + u8(0)
        if r == "BYE":
            out += u8(20) + u8(1)
            continue
        if r == "LOST":
            out += u8(21) + u8(1)
            continue
        if r == "TIMEOUT":
            out += u8(22) + u8(1)
            continue
        for c in r:
            out += u8(keys.index(c)) + u8(20)
    return out


def cp_dialogue_seeds():
    check = p100_msg("3", "12345678")
    ident_n = "C0421B23456785D"
    return {
        "p100_checking": dialogue(0, [check, "BYE"]),
        "p100_battery": dialogue(0, [p100_msg("2", "12345678801A23"), "BYE"]),
        "p100_bad_then_good": dialogue(0, ["38123456782*", check, "BYE"]),
        "p100_too_long": dialogue(0, [check + "12345678"]),
        "p100_lost": dialogue(0, ["LOST"]),
        "antenna_happy": dialogue(1, ["C024D", ident_n, "C013D", "BYE"]),
        "antenna_ext_report": dialogue(2, ["C024D", "C0490000019876548A23D", "C013D", "BYE"]),
        "kone_happy": dialogue(3, ["C02BD", "C0421" + "0" * 13 + "123456780D", "C01BD", "BYE"]),
        "kone_lower_case": dialogue(3, ["c02bd", "c013d", "TIMEOUT"]),
        "antenna_invalid_frames": dialogue(1, ["C025D", "C025D", "C025D", "C025D"]),
    }


# ---- RTP, SIP, stored texts ------------------------------------------------------------------------------

def rtp_event(seq, ts, event, end, duration, pt=101, marker=False):
    b = bytes([0x80, (0x80 if marker else 0) | pt]) + struct.pack(">HII", seq, ts, 0xDEADBEEF)
    return b + bytes([event, (0x80 if end else 0) | 10]) + struct.pack(">H", duration)


def rtp_dtmf_seeds():
    def stream(pkts): return b"".join(struct.pack(">H", len(p)) + p for p in pkts)
    digit5 = [rtp_event(1, 160, 5, False, 160, marker=True), rtp_event(2, 160, 5, False, 320),
              rtp_event(3, 160, 5, True, 480), rtp_event(4, 160, 5, True, 480), rtp_event(5, 160, 5, True, 480)]
    hash_star = [rtp_event(10, 800, 11, True, 400), rtp_event(11, 1600, 10, True, 400)]
    return {
        "digit_with_repeats": stream(digit5),
        "hash_then_star": stream(hash_star),
        "golden": stream([bytes([0x80, 0xE5, 0, 1, 0, 0, 0x10, 0, 0xDE, 0xAD, 0xBE, 0xEF, 5, 0x8A, 0x06, 0x40])]),
        "csrc_extension_padding": stream([bytes([0x92, 0x65, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1]) + b"\0" * 8 +
                                          bytes([0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9, 0x8A, 0, 0xA0])]),
    }


def sip_text_seeds():
    cancel = b"CANCEL sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: abc@h\r\nCSeq: 1 CANCEL\r\n"
    items = {
        "uri_plain": (0, b"sip:1000@pbx.example.com:5060;transport=tcp"),
        "uri_ipv6": (0, b"sips:[2001:db8::1]:5061"),
        "uri_password_escape": (0, b"sip:user:pw%41@10.0.0.1;lr"),
        "uri_injection": (0, b"sip:a@b\r\nTo: x"),
        "clip_display": (1, b"\"Lift 7\" <sip:0607111222@10.0.0.5>;tag=abc"),
        "clip_host_only": (1, b"<sip:192.168.1.20:5060>"),
        "cancel_elsewhere": (2, cancel + b"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n\r\n"),
        "cancel_two_values": (2, cancel + b"Reason: SIP;cause=487, SIP;cause=200\r\n\r\n"),
        "cancel_quoted_comma": (2, cancel + b"Reason: Q.850;cause=16;text=\"a,SIP;cause=200\"\r\n\r\n"),
        "cancel_compact": (2, b"CANCEL sip:1@h SIP/2.0\r\ni: compact\r\n\r\n"),
        "header_folded": (3, b"rINVITE sip:x SIP/2.0\r\nReason : SIP ;cause=200\r\n\r\n"),
        "crypto": (4, b"1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4"),
        "accounts": (5, b"1000@pbx.example\n2000@other\n@pbx.example\x001000@PBX.example"),
    }
    return {k: u8(v[0]) + v[1] for k, v in items.items()}


def pwd_cipher_seeds():
    return {"short": u8(100) + b"AAA5175BB8FE9C15", "two_blocks": u8(16) + b"2B6506B6D90EA894D0DD1B779A1E5926",
            "odd": u8(3) + b"2B6506B6D90EA89", "not_hex": u8(64) + b"ZZ"}


def xml_import_seeds():
    with open(os.path.join(HERE, "..", "tests", "common", "db", "fixtures", "export_small.xml"), "rb") as f:
        small = f.read()
    row = (b'<?xml version="1.0"?>\n<QX2ServerDatabase version="1">\n<QX2ServerTable name="USER">\n'
           b'\t<QX2ServerRow>\n\t\t<QX2ServerColumn name="id">3</QX2ServerColumn>\n'
           b'\t\t<QX2ServerColumn name="username">op&amp;1</QX2ServerColumn>\n'
           b'\t\t<QX2ServerColumn name="password">PWD:AAA5175BB8FE9C15</QX2ServerColumn>\n'
           b'\t</QX2ServerRow>\n</QX2ServerTable>\n</QX2ServerDatabase>\n')
    return {"export_small": b"\0" + small, "user_row_ansi": b"\1" + row.replace(b"op", b"\xe9l\xe8ve")}


def email_text_seeds():
    def fields(server, user, pw, sender, rows, user_mail, port, auth, bcc, subject, body):
        out = text(server) + text(user) + text(pw) + text(sender)
        for r in rows:
            out += text(r[0]) + text(r[1]) + text(r[2])
        return out + text(user_mail) + u16(port) + u8(auth) + u8(bcc) + text(subject) + body
    ok_rows = [(b"ops@example.com", b"alarm@example.com", b"out@example.com"), (b"b@example.com", b"", b""),
               (b"", b"", b"")]
    return {
        "plain": fields(b"mail.example.com", b"reports", b"pw", b"server@example.com", ok_rows, b"tech@example.com",
                        25, 0, 0, b"Checking calls", b"Line 1\nLine 2\r\nLine 3\r"),
        "bcc_tls": fields(b"smtp.example.com", b"u", b"p", b"Server <server@example.com>", ok_rows, b"", 465, 1, 1,
                          b"\xc3\xa9t\xc3\xa9 report", b"body"),
        "injected_recipient": fields(b"s", b"u", b"p", b"f@x", [(b"a@x\r\nRCPT TO:<b@y>", b"", b"")] * 3, b"", 587,
                                     2, 0, b"s", b"b"),
        "injected_sender": fields(b"s", b"u", b"p", b"f@x\r\nBcc: z@y", ok_rows, b"t@x", 0, 0, 0, b"", b""),
    }


def dp_dictionary():
    types = {"version": 1, "authorization": 2, "tunnel_accepted": 4, "tunnel_refused": 5, "upgradefw": 6,
             "getid": 7, "filelist": 256, "filerecv": 257, "filesend": 258, "file_data": 259, "file_end": 260,
             "fileremove": 261, "filecreatedir": 262, "filelist_entry": 264, "filecrc": 265, "fileremovedir": 266,
             "tunnel_open": 512, "tunnel_close": 513, "cnfgetitem": 768, "cnfgetlist": 769, "cnfinsert": 770,
             "cnfupdate": 771, "cnfremove": 772, "cnfsave": 784, "cnfnotify": 785, "cnfgetlist_chunk": 786,
             "cancel": 1024, "ok": 0x8001, "error": 0x8003}
    lines = ['frame_start="RD"', 'frame_end="ZM"', 'keepalive="RD\\x00\\x00\\x00\\x00ZM"',
             'header_length="\\x08\\x00"', 'version_56="\\x38\\x00"', 'storage_1="1:"', 'dotdot=".."',
             'backslash="\\\\"']
    for name, value in types.items():
        lines.append('%s="%s"' % (name, "".join("\\x%02x" % b for b in u16(value))))
    for name, value in {"len_275": 275, "len_279": 279, "len_60": 60, "len_9": 9, "len_17": 17}.items():
        lines.append('%s="%s"' % (name, "".join("\\x%02x" % b for b in u32(value))))
    return "\n".join(lines) + "\n"


def main():
    corpora = {
        "dp_link": dp_link_seeds(), "dp_file": dp_file_seeds(), "dp_cnf": dp_cnf_seeds(), "fs_path": fs_path_seeds(),
        "p100_message": p100_message_seeds(), "cpc_message": cpc_message_seeds(), "cp_dialogue": cp_dialogue_seeds(),
        "rtp_dtmf": rtp_dtmf_seeds(), "sip_text": sip_text_seeds(), "pwd_cipher": pwd_cipher_seeds(),
        "xml_import": xml_import_seeds(), "email_text": email_text_seeds(),
    }
    for target, seeds in corpora.items():
        d = os.path.join(OUT, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    os.makedirs(os.path.join(HERE, "dict"), exist_ok=True)
    for target in ("dp_link", "dp_file"):
        with open(os.path.join(HERE, "dict", target + ".dict"), "w") as f:
            f.write(dp_dictionary())


if __name__ == "__main__":
    main()
