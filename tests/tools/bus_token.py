#!/usr/bin/env python3
"""Tokens of the service's D-Bus token service, asked over the session bus by
a small D-Bus client of our own (no D-Bus library: an independent peer, like
ipc_raw.py is for the socket).

The service forgets a bus name's tokens once the name leaves the bus, so a
token is good only while the connection that asked for it is open. Used as a
module, Bus() is one such connection; as a command:

  bus_token.py [--connections N] [--tokens K] [--close]

opens N connections one after another, asks K tokens on each and prints one
line per connection: its unique name, then each token (or "?" and the D-Bus
error's name when refused). The connections stay open until standard input
ends, or each is closed after its tokens with --close.

Crowds that keep asking until standard input ends:

  bus_token.py --fresh P [--tokens K] [--every S]

P processes, each on a bus connection of its own, ask K tokens and then one
more every S seconds (0.6), so that each keeps K fresh;

  bus_token.py --orphans C [--tokens K] [--every S]

C child processes each ask K tokens on a connection of their own, hand the
connection to this process (SCM_RIGHTS) and exit; this process then asks one
more on each connection every S seconds. Both print "ready ASKED ISSUED
REFUSED" once the first K of every connection were asked (and the children
have exited), then the same figures since the start, as "ASKED ISSUED
REFUSED", for each line read from standard input.
"""
import argparse
import json
import os
import random
import select
import socket
import struct
import sys
import time
import urllib.parse

SERVICE = ("com.quorvanta.vyl", "/com/quorvanta/vyl", "com.quorvanta.vyl")
DAEMON = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")


class BusError(Exception):
    def __init__(self, name, message):
        super().__init__(f"{name}: {message}")
        self.name = name


def session_address():
    text = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    for entry in text.split(";"):
        kind, _, rest = entry.partition(":")
        if kind != "unix":
            continue
        keys = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
        if "path" in keys:
            return urllib.parse.unquote(keys["path"])
        if "abstract" in keys:
            return "\0" + urllib.parse.unquote(keys["abstract"])
    raise RuntimeError(f"no unix session bus address in {text!r}")


def align(at, n):
    return at + (-at) % n


def method_call(serial, destination, path, interface, member):
    fields = bytearray()
    for code, sig, value in ((1, b"o", path), (2, b"s", interface), (3, b"s", member),
                             (6, b"s", destination)):
        fields += b"\0" * ((-len(fields)) % 8)
        data = value.encode()
        fields += bytes([code, 1]) + sig + b"\0"
        fields += b"\0" * ((-len(fields)) % 4)
        fields += struct.pack("<I", len(data)) + data + b"\0"
    message = struct.pack("<cBBBIII", b"l", 1, 0, 1, 0, serial, len(fields)) + fields
    return message + b"\0" * ((-len(message)) % 8)


class Bus:
    """One connection to the session bus, open until closed."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(session_address())
        uid = str(os.getuid()).encode().hex().encode()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        line = b""
        while not line.endswith(b"\r\n"):
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("the bus closed during authentication")
            line += chunk
        if not line.startswith(b"OK "):
            raise RuntimeError(f"the bus refused authentication: {line!r}")
        self.sock.sendall(b"BEGIN\r\n")
        self.serial = 0
        self.pending = b""
        self.name = self.call(*DAEMON, "Hello")

    @classmethod
    def adopt(cls, fd, name, serial):
        """A connection another process opened, handed over as `fd`."""
        bus = cls.__new__(cls)
        bus.sock = socket.socket(fileno=fd)
        bus.serial = serial
        bus.pending = b""
        bus.name = name
        return bus

    def close(self):
        self.sock.close()

    def token(self):
        return self.call(*SERVICE, "GetToken")

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the bus closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def _message(self):
        head = self._read(16)
        if head[:1] != b"l":
            raise RuntimeError("a big-endian message; not read here")
        kind = head[1]
        body_length, _, fields_length = struct.unpack_from("<III", head, 4)
        rest = self._read(align(16 + fields_length, 8) - 16 + body_length)
        message = head + rest
        fields, at = {}, 16
        while at < 16 + fields_length:
            at = align(at, 8)
            code, sig_length = message[at], message[at + 1]
            sig = message[at + 2:at + 2 + sig_length]
            at += 3 + sig_length
            if sig in (b"s", b"o"):
                at = align(at, 4)
                (n,) = struct.unpack_from("<I", message, at)
                fields[code] = message[at + 4:at + 4 + n].decode()
                at += 5 + n
            elif sig == b"u":
                at = align(at, 4)
                (fields[code],) = struct.unpack_from("<I", message, at)
                at += 4
            elif sig == b"g":
                n = message[at]
                fields[code] = message[at + 1:at + 1 + n].decode()
                at += 2 + n
            else:
                raise RuntimeError(f"header field of type {sig!r}")
        return kind, fields, message[align(16 + fields_length, 8):]

    def call(self, destination, path, interface, member):
        """The reply's first string; BusError for an error reply."""
        self.serial += 1
        self.sock.sendall(method_call(self.serial, destination, path, interface, member))
        while True:
            kind, fields, body = self._message()
            if kind not in (2, 3) or fields.get(5) != self.serial:
                continue  # a signal, or another call's reply
            text = ""
            if fields.get(8, "").startswith("s"):
                (n,) = struct.unpack_from("<I", body, 0)
                text = body[4:4 + n].decode()
            if kind == 3:
                raise BusError(fields.get(4, "?"), text)
            return text


