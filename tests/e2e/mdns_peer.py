#!/usr/bin/python3
"""The other side of the mDNS tests, run by the system's Python (python3-dnslib and
python3-zeroconf are Debian packages):

    mdns_peer.py decode            lines "<case> <hex>" on stdin -> JSON of the decoded datagrams
    mdns_peer.py watch SECONDS ADDRESS WAIT NAME...
                                   captures for SECONDS; after WAIT seconds starts zeroconf
                                   and resolves each service instance NAME (1 s each, timed),
                                   then prints "asked" -> JSON at the end
    mdns_peer.py hold ADDRESS NAME TYPE PORT
                                   registers NAME of TYPE (a zeroconf responder holding the
                                   name), prints "held", keeps it until stdin ends

watch and hold are only ever run inside a network namespace that the test made."""

import json
import os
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


class Capture:
    """Datagrams sent to the group, decoded. Bound to the group's address so that it takes
    none of the unicast answers meant for the zeroconf sockets on port 5353."""

    def __init__(self, address):
        self.captured = []
        self.stop = threading.Event()
        self.t0 = time.monotonic()
        self.end = None
        self.address = address
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if hasattr(socket, "SO_REUSEPORT"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("224.0.0.251", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(self.address)))
        s.settimeout(0.1)
        while not self.stop.is_set():
            try:
                data, peer = s.recvfrom(65536)
            except socket.timeout:
                continue
            try:
                rec = decode_datagram(data)
            except Exception as e:
                rec = {"error": str(e)}
            self.captured.append({"t": time.monotonic() - self.t0, "peer": peer, "datagram": rec})
        self.end = time.monotonic() - self.t0
        s.close()

    def finish(self):
        self.stop.set()
        self.thread.join()


def info_entry(info):
    return {"server": info.server, "port": info.port, "addresses": info.parsed_addresses(),
            "properties": {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}}


def legacy_query(address, labels_json):
    """A one-shot resolver's TXT query from a port other than 5353 (labels as JSON, so that a
    dot may stay inside one): the decoded answer, or None after 1 s."""
    if not labels_json:
        return None
    from dnslib import DNSLabel, DNSQuestion, QTYPE

    q = DNSRecord(q=DNSQuestion(DNSLabel([l.encode() for l in json.loads(labels_json)]), QTYPE.TXT))
    q.header.id = 0x5151
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.settimeout(1.0)
    t = time.monotonic()
    s.sendto(q.pack(), ("224.0.0.251", 5353))
    try:
        data, peer = s.recvfrom(65536)
    except socket.timeout:
        return None
    finally:
        s.close()
    out = decode_datagram(data)
    out.update(peer=peer, seconds=time.monotonic() - t,
               question=[l.decode() for l in DNSRecord.parse(data).questions[0].qname.label])
    return out


def watch(seconds, address, wait, names):
    from zeroconf import ServiceInfo, Zeroconf

    cap = Capture(address)
    time.sleep(wait)
    # Started only now, with an empty cache: what it learns, it learns by asking.
    zc = Zeroconf(interfaces=[address])
    resolved = {}
    for name in names:
        service_type = name[name.index("._") + 1:]
        info = ServiceInfo(service_type, name)
        t = time.monotonic()
        ok = info.request(zc, 1000)
        entry = {"asked_at": t - cap.t0, "seconds": time.monotonic() - t, "resolved": bool(ok)}
        if ok:
            entry.update(info_entry(info))
        resolved[name] = entry
    legacy = legacy_query(address, os.environ.get("MDNS_LEGACY_LABELS"))
    print("asked", flush=True)
    remaining = seconds - (time.monotonic() - cap.t0)
    if remaining > 0:
        time.sleep(remaining)
    zc.close()
    cap.finish()
    json.dump({"resolved": resolved, "legacy": legacy, "captured": cap.captured, "capture_end": cap.end}, sys.stdout)


def hold(address, name, service_type, port):
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[address])
    info = ServiceInfo(service_type, name, port=port, addresses=[socket.inet_aton(address)],
                       server="otherhost.local.", properties={"held": "yes"})
    zc.register_service(info)
    print("held", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode()
    elif sys.argv[1] == "watch":
        watch(float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5:])
    elif sys.argv[1] == "hold":
        hold(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
