"""The IPP printers on mDNS, inside a pair of network namespaces made here (tests/e2e/test_mdns.py
has the pair and the zeroconf peer): each printer's _ipp._tcp instance is resolved by asking
within 1 s, its TXT keys say what the printer's own IPP attributes say, a name a second
responder already holds is renamed, a stop says goodbye, and ippfind (through an avahi-daemon
and a D-Bus of this test's own, both inside the namespace) finds each printer at a URI that
reaches it."""

import json
import os
import shutil
import subprocess
import tempfile
import urllib.parse

from helpers import end_process, file_text, start_process, wait_until
from test_ipp import printer_name
from test_mdns import (SYSTEM_PYTHON, NamespacePair, WineInNamespace, _finish, _hold, _host, _our_responses,
                       _release, _watch)

HERE = os.path.dirname(os.path.abspath(__file__))
IPP = "_ipp._tcp.local"
TXT_KEYS = ["txtvers", "qtotal", "rp", "ty", "product", "pdl", "URF", "Color", "Duplex", "UUID", "adminurl", "note",
            "kind", "priority"]


def _attributes_in(ns_name, port, printer):
    """Get-Printer-Attributes over loopback inside the namespace, as JSON-able values."""
    script = ("import json, sys; sys.path.insert(0, sys.argv[1]); import ipp_client; "
              "a = ipp_client.printer_attributes(int(sys.argv[2]), sys.argv[3]); "
              "print(json.dumps({k: v for k, v in a.items() if all(not isinstance(x, bytes) for x in v)}))")
    r = subprocess.run(["ip", "netns", "exec", ns_name, SYSTEM_PYTHON, "-c", script, HERE, str(port), printer],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)


def _check_txt(props, attrs, printer):
    assert list(props) == TXT_KEYS, f"{printer}: TXT keys {list(props)}"
    model = attrs["printer-make-and-model"][0]
    formats = attrs["document-format-supported"]
    urf = attrs.get("urf-supported", [])
    duplex = any(s != "one-sided" for s in attrs.get("sides-supported", []))
    expected = {
        "txtvers": "1", "qtotal": "1",
        # The path as text: a client percent-encodes it when it makes the URI.
        "rp": "ipp/print/" + printer,
        "ty": model, "product": f"({model})",
        "URF": ",".join(urf) if urf else "none",
        "Color": "T" if attrs.get("color-supported", [False])[0] else "F",
        "Duplex": "T" if duplex else "F",
        "UUID": attrs["printer-uuid"][0][len("urn:uuid:"):],
        "adminurl": attrs["printer-more-info"][0],
        "note": (attrs.get("printer-location") or [""])[0],
    }
    got = {k: props[k] for k in expected}
    assert got == expected, f"{printer}: TXT {got}\nexpected from the IPP attributes {expected}"
    pdl = props["pdl"].split(",")
    assert pdl and set(pdl) <= set(formats) and "image/pwg-raster" in pdl, (printer, pdl, formats)
    assert props["kind"] and int(props["priority"]) >= 0, props


class AvahiInNamespace:
    """An avahi-daemon in the namespace, on a D-Bus daemon of its own (a socket in our folder,
    so that nothing of the machine's own bus is used), for ippfind."""

    def __init__(self, ns_name, root):
        for tool in ("avahi-daemon", "dbus-daemon", "ippfind"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is not installed (scripts/install-deps.sh installs it)")
        self.root = tempfile.mkdtemp(prefix="avahi-", dir=root)
        self.bus = os.path.join(self.root, "bus")
        with open(os.path.join(self.root, "bus.conf"), "w") as f:
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    f"<busconfig><type>system</type><listen>unix:path={self.bus}</listen><auth>EXTERNAL</auth>"
                    "<policy context=\"default\"><allow user=\"root\"/><allow own=\"*\"/>"
                    "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
        with open(os.path.join(self.root, "avahi.conf"), "w") as f:
            # Only browsing: nothing of its own published.
            f.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                    "[publish]\ndisable-publishing=yes\npublish-addresses=no\npublish-hinfo=no\n"
                    "publish-workstation=no\n")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.bus}")
        self.procs = []
        self.log = os.path.join(self.root, "log")
        self.procs.append(start_process(["dbus-daemon", "--config-file", os.path.join(self.root, "bus.conf"),
                                         "--nofork", "--nopidfile"], self.log))
        wait_until(lambda: os.path.exists(self.bus), 10, "the test's D-Bus socket")
        # Its pid file and socket go to a /run of its own (ip netns exec gives a mount namespace).
        self.procs.append(start_process(
            ["ip", "netns", "exec", ns_name, "sh", "-c",
             "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon --no-drop-root "
             "--no-chroot --no-rlimits --no-proc-title -f \"$1\"", "sh", os.path.join(self.root, "avahi.conf")],
            self.log, env=self.env))
        wait_until(lambda: "Server startup complete" in file_text(self.log), 15,
                   lambda: "avahi-daemon to start:\n" + file_text(self.log)[-2000:])
        self.ns_name = ns_name

    def find(self, seconds=3):
        r = subprocess.run(["ip", "netns", "exec", self.ns_name, "ippfind", "-T", str(seconds), "_ipp._tcp", "--print"],
                           capture_output=True, text=True, env=self.env, timeout=60)
        return r.stdout.split()

    def close(self):
        for p in reversed(self.procs):
            end_process(p)
        self.procs = []


