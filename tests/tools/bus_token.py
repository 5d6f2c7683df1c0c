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
"""
import argparse
import os
import socket
import struct
import sys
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--tokens", type=int, default=1)
    parser.add_argument("--close", action="store_true")
    args = parser.parse_args()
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
