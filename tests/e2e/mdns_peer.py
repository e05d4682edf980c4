#!/usr/bin/python3
"""The other side of the mDNS tests, run by the system's Python (python3-dnslib and
python3-zeroconf are Debian packages):

    mdns_peer.py decode            lines "<case> <hex>" on stdin -> JSON of the decoded datagrams
    mdns_peer.py browse SECONDS ADDRESS
                                   browses and captures 224.0.0.251:5353 on the interface of
                                   ADDRESS for SECONDS -> JSON

browse is only ever run inside a network namespace that the test made."""

import json
import socket
import struct
import sys
import threading
import time

from dnslib import DNSRecord


def decode_datagram(data):
    rec = DNSRecord.parse(data)
    out = {"id": rec.header.id, "qr": rec.header.qr, "aa": rec.header.aa, "opcode": rec.header.opcode,
           "rcode": rec.header.rcode, "questions": len(rec.questions), "answers": [], "size": len(data),
           "authority": len(rec.auth), "additional": len(rec.ar)}
    for rr in rec.rr:
        r = {"name": str(rr.rname), "labels": [l.decode("utf-8", "replace") for l in rr.rname.label],
             "type": rr.rtype, "class": rr.rclass, "ttl": rr.ttl}
        if rr.rtype == 12:
            r["target"] = str(rr.rdata.label)
            r["target_labels"] = [l.decode("utf-8", "replace") for l in rr.rdata.label.label]
        elif rr.rtype == 33:
            r.update(priority=rr.rdata.priority, weight=rr.rdata.weight, port=rr.rdata.port,
                     target=str(rr.rdata.target))
        elif rr.rtype == 16:
            r["strings"] = [s.decode("utf-8", "replace") for s in rr.rdata.data]
            r["string_bytes"] = [len(s) for s in rr.rdata.data]
        elif rr.rtype == 1:
            r["address"] = str(rr.rdata)
        out["answers"].append(r)
    return out


def decode():
    result = {}
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        name, hexdata = line.split(" ", 1)
        result[name] = decode_datagram(bytes.fromhex(hexdata))
    json.dump(result, sys.stdout)


def browse(seconds, address):
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    captured = []
    stop = threading.Event()
    ended = {}

    def capture():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if hasattr(socket, "SO_REUSEPORT"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(address)))
        s.settimeout(0.2)
        t0 = time.monotonic()
        while not stop.is_set():
            try:
                data, peer = s.recvfrom(65536)
            except socket.timeout:
                continue
            try:
                rec = decode_datagram(data)
            except Exception as e:  # not ours (the browser's own queries parse too)
                rec = {"error": str(e)}
            captured.append({"t": time.monotonic() - t0, "peer": peer, "datagram": rec})
        ended["t"] = time.monotonic() - t0
        s.close()

    catcher = threading.Thread(target=capture)
    catcher.start()
    time.sleep(0.2)
    zc = Zeroconf(interfaces=[address])
    services = {}

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        entry = {"type": service_type, "name": name, "resolved": info is not None}
        if info is not None:
            entry.update(server=info.server, port=info.port, addresses=info.parsed_addresses(),
                         properties={k.decode(): (v.decode() if v is not None else None)
                                     for k, v in info.properties.items()})
        services[name] = entry

    browsers = [ServiceBrowser(zc, t, handlers=[on_change])
                for t in ("_pdl-datastream._tcp.local.", "_printer._tcp.local.")]
    time.sleep(seconds)
    for b in browsers:
        b.cancel()
    zc.close()
    stop.set()
    catcher.join()
    json.dump({"services": services, "captured": captured, "capture_end": ended["t"]}, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode()
    elif sys.argv[1] == "browse":
        browse(float(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