def test_ipp_instances_resolve_by_asking_rename_and_say_goodbye(fx):
    ns = NamespacePair()
    holder = wine = avahi = None
    try:
        wine = WineInNamespace(fx, ns)
        host = _host()
        first, second = printer_name(fx, ("sge2e", "ipp")), printer_name(fx, ("Office", "Laser"))
        # The other responder holds the second printer's IPP name (not its other services').
        taken = f"{second} @ {host}.{IPP}."
        holder = _hold(ns, taken, IPP + ".")
        fx.add_printer(first)
        fx.add_printer(second)
        raw1, raw2, web, ipp = fx.free_ports(4)
        config = fx.config([(first, raw1, "auto"), (second, raw2, "auto")], web, enable_mdns=True, enable_ipp=True,
                           ipp_port=ipp)
        server = fx.start_server(config, prefix=ns.exec(ns.a))
        server.wait_for("mDNS discovery advertisement is active for 2 printer(s).")
        attrs = {p: _attributes_in(ns.a, ipp, p) for p in (first, second)}
        names = {first: f"{first} @ {host}.{IPP}.", second: f"{second} (2) @ {host}.{IPP}."}
        # Probing and the announcements take about 2 s: ask well after them.
        watcher = _watch(ns, 8, 3.5, list(names.values()))
        assert watcher.stdout.readline().strip() == "asked"
        code, out = server.stop()
        assert code == 0, f"exit code {code}\n{out}"
        seen = _finish(watcher)

        for printer, name in names.items():
            r = seen["resolved"][name]
            assert r["resolved"] and r["seconds"] < 1.0, (name, r)
            assert r["port"] == ipp, r
            ns.check_addresses(r["addresses"])
            _check_txt(r["properties"], attrs[printer], printer)
        print("    resolved in " + ", ".join(f"{seen['resolved'][n]['seconds']:.3f}" for n in names.values()) + " s")
        ours = _our_responses(seen["captured"], ns.address_a)
        said = {r["labels"][0].lower() for c in ours for r in c["datagram"]["answers"] if r["labels"][1:2] == ["_ipp"]}
        assert f"{second} @ {host}".lower() not in said, sorted(said)
        # Goodbyes (TTL 0) for each IPP instance and its subtypes at stop.
        gone = {(tuple(r["labels"]), r["target_labels"][0].lower()) for c in ours for r in c["datagram"]["answers"]
                if r["type"] == 12 and r["ttl"] == 0}
        for name in names.values():
            instance = name.split("._ipp.")[0].lower()
            for service in (("_ipp", "_tcp", "local"), ("_print", "_sub", "_ipp", "_tcp", "local"),
                            ("_universal", "_sub", "_ipp", "_tcp", "local")):
                assert (service, instance) in gone, (service, instance, sorted(gone))

        # ippfind through avahi: each printer found at a URI whose path reaches it.
        server = fx.start_server(config, prefix=ns.exec(ns.a))
        server.wait_for("mDNS discovery advertisement is active for 2 printer(s).")
        _release(holder)
        holder = None
        avahi = AvahiInNamespace(ns.b, fx.target.root)
        found = wait_until(lambda: len(avahi.find()) >= 2 and avahi.find(), 20, "ippfind to list both printers")
        paths = sorted(urllib.parse.urlsplit(u).path for u in found)
        assert paths == sorted("/ipp/print/" + urllib.parse.quote(p) for p in names), found
        assert all(urllib.parse.urlsplit(u).port == ipp for u in found), found
        print(f"    ippfind: {' '.join(found)}")
        code, out = server.stop()
        assert code == 0, f"exit code {code}\n{out}"
    finally:
        if avahi is not None:
            avahi.close()
        _release(holder)
        if wine is not None:
            wine.close()
        ns.close()
