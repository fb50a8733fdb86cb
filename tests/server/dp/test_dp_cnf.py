"""Configuration requests, change notifications and the id request against the
real QuorvexServer over TCP, with a peer written from the wire description:
every table read, chunked reads, writes and batches seen by other clients,
failing batches, bad input, the authorisation matrix and masked secrets."""
import itertools
import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "dp_tools"))
import dp_client as dp  # noqa: E402
import dp_cnf_peer as cp  # noqa: E402
from dp_cnf_peer import T_COMPANY, T_LIFT, T_LIFT_GROUP, T_LIFT_GROUP_USER, T_ROLE, T_USER  # noqa: E402

NOT_AUTHORIZED = (10, "not authorized")
_names = itertools.count(1)


def unique(prefix):
    return f"{prefix}{next(_names)}"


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


@pytest.fixture
def admin(server):
    peer = server.connect()
    yield peer
    peer.close()


def error_of(m):
    assert m.type == dp.MSG_ERROR, m
    return m.error_code, m.error_text


def company(name, row_id=0):
    return cp.record(T_COMPANY, row_id, [(8, name)])


def inserted_id(m):
    assert m.type == cp.INSERT_ANSWER and m.word(0) == 8 and len(m.body) == 8, m
    return m.word(4)


def total(peer, table):
    first, _ = peer.get_list(table, limit=1, trans_id=77)
    assert first.type == dp.MSG_OK, first
    return first.word(5)


def make_user(admin, rights=(), password="pw-1"):
    """A ROLE with these rights and a USER holding it: (name, user id)."""
    role = cp.record(T_ROLE, 0, [(8, unique("role"))] + [(cp.ROLE_RIGHTS[r], 1) for r in rights])
    role_id = inserted_id(admin.insert(T_ROLE, role))
    name = unique("u")
    user = cp.record(T_USER, 0, [(8, name), (40, password), (708, role_id), (1020, "sip-secret")])
    return name, inserted_id(admin.insert(T_USER, user))


# ---------------------------------------------------------------------------
# Reads
# ---------------------------------------------------------------------------

def test_every_table_reads_with_its_row_size_and_missing_rows_answer_18(admin):
    for table, size in cp.ROW_SIZES.items():
        first, rows = admin.get_list(table, trans_id=1000 + table)
        assert first.type == dp.MSG_OK and len(first.body) == 17, (table, first)
        assert first.word(0) == 17 and first.body[4] == table and first.word(13) == size, (table, first)
        assert first.word(9) == len(rows) and first.word(5) >= len(rows)
        assert all(struct.unpack_from("<I", r)[0] == size for r in rows), table
    for table in (32, 41, 255):
        assert error_of(admin.get_list(table)[0]) == (19, "cannot get list from DB")

    m = admin.get_item(T_USER, 1)
    assert m.type == dp.MSG_OK and m.word(0) == 13 + 1348 and m.word(4) == 13 and m.body[8] == T_USER
    row = m.body[13:]
    assert len(row) == 1348 and cp.text_at(row, 8, 32) == "Admin" and cp.text_at(row, 40, 64) == "7q"
    for table, row_id in ((T_USER, 0), (41, 1), (32, 1), (T_COMPANY, 999999)):
        assert error_of(admin.get_item(table, row_id)) == (18, "cannot get item from DB"), (table, row_id)


def test_limit_and_offset_select_a_page_and_offset_alone_is_ignored(admin):
    for _ in range(8):
        inserted_id(admin.insert(T_COMPANY, company(unique("page"))))
    whole, rows = admin.get_list(T_COMPANY)
    first, page = admin.get_list(T_COMPANY, limit=3, offset=2)
    assert (first.word(5), first.word(9)) == (whole.word(5), 3)
    assert page == rows[2:5]
    first, everything = admin.get_list(T_COMPANY, limit=0, offset=5)
    assert first.word(9) == len(rows) and everything == rows


