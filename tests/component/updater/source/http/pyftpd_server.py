#!/usr/bin/env python3
"""pyftpdlib on loopback: anonymous (read-only) and user "user" / "pass".

usage: pyftpd_server.py PORT ROOT
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root = int(sys.argv[1]), sys.argv[2]
authorizer = DummyAuthorizer()
authorizer.add_user("user", "pass", root, perm="elr")
authorizer.add_anonymous(root)
handler = FTPHandler
handler.authorizer = authorizer
# Refusals are answered at once (the default waits three seconds).
handler.auth_failed_timeout = 0
server = FTPServer(("127.0.0.1", port), handler)
server.serve_forever()
