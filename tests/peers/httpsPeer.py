#!/usr/bin/env python3
"""HTTPS test server on 127.0.0.1 with a throw-away CA.

Usage: httpsPeer.py DIR
Makes in DIR a CA (ca.pem), an unrelated CA (foreign.pem) and a server
certificate for 127.0.0.1/localhost signed by the first, then serves HTTPS on
an ephemeral port of 127.0.0.1 and prints the port on stdout. Ends on SIGTERM
or when stdin closes.

Routes:
  GET  /file        FILE_BODY; "Range: bytes=N-" gives 206 with the rest
  GET  /gzip        FILE_BODY gzip-encoded (Content-Encoding: gzip)
  GET  /bomb        17 MiB of zeros gzip-encoded (a few KiB on the wire)
  GET  /bigheaders  200 with about 100 KiB of header lines
  GET  /truncated   announces more bytes than it sends, then closes
  GET  other        404
  POST /fail500     500 with body "refused:" + request body
  POST other        200 with body "echo:" + request body
"""
import gzip
import http.server
import os
import re
import ssl
import subprocess
import sys
import threading

FILE_BODY = b"".join(b"line %04d of the test file\n" % i for i in range(400))
BOMB_SIZE = 17 << 20
BOMB = gzip.compress(bytes(BOMB_SIZE), compresslevel=9)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    p = lambda n: os.path.join(d, n)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name in ("ca", "foreign"):
        openssl("req", "-x509", *ec, "-keyout", p(name + ".key"), "-out", p(name + ".pem"),
                "-days", "2", "-subj", "/CN=throw-away " + name,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/file":
            m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            if m and int(m.group(1)) < len(FILE_BODY):
                start = int(m.group(1))
                rng = "bytes %d-%d/%d" % (start, len(FILE_BODY) - 1, len(FILE_BODY))
                self._send(206, FILE_BODY[start:], [("Content-Range", rng)])
            else:
                self._send(200, FILE_BODY)
        elif self.path == "/gzip":
            self._send(200, gzip.compress(FILE_BODY), [("Content-Encoding", "gzip")])
        elif self.path == "/bomb":
            self._send(200, BOMB, [("Content-Encoding", "gzip")])
        elif self.path == "/bigheaders":
            self._send(200, b"ok\n", [("X-Filler-%d" % i, "x" * 1000) for i in range(100)])
        elif self.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", str(len(FILE_BODY)))
            self.end_headers()
            self.wfile.write(FILE_BODY[:1000])
            self.wfile.flush()
            self.close_connection = True
        else:
            self._send(404, b"not here\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/fail500":
            self._send(500, b"refused:" + body)
        else:
            self._send(200, b"echo:" + body)


def main():
    d = sys.argv[1]
    make_certs(d)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=lambda: (sys.stdin.read(), srv.shutdown()), daemon=True).start()
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
