"""Load and faults through the real program, natively (directory spooler): many clients and
jobs across two printers with every job checked by hash, a spool folder on a full disk, and
a restart right after traffic, natively; and, on both programs, 16 clients at once whose
jobs each log under an id of their own. scripts/load-test.sh runs the large version by hand."""

import hashlib
import os
import random
import re
import socket
import subprocess
import threading
import time

from helpers import wait_until

_IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)  # Linux
JOBS = int(os.environ.get("SG_LOAD_JOBS", "2000"))
CLIENTS = int(os.environ.get("SG_LOAD_CLIENTS", "32"))


def _native_only(fx):
    if fx.name != "native":
        # Under Wine every job passes Wine's spooler and a CUPS queue: seconds per job.
        fx.skip("the load and fault cases run on the native program")


def _job_sizes(rng, count):
    """Mostly small jobs, like receipts and labels, some of a page or two, a few larger."""
    sizes = []
    for _ in range(count):
        r = rng.random()
        if r < 0.25:
            sizes.append(rng.randint(13, 64))
        elif r < 0.85:
            sizes.append(rng.randint(65, 16 * 1024))
        elif r < 0.99:
            sizes.append(rng.randint(16 * 1024, 256 * 1024))
        else:
            sizes.append(rng.randint(1024 * 1024, 3 * 1024 * 1024))
    return sizes


def _send_all(ports, jobs, clients, server, limit=60):
    """Sends jobs [(printer index, bytes)] from `clients` threads; returns the failures. The
    first failure, the program's end or `limit` seconds stop every client, so a program that
    crashed or hangs fails the test in bounded time."""
    failures = []
    lock = threading.Lock()
    next_job = [0]
    deadline = time.monotonic() + limit

    def client(k):
        # Each client from its own loopback address, like the hosts of an office: one
        # address may hold only part of the connection slots.
        source = (f"127.0.{1 + k // 250}.{1 + k % 250}", 0)
        while True:
            with lock:
                if failures:
                    return
                if time.monotonic() > deadline or server.proc.poll() is not None:
                    failures.append((next_job[0], "stopped: the program ended or the time ran out"))
                    return
                i = next_job[0]
                next_job[0] += 1
            if i >= len(jobs):
                return
            target, data = jobs[i]
            try:
                with socket.socket() as s:
                    # The port is picked at connect, as for an unbound client, and stays
                    # reusable: these clients' TIME_WAIT ports must never block a later
                    # server's bind of the same port number.
                    s.setsockopt(socket.IPPROTO_IP, _IP_BIND_ADDRESS_NO_PORT, 1)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.settimeout(20)
                    s.bind(source)
                    s.connect(("127.0.0.1", ports[target]))
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                    s.recv(1)  # until the server has the whole job and closes
            except OSError as e:
                with lock:
                    failures.append((i, repr(e)))
                return

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


_ROUTINE = re.compile(r"^\[[^]]*\] (\[job \d+\] )?(Client connected: |Received |Sent |Connection closed with no data)")


def _unusual_lines(server, limit=30):
    """The log lines other than the per-job routine, for a failure message."""
    lines = [l for l in server.output().splitlines() if not _ROUTINE.match(l)]
    return "\n".join(lines[-limit:])


def _check_delivery(fx, printers, expected):
    """Every .prn of each printer is one job sent to it, each job exactly once."""
    problems = []
    for index, printer in enumerate(printers):
        want = expected[index]
        seen = {}
        for path in fx.target.spool.job_files(printer):
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            seen[digest] = seen.get(digest, 0) + 1
        other = expected[1 - index]
        for digest, n in seen.items():
            if digest in other:
                problems.append(f"{printer}: a job sent to the other printer arrived here")
            elif digest not in want:
                problems.append(f"{printer}: a document that matches no job sent ({digest[:12]})")
            elif n > 1:
                problems.append(f"{printer}: a job arrived {n} times")
        missing = [d for d in want if d not in seen]
        if missing:
            problems.append(f"{printer}: {len(missing)} of {len(want)} jobs missing")
    return problems


