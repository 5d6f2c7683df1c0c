#!/usr/bin/env python3
"""An HTTP server with the odd answers the client must survive.

usage: odd_http_server.py PORT [NGINX_PORT]

Paths:
  /nolength      200 without Content-Length; the body ends with the connection
  /ignorerange   200 with the whole body, whatever Range says
  /bighead       a head that never ends within 64 KiB
  /short         an 11-character status line
  /dropkeepalive keep-alive promised, the connection closed after each answer
  /close         Connection: close on every answer
  /stall         a head and a little body, then silence
  /chunked       the first 20,000 bytes of the body in chunks of 4,000
  /nulhead       a NUL inside the head before its Content-Length, then silence
  /to-https      302 to an https address
  /to-relative   302 to "small.bin" relative to the current folder
  /echo          200 with the body of a file (none for HEAD); a POST body is read
                 by its Content-Length
  /last          200 with the method and body of the last /echo request
  /host          200 with the Host header as the body
  /auth/NAME     200 with the body of a file when Authorization is Basic for
                 "user" and "p@ss:w%rd", else 401 with a Basic challenge
  /auth/away     302 to /auth/small.txt on NGINX_PORT (another origin)
  /heads         the Authorization values ("-" for none) of the /auth
                 requests since the last /heads, one a line
The body of a file is 100,000 bytes: byte i is (i * 7 + 3) % 251.
"""
import base64
import socket
import sys
import threading

import loopback_server

PORT = int(sys.argv[1])
NGINX_PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
BODY = bytes((i * 7 + 3) % 251 for i in range(100000))
GOOD_AUTH = "Basic " + base64.b64encode(b"user:p@ss:w%rd").decode()
last_echo = b""
heads = []
heads_lock = threading.Lock()


def header(head, name):
    for line in head[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def answer(conn, status, body, extra=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\nConnection: keep-alive\r\n" + extra +
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)


def read_head(f):
    lines = []
    while True:
        line = f.readline()
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def serve(conn):
    global last_echo
    f = conn.makefile("rb")
    try:
        while True:
            head = read_head(f)
            if not head:
                return
            path = head[0].split(" ")[1]
            path = path.split("/", 3)[-1] if path.startswith("http://") else path.lstrip("/")
            name = path.rsplit("/", 1)[-1]
            if name == "echo":
                method = head[0].split(" ")[0]
                length = 0
                for line in head[1:]:
                    key, _, value = line.partition(":")
                    if key.strip().lower() == "content-length":
                        length = int(value.strip())
                last_echo = method.encode() + b" " + f.read(length)
                body = b"" if method == "HEAD" else BODY
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(BODY) + body)
                continue
            if name == "host":
                answer(conn, b"200 OK", (header(head, "host") or "-").encode("latin-1"))
                continue
            if name == "heads":
                with heads_lock:
                    text = "".join(h + "\n" for h in heads)
                    heads.clear()
                answer(conn, b"200 OK", text.encode("latin-1"))
                continue
            if path.startswith("auth/"):
                # Recorded before the answer: the client reads /heads after it.
                value = header(head, "authorization")
                with heads_lock:
                    heads.append(value if value is not None else "-")
                if name == "away":
                    location = b"http://127.0.0.1:%d/auth/small.txt" % NGINX_PORT
                    answer(conn, b"302 Found", b"", b"Location: " + location + b"\r\n")
                elif value == GOOD_AUTH:
                    answer(conn, b"200 OK", BODY)
                else:
                    answer(conn, b"401 Unauthorized", b"",
                           b'WWW-Authenticate: Basic realm="updates"\r\n')
                continue
            if name == "last":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(last_echo) + last_echo)
                continue
            if name == "nolength":
                conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + BODY)
                return
            if name == "ignorerange":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
                continue
            if name == "bighead":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * 70000)
                f.read(1)
                return
            if name == "short":
                conn.sendall(b"HTTP/1.0 20\r\n\r\n")
                return
            if name == "dropkeepalive":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
                return
            if name == "close":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
                return
            if name == "stall":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + BODY[:1000])
                f.read(1)
                return
            if name == "chunked":
                chunks = b"".join(b"%x\r\n" % 4000 + BODY[i:i + 4000] + b"\r\n" for i in range(0, 20000, 4000))
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
                return
            if name == "nulhead":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Note: a\0b\r\nContent-Length: 100000\r\n\r\n" + BODY[:1000])
                f.read(1)
                return
            if name == "to-https":
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/x\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
                continue
            if name == "to-relative":
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: nolength\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
                continue
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


loopback_server.serve_forever(PORT, serve)
