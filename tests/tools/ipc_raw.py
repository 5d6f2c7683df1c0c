#!/usr/bin/env python3
"""Independent raw client of the service's IPC socket, written from the wire
format with struct and socket only: the token handshake, frames, argument
payloads, and byte-at-a-time sending.

  ipc_raw.py payloads
      prints a table of argument payloads, one a line, tab-separated: name,
      hex, the expected decoding ("i:7,S:616263,V[b:1]") or "error:<text>",
      and 1 when the payload is valid (it re-encodes to the same bytes).
  ipc_raw.py records
      prints the service's records laid out as runs of elements, one a line,
      tab-separated: name and hex (the values are fixed here and in the test).
  ipc_raw.py session SOCKET TOKEN...
      runs the checks against a server serving the "Echo" root of the tests
      (one token per connection); prints what failed, exit status 1 then.
  ipc_raw.py service SOCKET TOKEN
      binds "ServiceManagerApi", takes its SDK manager object, subscribes an
      observer object of its own and starts a scan; checks the start-up
      notification arrives before the subscription's reply and the scan's
      notifications byte for byte (the values the service's test sets).
  ipc_raw.py shell SOCKET TOKEN
      binds "VorkelnApi", takes its shell object and checks the answers of
      the commands with fixed, scaled and canned answers and of the scan
      command for both initiators (the product configuration the service's
      test sets).
  ipc_raw.py daemon SOCKET TOKEN1 TOKEN2 [scan|start]
      against the running service: the root's methods 0 and 1 give objects
      and index 2 an empty reply; once start-up is over, a new subscription
      gets the initialisation notification ahead of its reply; with "scan",
      starts a scan and waits for its end, printed as "scan finished HEX"
      (the notification's payload); with "start", only starts it.
  ipc_raw.py refused SOCKET TOKEN
      a wrong token: exactly b"N" and then end of file.
"""
import socket
import struct
import sys

LETTERS = "bcBsilfdSoVAa"
FIXED = {0: 4, 1: 2, 2: 1, 3: 2, 4: 4, 5: 8, 6: 4, 7: 8, 9: 8}


def element(tag, data):
    return struct.pack("<II", tag, len(data)) + data


def b(v): return element(0, struct.pack("<I", v))
def c(v): return element(1, struct.pack("<H", v))
def B(v): return element(2, struct.pack("<b", v))
def s(v): return element(3, struct.pack("<h", v))
def i(v): return element(4, struct.pack("<i", v))
def l(v): return element(5, struct.pack("<q", v))
def f(bits): return element(6, struct.pack("<I", bits))
def d(bits): return element(7, struct.pack("<Q", bits))
def S(v): return element(8, v)
def o(oid, flag): return element(9, struct.pack("<II", oid, flag))
def a(v): return element(12, v)


def nested(tag, count, elements):
    return element(tag, struct.pack("<I", count) + b"".join(elements))


def V(*elements): return nested(10, len(elements), elements)
def A(*elements): return nested(11, len(elements), elements)


def render(payload, depth=0):
    """The expected decoding, written from the read pass."""
    out = []
    pos = 0
    while len(payload) - pos > 7:
        tag, length = struct.unpack_from("<II", payload, pos)
        if length + 8 > len(payload) - pos:
            break
        data = payload[pos + 8:pos + 8 + length]
        pos += 8 + length
        if tag > 12:
            raise ValueError("Unknown type: %d" % tag)
        if tag in FIXED and length != FIXED[tag]:
            break
        letter = LETTERS[tag]
        if tag == 0:
            out.append("b:%d" % (struct.unpack("<I", data)[0] != 0))
        elif tag in (1, 2, 3, 4, 5):
            fmt = {1: "<H", 2: "<b", 3: "<h", 4: "<i", 5: "<q"}[tag]
            out.append("%s:%d" % (letter, struct.unpack(fmt, data)[0]))
        elif tag == 6:
            out.append("f:%08x" % struct.unpack("<I", data)[0])
        elif tag == 7:
            out.append("d:%016x" % struct.unpack("<Q", data)[0])
        elif tag in (8, 12):
            out.append("%s:%s" % (letter, data.hex()))
        elif tag == 9:
            oid, flag = struct.unpack("<II", data)
            out.append("o:%d/%d" % (oid, flag != 0))
        else:
            if length < 4:
                break
            out.append("%s[%s]" % (letter, render(data[4:], depth + 1)))
    return ",".join(out)


