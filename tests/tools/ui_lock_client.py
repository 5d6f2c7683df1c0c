#!/usr/bin/env python3
"""One client of the service that asks for the UI lock, as any local process
can: a token from the D-Bus token service on a bus connection of its own,
one connection to the service's socket, the app-state object and its
command 42. It prints, one line each, as far as it got:

  pid N
  token ok | token refused NAME
  connection in | connection refused
  lock 1 | lock 0

then holds the bus connection and the socket until standard input ends.

  ui_lock_client.py SOCKET
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bus_token  # noqa: E402
from ipc_raw import bind, i, request  # noqa: E402


def frame(sock):
    def read(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the service closed the connection")
            data += chunk
        return data
    words = struct.unpack("<6I", read(24))
    return words, read(words[5])


def reply(sock, seq):
    while True:
        words, payload = frame(sock)
        if words[1] == 1 and words[4] == seq:
            return payload


def main():
    path = sys.argv[1]
    print("pid", os.getpid(), flush=True)
    bus = bus_token.Bus()
    try:
        token = bus.token()
    except bus_token.BusError as e:
        print("token refused", e.name, flush=True)
        sys.stdin.read()
        return 0
    print("token ok", flush=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(120)  # a sanitizer build of the service on a loaded machine
    try:
        sock.connect(path)
        sock.sendall(token.encode())
        accepted = sock.recv(1) == b"Y"
    except OSError:
        accepted = False
    if not accepted:
        print("connection refused", flush=True)
        sys.stdin.read()
        return 0
    print("connection in", flush=True)
    sock.sendall(bind(1, b"ServiceManagerApi"))
    root = struct.unpack_from("<I", reply(sock, 1), 8)[0]
    sock.sendall(request(root, 0, 2, i(1)))  # the app-state object
    app = struct.unpack_from("<I", reply(sock, 2), 8)[0]
    sock.sendall(request(app, 1, 3, i(42)))
    payload = reply(sock, 3)
    held = struct.unpack_from("<I", payload, 8)[0] if len(payload) >= 12 else 0
    print("lock", 1 if held else 0, flush=True)
    sys.stdin.read()
    sock.close()
    bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
