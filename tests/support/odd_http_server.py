#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that answers smart-HTTP requests wrongly on purpose.

Usage: odd_http_server.py PORT REQUEST_LOG
Paths (the first component picks the behaviour):
  /redirect/...      302 to another place
  /plain/...         200 with text/plain
  /nobasic/...       401 with only a Bearer challenge
  /bearer/...        401 offering Bearer (quoted realm with a comma) then Basic; with credentials 418
  /basicparam/...    401 with a Bearer challenge that has a parameter named basic
  /stall/...         accepts the request and never answers
  /raw/CASE/...      writes one of the raw answers in RAW and keeps the connection open
  /bent/MODE/NAME/... serves NAME like /trickle but bends the protocol: MODE errpost (the negotiation is
                     answered with an ERR line), shortpkt (with a packet length of 2), longref (the
                     advertisement holds a line longer than the protocol allows), errref (the advertisement
                     is an ERR line)
  /trickle/NAME/...  serves the bare repository NAME (in "repos" beside REQUEST_LOG) for fetching, with the
                     pack sent 4 KiB every 50 ms
Every request is logged as "METHOD PATH AUTH" (AUTH 1 when an Authorization header came).
"""
import gzip
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
LOG = sys.argv[2]
lock = threading.Lock()

# Answers that libcurl reads but that bend the usual form.
RAW = {
    # the status line with two spaces before the code
    "twospace": b"HTTP/1.1  200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
    # a header line shaped like a status line
    "statusheader": b"HTTP/1.1 200 OK\r\nHTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: 5\r\n\r\nhello",
    # header lines ending in a bare CR before the LF of the blank line
    "barecr": b"HTTP/1.1 200 OK\rContent-Type: text/plain\rContent-Length: 5\r\r\n\r\nhello",
    # header lines ending in LF alone
    "barelf": b"HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 5\n\nhello",
    # a switch of protocols nobody asked for, with an ordinary answer after it
    "switch101": b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
                 b"HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
                 b"Content-Length: 5\r\n\r\nhello",
    # a status line without its version
    "noversion": b"HTTP/200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
                 b"Content-Length: 5\r\n\r\nhello",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def respond(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self):
        parts = self.path.split("?")[0].split("/")
        repo = os.path.join(os.path.dirname(LOG), "repos", parts[2])
        if self.command == "GET" and parts[3:] == ["info", "refs"]:
            refs = subprocess.run(["git", "upload-pack", "--stateless-rpc", "--advertise-refs", repo],
                                  capture_output=True, check=True).stdout
            self.respond(200, [("Content-Type", "application/x-git-upload-pack-advertisement")],
                         b"001e# service=git-upload-pack\n0000" + refs)
            return
        if self.command != "POST" or parts[3:] != ["git-upload-pack"]:
            self.respond(404)
            return
        if self.headers.get("Content-Encoding") == "gzip":
            self.body = gzip.decompress(self.body)
        out = subprocess.run(["git", "upload-pack", "--stateless-rpc", repo], input=self.body,
                             capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/x-git-upload-pack-result")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        try:
            for at in range(0, len(out), 4096):
                self.wfile.write(out[at:at + 4096])
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def bent(self):
        parts = self.path.split("?")[0].split("/")
        mode = parts[2]
        repo = os.path.join(os.path.dirname(LOG), "repos", parts[3])

        def pkt(payload):
            return b"%04x" % (len(payload) + 4) + payload

        if self.command == "GET" and parts[4:] == ["info", "refs"]:
            refs = subprocess.run(["git", "upload-pack", "--stateless-rpc", "--advertise-refs", repo],
                                  capture_output=True, check=True).stdout
            if mode == "errref":
                refs = pkt(b"ERR no \x1b[1msuch\x07 repository\n")
            elif mode == "longref":
                first = int(refs[:4], 16)
                long_line = b"0" * 40 + b" refs/heads/" + b"a" * (65525 - 4 - 40 - 12 - 1) + b"\n"
                refs = refs[:first] + pkt(long_line) + refs[first:]
            self.respond(200, [("Content-Type", "application/x-git-upload-pack-advertisement")],
                         pkt(b"# service=git-upload-pack\n") + b"0000" + refs)
            return
        if mode == "errpost":
            body = pkt(b"ERR upload \x1b[31mrefused\x07\r by policy\n")
        else:
            body = b"0002"
        self.respond(200, [("Content-Type", "application/x-git-upload-pack-result")], body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        auth = "1" if self.headers.get("Authorization") else "0"
        with lock, open(LOG, "a") as log:
            log.write(f"{self.command} {self.path} {auth}\n")
        kind = self.path.split("/")[1]
        if kind == "trickle":
            self.trickle()
        elif kind == "bent":
            self.bent()
        elif kind == "raw":
            self.wfile.write(RAW[self.path.split("/")[2]])
            self.wfile.flush()
            time.sleep(30)
        elif kind == "redirect":
            self.respond(302, [("Location", "http://127.0.0.1:1/elsewhere")])
        elif kind == "plain":
            self.respond(200, [("Content-Type", "text/plain")], b"hello\n")
        elif kind == "nobasic":
            self.respond(401, [("WWW-Authenticate", 'Bearer realm="x"')])
        elif kind == "bearer":
            if auth == "1":
                self.respond(418)
            else:
                self.respond(401, [("WWW-Authenticate", 'Bearer realm="a,b", Basic realm="git"')])
        elif kind == "basicparam":
            self.respond(401, [("WWW-Authenticate", "Bearer basic=1")])
        elif kind == "stall":
            time.sleep(3600)
        else:
            self.respond(404)

    do_GET = handle_any
    do_POST = handle_any


ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.serve_forever()
