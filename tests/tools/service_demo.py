#!/usr/bin/env python3
"""Drives the running service through its socket as a user would see it:

  service_demo.py SOCKET TOKEN [update] [scan]

(TOKEN "bus": one asked for here over the session bus) subscribes to the
service's notifications and journal, waits for its start-up, then runs an update and/or a scan one after the other and tells
what happens in plain words. Exit status 1 when the service cannot be
reached or a task does not end."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_raw import Conn, V, bind, i, o, request  # noqa: E402

STATUS, JOURNAL = 77, 78
EVENTS = ["the application started", "the journal started", "a scan you asked for",
          "a scheduled scan", "an update you asked for", "a scheduled update",
          "the journal stopped", "the application stopped", "a threat was found",
          "the previous run of the service ended unexpectedly", "the device stayed offline too long"]
WHO = {0: "by the system", 1: "by you", 2: "on schedule"}

UPDATE_RESULTS = {0: "new bases were installed", 1: "the bases were already up to date",
                  -3: "it failed", -5: "there was no network",
                  -6: "the downloaded bases were damaged",
                  -7: "what the server sent was not signed by the publisher",
                  -8: "there was not enough disk space",
                  -9: "the update server could not be reached or did not serve the update",
                  -12: "the server offered bases older than the installed ones"}


def elements(payload):
    """The payload's elements as Python values (nested arrays as lists)."""
    out, pos = [], 0
    while pos + 8 <= len(payload):
        tag, length = struct.unpack_from("<II", payload, pos)
        data = payload[pos + 8:pos + 8 + length]
        pos += 8 + length
        if tag == 0:
            out.append(struct.unpack("<I", data)[0] != 0)
        elif tag == 4:
            out.append(struct.unpack("<i", data)[0])
        elif tag == 5:
            out.append(struct.unpack("<q", data)[0])
        elif tag == 8:
            out.append(data.decode("utf-8", "replace"))
        elif tag in (10, 11):
            out.append(elements(data[4:]))
        else:
            out.append(data)
    return out


def status_text(code, message):
    return "ready" if code == 0 else "not ready (code %d%s)" % (code, ": " + message if message else "")


class Demo:
    def __init__(self, path, token):
        self.conn = Conn(path, token, False)
        self.conn.sock.settimeout(300)
        if self.conn.read(1) != b"Y":
            raise SystemExit("The service refused the connection.")
        self.seq = 0
        self.seen = set()
        self.progress = None
        root = self.call(0, bind(self.next_seq(), b"ServiceManagerApi"))
        root = struct.unpack_from("<I", root, 8)[0]
        sdk = self.call(0, request(root, 0, self.next_seq(), i(0)))
        self.sdk = struct.unpack_from("<I", sdk, 8)[0]
        self.call(0, request(self.sdk, 1, self.next_seq(), i(2) + V(o(JOURNAL, 1))))
        self.call(0, request(self.sdk, 1, self.next_seq(), i(0) + o(STATUS, 1)))

    def next_seq(self):
        self.seq += 1
        return self.seq

    def call(self, _, frame):
        seq = struct.unpack_from("<6I", frame)[4]
        self.conn.send(frame)
        while True:
            words, payload = self.conn.frame()
            if words[1] == 0:
                self.show(words[2], payload)
            elif words[4] == seq:
                return payload

    def wait_for(self, index):
        """Shows notifications until the status notification `index`."""
        if index in self.seen:
            self.seen.discard(index)
            return
        while True:
            words, payload = self.conn.frame()
            if words[1] != 0:
                continue
            if self.show(words[2], payload) == index and words[2] == STATUS:
                self.seen.discard(index)
                return

    def show(self, target, payload):
        e = elements(payload)
        if os.environ.get("VYL_DEMO_DEBUG"):
            print("  [%d] %r" % (target, e))
        if not e:
            return None
        index, rest = e[0], e[1:]
        if target == STATUS:
            self.seen.add(index)
        if target == JOURNAL:
            if index == 0:
                kind = EVENTS[rest[0]] if 0 <= rest[0] < len(EVENTS) else "event %d" % rest[0]
                outcome = "" if rest[3] else " (unsuccessful)"
                print("  journal: %s%s" % (kind, outcome))
            return None
        if index == 0:
            print("The service has started: SDK %s, anti-virus %s, journal %s."
                  % (status_text(rest[1], rest[2]), status_text(rest[4], rest[5]),
                     status_text(rest[7], rest[8])))
        elif index == 1:
            print("A scan started (%s)." % WHO.get(rest[0], "initiator %d" % rest[0]))
        elif index in (4, 7):
            if self.progress != (index, rest[0]):
                print("  %s progress: %d%%" % ("scan" if index == 4 else "update", rest[0]))
            self.progress = (index, rest[0])
        elif index == 3:
            if rest[8]:
                print("  threat %s in %s" % (rest[8], rest[1]))
        elif index == 2:
            n = rest[5]
            deleted = rest[6:6 + n]
            print("The scan finished: %d file(s) checked, %d threat(s) found%s."
                  % (rest[3], rest[4], ", %d file(s) deleted" % n if n else ""))
            for path in deleted:
                print("  deleted: %s" % path)
        elif index == 5:
            print("An update started (%s) from %s." % (WHO.get(rest[0], "initiator %d" % rest[0]),
                                                     rest[2] or "the default source"))
        elif index == 6:
            print("The update finished: %s." % UPDATE_RESULTS.get(
                rest[1], "it did not succeed (result %d)" % rest[1]))
        elif index == 8:
            print("The task %s was postponed (battery %d%%)." % (rest[0], rest[2]))
        return index

    def run(self, update, scan):
        self.wait_for(0)
        if update:
            self.conn.send(request(self.sdk, 1, 0, i(7) + i(1)))
            if os.environ.get("VYL_DEMO_DEBUG"):
                print("  state %r" % elements(self.call(0, request(self.sdk, 1, self.next_seq(), i(9)))))
            self.wait_for(6)
        if scan:
            self.conn.send(request(self.sdk, 1, 0, i(4) + i(1)))
            self.wait_for(2)
        # The journal's last records come right after the tasks' ends.
        self.conn.sock.settimeout(1)
        try:
            while True:
                words, payload = self.conn.frame()
                if words[1] == 0:
                    self.show(words[2], payload)
        except (socket.timeout, EOFError):
            pass


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        token = argv[2]
        if token == "bus":
            # Asked here on a bus connection that stays open while the token
            # is used: the service forgets the tokens of a name that left.
            from bus_token import Bus  # noqa: E402
            bus = Bus()  # noqa: F841 (held)
            token = bus.token()
        Demo(argv[1], token).run("update" in argv[3:], "scan" in argv[3:])
    except (OSError, EOFError) as error:
        print("Lost the service: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
