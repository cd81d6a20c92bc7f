#!/usr/bin/python3
# Log collection server for the log channel scenarios, written from the
# channel's description: each message a 16-byte header and its data, each
# under a fresh RC4 schedule keyed by MD5 of the channel key.
#
#   logSink.py KEY ADDRESS PORT REPORT MODE [SECONDS | CLOSE_FILE]
# MODE read: decodes every message into REPORT (one JSON line each: the text,
# and whether version, command and CRC were right) until the daemon closes,
# SECONDS pass or CLOSE_FILE exists (a scenario's own moment), then closes. MODE stall: accepts and never reads. Every
# message carries its arrival time ("t", seconds since the epoch); every
# connection accepted, the first and any later one, is a line {"accepted": n}.
import hashlib, json, os, socket, struct, sys, threading, time, warnings, zlib

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4


def rc4(key, data):
    return Cipher(ARC4(key), mode=None).encryptor().update(data)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


class Report:
    def __init__(self, path):
        self.f = open(path, "a")
        self.lock = threading.Lock()

    def put(self, record):
        with self.lock:
            self.f.write(json.dumps(record) + "\n")
            self.f.flush()


def count_accepts(srv, report):
    n = 1
    while True:
        try:
            extra, _ = srv.accept()
        except OSError:
            return
        n += 1
        report.put({"accepted": n})
        extra.close()


def main():
    key = hashlib.md5(sys.argv[1].encode()).digest()
    address, port, report_path, mode = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    limit = sys.argv[6] if len(sys.argv) > 6 else "30"
    close_file = None if limit.replace(".", "", 1).isdigit() else limit
    seconds = 3600 if close_file else float(limit)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "stall":
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind((address, port))
    srv.listen(2)
    print("READY", os.getpid(), flush=True)
    conn, _ = srv.accept()
    end = time.monotonic() + seconds
    report = Report(report_path)
    report.put({"accepted": 1})
    threading.Thread(target=count_accepts, args=(srv, report), daemon=True).start()
    if mode == "stall":
        time.sleep(seconds)
        return
    conn.settimeout(0.5)
    while time.monotonic() < end and not (close_file and os.path.exists(close_file)):
        try:
            hdr = rc4(key, read_exact(conn, 16))
        except socket.timeout:
            continue
        except (EOFError, ConnectionError):
            report.put({"closed": True})
            break
        version, cmd, length, z1, crc, z2, z3 = struct.unpack("!BHIHIHB", hdr)
        conn.settimeout(5)
        data = rc4(key, read_exact(conn, length)) if length else b""
        conn.settimeout(0.5)
        report.put({"ok": version == 1 and cmd == 1 and z1 == 0 and z2 == 0 and z3 == 0 and
                    crc == (zlib.crc32(data) if data else 0),
                    "text": data.decode("utf-8", "replace"), "t": time.time()})
    conn.close()
    report.put({"ended": True})


if __name__ == "__main__":
    main()