def payload_table():
    every_tag = (b(1) + c(0xBEEF) + B(-5) + s(-300) + i(-7) + l(0x0000000100000002) +
                 f(0x3F800000) + d(0x400921FB54442D18) + S(b"abc") + o(2, 1) +
                 V(i(1), S(b"")) + A() + a(b"\x00\xff"))
    cases = [
        ("empty", b"", True),
        ("every tag", every_tag, True),
        ("nested three deep", V(A(V(i(3), b(0)), l(-1)), a(b"")), True),
        ("empty string and bytes", S(b"") + a(b""), True),
        ("bool 0x100 is true", b(0x100), False),
        ("count word disagrees", nested(10, 9, [i(1), i(2)]), False),
        ("stray bytes after elements", i(4) + b"\x01\x02\x03\x04\x05", False),
        ("truncated element", i(4) + S(b"abcdef")[:-2], False),
        ("wrong fixed length", i(1) + element(4, b"\x01\x02") + i(3), False),
        ("nested shorter than its count", element(10, b"\x01\x00"), False),
        ("unknown tag 13", i(1) + element(13, b""), False),
        ("unknown tag inside nested", V(element(200, b"x")), False),
        ("length past the end", struct.pack("<II", 8, 0xFFFFFFF8) + b"ab", False),
    ]
    table = []
    for name, payload, valid in cases:
        try:
            expect = render(payload)
        except ValueError as error:
            expect = "error:" + str(error)
        table.append({"name": name, "hex": payload.hex(), "expect": expect, "valid": valid})
    return table


# --- the service's records ----------------------------------------------

def status(code, message, details):
    return i(code) + S(message) + S(details)


def scan_report(initiator, start, total, scanned, threats, deleted, success, kept=()):
    # The kept files come last: a reader that stops at success ignores them.
    return (i(initiator) + l(start) + i(total) + i(scanned) + i(threats) + i(len(deleted)) +
            b"".join(S(p) for p in deleted) + b(success) + i(len(kept)) +
            b"".join(S(p) for p in kept))


def record_table():
    return [
        ("init result", b(1) + status(1, b"sdk ok", b"") + status(-2, b"av", b"no bases") +
         status(3, b"j", b"jd")),
        ("scan report, nothing deleted", scan_report(1, 132223104000000000, 10, 9, 0, [], 1)),
        ("scan report, two deleted", scan_report(2, -1, 7, 7, 2, [b"/a", b"/b/c"], 0)),
        ("scan report, one kept", scan_report(2, -1, 7, 7, 3, [b"/a"], 0, [b"/o/x"])),
        ("threat info", i(1) + S(b"/f") + i(2) + S(b"/f//inner") + b(1) + l(1 << 33) + i(5) +
         i(2) + S(b"EICAR") + S(b"virus") + i(7) + i(8) + i(9)),
        ("update report", i(1) + i(-3) + l(1234567890123)),
        ("journal event", i(8) + l(133000000000000000) + i(1) + b(1) + a(b'{"a":1}')),
        ("journal event, no extended info", i(0) + l(0) + i(0) + b(0) + a(b"")),
    ]


# --- sessions ------------------------------------------------------------

def header(kind, oid, flag, seq, size):
    return struct.pack("<6I", 1, kind, oid, flag, seq, size)


def request(oid, flag, seq, payload):
    return header(0, oid, flag, seq, len(payload)) + payload


def bind(seq, name):
    payload = i(0) + S(name)
    return header(0, 0, 0, seq, len(payload)) + payload


def release(oid, flag):
    payload = i(1) + o(oid, flag)
    return header(0, 0, 0, 0, len(payload)) + payload