def test_table_of_more_rows_than_one_chunk_comes_in_acknowledged_chunks(server, admin):
    # REPORT rows are 10536 bytes: 995 fit in one chunk.
    per_chunk = 0x9FFF00 // 10536
    have = total(admin, cp.T_REPORT)
    while have <= per_chunk:
        n = min(100, per_chunk + 1 - have)
        answer = admin.save([cp.insert_item(cp.T_REPORT, cp.record(cp.T_REPORT)) for _ in range(n)])
        assert answer.type == cp.SAVE_OK, answer
        have += n
    first = admin.request(cp.GETLIST, cp.getlist_body(4242, cp.T_REPORT))
    count = first.word(9)
    assert first.type == dp.MSG_OK and count == have
    chunk = admin.take(60)  # 10 MB
    assert chunk.type == cp.CHUNK and chunk.word(13) == per_chunk and chunk.word(4) == 21
    # Without an acknowledgement nothing more comes; other requests go on.
    assert admin.get_item(T_USER, 1).type == dp.MSG_OK
    assert admin.quiet(0.3)
    # The same transaction id again starts over from the first row.
    again = admin.request(cp.GETLIST, cp.getlist_body(4242, cp.T_REPORT))
    assert again.type == dp.MSG_OK and again.word(9) == count
    chunk2 = admin.take(60)
    assert chunk2.type == cp.CHUNK and chunk2.body[21:21 + 10536] == chunk.body[21:21 + 10536]
    admin.send(dp.MSG_OK, chunk2.seq)
    last = admin.take()
    assert last.type == cp.CHUNK and last.word(13) == count - per_chunk and last.word(8) == 4242
    admin.send(dp.MSG_OK, last.seq)
    assert admin.quiet(0.3)  # the last acknowledgement ends it without another message


# ---------------------------------------------------------------------------
# Writes and notifications
# ---------------------------------------------------------------------------

def test_writes_and_a_batch_with_temporary_ids_reach_other_clients(server, admin):
    name, _ = make_user(admin)
    other = server.connect(name=name, password="pw-1")
    try:
        cid = inserted_id(admin.insert(T_COMPANY, company(unique("n"))))
        other.wait_notified([(T_COMPANY, cid, 2)])
        assert admin.update(T_COMPANY, company("renamed", cid)).type == dp.MSG_OK
        other.wait_notified([(T_COMPANY, cid, 1)])
        assert cp.text_at(other.get_item(T_COMPANY, cid).body[13:], 8, 100) == "renamed"
        assert admin.remove(T_COMPANY, cid).type == dp.MSG_OK
        other.wait_notified([(T_COMPANY, cid, 0)])

        group = cp.record(T_LIFT_GROUP, -1, [(8, unique("g"))])
        member = cp.record(T_LIFT_GROUP_USER, -2, [(8, -1), (12, 1)])
        answer = admin.save([cp.insert_item(T_LIFT_GROUP, group), cp.insert_item(T_LIFT_GROUP_USER, member)])
        assert answer.type == cp.SAVE_OK and answer.word(8) == 2
        subs = cp.sub_answers(answer)
        gid, mid = inserted_id(subs[0]), inserted_id(subs[1])
        assert gid > 0 and mid > 0
        row = admin.get_item(T_LIFT_GROUP_USER, mid).body[13:]
        assert cp.int_at(row, 8) == gid  # the temporary id was mapped
        other.wait_notified([(T_LIFT_GROUP, gid, 2), (T_LIFT_GROUP_USER, mid, 2)])
        admin.wait_notified([(T_LIFT_GROUP, gid, 2)])
    finally:
        other.close()


