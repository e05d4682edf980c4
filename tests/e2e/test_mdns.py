"""mDNS: the response builder's datagrams decoded by a real DNS parser, and the real program
answering on a network that exists only inside a pair of network namespaces made here (one
veth link, no other address; nothing reaches any other network): a zeroconf resolver on the
other side asks and is answered, a zeroconf responder holding a name makes ours rename,
a stop says goodbye; port 5353 held by another socket.

The DNS parser and zeroconf are Debian's python3-dnslib and python3-zeroconf, run by the
system's Python (tests/e2e/mdns_peer.py)."""

import json
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PEER = os.path.join(HERE, "mdns_peer.py")
SYSTEM_PYTHON = "/usr/bin/python3"
PDL = "_pdl-datastream._tcp.local"
LPR = "_printer._tcp.local"


def _run(cmd, timeout=60, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    assert r.returncode == 0, f"{cmd} failed ({r.returncode}):\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}"
    return r.stdout


class NamespacePair:
    """Two network namespaces joined by one veth link with a private address at each end.
    Removing the namespaces removes the link."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.a, self.b = f"sgmdns{tag}a", f"sgmdns{tag}b"
        self.va = f"sgv{tag}a"
        self.subnet = f"10.251.{os.getpid() % 250 + 1}"
        self.address_a = f"{self.subnet}.1"
        self.address_b = f"{self.subnet}.2"
        self.made = []
        try:
            for ns in (self.a, self.b):
                _run(["ip", "netns", "add", ns])
                self.made.append(ns)
            va, vb = f"sgv{tag}a", f"sgv{tag}b"
            _run(["ip", "link", "add", va, "netns", self.a, "type", "veth", "peer", "name", vb, "netns", self.b])
            for ns, dev, host in ((self.a, va, 1), (self.b, vb, 2)):
                _run(["ip", "-n", ns, "addr", "add", f"{self.subnet}.{host}/24", "dev", dev])
                _run(["ip", "-n", ns, "link", "set", "lo", "up"])
                _run(["ip", "-n", ns, "link", "set", dev, "up"])
                links = _run(["ip", "-n", ns, "-o", "link", "show"])
                names = sorted(l.split(":")[1].strip().split("@")[0] for l in links.splitlines())
                assert names == sorted(["lo", dev]), f"namespace {ns} has other links: {names}"
        except Exception:
            self.close()
            raise

    def exec(self, ns):
        return ["ip", "netns", "exec", ns]

    def ipv6_a(self):
        """The IPv6 addresses of the link's end in namespace a (its link-local one)."""
        out = _run(["ip", "-n", self.a, "-6", "-o", "addr", "show", "dev", self.va])
        return [l.split()[3].split("/")[0] for l in out.splitlines() if " inet6 " in l]

    def check_addresses(self, addresses):
        """A resolved service's addresses: the IPv4 one first, then an AAAA record for each of
        this link's IPv6 addresses (its link-local one), and nothing else."""
        v6 = self.ipv6_a()
        assert v6 and addresses[:1] == [self.address_a] and sorted(addresses[1:]) == sorted(v6), (addresses, v6)

    def close(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []


class WineInNamespace:
    """Under Wine a program's sockets are made by its wineserver, so the wineserver must run
    inside the namespace: the fixture's own (private prefix) is ended and one started in
    namespace A, then ended again at close, so no later program uses a removed namespace."""

    def __init__(self, fx, ns):
        self.env = None
        if fx.name != "wine":
            return
        self.env = dict(os.environ)
        self.env.update(fx.target.env())
        self._end()
        # It stays in the background: no pipe of ours may stay open in it.
        subprocess.run(ns.exec(ns.a) + ["wineserver", "-p30"], env=self.env, check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pids = self._servers()
        assert pids and all(_run(["ip", "netns", "identify", p]).strip() == ns.a for p in pids), \
            f"the prefix's wineserver {pids} is not in namespace {ns.a}"

    def _servers(self):
        """The wineserver processes of this prefix (found by the WINEPREFIX they run with)."""
        want = ("WINEPREFIX=" + self.env["WINEPREFIX"]).encode()
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if want in f.read().split(b"\0"):
                        pids.append(pid)
            except OSError:
                continue
        return pids

    def _end(self):
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=self.env, capture_output=True)

    def close(self):
        if self.env is not None:
            self._end()
            self.env = None


def _dump_tool(fx):
    folder = os.path.dirname(fx.target.exe)
    if fx.name == "wine":
        env = dict(os.environ)
        env.update(fx.target.env())
        return [os.path.join(REPO, "scripts", "wine-run"), os.path.join(folder, "mdns_dump.exe")], env
    return [os.path.join(folder, "mdns_dump")], None


def test_datagrams_decoded_by_a_dns_parser(fx):
    cmd, env = _dump_tool(fx)
    dumped = _run(cmd, env=env, stdin=subprocess.DEVNULL)
    d = json.loads(_run([SYSTEM_PYTHON, PEER, "decode"], input=dumped))

    office = d["office_pdl"]
    assert (office["id"], office["qr"], office["aa"], office["opcode"], office["rcode"]) == (0, 1, 1, 0, 0), office
    assert (office["questions"], office["authority"], office["additional"]) == (0, 0, 0)
    ptr, srv, txt, a = office["answers"]
    assert [r["type"] for r in office["answers"]] == [12, 33, 16, 1]
    # Cache-flush (top bit of the class) on all but the shared PTR record; TTL 120 everywhere.
    assert [r["class"] for r in office["answers"]] == [1, 0x8001, 0x8001, 0x8001]
    assert {r["ttl"] for r in office["answers"]} == {120}
    assert ptr["labels"] == ["_pdl-datastream", "_tcp", "local"]
    instance = ["Office Laser @ PRINTSRV", "_pdl-datastream", "_tcp", "local"]
    assert ptr["target_labels"] == instance and srv["labels"] == instance and txt["labels"] == instance
    assert (srv["priority"], srv["weight"], srv["port"], srv["target"]) == (0, 0, 9100, "PRINTSRV.local.")
    assert txt["strings"] == ["txtvers=1", "rp=9100/Office Laser", "ty=Office Laser", "mode=auto",
                              "product=Spoolgate"]
    assert (a["name"], a["address"]) == ("PRINTSRV.local.", "192.168.1.20")

    lpr = d["office_printer"]
    ptr, srv, txt, _ = lpr["answers"]
    assert ptr["labels"] == ["_printer", "_tcp", "local"]
    assert ptr["target_labels"] == ["Office Laser @ PRINTSRV", "_printer", "_tcp", "local"]
    assert srv["port"] == 515
    assert txt["strings"] == ["txtvers=1", "rp=Office Laser", "ty=Office Laser", "product=Spoolgate"]

    lab = d["lab"]["answers"]
    # A dot in a printer name stays inside its instance label.
    assert lab[0]["target_labels"] == ["Lab.Printer @ PRINTSRV", "_pdl-datastream", "_tcp", "local"]
    assert lab[2]["strings"][1:4] == ["rp=9101/Lab.Printer", "ty=Lab.Printer", "mode=raw"]

    # An address that does not parse leaves the A record out.
    assert [r["type"] for r in d["no_address"]["answers"]] == [12, 33, 16]

    # Names past what DNS allows: the instance label cut to 63 bytes with " @ HOST" kept,
    # each TXT string to 255, so a 9000-byte printer name still gives a well-formed
    # datagram far below 9000 bytes.
    huge = d["huge"]
    assert huge["answers"][0]["target_labels"][0] == "x" * 52 + " @ PRINTSRV"
    assert huge["answers"][2]["string_bytes"] == [9, 255, 255, 8, 17]
    assert huge["size"] < 9000, huge["size"]
    chinese = d["chinese"]["answers"]
    # 52 bytes of name: no character split
    assert chinese[0]["target_labels"][0] == "A" + "\u8fa6" * 17 + " @ PRINTSRV"
    assert chinese[2]["strings"][2] == "ty=A" + "\u8fa6" * 25


def _our_responses(captured, source):
    return [c for c in captured if c["peer"][0] == source and c["datagram"].get("qr") == 1]


def _host():
    host = socket.gethostname().split(".")[0]
    return "localhost" if len(host) > 15 else host


def _watch(ns, seconds, wait, names, legacy_labels=None):
    env = dict(os.environ)
    if legacy_labels:
        env["MDNS_LEGACY_LABELS"] = json.dumps(legacy_labels)
    return subprocess.Popen(ns.exec(ns.b) + [SYSTEM_PYTHON, PEER, "watch", str(seconds), ns.address_b, str(wait)]
                            + names, stdout=subprocess.PIPE, text=True, env=env)


def _finish(watcher):
    out, _ = watcher.communicate(timeout=90)
    assert watcher.returncode == 0, out[-2000:]
    if out.startswith("asked"):
        out = out.split("\n", 1)[1]
    return json.loads(out)


def test_a_browser_in_another_namespace_resolves_by_asking(fx):
    """The program answers a resolver's queries at once (well after its start-up announcements),
    announces a new address, and says goodbye at stop."""
    ns = NamespacePair()
    holder = wine = None
    try:
        wine = WineInNamespace(fx, ns)
        raw1, raw2, raw3, web, lpd = fx.free_ports(5)
        config = fx.config([("Office Laser", raw1, "raw"), ("Lab.Printer", raw2, "AUTO")], web,
                           enable_lpd=True, lpd_port=lpd, enable_mdns=True)
        server = fx.start_server(config, prefix=ns.exec(ns.a), env_changes={"SPOOLGATE_MDNS_PERIOD_MS": "500"})
        server.wait_for("mDNS discovery advertisement is active for 2 printer(s).")
        host = _host()
        # zeroconf splits a name it asks for at every dot: "Lab.Printer" is asked by the
        # one-shot (legacy) query instead, with the dot inside its label.
        names = [f"Office Laser @ {host}.{PDL}.", f"Office Laser @ {host}.{LPR}."]
        lab = [f"Lab.Printer @ {host}", "_pdl-datastream", "_tcp", "local"]
        # Probing and the two announcements take about 2 s: ask well after them.
        watcher = _watch(ns, 12, 4.0, names, lab)
        assert watcher.stdout.readline().strip() == "asked"

        # A network change: the new address is announced and goodbyes go out from it at stop.
        new_address = f"{ns.subnet}.5"
        _run(["ip", "-n", ns.a, "addr", "del", f"{ns.address_a}/24", "dev", ns.va])
        _run(["ip", "-n", ns.a, "addr", "add", f"{new_address}/24", "dev", ns.va])
        time.sleep(2.5)
        code, out = server.stop()
        assert code == 0, f"exit code {code}\n{out}"
        seen = _finish(watcher)

        resolved = seen["resolved"]
        for name in names:
            r = resolved[name]
            assert r["resolved"] and r["seconds"] < 1.0, (name, r)
            # Names compare without case (under Wine the host name is upper case).
            ns.check_addresses(r["addresses"])
            assert r["server"].lower() == f"{host}.local.".lower(), r
        print("    resolved in " + ", ".join(f"{resolved[n]['seconds']:.3f}" for n in names) + " s")
        office = resolved[names[0]]
        assert office["port"] == raw1
        assert office["properties"] == {"txtvers": "1", "rp": f"{raw1}/Office Laser", "ty": "Office Laser",
                                        "mode": "raw", "product": "Spoolgate"}, office["properties"]
        assert resolved[names[1]]["port"] == lpd and resolved[names[1]]["properties"]["rp"] == "Office Laser"
        legacy = seen["legacy"]
        assert legacy is not None, "no answer to the one-shot query"
        assert (legacy["id"], legacy["question"], legacy["peer"][0]) == (0x5151, lab, ns.address_a), legacy
        txt = legacy["answers"][0]
        assert txt["type"] == 16 and txt["ttl"] == 10 and txt["class"] == 1, txt
        assert txt["strings"][1:4] == [f"rp={raw2}/Lab.Printer", "ty=Lab.Printer", "mode=auto"], txt
        assert legacy["seconds"] < 1.0

        # Nothing came unasked in the second before the first question: the answers answered it.
        first_ask = resolved[names[0]]["asked_at"]
        ours = _our_responses(seen["captured"], ns.address_a)
        before = [c["t"] for c in ours if first_ask - 1.0 < c["t"] < first_ask]
        assert not before, before

        moved = _our_responses(seen["captured"], new_address)
        a_records = {r["address"] for c in moved for r in c["datagram"]["answers"] if r["type"] == 1}
        assert a_records == {new_address}, a_records
        goodbyes = [r for c in moved for r in c["datagram"]["answers"] if r["ttl"] == 0]
        gone = {tuple(l.lower() for l in r["target_labels"]) for r in goodbyes if r["type"] == 12}
        for name in names:
            label, rest = name.lower().split("._", 1)
            assert (label, *("_" + rest).rstrip(".").split(".")) in gone, (name, sorted(gone))
        assert tuple(l.lower() for l in lab) in gone, sorted(gone)
        assert not any(r["type"] in (1, 28) for r in goodbyes)

        # Port 5353 held by a socket that shares it with no one: the disabled line, and the
        # rest of the server runs (a raw job sent inside the namespace prints).
        printer = fx.add_printer("sge2e_mdns")
        holder = subprocess.Popen(ns.exec(ns.a) + [SYSTEM_PYTHON, "-c",
                                  "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                  "s.bind(('0.0.0.0', 5353)); print('held', flush=True); time.sleep(300)"],
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        config = fx.config([(printer, raw3, "raw")], web, enable_mdns=True)
        server = fx.start_server(config, prefix=ns.exec(ns.a))
        server.wait_for("mDNS port 5353 is already in use; discovery advertisement is disabled.")
        payload = os.urandom(64 * 1024)
        sender = subprocess.run(ns.exec(ns.a) + [SYSTEM_PYTHON, "-c",
                                "import socket, sys; s = socket.create_connection(('127.0.0.1', int(sys.argv[1])),"
                                " timeout=30); s.sendall(sys.stdin.buffer.read()); s.close()", str(raw3)],
                                input=payload, capture_output=True, timeout=60)
        assert sender.returncode == 0, sender.stderr
        assert fx.wait_jobs(printer, 1) == [payload]
        code, out = server.stop()
        assert code == 0, f"exit code {code}\n{out}"
        assert "mDNS discovery advertisement is active" not in out
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
        if wine is not None:
            wine.close()
        ns.close()


def _hold(ns, name, service):
    """A zeroconf responder in namespace b holding the instance `name` of `service` (port
    9999) until _release."""
    holder = subprocess.Popen(ns.exec(ns.b) + [SYSTEM_PYTHON, PEER, "hold", ns.address_b, name, service, "9999"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = holder.stdout.readline().strip()
    if said != "held":
        holder.kill()
        holder.wait()
        raise AssertionError(f"the holding responder said {said!r}, not held")
    return holder


def _release(holder):
    """Ends a responder of _hold (None: nothing to end)."""
    if holder is not None:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_a_name_held_by_another_responder_is_renamed(fx):
    ns = NamespacePair()
    holder = wine = None
    try:
        wine = WineInNamespace(fx, ns)
        host = _host()
        taken = f"Office Laser @ {host}.{PDL}."
        holder = _hold(ns, taken, PDL + ".")
        raw, web = fx.free_ports(2)
        config = fx.config([("Office Laser", raw, "raw")], web, enable_mdns=True)
        server = fx.start_server(config, prefix=ns.exec(ns.a))
        server.wait_for("mDNS discovery advertisement is active for 1 printer(s).")
        renamed = f"Office Laser (2) @ {host}.{PDL}."
        seen = _finish(_watch(ns, 5, 3.5, [renamed, taken]))
        code, out = server.stop()
        assert code == 0, f"exit code {code}\n{out}"
        # Once renamed, ours never answers for the name the other holds.
        said = {r["labels"][0].lower() for c in _our_responses(seen["captured"], ns.address_a)
                for r in c["datagram"]["answers"]}
        ours = seen["resolved"][renamed]
        assert ours["resolved"] and ours["port"] == raw, (ours, sorted(said))
        ns.check_addresses(ours["addresses"])
        assert f"office laser @ {host}".lower() not in said and f"office laser (2) @ {host}".lower() in said, \
            sorted(said)
    finally:
        _release(holder)
        if wine is not None:
            wine.close()
        ns.close()


def test_an_ipp_instance_with_its_subtypes_and_keys(fx):
    """The responder with an IPP service (as the IPP server will give it): resolved by asking,
    with the TXT keys driverless clients read, and found under the _print subtype."""
    ns = NamespacePair()
    serving = wine = None
    try:
        wine = WineInNamespace(fx, ns)
        cmd, env = _dump_tool(fx)
        serving = subprocess.Popen(ns.exec(ns.a) + cmd + ["serve"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        line = serving.stdout.readline().strip()
        assert line == f"serving {ns.address_a}", line
        host = _host()
        name = f"Office Laser @ {host}._ipp._tcp.local."
        seen = _finish(_watch(ns, 3, 1.5, [name]))
        serving.stdin.close()
        assert serving.stdout.readline().strip() == "stopped"
        assert serving.wait(timeout=30) == 0
        serving = None
        ipp = seen["resolved"][name]
        assert ipp["resolved"] and ipp["seconds"] < 1.0 and ipp["port"] == 8631, ipp
        props = ipp["properties"]
        assert list(props) == ["txtvers", "qtotal", "rp", "ty", "product", "pdl", "URF", "Color", "Duplex", "UUID",
                               "adminurl", "note", "kind", "priority"], props
        assert (props["rp"], props["ty"], props["product"], props["Color"], props["Duplex"]) == \
            ("ipp/print/Office%20Laser", "Acme Laser 5", "(Acme Laser 5)", "T", "T"), props
        assert props["pdl"] == "application/pdf,image/jpeg,image/pwg-raster,image/urf"
        # The subtypes point at the same instance.
        ptrs = {(tuple(r["labels"]), tuple(l.lower() for l in r["target_labels"]))
                for c in _our_responses(seen["captured"], ns.address_a) for r in c["datagram"]["answers"]
                if r["type"] == 12}
        instance = (f"office laser @ {host}".lower(), "_ipp", "_tcp", "local")
        for sub in ("_print", "_universal"):
            assert ((sub, "_sub", "_ipp", "_tcp", "local"), instance) in ptrs, sorted(ptrs)
    finally:
        if serving is not None:
            serving.kill()
            serving.wait()
        if wine is not None:
            wine.close()
        ns.close()