class Conn:
    def __init__(self, path, token, bytewise):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Room for a sanitizer build of the service on a loaded machine.
        self.sock.settimeout(120)
        self.sock.connect(path)
        self.bytewise = bytewise
        self.send(token.encode())

    def send(self, data):
        if self.bytewise:
            for k in range(len(data)):
                self.sock.sendall(data[k:k + 1])
        else:
            self.sock.sendall(data)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("end of file after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def frame(self):
        words = struct.unpack("<6I", self.read(24))
        return words, self.read(words[5])


def run_session(path, token, bytewise):
    """Returns the transcript: every reply frame as hex, in order."""
    conn = Conn(path, token, bytewise)
    transcript = []
    answer = conn.read(1)
    transcript.append(("handshake", answer.hex()))

    def ask(name, data):
        conn.send(data)
        words, payload = conn.frame()
        transcript.append((name, struct.pack("<6I", *words).hex() + payload.hex()))
        return words, payload

    ask("bind unknown", bind(1, b"Nope"))
    words, payload = ask("bind Echo", bind(2, b"Echo"))
    echo_id = struct.unpack_from("<I", payload, 8)[0]
    conn.send(request(99, 1, 0, i(0)))  # unknown object, no reply wanted: nothing comes
    ask("unknown object seq 7", request(99, 1, 7, i(0)))
    args = i(7) + S(b"abc") + V(l(-2), A(b(1)))
    ask("echo inline", request(echo_id, 0, 3, i(0) + args))
    conn.send(request(echo_id, 0, 0, i(1)))  # call only, posted: not run
    ask("call only, called", request(echo_id, 0, 4, i(1)))
    ask("post only, called", request(echo_id, 0, 5, i(2)))
    conn.send(request(echo_id, 0, 0, i(2)))  # post only, posted: runs
    ask("runs counted", request(echo_id, 0, 6, i(3)))
    ask("no result", request(echo_id, 0, 8, i(4)))
    ask("echo on the pool", request(echo_id, 0, 9, i(5) + args))
    conn.send(request(echo_id, 0, 0, i(6)))  # call and post only: never runs
    ask("never runs, called", request(echo_id, 0, 10, i(6)))
    ask("bad index", request(echo_id, 0, 11, i(99)))
    ask("index not int32", request(echo_id, 0, 12, S(b"0")))
    ask("no arguments", request(echo_id, 0, 13, b""))
    ask("runs counted again", request(echo_id, 0, 14, i(3)))
    conn.send(release(echo_id, 0))
    ask("released root", request(echo_id, 0, 15, i(3)))
    conn.sock.close()
    return transcript, echo_id


def expected_transcript(echo_id):
    def status(seq, value):
        return (header(2, 0, 0, seq, 12) + i(value)).hex()

    def reply(seq, payload=b""):
        return (header(1, 0, 0, seq, len(payload)) + payload).hex()

    args = i(7) + S(b"abc") + V(l(-2), A(b(1)))
    return [
        ("handshake", b"Y".hex()),
        ("bind unknown", status(1, 1)),
        ("bind Echo", reply(2, o(echo_id, 0))),
        ("unknown object seq 7", status(7, 0)),
        ("echo inline", reply(3, args)),
        ("call only, called", reply(4, i(101))),
        ("post only, called", reply(5)),
        ("runs counted", reply(6, i(1) + i(1))),
        ("no result", reply(8)),
        ("echo on the pool", reply(9, args)),
        ("never runs, called", reply(10)),
        ("bad index", reply(11)),
        ("index not int32", reply(12)),
        ("no arguments", reply(13)),
        ("runs counted again", reply(14, i(1) + i(1))),
        ("released root", status(15, 0)),
    ]


def session(path, tokens):
    failures = []
    whole, echo_id = run_session(path, tokens[0], False)
    bytewise, _ = run_session(path, tokens[1], True)
    for (name, got), (_, want) in zip(whole, expected_transcript(echo_id)):
        if got != want:
            failures.append("%s: got %s, want %s" % (name, got, want))
    if len(whole) != len(expected_transcript(echo_id)):
        failures.append("transcript has %d entries" % len(whole))
    if bytewise != whole:
        failures.append("byte-at-a-time transcript differs: %r" % bytewise)
    # A malformed frame drops that connection only; the next one is served.
    conn = Conn(path, tokens[2], False)
    conn.read(1)
    conn.send(struct.pack("<6I", 2, 0, 0, 0, 0, 0))
    try:
        extra = conn.sock.recv(1)
        if extra != b"":
            failures.append("bad magic: connection not dropped")
    except OSError:
        pass
    payload = i(0)
    inner = i(1)
    for _ in range(40):
        inner = V(inner)
    payload += inner
    conn = Conn(path, tokens[3], False)
    conn.read(1)
    conn.send(bind(1, b"Echo"))
    words, reply_payload = conn.frame()
    oid = struct.unpack_from("<I", reply_payload, 8)[0]
    conn.send(request(oid, 0, 2, payload))
    try:
        if conn.sock.recv(1) != b"":
            failures.append("nesting 40 deep: connection not dropped")
    except OSError:
        pass
    again, echo_id = run_session(path, tokens[4], False)
    if again != whole:
        failures.append("service did not go on after dropped connections")
    return failures


def service(path, token):
    """The service's SDK manager object as the GUI drives it."""
    failures = []
    conn = Conn(path, token, False)
    if conn.read(1) != b"Y":
        return ["handshake refused"]

    def expect_reply(seq):
        """Notification payloads that came first, and the reply's payload."""
        posts = []
        while True:
            words, payload = conn.frame()
            if words[1] == 0:  # a request: a notification posted to our object
                if words[2] != 77 or words[4] != 0:
                    failures.append("notification to %d seq %d" % (words[2], words[4]))
                posts.append(payload)
                continue
            if words[1] != 1 or words[4] != seq:
                failures.append("frame kind %d seq %d, wanted reply %d" % (words[1], words[4], seq))
            return posts, payload

    conn.send(bind(1, b"ServiceManagerApi"))
    _, payload = expect_reply(1)
    root = struct.unpack_from("<I", payload, 8)[0]
    conn.send(request(root, 0, 2, i(0)))
    _, payload = expect_reply(2)
    if payload[:8] != struct.pack("<II", 9, 8) or struct.unpack_from("<I", payload, 12)[0] != 1:
        return failures + ["method 0 answered %s" % payload.hex()]
    sdk = struct.unpack_from("<I", payload, 8)[0]
    conn.send(request(sdk, 1, 3, i(0) + o(77, 1)))
    posts, payload = expect_reply(3)
    init = i(0) + b(1) + status(0, b"", b"") + status(-1, b"no bases", b"x") + status(0, b"", b"")
    if posts != [init] or payload != b"":
        failures.append("subscription: posts %r, reply %s" % ([p.hex() for p in posts], payload.hex()))
    conn.send(request(sdk, 1, 0, i(4) + i(1)))  # the GUI posts a scan start
    conn.send(request(sdk, 1, 4, i(9)))
    # Both run on the service's pool, in either order: the scan's three
    # notifications and the state's reply may come in any order between them.
    posts, payload = expect_reply(4)
    while len(posts) < 3:
        words, more = conn.frame()
        posts.append(more)
    want = [i(1) + i(1), i(4) + i(50),
            i(2) + scan_report(1, 132, 10, 9, 1, [b"/a", b"/b"], 1)]
    if posts != want:
        failures.append("scan notifications: %r" % [p.hex() for p in posts])
    if payload != i(4):
        failures.append("state %s" % payload.hex())
    conn.sock.close()
    return failures


def int32(value):
    """The value as a 32-bit multiplication leaves it."""
    return struct.unpack("<i", struct.pack("<I", value & 0xFFFFFFFF))[0]


def lines_reply(code, lines):
    return i(code) + V(*[S(line) for line in lines])


def shell(path, token):
    """The shell object's answers, each request and reply in turn."""
    failures = []
    conn = Conn(path, token, False)
    if conn.read(1) != b"Y":
        return ["handshake refused"]
    seq = [0]

    def ask(oid, flag, payload):
        seq[0] += 1
        conn.send(request(oid, flag, seq[0], payload))
        words, answer = conn.frame()
        if words[1] != 1 or words[4] != seq[0]:
            failures.append("frame kind %d seq %d, wanted reply %d" % (words[1], words[4], seq[0]))
        return answer

    seq[0] += 1
    conn.send(bind(seq[0], b"VorkelnApi"))
    _, payload = conn.frame()
    root = struct.unpack_from("<I", payload, 8)[0]
    payload = ask(root, 0, i(0))
    if payload[:8] != struct.pack("<II", 9, 8) or struct.unpack_from("<I", payload, 12)[0] != 1:
        return failures + ["method 0 answered %s" % payload.hex()]
    obj = struct.unpack_from("<I", payload, 8)[0]
    bases = [b"Status: bases found", b"Latest update: 2019-12-24 15:29:37",
             b"Bases size: 100500", b"Bases records: 100501", b"Bases number of threats: 100502"]
    cases = [
        ("zero A", i(4) + i(9), i(0)),
        ("zero B", i(9) + i(-9), i(0)),
        ("scaled A", i(7) + i(3), i(int32(3 * 100505))),
        ("scaled B", i(8) + i(-2), i(int32(-2 * 100506))),
        ("scaled C wraps", i(11) + i(30000), i(int32(30000 * 100510))),
        ("bases", i(10) + i(0), lines_reply(0, bases)),
        ("components", i(2), lines_reply(0, [b"1.3.0.33", b"WUBAUR", b"QSVCRL", b"Updater"])),
        ("scan by schedule", i(6) + i(2) + V(S(b"/x")), i(254)),
        ("scan by OS", i(6) + i(0) + V(S(b"/x")), i(254)),
        ("scan by user", i(6) + i(1) + V(S(b"/a"), S(b"/b")), i(0)),
        ("stop scan", i(12), b""),
        ("unknown", i(18), b""),
    ]
    for name, payload, want in cases:
        answer = ask(obj, 1, payload)
        if answer != want:
            failures.append("%s: %s, wanted %s" % (name, answer.hex(), want.hex()))
    conn.sock.close()
    return failures


def daemon(path, tokens, scan):
    """The real service: its root, its start-up notification and a scan."""
    failures = []
    init_index = i(0)

    def open_sdk(token, seq):
        conn = Conn(path, token, False)
        conn.sock.settimeout(120)
        if conn.read(1) != b"Y":
            raise EOFError("handshake refused")
        conn.send(bind(seq, b"ServiceManagerApi"))
        words, payload = conn.frame()
        root = struct.unpack_from("<I", payload, 8)[0]
        conn.send(request(root, 0, seq + 1, i(0)))
        words, sdk_reply = conn.frame()
        return conn, root, sdk_reply

    def frames_until_reply(conn, seq):
        posts = []
        while True:
            words, payload = conn.frame()
            if words[1] == 0:
                posts.append(payload)
                continue
            if words[4] != seq:
                failures.append("reply seq %d, wanted %d" % (words[4], seq))
            return posts, payload

    def is_object(payload):
        return len(payload) == 16 and payload[:8] == struct.pack("<II", 9, 8)

    conn, root, payload = open_sdk(tokens[0], 1)
    if not is_object(payload):
        return ["method 0 answered %s" % payload.hex()]
    sdk = struct.unpack_from("<I", payload, 8)[0]
    conn.send(request(root, 0, 3, i(1)))
    _, payload = frames_until_reply(conn, 3)
    if not is_object(payload):
        failures.append("method 1 answered %s" % payload.hex())
    conn.send(request(root, 0, 4, i(2)))
    _, payload = frames_until_reply(conn, 4)
    if payload != b"":
        failures.append("method 2 answered %s" % payload.hex())
    # Start-up may still run: its notification then comes later.
    conn.send(request(sdk, 1, 5, i(0) + o(77, 1)))
    posts, payload = frames_until_reply(conn, 5)
    while not any(p.startswith(init_index) for p in posts):
        posts.append(conn.frame()[1])
    conn.sock.close()

    conn, root, payload = open_sdk(tokens[1], 1)
    sdk = struct.unpack_from("<I", payload, 8)[0]
    conn.send(request(sdk, 1, 3, i(0) + o(77, 1)))
    posts, payload = frames_until_reply(conn, 3)
    if not posts or not posts[0].startswith(init_index):
        failures.append("start-up notification not ahead of the reply: %r"
                        % [p.hex() for p in posts])
    if scan and not failures:
        conn.send(request(sdk, 1, 0, i(4) + i(1)))
        while scan == "scan":
            words, payload = conn.frame()
            if words[1] == 0 and payload.startswith(i(2)):
                print("scan finished " + payload.hex())
                break
    conn.sock.close()
    return failures


def refused(path, token):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)
    sock.sendall(token.encode())
    data = b""
    while True:
        chunk = sock.recv(16)
        if not chunk:
            break
        data += chunk
    return [] if data == b"N" else ["refusal was %r" % data]


def main(argv):
    if len(argv) >= 2 and argv[1] == "payloads":
        for row in payload_table():
            print("%s\t%s\t%s\t%d" % (row["name"], row["hex"], row["expect"], row["valid"]))
        return 0
    if len(argv) >= 2 and argv[1] == "records":
        for name, payload in record_table():
            print("%s\t%s" % (name, payload.hex()))
        return 0
    if len(argv) >= 8 and argv[1] == "session":
        failures = session(argv[2], argv[3:8])
    elif len(argv) == 4 and argv[1] == "service":
        failures = service(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "shell":
        failures = shell(argv[2], argv[3])
    elif len(argv) in (5, 6) and argv[1] == "daemon":
        failures = daemon(argv[2], argv[3:5], argv[5] if len(argv) == 6 else None)
    elif len(argv) == 4 and argv[1] == "refused":
        failures = refused(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
