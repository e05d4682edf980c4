#!/usr/bin/env python3
"""LPD relay of the native program against sending the same job straight to its raw port,
side by side in one run, plus 1,000 idle LPD connections held open by one client.

    bench/lpd_bench.py [--exe build/bench-release/spoolgate] [--reps 5] [--dir /dev/shm]

(a) One 256 MiB job, three ways, in rotating order per repetition: straight to the raw port,
    through the LPD port in the compact dialect (0x01 with an "l <length>" control line),
    and through the LPD port as a standard RFC 1179 client (receive job, control file, data
    file). A job's time runs from just before connect until the .prn file is in the
    printer's spool folder with its full size. The sender is sendfile() from a file in the
    work folder for all three. Median over repetitions; the ratio is LPD / raw throughput.
(b) 1,000 LPD connections opened and held idle: the server's threads and resident memory
    before and while they are held, how many the server closed at once (past its bound),
    and whether a raw job sent meanwhile prints.

Run by hand on an idle machine, never in CI. Traffic stays on 127.0.0.1; every child is ended
by its pid.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from helpers import end_process, file_text, free_ports, start_process, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MiB = 1024 * 1024
BIG = 256 * MiB
IDLE = 1000
POLL = 0.0005  # s between looks at the spool folder: finer than the times measured


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                v = line.split()[1]
                return int(v) * 1024 if line.rstrip().endswith("kB") else int(v)
    return 0


class Server:
    def __init__(self, work, exe):
        self.home = os.path.join(work, "home")
        self.spool = os.path.join(work, "spool")
        self.temp = os.path.join(work, "temp")
        self.printer = os.path.join(self.spool, "bench")
        for d in (self.home, self.printer, self.temp):
            os.makedirs(d)
        self.raw_port, web, self.lpd_port = free_ports(3)
        config = {"printers": [{"printer_name": "bench", "port": self.raw_port, "mode": "raw"}], "web_port": web,
                  "language": "en", "enable_lpd": True, "lpd_port": self.lpd_port, "enable_mdns": False}
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, SPOOLGATE_HOME=self.home, SPOOLGATE_SPOOL_DIR=self.spool, TEMP=self.temp,
                   TMPDIR=self.temp)
        self.log = os.path.join(work, "spoolgate.log")
        self.proc = start_process([exe, "--headless"], self.log, env=env, cwd=self.home)
        wait_until(lambda: "The LPD listener is active" in file_text(self.log), 30, "the LPD listener", interval=POLL)

    def jobs(self):
        return [os.path.join(self.printer, n) for n in os.listdir(self.printer)
                if n.endswith(".prn") and not n.startswith(".")]

    def clear(self):
        for n in os.listdir(self.printer):
            os.remove(os.path.join(self.printer, n))
        archive = os.path.join(self.temp, "Spoolgate_jobs")
        if os.path.isdir(archive):
            for n in os.listdir(archive):
                os.remove(os.path.join(archive, n))

    def wait_job(self, size, timeout=120):
        def done():
            j = self.jobs()
            return len(j) == 1 and os.stat(j[0]).st_size == size
        wait_until(done, timeout, "the job in the spool folder", interval=POLL)

    def close(self):
        end_process(self.proc, grace=60)


def ack(s):
    b = s.recv(1)
    if b != b"\0":
        raise RuntimeError(f"LPD answered {b!r}")


def send_raw(srv, path, size):
    with socket.create_connection(("127.0.0.1", srv.raw_port)) as s, open(path, "rb") as f:
        s.sendfile(f)


def send_dialect(srv, path, size):
    with socket.create_connection(("127.0.0.1", srv.lpd_port)) as s, open(path, "rb") as f:
        s.sendall(b"\x01bench\0Hbench\nl %d\n\n" % size)
        s.sendfile(f)
        ack(s)


def send_rfc(srv, path, size):
    control = b"Hbench\nPbench\nldfA001bench\nUdfA001bench\n"
    with socket.create_connection(("127.0.0.1", srv.lpd_port)) as s, open(path, "rb") as f:
        s.sendall(b"\x02bench\n")
        ack(s)
        s.sendall(b"\x02%d cfA001bench\n" % len(control))
        ack(s)
        s.sendall(control + b"\0")
        ack(s)
        s.sendall(b"\x03%d dfA001bench\n" % size)
        ack(s)
        s.sendfile(f)
        s.sendall(b"\0")
        ack(s)


def timed(srv, sender, path, size):
    srv.clear()
    t0 = time.perf_counter()
    sender(srv, path, size)
    srv.wait_job(size)
    return time.perf_counter() - t0


def idle_connections(srv, payload_path):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    pid = srv.proc.pid
    before = (status(pid, "Threads"), status(pid, "VmRSS"))
    held = []
    for _ in range(IDLE):
        held.append(socket.create_connection(("127.0.0.1", srv.lpd_port)))
    time.sleep(1.0)
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
    during = (status(pid, "Threads"), status(pid, "VmRSS"))
    srv.clear()
    t0 = time.perf_counter()
    send_raw(srv, payload_path, MiB)
    srv.wait_job(MiB, timeout=30)
    printed = time.perf_counter() - t0
    for s in held:
        s.close()
    return before, during, closed, printed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "bench-release", "spoolgate"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--dir", default="/dev/shm")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    if not os.path.isfile(args.exe):
        sys.exit(f"no program at {args.exe}: build it first (see bench/README.md)")
    work = tempfile.mkdtemp(prefix="sg-lpd-bench-", dir=args.dir)
    srv = None
    try:
        big = os.path.join(work, "big.bin")
        small = os.path.join(work, "small.bin")
        for path, size in ((big, BIG), (small, MiB)):
            with open(path, "wb") as f:
                for _ in range(size // (4 * MiB) or 1):
                    f.write(os.urandom(min(size, 4 * MiB)))
        srv = Server(work, args.exe)
        ways = [("raw", send_raw), ("lpd-dialect", send_dialect), ("lpd-rfc1179", send_rfc)]
        times = {name: [] for name, _ in ways}
        for rep in range(args.reps):
            order = ways[rep % 3:] + ways[:rep % 3]
            for name, sender in order:
                times[name].append(timed(srv, sender, big, BIG))
        raw = statistics.median(times["raw"])
        print(f"(a) one 256 MiB job, median of {args.reps}:")
        for name, _ in ways:
            t = statistics.median(times[name])
            print(f"    {name:12s} {t * 1000:7.0f} ms  {BIG / MiB / t:7.0f} MiB/s  ratio to raw {raw / t:.2f}"
                  f"   (all: {', '.join(f'{x * 1000:.0f}' for x in times[name])} ms)")
        (t0, r0), (t1, r1), closed, printed = idle_connections(srv, small)
        print(f"(b) {IDLE} idle LPD connections: threads {t0} -> {t1}, RSS {r0 / MiB:.1f} -> {r1 / MiB:.1f} MiB, "
              f"{closed} closed by the server at once; a 1 MiB raw job meanwhile printed in {printed * 1000:.0f} ms")
    finally:
        if srv is not None:
            srv.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