def test_failing_batch_rolls_back_and_answers_every_item(server, admin):
    before = total(admin, T_COMPANY)
    answer = admin.save([cp.insert_item(T_COMPANY, company(unique("gone"))),
                         cp.remove_item(cp.T_CONNECTION, 1),
                         cp.insert_item(T_COMPANY, company(unique("never")))])
    assert answer.type == cp.SAVE_FAILED
    subs = cp.sub_answers(answer)
    gone = inserted_id(subs[0])
    assert error_of(subs[1]) == (21, "cannot remove from DB")
    assert error_of(subs[2]) == (25, "SAVE error in DB")
    assert error_of(admin.get_item(T_COMPANY, gone))[0] == 18
    assert total(admin, T_COMPANY) == before

    answer = admin.save([cp.item(cp.GETITEM, cp.getitem_body(T_USER, 1)),
                         cp.insert_item(T_COMPANY, company(unique("never")))])
    subs = cp.sub_answers(answer)
    assert answer.type == cp.SAVE_FAILED
    assert [error_of(s) for s in subs] == [(17, "unknown command"), (25, "SAVE error in DB")]

    answer = admin.save([])
    assert answer.type == cp.SAVE_OK and answer.body == struct.pack("<III", 12, 12, 0)

    # The rolled-back insert was never announced (its id may come again); the
    # next write is.
    kept = inserted_id(admin.insert(T_COMPANY, company(unique("kept"))))
    admin.wait_notified([(T_COMPANY, kept, 2)])
    inserts = [n for n in admin.notified if n[0] == T_COMPANY and n[2] == 2]
    assert inserts == [(T_COMPANY, kept, 2)], (gone, admin.notified)
    assert "transaction finished type: cnfinsert_server" in server.log()


BAD_REQUESTS = [
    ("insert into a type without a table", cp.INSERT, cp.write_body(32, bytes(112)), 16),
    ("insert into a type above 40", cp.INSERT, cp.write_body(41, company("x")), 16),
    ("insert into a runtime table", cp.INSERT, cp.write_body(cp.T_CONNECTION, cp.record(cp.T_CONNECTION)), 16),
    ("row of the wrong size", cp.INSERT, cp.write_body(T_COMPANY, struct.pack("<I", 100) + company("x")[4:]), 16),
    ("row cut short", cp.INSERT, cp.write_body(T_COMPANY, company("x")[:60]), 16),
    ("row offset beyond the body", cp.INSERT, cp.write_body(T_COMPANY, company("x"))[:9] + struct.pack("<I", 1000), 16),
    ("row offset near 4 GiB", cp.UPDATE, struct.pack("<IIB", 0xFFFFFFF0, 0, T_COMPANY) + company("x"), 20),
    ("update without a row", cp.UPDATE, struct.pack("<IIB", 9, 0, T_COMPANY), 20),
    ("remove without an id", cp.REMOVE, struct.pack("<IB", 9, T_COMPANY), 21),
    ("read without an id", cp.GETITEM, struct.pack("<IB", 9, T_COMPANY), 18),
    ("list without a table", cp.GETLIST, struct.pack("<II", 17, 5), 19),
    ("batch of 4 billion items", cp.SAVE, struct.pack("<III", 12, 0, 0xFFFFFFFF), 25),
    ("batch count beyond its items", cp.SAVE, cp.save_body([cp.remove_item(T_COMPANY, 1)], count=3), 25),
    ("batch without a count", cp.SAVE, struct.pack("<I", 4), 25),
]