def test_many_clients_two_printers_every_job_once(fx):
    _native_only(fx)
    printers = [fx.add_printer("sge2e_load_a"), fx.add_printer("sge2e_load_b")]
    port_a, port_b, web_port = fx.free_ports(3)
    server = fx.start_server(fx.config([(printers[0], port_a, "raw"), (printers[1], port_b, "raw")], web_port))

    rng = random.Random(8)
    jobs, expected = [], [set(), set()]
    for i, size in enumerate(_job_sizes(rng, JOBS)):
        target = i % 2
        # A unique head, so no two jobs are equal; the rest random.
        head = f"job {i:06d} for {printers[target]}\n".encode()
        data = (head + os.urandom(max(0, size - len(head))))[:max(size, len(head))]
        jobs.append((target, data))
        expected[target].add(hashlib.sha256(data).hexdigest())
    total = sum(len(d) for _, d in jobs)

    t0 = time.monotonic()
    failures = _send_all([port_a, port_b], jobs, CLIENTS, server, limit=max(60, JOBS // 50))
    if failures:
        state = "running" if server.proc.poll() is None else f"ended with {server.proc.returncode}"
        raise AssertionError(f"sending stopped (program {state}): {failures[:3]}\n" + _unusual_lines(server))
    counts = [len(e) for e in expected]
    def arrived():
        assert server.proc.poll() is None, "the program ended under load:\n" + server.output()[-3000:]
        return all(len(fx.target.spool.job_files(p)) >= n for p, n in zip(printers, counts))

    wait_until(arrived, 60, f"all {JOBS} documents")
    took = time.monotonic() - t0
    # No late extra documents either.
    time.sleep(0.3)
    problems = _check_delivery(fx, printers, expected)
    assert not problems, "\n".join(problems[:20]) + "\n" + _unusual_lines(server)
    print(f"    {JOBS} jobs ({total / 1048576:.1f} MiB) from {CLIENTS} clients delivered in {took:.1f} s "
          f"({JOBS / took:.0f} jobs/s)")
    assert server.proc.poll() is None, "the program ended under load:\n" + _unusual_lines(server)
    assert server.count("Sent ") == JOBS, f"{server.count('Sent ')} 'Sent' lines for {JOBS} jobs"
    for bad in ("failed", "discarded", "rejected", "exceeded", "crashed", "aborted"):
        assert server.count(bad) == 0, f"'{bad}' in the log:\n" + _unusual_lines(server)
    leftovers = [n for p in printers for n in os.listdir(os.path.join(fx.target.spool.root, p))
                 if n.startswith(".")]
    assert not leftovers, f"hidden partial files left: {leftovers[:5]}"
    code, _ = server.stop()
    assert code == 0, f"exit code {code}"


_JOB_LINE = re.compile(r"^\[[^]]*\] \[job (\d+)\] (.*)$")


def test_sixteen_clients_at_once_each_job_logs_under_its_own_id_in_order(fx):
    printer = fx.add_printer("sge2e_ids")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
    clients = 16
    # Each client from its own address with a job of its own size, so a job's lines can be
    # told apart by what they say, not only by the id they carry.
    sizes = {f"127.0.3.{10 + k}": 1000 + 37 * k for k in range(clients)}
    start = threading.Barrier(clients)
    errors = []

    def client(address, size):
        try:
            with socket.socket() as s:
                s.settimeout(30)
                s.bind((address, 0))
                s.connect(("127.0.0.1", port))
                start.wait(10)
                s.sendall(f"job from {address}\n".encode().ljust(size, b"."))
                s.shutdown(socket.SHUT_WR)
                s.recv(1)
        except (OSError, threading.BrokenBarrierError) as e:
            errors.append(f"{address}: {e!r}")

    threads = [threading.Thread(target=client, args=item) for item in sizes.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    deadline = time.monotonic() + 30
    while server.count("Sent ") < clients:
        assert time.monotonic() < deadline, "not every job was sent:\n" + server.output()[-4000:]
        time.sleep(0.05)
    time.sleep(0.3)  # lines that would follow the last "Sent"

    jobs = {}
    for line in server.output().splitlines():
        m = _JOB_LINE.match(line)
        if m:
            jobs.setdefault(int(m.group(1)), []).append(m.group(2))
        else:
            for part in ("Client connected: ", "Received ", "Sent "):
                assert part not in line, f"a line about a job without its id: {line}"
    assert len(jobs) == clients, f"{len(jobs)} job ids for {clients} jobs:\n{server.output()}"
    seen_peers = set()
    for job_id, lines in jobs.items():
        shown = f"job {job_id}:\n    " + "\n    ".join(lines)
        connected = [l for l in lines if l.startswith("Client connected: ")]
        assert len(connected) == 1, shown
        peer = connected[0][len("Client connected: "):].split(" -> ")[0]
        assert peer in sizes and peer not in seen_peers, shown
        seen_peers.add(peer)
        received = [i for i, l in enumerate(lines) if l.startswith("Received ") and " bytes (" in l]
        sent = [i for i, l in enumerate(lines) if l.startswith("Sent ")]
        assert len(received) == 1 and len(sent) == 1, shown
        # This client's own job, and its lines in the order the job went.
        assert lines[received[0]].startswith(f"Received {sizes[peer]} bytes ("), shown
        assert lines[sent[0]] == f"Sent {sizes[peer]} bytes to printer: {printer}", shown
        assert lines.index(connected[0]) == 0 and received[0] < sent[0], shown
        assert all(l.startswith("Queued at ") for l in lines[sent[0] + 1:]), shown
    code, _ = server.stop()
    assert code == 0, f"exit code {code}"


class _SmallDisk:
    """A tmpfs of `mib` MiB mounted on `folder` by this test (needs root)."""

    def __init__(self, fx, folder, mib):
        self.folder = folder
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m,mode=0755", "sge2e-full", folder],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fx.skip(f"cannot mount a tmpfs here ({r.stderr.strip() or 'mount failed'}); full-disk case not run")

    def close(self):
        subprocess.run(["umount", "-l", self.folder], capture_output=True)


def test_full_spool_disk_publishes_no_truncated_job(fx):
    _native_only(fx)
    printer = fx.add_printer("sge2e_full")
    folder = os.path.join(fx.target.spool.root, printer)
    disk = _SmallDisk(fx, folder, 8)
    try:
        port, web_port = fx.free_ports(2)
        server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
        i = 0
        for size in (12 * 1024 * 1024, 9 * 1024 * 1024):  # both larger than the disk
            try:
                fx.send_raw(port, os.urandom(size))
            except (ConnectionResetError, BrokenPipeError):
                pass  # the job streams: the server may close as soon as a write fails
            i, line = server.wait_for(f"WritePrinter failed or incomplete for {printer}: ", after=i + 1)
            assert "No space left on device" in line, line
            assert os.listdir(folder) == [], f"after a failed {size}-byte job: {os.listdir(folder)}"
        # The space of the failed jobs is free again: the next job prints whole.
        ok = os.urandom(5 * 1024 * 1024)
        fx.send_raw(port, ok)
        server.wait_for(f"Sent {len(ok)} bytes to printer: {printer}")
        assert fx.jobs(printer) == [ok]
        assert [n for n in os.listdir(folder) if n.startswith(".")] == []
        server.stop()
    finally:
        fx.cleanup()  # the program must not hold the folder while it is unmounted
        disk.close()


def test_stale_partial_files_are_removed_at_start(fx):
    _native_only(fx)
    printer = fx.add_printer("sge2e_stale")
    folder = os.path.join(fx.target.spool.root, printer)
    # What a killed writer leaves: a hidden partial file named with its (now gone) process id.
    proc = subprocess.Popen(["true"])
    proc.wait()
    stale = os.path.join(folder, f".partial-20240101-120000-000-{proc.pid}-0.prn")
    with open(stale, "wb") as f:
        f.write(b"half a job")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
    assert not os.path.exists(stale), os.listdir(folder)
    fx.send_raw(port, b"after the sweep")
    assert fx.wait_jobs(printer, 1) == [b"after the sweep"]
    server.stop()


def test_restart_right_after_traffic_binds_every_port(fx):
    _native_only(fx)
    printer = fx.add_printer("sge2e_restart")
    port, web_port = fx.free_ports(2)
    config = fx.config([(printer, port, "raw")], web_port)
    sent = []
    for round_ in range(2):
        server = fx.start_server(config)
        assert server.count("could not bind") == 0 and server.count("Failed to bind") == 0, server.output()
        # Traffic: jobs (the client ends first) and pages the server ends first, which leaves
        # its connections in TIME_WAIT on the web port.
        for i in range(3):
            data = f"round {round_} job {i}\n".encode() + os.urandom(2000)
            fx.send_raw(port, data)
            sent.append(data)
            status, _, _ = fx.get(web_port, "/")
            assert status == 200, status
        fx.wait_jobs(printer, len(sent))
        code, _ = server.stop()
        assert code == 0, f"exit code {code}"
    server = fx.start_server(config)
    out = server.output()
    assert server.count("could not bind") == 0 and server.count("Failed to bind") == 0, out
    assert server.count("Web setup page") == 1, out
    assert fx.get(web_port, "/")[0] == 200
    fx.send_raw(port, b"after the restarts")
    assert sorted(fx.wait_jobs(printer, len(sent) + 1)) == sorted(sent + [b"after the restarts"])
    server.stop()