def ask(bus):
    """b"i" when a token was issued, b"r" when the service refused it."""
    try:
        bus.token()
        return b"i"
    except BusError:
        return b"r"


class Figures:
    def __init__(self):
        self.asked = self.issued = self.refused = 0

    def add(self, results):
        for r in results:
            self.asked += r in b"ir"
            self.issued += r == ord("i")
            self.refused += r == ord("r")

    def line(self, prefix=""):
        print(f"{prefix}{self.asked} {self.issued} {self.refused}", flush=True)


def serve(figures, report, on_report=None):
    """Reads result bytes from `report` (a descriptor, or None) and answers
    each line of standard input with the figures, until standard input ends.
    `on_report` runs whenever the report descriptor is quiet for a moment."""
    stdin = sys.stdin.fileno()
    while True:
        watched = [stdin] + ([report] if report is not None else [])
        timeout = 0.05 if on_report is not None else None
        ready, _, _ = select.select(watched, [], [], timeout)
        if report is not None and report in ready:
            data = os.read(report, 65536)
            figures.add(data)
            if not data:
                report = None
        if stdin in ready:
            if not os.read(stdin, 4096):
                return
            figures.line()
        if on_report is not None:
            on_report()


def spawn(count, body):
    """`count` children, each running body(bus) on a bus connection of its
    own; one connects once the one before has (the bus drops connections
    still authenticating past a few dozen). Their pids, or None when a child
    could not connect."""
    reads, writes = os.pipe()
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            os.close(reads)
            connected = False
            try:
                bus = Bus()
                connected = True
                os.write(writes, b"C")
                os.close(writes)
                body(bus)
            except BaseException as e:
                print(f"bus_token.py: {e}", file=sys.stderr, flush=True)
                if not connected:
                    os.write(writes, b"x")
            finally:
                os._exit(1)
        children.append(pid)
        if os.read(reads, 1) != b"C":
            break
    os.close(reads)
    os.close(writes)
    return children if len(children) == count else None


def fresh(args):
    """--fresh: a process of its own per connection."""
    reads, writes = os.pipe()
    go, start = os.pipe()  # ends when every process has its first tokens

    def keep(bus):
        os.close(start)
        os.write(writes, b"".join(ask(bus) for _ in range(args.tokens)) + b"R")
        os.read(go, 1)
        time.sleep(random.uniform(0, args.every))
        while True:
            os.write(writes, ask(bus))
            time.sleep(args.every)

    children = spawn(args.fresh, keep)
    os.close(writes)
    figures = Figures()
    started = 0
    try:
        while children is not None and started < args.fresh:
            data = os.read(reads, 65536)
            if not data:
                return 1
            started += data.count(b"R")
            figures.add(data)
        if children is None:
            return 1
        os.close(start)
        figures.line("ready ")
        serve(figures, reads)
    finally:
        for pid in children or []:
            os.kill(pid, 9)
        for pid in children or []:
            os.waitpid(pid, 0)
    return 0


def orphans(args):
    """--orphans: the connections of children that have exited."""
    parent, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

    def hand_over(bus):
        parent.close()
        results = b"".join(ask(bus) for _ in range(args.tokens))
        told = json.dumps({"name": bus.name, "serial": bus.serial,
                           "results": results.decode()}).encode()
        socket.send_fds(child_end, [told], [bus.sock.fileno()])
        os._exit(0)

    children = spawn(args.orphans, hand_over)
    child_end.close()
    if children is None:
        return 1
    figures = Figures()
    held = []
    for _ in range(args.orphans):
        told, fds, _, _ = socket.recv_fds(parent, 4096, 1)
        if not fds:
            return 1
        told = json.loads(told)
        figures.add(told["results"].encode())
        held.append(Bus.adopt(fds[0], told["name"], told["serial"] + 1000))
    for pid in children:
        os.waitpid(pid, 0)
    figures.line("ready ")
    # Each connection asked once every `every` seconds, in turn; a service
    # slower than that is asked as fast as it answers.
    state = {"next": time.monotonic(), "at": 0}

    def refresh():
        for _ in held:
            if state["next"] > time.monotonic():
                return
            figures.add(ask(held[state["at"]]))
            state["at"] = (state["at"] + 1) % len(held)
            state["next"] = max(state["next"] + args.every / len(held),
                                time.monotonic() - args.every)

    serve(figures, None, refresh)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--tokens", type=int, default=1)
    parser.add_argument("--close", action="store_true")
    parser.add_argument("--fresh", type=int, default=0)
    parser.add_argument("--orphans", type=int, default=0)
    parser.add_argument("--every", type=float, default=0.6)
    args = parser.parse_args()
    if args.fresh:
        return fresh(args)
    if args.orphans:
        return orphans(args)
    held = []
    for _ in range(args.connections):
        bus = Bus()
        line = [bus.name]
        for _ in range(args.tokens):
            try:
                line.append(bus.token())
            except BusError as e:
                line.append("?" + e.name)
        print(" ".join(line), flush=True)
        if args.close:
            bus.close()
        else:
            held.append(bus)
    if held:
        sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
