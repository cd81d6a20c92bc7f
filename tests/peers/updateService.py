#!/usr/bin/env python3
"""Update service test peer.

Usage: updateService.py ADDR CERT KEY REPLY_FILE FILES_DIR LOG

HTTPS on ADDR:8447 with CERT/KEY: POST /v2/updatesrv/checkupdate answers the
bytes of REPLY_FILE as they are at that moment (an empty file: a 200 with no
body; a file holding only "CLOSE": the connection is closed unanswered).
Plain HTTP on ADDR:8080: GET /NAME serves FILES_DIR/NAME (404 when missing).
Every request is appended to LOG as one JSON line:
{"method","path","body"}; a TLS handshake that fails is logged as
{"method":"TLS-FAIL"}. Ends on SIGTERM.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

addr, cert, key, reply_file, files_dir, log_path = sys.argv[1:7]
log_lock = threading.Lock()


def log(entry):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        log({"method": "POST", "path": self.path, "body": body})
        if self.path != "/v2/updatesrv/checkupdate":
            self._send(404, b"")
            return
        with open(reply_file, "rb") as f:
            reply = f.read()
        if reply.strip() == b"CLOSE":
            self.close_connection = True
            return
        self._send(200, reply)

    def do_GET(self):
        log({"method": "GET", "path": self.path, "body": ""})
        name = self.path.lstrip("/")
        path = os.path.join(files_dir, name)
        if "/" in name or not os.path.isfile(path):
            self._send(404, b"")
            return
        with open(path, "rb") as f:
            self._send(200, f.read())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def __init__(self, *a, context=None, **k):
        super().__init__(*a, **k)
        self.context = context

    def get_request(self):
        sock, peer = self.socket.accept()
        return sock, peer

    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            log({"method": "TLS-FAIL", "path": "", "body": ""})
            request.close()
            return
        self.RequestHandlerClass(tls, client_address, self)


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
https = TlsServer((addr, 8447), Handler, context=ctx)
plain = Server((addr, 8080), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print("ready", flush=True)
https.serve_forever()
