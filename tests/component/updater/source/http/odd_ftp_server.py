#!/usr/bin/env python3
"""A scripted FTP server with the quirks the client must survive.

usage: odd_ftp_server.py PORT ROOT COMMAND_LOG

The greeting is always multi-line. The user name picks the behaviour:
  direct   USER is answered with 230 (no PASS)
  noext    EPSV and EPRT are answered with 500
  bad229   EPSV answers 229 without delimiters
  nopasv   EPSV and PASV name a port nobody listens on
  foreign  active data connections come from 127.0.0.2
  refused  PASS is answered with 530
anything else behaves plainly. Every command line is appended to COMMAND_LOG.
"""
import os
import socket
import sys
import threading

import loopback_server

PORT = int(sys.argv[1])
ROOT = sys.argv[2]
LOG = sys.argv[3]
log_lock = threading.Lock()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def serve(conn):
    f = conn.makefile("rb")
    user = ""
    data_listener = None
    active_target = None

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    send("220-Welcome to the odd server")
    send("220-second line")
    send("220 ready")
    while True:
        line = f.readline()
        if not line:
            break
        line = line.rstrip(b"\r\n").decode("utf-8", "replace")
        with log_lock, open(LOG, "a") as out:
            out.write(line + "\n")
        cmd, _, arg = line.partition(" ")
        cmd = cmd.upper()
        if cmd == "USER":
            user = arg
            send("230 no password needed" if user == "direct" else "331 password please")
        elif cmd == "PASS":
            send("530 go away" if user == "refused" else "230 logged in")
        elif cmd == "TYPE":
            send("200 binary")
        elif cmd == "EPSV":
            if user in ("noext", "foreign"):
                send("500 unknown")
            elif user == "bad229":
                send("229 Entering Extended Passive Mode (12345)")
            elif user == "nopasv":
                send("229 Entering Extended Passive Mode (|||%d|)" % free_port())
            else:
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                send("229 Entering Extended Passive Mode (|||%d|)" % data_listener.getsockname()[1])
        elif cmd == "PASV":
            if user == "foreign":
                send("502 no passive here")
                continue
            if user == "nopasv":
                p = free_port()
            else:
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                p = data_listener.getsockname()[1]
            # The host part names a private address the client must ignore.
            send("227 Entering Passive Mode (10,9,8,7,%d,%d)" % (p // 256, p % 256))
        elif cmd == "EPRT":
            if user == "noext":
                send("500 unknown")
                continue
            parts = arg.split(arg[0])
            active_target = (parts[2], int(parts[3]))
            send("200 ok")
        elif cmd == "PORT":
            n = arg.split(",")
            active_target = (".".join(n[:4]), int(n[4]) * 256 + int(n[5]))
            send("200 ok")
        elif cmd == "RETR":
            path = os.path.join(ROOT, arg.lstrip("/"))
            if not os.path.isfile(path):
                send("550 no such file")
                continue
            send("150 opening")
            if data_listener is not None:
                data, _ = data_listener.accept()
                data_listener.close()
                data_listener = None
            elif active_target is not None:
                data = socket.socket()
                if user == "foreign":
                    data.bind(("127.0.0.2", 0))
                try:
                    data.connect(active_target)
                except OSError:
                    send("425 cannot open data connection")
                    continue
            else:
                send("425 use PORT or PASV first")
                continue
            with open(path, "rb") as src:
                try:
                    data.sendall(src.read())
                except OSError:
                    pass
            data.close()
            send("226 done")
        elif cmd == "QUIT":
            send("221 bye")
            break
        else:
            send("502 not implemented")
    conn.close()


loopback_server.serve_forever(PORT, serve)
