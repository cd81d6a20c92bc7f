#!/usr/bin/python3
# Device authorization service for the registration scenarios, written from
# the exchange's description: TCP 8400, a 16-byte header and a body, each
# under a fresh RC4 schedule of the fixed key; the body a DARegMessage.
#
#   registerPeer.py MODE ADDRESS REPORT [--once]
# Checks each request (version, command, CRC, signature) and writes what it
# saw as one JSON line per connection to REPORT. MODE picks the reply:
# ok, status101, status102, status100, status7, empty_devid, empty_body,
# cmd1, bad_crc, version3, silent, huge, split.
import hashlib, json, os, socket, struct, subprocess, sys, tempfile, time, zlib

import warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4

KEY = b"t5rk2wq9hz7vm3pd"
UUID = b"3C9E4B17-A2F6-4D58-8B0C-71E5D94A26F3"
HERE = os.path.dirname(os.path.abspath(__file__))


def rc4(key, data):
    return Cipher(ARC4(key), mode=None).encryptor().update(data)


def load_schema():
    # The generated module is only needed until it is imported.
    with tempfile.TemporaryDirectory(prefix="dareg") as out:
        subprocess.run(["protoc", "-I", os.path.join(HERE, "dareg"), "--python_out", out, "dareg_peer.proto"],
                       check=True)
        sys.path.insert(0, out)
        try:
            import dareg_peer_pb2
        finally:
            sys.path.remove(out)
    return dareg_peer_pb2


pb = load_schema()


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def header(cmd, length, status, crc, version=2, flags=0, ext=0):
    return struct.pack("!BHHBBIBB3x", version, cmd, length & 0xFFFF, 0, status, crc, flags, ext)


def rev(v):
    return struct.unpack("<I", struct.pack(">I", v))[0]


def reply_body(devid="dev-4711"):
    m = pb.DARegMessage()
    m.op = 1
    r = m.authretmessage
    r.authMode = rev(3)
    r.deviceid = devid
    r.account = "Auto.User7"
    r.password = "pw-from-peer"
    r.algo_level = 0x02000000
    return m.SerializeToString()


def serve(conn, mode, report):
    seen = {}
    hdr = rc4(KEY, read_exact(conn, 16))
    version, cmd, length, _, param, crc, flags, ext = struct.unpack("!BHHBBIBB3x", hdr)
    body = rc4(KEY, read_exact(conn, length))
    msg = pb.DARegMessage()
    msg.ParseFromString(body)
    a = msg.authmessage
    seen.update(version=version, command=cmd, param=param, crc_ok=crc == zlib.crc32(body),
                op=msg.op, partnerid=a.partnerid, appid=a.appid, sn=a.sn, deviceClass=a.deviceClass,
                random_len=len(a.random),
                signature_ok=a.signature == hashlib.sha1(rc4(hashlib.md5(UUID).digest(), a.random)).digest(),
                body_hex=body.hex())
    report.write(json.dumps(seen) + "\n")
    report.flush()

    status, data, cmd_out, version_out = 0, reply_body(), 2, 2
    crc_out = None
    if mode.startswith("status"):
        status = int(mode[6:])
    elif mode == "empty_devid":
        data = reply_body("")
    elif mode == "empty_body":
        data = b""
    elif mode == "cmd1":
        cmd_out = 1
    elif mode == "bad_crc":
        crc_out = zlib.crc32(data) ^ 1
    elif mode == "version3":
        version_out = 3
    elif mode == "silent":
        time.sleep(8)
        return
    elif mode == "huge":
        # Announces 16 MiB and sends a trickle.
        conn.sendall(rc4(KEY, header(2, 0xFFFF, 0, 0, flags=2, ext=0xFF)))
        conn.sendall(rc4(KEY, b"x" * 4096))
        time.sleep(7)
        return
    if crc_out is None:
        crc_out = zlib.crc32(data) if data else 0
    conn.sendall(rc4(KEY, header(cmd_out, len(data), status, crc_out, version=version_out)))
    enc = rc4(KEY, data)
    if mode == "split" and len(enc) > 4:
        conn.sendall(enc[:4])
        time.sleep(0.05)
        conn.sendall(enc[4:])
    elif enc:
        conn.sendall(enc)
    time.sleep(0.2)


def main():
    mode, address, report_path = sys.argv[1], sys.argv[2], sys.argv[3]
    once = "--once" in sys.argv
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, 8400))
    srv.listen(4)
    print("READY", os.getpid(), flush=True)
    with open(report_path, "a") as report:
        while True:
            conn, _ = srv.accept()
            with conn:
                try:
                    serve(conn, mode, report)
                except (EOFError, ConnectionError) as e:
                    report.write(json.dumps({"error": str(e)}) + "\n")
                    report.flush()
            if once:
                break


if __name__ == "__main__":
    main()
