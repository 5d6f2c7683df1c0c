#!/usr/bin/env python3
"""An HTTP server on loopback that never finishes a download: every GET is
answered 200 with the headers of a large body and then nothing, so a client
stays in its download until it gives up or dies, and reads nothing it could
refuse early. Each request line is appended to LOG as the request arrives,
with whether it carried credentials (never the credentials themselves).

  slow_http_server.py PORT LOG
"""
import http.server
import sys

PORT = int(sys.argv[1])
LOG = sys.argv[2]


class Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        auth = "auth" if self.headers.get("Authorization") else "no-auth"
        with open(LOG, "a") as log:
            log.write(f"{self.requestline} {auth}\n")

    def do_HEAD(self):
        self.record()
        self.send_response(200)
        self.send_header("Content-Length", str(64 * 1024 * 1024))
        self.end_headers()

    def do_GET(self):
        self.do_HEAD()
        self.wfile.flush()
        # Until the client goes away (its end of the connection readable).
        self.rfile.read(1)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", PORT), Slow).serve_forever()
