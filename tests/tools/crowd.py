#!/usr/bin/env python3
"""Crowds of local processes on the service's socket, for the tests that show
the GUI still gets in past them. Each keeps going until standard input ends.

  crowd.py hold --processes N --authenticated A --idle I SOCKET
      N processes, each holding A authenticated connections (tokens from a
      bus connection of its own) and I connections that never send a token.
      A connection that was dropped is opened again at once; one that was
      refused (closed without an answer, or a failed connect) is tried again
      after 50 ms.
  crowd.py orphans --count C SOCKET
      one process holding C authenticated connections, each made by a child
      that connects, authenticates, passes the socket to it (SCM_RIGHTS) and
      exits; a dropped one is made again at once, a refused one after 50 ms.

Each process prints "started" once it made its first attempts (the orphans'
holder: once as many children as it keeps have ended); the first process
or the orphans' holder prints "held A I" now and then (authenticated
connections held, idle ones open).
"""
import argparse
import array
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bus_token  # noqa: E402

RETRY = 0.05
TOKEN_LENGTH = 16


def open_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
    except (BlockingIOError, InterruptedError, ConnectionRefusedError, FileNotFoundError,
            OSError):
        s.close()
        return None
    return s


class Slot:
    def __init__(self, authenticated):
        self.authenticated = authenticated
        self.sock = None
        self.state = "closed"  # closed, waiting (for "Y"), held
        self.token = None
        self.retry_at = 0.0
        self.opened = 0.0


def hold(path, authenticated, idle, report):
    bus = bus_token.Bus()
    slots = [Slot(True) for _ in range(authenticated)] + [Slot(False) for _ in range(idle)]
    spare_tokens = []

    def token():
        if spare_tokens:
            return spare_tokens.pop()
        try:
            return bus.token()
        except bus_token.BusError:
            return None

    def open_slot(slot, now):
        s = open_socket(path)
        if s is None:
            slot.retry_at = now + RETRY
            return
        slot.sock, slot.opened = s, now
        if not slot.authenticated:
            slot.state = "held"
            return
        slot.token = slot.token or token()
        if slot.token is None:
            s.close()
            slot.sock, slot.retry_at = None, now + RETRY
            return
        try:
            s.send(slot.token.encode()[:TOKEN_LENGTH])
        except OSError:
            pass
        slot.state = "waiting"

    def close_slot(slot, now, dropped):
        slot.sock.close()
        slot.sock = None
        slot.state = "closed"
        slot.retry_at = now if dropped else now + RETRY

    last_report = 0.0
    started = False
    while True:
        now = time.monotonic()
        if not started and all(s.sock is not None or s.retry_at > now for s in slots):
            started = True
            print("started", flush=True)
        for slot in slots:
            if slot.sock is None and slot.retry_at <= now:
                open_slot(slot, now)
        socks = {slot.sock: slot for slot in slots if slot.sock is not None}
        waits = [slot.retry_at - now for slot in slots if slot.sock is None]
        timeout = max(0.0, min(waits)) if waits else 1.0
        ready, _, _ = select.select(list(socks) + [0], [], [], min(timeout, 1.0))
        now = time.monotonic()
        for s in ready:
            if s == 0:
                if os.read(0, 1) == b"":
                    return
                continue
            slot = socks[s]
            try:
                data = s.recv(64)
            except OSError:
                data = b""
            if slot.state == "waiting":
                if data[:1] == b"Y":
                    slot.state, slot.token = "held", None
                    continue
                if data[:1] == b"N":
                    slot.token = None  # used or unknown: ask another
                # Closed without an answer: refused, the token unused.
                close_slot(slot, now, dropped=False)
            elif not data:
                # An idle one closed at once was refused; later, it timed out.
                close_slot(slot, now, dropped=slot.authenticated or now - slot.opened > 0.2)
        if report and now - last_report > 1.0:
            last_report = now
            held = sum(1 for s in slots if s.authenticated and s.state == "held")
            waiting = sum(1 for s in slots if not s.authenticated and s.sock is not None)
            print(f"held {held} {waiting}", flush=True)


def child_connects(path, token, channel):
    """In a forked child: connect, authenticate, pass the socket, exit."""
    code = 1
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        s.sendall(token.encode()[:TOKEN_LENGTH])
        answer = s.recv(1)
        if answer == b"Y":
            socket.send_fds(channel, [b"Y"], [s.fileno()])
            code = 0
        else:
            channel.send(answer or b"0")
    except OSError:
        try:
            channel.send(b"0")
        except OSError:
            pass
    os._exit(code)


def orphans(path, count, at_once=6):
    bus = bus_token.Bus()
    held = {}  # socket -> True
    children = {}  # channel -> (pid, token)
    spare_tokens = []
    retry_at = 0.0
    last_report = 0.0
    ended = 0
    while True:
        now = time.monotonic()
        while (len(held) + len(children) < count and len(children) < at_once
               and retry_at <= now):
            try:
                token = spare_tokens.pop() if spare_tokens else bus.token()
            except bus_token.BusError:
                retry_at = now + RETRY
                break
            parent_end, child_end = socket.socketpair()
            pid = os.fork()
            if pid == 0:
                parent_end.close()
                child_connects(path, token, child_end)
            child_end.close()
            children[parent_end] = (pid, token)
        wait = max(0.0, retry_at - now) if len(held) + len(children) < count else 1.0
        ready, _, _ = select.select(list(held) + list(children) + [0], [], [], min(wait, 1.0))
        now = time.monotonic()
        for s in ready:
            if s == 0:
                if os.read(0, 1) == b"":
                    return
                continue
            if s in children:
                pid, token = children.pop(s)
                try:
                    data, fds, _, _ = socket.recv_fds(s, 1, 1)
                except OSError:
                    data, fds = b"", []
                s.close()
                os.waitpid(pid, 0)
                ended += 1
                if ended == count:
                    print("started", flush=True)
                if data == b"Y" and fds:
                    passed = socket.socket(fileno=fds[0])
                    passed.setblocking(False)
                    held[passed] = True
                else:
                    if data != b"N":
                        spare_tokens.append(token)  # refused unused
                    retry_at = now + RETRY
                continue
            try:
                data = s.recv(64)
            except OSError:
                data = b""
            if not data:  # dropped: made again at once
                del held[s]
                s.close()
        if now - last_report > 1.0:
            last_report = now
            print(f"held {len(held)} 0", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("hold", "orphans"))
    parser.add_argument("socket")
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--authenticated", type=int, default=0)
    parser.add_argument("--idle", type=int, default=0)
    parser.add_argument("--count", type=int, default=0)
    args = parser.parse_args()
    if args.mode == "orphans":
        orphans(args.socket, args.count)
        return 0
    pids = []
    for n in range(args.processes):
        pid = os.fork()
        if pid == 0:
            try:
                hold(args.socket, args.authenticated, args.idle, report=n == 0)
            finally:
                os._exit(0)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