@pytest.mark.parametrize("what,mtype,body,code", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
def test_bad_requests_get_their_error_and_change_nothing(admin, what, mtype, body, code):
    before = total(admin, T_COMPANY)
    m = admin.request(mtype, body)
    assert m.type == dp.MSG_ERROR and m.error_code == code, (what, m)
    assert m.error_text == {16: "cannot insert into DB", 18: "cannot get item from DB", 19: "cannot get list from DB",
                            20: "cannot update item in DB", 21: "cannot remove from DB", 25: "SAVE error in DB"}[code]
    assert total(admin, T_COMPANY) == before


def test_batch_item_pointing_beyond_the_message_fails_the_batch(admin):
    before = total(admin, T_COMPANY)
    first = cp.insert_item(T_COMPANY, company(unique("b")))
    # The first item's length sends the second one far outside the message.
    first = first[:8] + struct.pack("<I", 0x7FFFFFFF) + first[12:]
    answer = admin.save([first, cp.remove_item(T_COMPANY, 1)])
    assert answer.type == cp.SAVE_FAILED
    subs = cp.sub_answers(answer)
    assert subs[0].type == cp.INSERT_ANSWER and error_of(subs[1])[0] == 17
    assert total(admin, T_COMPANY) == before


# ---------------------------------------------------------------------------
# Authorisation and secrets
# ---------------------------------------------------------------------------

def simple_row(table):
    if table == T_LIFT:
        return cp.record(T_LIFT, 0, [(8, unique("lift")), (108, "lp"), (800, unique("SN"))])
    if table in (T_COMPANY, T_ROLE, T_LIFT_GROUP, 22, 40, 0):
        return cp.record(table, 0, [(8, unique("r"))])
    if table == 19:  # a call of now: the scheduler's first clean-up removes alarm calls older than a month
        return cp.record(table, 0, [(8, int(time.time()))])
    return cp.record(table)


# (rights of the user, table, may insert)
MATRIX = [
    ((), T_COMPANY, False),
    (("user_management",), T_COMPANY, True),
    (("role_management",), T_COMPANY, False),
    (("role_management",), T_ROLE, True),
    (("user_management",), T_ROLE, False),
    (("group_management",), T_LIFT_GROUP, True),
    (("lift_management",), T_LIFT_GROUP, False),
    (("lift_management",), T_LIFT, False),
    (("lift_management", "lift_management_create_lift"), T_LIFT, True),
    (("plans",), 22, True),
    (("maps",), 40, True),
    (("plans",), 40, False),
    (("email_server",), cp.T_SMTP_CLIENT, True),
    (("user_management", "role_management", "email_server"), cp.T_PARAM, False),
    (("storages",), 21, True),
    (("logs_outgoing_calls",), 23, True),
    ((), 23, True),
    ((), 19, False),
    (("logs_alarm_calls",), 19, True),
]


def test_authorisation_matrix_for_users(server, admin):
    for rights, table, allowed in MATRIX:
        name, _ = make_user(admin, rights)
        user = server.connect(name=name, password="pw-1")
        try:
            before = total(admin, table)
            m = user.insert(table, simple_row(table))
            if allowed:
                new_id = inserted_id(m)
                assert user.get_item(table, new_id).type == dp.MSG_OK
                assert total(admin, table) == before + 1
            else:
                assert error_of(m) == NOT_AUTHORIZED, (rights, table)
                assert total(admin, table) == before, (rights, table)
        finally:
            user.close()
    log = server.log()
    assert "CNF Insert trans error, reason: not authorized" in log
    assert "transaction started type: cnfinsert_server" in log


def test_remove_and_update_rights_and_the_own_user_row(server, admin):
    lift_id = inserted_id(admin.insert(T_LIFT, simple_row(T_LIFT)))
    name, _ = make_user(admin, ("lift_management",))
    user = server.connect(name=name, password="pw-1")
    try:
        row = bytearray(user.get_item(T_LIFT, lift_id).body[13:])
        row[8:20] = b"renamed-lift"
        assert user.update(T_LIFT, bytes(row)).type == dp.MSG_OK
        assert error_of(user.remove(T_LIFT, lift_id)) == NOT_AUTHORIZED
        assert admin.get_item(T_LIFT, lift_id).type == dp.MSG_OK
    finally:
        user.close()

    name, uid = make_user(admin)
    user = server.connect(name=name, password="pw-1")
    try:
        own = bytearray(user.get_item(T_USER, uid).body[13:])
        own[104:111] = b"Firstly"
        assert user.update(T_USER, bytes(own)).type == dp.MSG_OK
        for offset, value in ((604, 1), (708, 1)):  # admin flag, another role
            changed = bytearray(own)
            struct.pack_into("<i", changed, offset, value)
            assert error_of(user.update(T_USER, bytes(changed))) == NOT_AUTHORIZED
        assert cp.int_at(admin.get_item(T_USER, uid).body[13:], 604) == 0
        admin_row = admin.get_item(T_USER, 1).body[13:]
        assert error_of(user.update(T_USER, admin_row)) == NOT_AUTHORIZED
        # A user deleted while logged in is refused from then on.
        assert admin.remove(T_USER, uid).type == dp.MSG_OK
        assert error_of(user.get_item(T_COMPANY, 1)) == NOT_AUTHORIZED
    finally:
        user.close()


def test_communicators_read_but_need_rights_to_write(server, admin):
    name, _ = make_user(admin)
    comm = server.connect(kind=3, name=name, password="pw-1")
    try:
        assert comm.get_list(T_USER)[0].type == dp.MSG_OK
        assert error_of(comm.insert(T_COMPANY, company(unique("c")))) == NOT_AUTHORIZED
        answer = comm.save([cp.insert_item(T_COMPANY, company(unique("c")))])
        assert answer.type == cp.SAVE_FAILED and error_of(cp.sub_answers(answer)[0]) == NOT_AUTHORIZED
    finally:
        comm.close()


def test_lifts_read_only_time_and_their_own_row(server, admin):
    sn = unique("SN-L")
    lift_id = inserted_id(admin.insert(T_LIFT, cp.record(T_LIFT, 0, [(8, "L"), (108, "liftpw"), (800, sn)])))
    other_lift = inserted_id(admin.insert(T_LIFT, simple_row(T_LIFT)))
    lift = server.connect(kind=2, name=sn, password="liftpw")
    try:
        assert lift.get_list(cp.T_TIME)[0].type == dp.MSG_OK
        own = lift.get_item(T_LIFT, lift_id)
        assert own.type == dp.MSG_OK and own.body[13 + 108:13 + 172] == bytes(64)  # password masked
        refused = [lift.get_item(T_LIFT, other_lift), lift.get_list(T_USER)[0], lift.get_item(T_USER, 1),
                   lift.insert(T_COMPANY, company(unique("l"))), lift.remove(T_LIFT, other_lift),
                   lift.update(T_LIFT, admin.get_item(T_LIFT, lift_id).body[13:])]
        assert [error_of(m) for m in refused] == [NOT_AUTHORIZED] * len(refused)
        answer = lift.save([cp.remove_item(T_LIFT, other_lift)])
        assert answer.type == cp.SAVE_FAILED and error_of(cp.sub_answers(answer)[0]) == NOT_AUTHORIZED
        assert admin.get_item(T_LIFT, other_lift).type == dp.MSG_OK
    finally:
        lift.close()


def test_secrets_are_masked_for_others_and_kept_by_masked_updates(server, admin):
    smtp = inserted_id(admin.insert(cp.T_SMTP_CLIENT, cp.record(cp.T_SMTP_CLIENT, 0, [(8, "mail"), (216, "smtp-pw")])))
    plain_name, plain_id = make_user(admin)
    manager_name, _ = make_user(admin, ("user_management",))
    mailer_name, _ = make_user(admin, ("email_server",))
    plain = server.connect(name=plain_name, password="pw-1")
    manager = server.connect(name=manager_name, password="pw-1")
    mailer = server.connect(name=mailer_name, password="pw-1")
    try:
        def user_secrets(peer, row_id):
            row = peer.get_item(T_USER, row_id).body[13:]
            return cp.text_at(row, 40, 64), cp.text_at(row, 1020, 100)

        assert user_secrets(plain, 1)[0] == ""
        assert user_secrets(plain, plain_id) == ("pw-1", "sip-secret")  # own row
        assert user_secrets(manager, plain_id) == ("pw-1", "sip-secret")
        assert user_secrets(admin, plain_id) == ("pw-1", "sip-secret")
        _, rows = plain.get_list(T_USER)
        assert all(r[40:104] == bytes(64) for r in rows if cp.int_at(r, 4) != plain_id)
        smtp_pw = [cp.text_at(p.get_item(cp.T_SMTP_CLIENT, smtp).body[13:], 216, 100) for p in (plain, mailer, admin)]
        assert smtp_pw == ["", "smtp-pw", "smtp-pw"]

        # Written back as read (secret zero-filled): the stored secret stays.
        masked = bytearray(manager.get_item(T_USER, 1).body[13:])
        masked[40:104] = bytes(64)
        masked[104:110] = b"Admini"
        assert manager.update(T_USER, bytes(masked)).type == dp.MSG_OK
        row = admin.get_item(T_USER, 1).body[13:]
        assert cp.text_at(row, 40, 64) == "7q" and cp.text_at(row, 104, 100) == "Admini"
        server.connect().close()  # Admin still logs in with its password
    finally:
        for p in (plain, manager, mailer):
            p.close()


def test_id_request_and_notifications_sent_by_clients(server):
    early = dp.Client(server.port)
    try:
        early.version()
        for mtype, body in ((cp.GETID, b""), (cp.NOTIFY, struct.pack("<III", 12, 12, 0))):
            assert error_of(early.ask(mtype, 3, body)) == NOT_AUTHORIZED
    finally:
        early.close()
    peer = server.connect()
    try:
        assert error_of(peer.request(cp.GETID)) == (24, "this endpoint is not a server")
        items = struct.pack("<IBII", 13, T_COMPANY, 1, 1) * 2
        peer.send(cp.NOTIFY, 50, struct.pack("<III", 12, 12, 2) + items)
        peer.send(cp.NOTIFY, 51, struct.pack("<III", 12, 0xFFFFFFF0, 0xFFFFFFFF))  # offsets outside
        assert peer.get_item(T_USER, 1).type == dp.MSG_OK  # no answer came before this one
    finally:
        peer.close()
    assert "Get trans id error, reason: this endpoint is not a server" in server.log()


def test_a_turn_of_more_changes_than_one_message_holds_is_split(server, admin):
    # USER_CHANNEL_TYPE rows are 20 bytes: 65536 of them in one batch, so one
    # turn posts more changes than one 785 carries.
    n = 65536
    row = cp.record(5, 0, [(8, 1), (12, 1)])
    answer = admin.save([cp.insert_item(5, row)] * n)
    assert answer.type == cp.SAVE_OK and answer.word(8) == n
    ids = [inserted_id(s) for s in cp.sub_answers(answer)]
    sizes = []
    while len([x for x in admin.notified if x[0] == 5]) < n:
        m = admin.expect(60)
        if m.type == cp.NOTIFY:
            sizes.append(m.word(8))
            admin.notified.extend(cp.notify_items(m))
            admin.send(dp.MSG_OK, m.seq)
    assert max(sizes) <= 65535 and len(sizes) >= 2
    assert [x[1] for x in admin.notified if x[0] == 5] == ids  # all of them, in order


def test_peer_leaving_2000_notifications_unacknowledged_is_still_served(server, admin):
    slow = server.connect()
    try:
        ids = [inserted_id(admin.insert(T_COMPANY, company(unique("slow")))) for _ in range(2000)]
        # The slow peer reads but acknowledges none of its 785s; its request
        # is still answered.
        held = []
        slow.send(cp.GETITEM, 900, cp.getitem_body(T_USER, 1))
        while True:
            m = slow.expect(20)
            if m.type != cp.NOTIFY:
                break
            held.append(m)
        assert (m.type, m.seq) == (dp.MSG_OK, 900), m
        assert len(held) < 2000  # later changes joined the ones waiting
        # Acknowledged late, every change still arrives, in order.
        for h in held:
            slow.notified.extend(cp.notify_items(h))
            slow.send(dp.MSG_OK, h.seq)
        wanted = [(T_COMPANY, i, 2) for i in ids]
        slow.wait_notified(wanted, 30)
        seen = [x for x in slow.notified if x in set(wanted)]
        assert [x[1] for x in seen] == ids
    finally:
        slow.close()


def test_right_taken_from_a_logged_in_users_role_is_refused_from_the_next_request(server, admin):
    name, uid = make_user(admin, ("user_management",))
    user = server.connect(name=name, password="pw-1")
    try:
        assert inserted_id(user.insert(T_COMPANY, company(unique("c")))) > 0
        role_id = cp.int_at(admin.get_item(T_USER, uid).body[13:], 708)
        role = bytearray(admin.get_item(T_ROLE, role_id).body[13:])
        struct.pack_into("<i", role, cp.ROLE_RIGHTS["user_management"], 0)
        assert admin.update(T_ROLE, bytes(role)).type == dp.MSG_OK
        assert error_of(user.insert(T_COMPANY, company(unique("c")))) == NOT_AUTHORIZED
        # And given back.
        struct.pack_into("<i", role, cp.ROLE_RIGHTS["user_management"], 1)
        assert admin.update(T_ROLE, bytes(role)).type == dp.MSG_OK
        assert inserted_id(user.insert(T_COMPANY, company(unique("c")))) > 0
        # Made admin through its own USER row.
        row = bytearray(admin.get_item(T_USER, uid).body[13:])
        struct.pack_into("<i", row, 604, 1)
        assert admin.update(T_USER, bytes(row)).type == dp.MSG_OK
        assert inserted_id(user.insert(cp.T_PARAM, simple_row(cp.T_PARAM))) > 0
    finally:
        user.close()


def connection_items(peer, seconds):
    """CONNECTION changes the peer is told of within that many seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for m in peer.receive(0.1):
            if m.type == cp.NOTIFY:
                peer.notified.extend(cp.notify_items(m))
                peer.send(dp.MSG_OK, m.seq)
            elif m.type != dp.KEEPALIVE_TYPE:
                peer.pending.append(m)
    return [x for x in peer.notified if x[0] == cp.T_CONNECTION]


VERSION_FRAME = dp.frame(dp.message(dp.MSG_VERSION, 1, dp.version_body()))


CHURN_ANSWER_TIMEOUT = 10  # seconds


def churn_peer(port, source, speech):
    """A peer from its own address that says `speech` and resets."""
    c = socket.create_connection(("127.0.0.1", port), timeout=CHURN_ANSWER_TIMEOUT, source_address=(source, 0))
    try:
        parser = dp.Parser()
        for request, answers in speech:
            c.sendall(request)
            got = []
            while len(got) < answers:
                try:
                    data = c.recv(4096)
                except TimeoutError:
                    raise AssertionError(f"no answer within {CHURN_ANSWER_TIMEOUT} s") from None
                assert data, "closed by the server"
                got.extend(m for m in parser.feed(data) if m.type != dp.KEEPALIVE_TYPE)
    finally:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # reset


CHURN = {
    "half a frame": [(VERSION_FRAME[:9], 0)],
    "a version request": [(VERSION_FRAME, 1)],
    "a version request and a refused login": [
        (VERSION_FRAME, 1),
        (dp.frame(dp.message(dp.MSG_AUTHORIZATION, 2, dp.login_body(1, 0, "Admin", "wrong"))), 1),
    ],
}


def test_peers_that_connect_and_reset_before_a_login_cost_logged_in_clients_nothing(server):
    watcher = server.connect()
    try:
        connection_items(watcher, 1.5)
        watcher.notified.clear()
        # Each peer from an address of its own: the refused logins pause no address.
        for i in range(300):
            speech = list(CHURN.values())[i % len(CHURN)]
            churn_peer(server.port, "127.0.%d.%d" % (2 + i // 250, 1 + i % 250), speech)
            if i % 50 == 0:
                assert watcher.get_item(T_USER, 1).type == dp.MSG_OK  # served all along
        assert connection_items(watcher, 1.0) == []
        # A connection that logs in is announced at once (its row, then who
        # logged in), and so is its end; so is one that stays a second
        # without a login.
        live = dp.Client(server.port)
        live.version()
        assert live.login(1, 0, "Admin", "7q").type == dp.MSG_OK
        items = connection_items(watcher, 0.5)
        assert [x[2] for x in items] == [2, 1] and items[0][1] == items[1][1], items
        live.close()
        silent = dp.Client(server.port)
        silent.version()
        items = connection_items(watcher, 0.5)
        assert [x[2] for x in items] == [2, 1, 0] and items[2][1] == items[0][1], items
        items = connection_items(watcher, 1.5)
        assert [x[2] for x in items] == [2, 1, 0, 2], items
        silent.close()
        items = connection_items(watcher, 0.5)
        assert items[-1] == (cp.T_CONNECTION, items[3][1], 0), items
    finally:
        watcher.close()
