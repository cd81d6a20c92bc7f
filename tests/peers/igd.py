#!/usr/bin/env python3
"""A small Internet Gateway Device, written from the UPnP IGD description:
an SSDP responder (M-SEARCH on 239.255.255.250:1900 answered with LOCATION),
rootDesc.xml with one WANIPConnection:1 service, and its SOAP actions
GetExternalIPAddress, AddPortMapping, GetSpecificPortMappingEntry,
GetGenericPortMappingEntry (713 past the end), DeletePortMapping.

igd.py --lan ADDR [--port N] [--wan ADDR] [--sticky] [--entry EXT:PROTO:DESC]...
  --sticky   DeletePortMapping answers success but the entry stays listed
  --entry    a mapping present from the start
GET /count answers "generic=N delete=M add=K" (queries so far)."""
import argparse
import re
import socket
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
UUID = "uuid:0b7e7d6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"

args = None
lock = threading.Lock()
table = []  # [ext, proto, client, port, desc]
counts = {"generic": 0, "delete": 0, "add": 0}


def root_desc():
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{DEVICE}</deviceType><friendlyName>test IGD</friendlyName><UDN>{UUID}</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>{UUID}-1</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><UDN>{UUID}-2</UDN>
<serviceList><service>
<serviceType>{SERVICE}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def envelope(body):
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body +
            '</s:Body></s:Envelope>')


def fault(code, text):
    return 500, envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
                         '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                         f'<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription>'
                         '</UPnPError></detail></s:Fault>')


def reply(action, values):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in values)
    return 200, envelope(f'<u:{action}Response xmlns:u="{SERVICE}">{inner}</u:{action}Response>')


def arg(body, name):
    m = re.search(rf"<{name}>(.*?)</{name}>", body, re.S)
    return m.group(1) if m else ""


def act(action, body):
    with lock:
        if action == "GetExternalIPAddress":
            return reply(action, [("NewExternalIPAddress", args.wan)])
        if action == "AddPortMapping":
            counts["add"] += 1
            ext, proto = arg(body, "NewExternalPort"), arg(body, "NewProtocol")
            table[:] = [e for e in table if not (e[0] == ext and e[1] == proto)]
            table.append([ext, proto, arg(body, "NewInternalClient"), arg(body, "NewInternalPort"),
                          arg(body, "NewPortMappingDescription")])
            return reply(action, [])
        if action == "GetSpecificPortMappingEntry":
            ext, proto = arg(body, "NewExternalPort"), arg(body, "NewProtocol")
            for e in table:
                if e[0] == ext and e[1] == proto:
                    return reply(action, [("NewInternalPort", e[3]), ("NewInternalClient", e[2]),
                                          ("NewEnabled", "1"), ("NewPortMappingDescription", e[4]),
                                          ("NewLeaseDuration", "0")])
            return fault(714, "NoSuchEntryInArray")
        if action == "GetGenericPortMappingEntry":
            counts["generic"] += 1
            try:
                i = int(arg(body, "NewPortMappingIndex"))
            except ValueError:
                return fault(402, "Invalid Args")
            if i < 0 or i >= len(table):
                return fault(713, "SpecifiedArrayIndexInvalid")
            e = table[i]
            return reply(action, [("NewRemoteHost", ""), ("NewExternalPort", e[0]), ("NewProtocol", e[1]),
                                  ("NewInternalPort", e[3]), ("NewInternalClient", e[2]), ("NewEnabled", "1"),
                                  ("NewPortMappingDescription", e[4]), ("NewLeaseDuration", "0")])
        if action == "DeletePortMapping":
            counts["delete"] += 1
            ext, proto = arg(body, "NewExternalPort"), arg(body, "NewProtocol")
            found = [e for e in table if e[0] == ext and e[1] == proto]
            if not found:
                return fault(714, "NoSuchEntryInArray")
            if not args.sticky:
                table.remove(found[0])
            return reply(action, [])
    return fault(401, "Invalid Action")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, code, text, ctype="text/xml"):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.send(200, root_desc())
        elif self.path == "/count":
            with lock:
                self.send(200, " ".join(f"{k}={v}" for k, v in counts.items()) + "\n", "text/plain")
        else:
            self.send(404, "")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode(errors="replace")
        m = re.search(r"#(\w+)", self.headers.get("SOAPAction", ""))
        code, text = act(m.group(1) if m else "", body)
        self.send(code, text)


def ssdp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(args.lan)))
    while True:
        data, peer = s.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = re.search(r"^ST:\s*(\S+)", text, re.M | re.I)
        st = st.group(1) if st else DEVICE
        if st not in (DEVICE, SERVICE, "ssdp:all", "upnp:rootdevice"):
            continue
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                  f"ST: {st}\r\nUSN: {UUID}::{st}\r\nEXT:\r\nSERVER: test/1 UPnP/1.0 igd/1\r\n"
                  f"LOCATION: http://{args.lan}:{args.port}/rootDesc.xml\r\n\r\n")
        s.sendto(answer.encode(), peer)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--lan", required=True)
    p.add_argument("--port", type=int, default=5001)
    p.add_argument("--wan", default="198.20.0.1")
    p.add_argument("--sticky", action="store_true")
    p.add_argument("--entry", action="append", default=[])
    args = p.parse_args()
    for e in args.entry:
        ext, proto, desc = e.split(":", 2)
        table.append([ext, proto, "10.1.1.2", ext, desc])
    threading.Thread(target=ssdp, daemon=True).start()
    ThreadingHTTPServer((args.lan, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
