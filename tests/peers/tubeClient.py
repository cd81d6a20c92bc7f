#!/usr/bin/env python3
"""A control-socket client for tests, written from the wire format alone.

Frame, both directions: a 4-byte unsigned length in host byte order
(little-endian on x86-64), then that many bytes of JSON text. A frame whose
object carries a non-zero "event" member is an event record pushed by the
daemon; anything else is the reply to the one outstanding request.

As a module: Client(path).request({"cmd": 1}) -> reply dict or None.
As a program: tubeClient.py PATH JSON [TIMEOUT [MS_FILE]] prints the reply
(exit 1 when none came within TIMEOUT seconds, default 2); MS_FILE receives
the milliseconds from the request's send to its reply, so that a caller times
the daemon and not this interpreter's start.
"""
import json
import socket
import struct
import sys
import time


class Client:
    def __init__(self, path, timeout=2.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.events = []

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, obj):
        text = obj if isinstance(obj, (bytes, str)) else json.dumps(obj, separators=(",", ":"))
        if isinstance(text, str):
            text = text.encode()
        self.send_raw(struct.pack("<I", len(text)) + text)

    def read_frame(self, timeout):
        """The next frame's parsed object; None on time-out; raises EOFError."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                (n,) = struct.unpack("<I", self.buf[:4])
                if len(self.buf) >= 4 + n:
                    text = self.buf[4:4 + n]
                    self.buf = self.buf[4 + n:]
                    return json.loads(text.decode())
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                raise EOFError()
            if not chunk:
                raise EOFError()
            self.buf += chunk

    def reply(self, timeout=2.0):
        """The next reply, keeping the events that arrive before it."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            if frame is None:
                return None
            if isinstance(frame, dict) and frame.get("event"):
                self.events.append(frame)
                continue
            return frame

    def request(self, obj, timeout=2.0):
        self.send(obj)
        return self.reply(timeout)

    def wait_eof(self, timeout=2.0):
        """True when the daemon closes the connection within the time."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                frame = self.read_frame(max(0.0, deadline - time.monotonic()))
                if frame is None:
                    return False
                if frame.get("event"):
                    self.events.append(frame)
        except EOFError:
            return True
        return False


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    timeout = float(argv[3]) if len(argv) > 3 else 2.0
    c = Client(argv[1], timeout)
    t0 = time.monotonic()
    r = c.request(argv[2], timeout)
    if len(argv) > 4:
        with open(argv[4], "w") as f:
            f.write(f"{int((time.monotonic() - t0) * 1000)}\n")
    if r is None:
        return 1
    print(json.dumps(r, separators=(",", ":"), sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
