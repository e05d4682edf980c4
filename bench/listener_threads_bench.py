#!/usr/bin/env python3
"""Threads of the native program with many printers, and how fast it takes small jobs spread
over all their ports, for two builds side by side in one run (the anchor: an older build).

    bench/listener_threads_bench.py --exe build/linux/spoolgate [--anchor OLD/spoolgate]
                                    [--printers 1000] [--jobs 4000] [--clients 16] [--dir /dev/shm]

Each program gets `--printers` raw printers on the directory spooler, the web page and LPD
(mDNS off). Reported per program: threads (/proc/PID/status) once "Server started." and the
LPD line are logged and the start-up work has settled (2 s), resident memory then, threads at
the peak of the job burst and 35 s after it (idle workers end after 30 s), and the time for
`--jobs` 64-byte jobs sent by `--clients` threads round-robin over every raw port until
every .prn file is in the spool folders (jobs per second, ratio to the anchor), and the time
from SIGTERM until the program has ended.

Run by hand, never in CI. Traffic stays on 127.0.0.1; every child is ended by its pid.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helpers import end_process, file_text, free_ports, start_process, wait_until  # noqa: E402
from lpd_bench import status  # noqa: E402  (a /proc/PID/status field)


class Server:
    def __init__(self, work, exe, printers):
        self.home = os.path.join(work, "home")
        self.spool = os.path.join(work, "spool")
        self.temp = os.path.join(work, "temp")
        for d in (self.home, self.temp):
            os.makedirs(d)
        ports = free_ports(printers + 2)
        self.raw_ports = ports[:printers]
        self.names = [f"p{i:04d}" for i in range(printers)]
        for n in self.names:
            os.makedirs(os.path.join(self.spool, n))
        config = {"printers": [{"printer_name": n, "port": p, "mode": "raw"} for n, p in zip(self.names, self.raw_ports)],
                  "web_port": ports[-2], "language": "en", "enable_lpd": True, "lpd_port": ports[-1],
                  "enable_mdns": False}
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, SPOOLGATE_HOME=self.home, SPOOLGATE_SPOOL_DIR=self.spool, TEMP=self.temp,
                   TMPDIR=self.temp)
        self.log = os.path.join(work, "spoolgate.log")
        self.proc = start_process([exe, "--headless"], self.log, env=env, cwd=self.home)
        wait_until(lambda: "Server started." in file_text(self.log) and "The LPD listener is active" in file_text(self.log),
                   120, "the server's start")

    def printed(self):
        n = 0
        for name in self.names:
            n += sum(1 for f in os.listdir(os.path.join(self.spool, name)) if f.endswith(".prn") and not f.startswith("."))
        return n

    def close(self):
        end_process(self.proc, grace=60)


def burst(srv, jobs, clients, payload):
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], status(srv.proc.pid, "Threads"))
            time.sleep(0.005)

    def client(k):
        for j in range(k, jobs, clients):
            port = srv.raw_ports[j % len(srv.raw_ports)]
            for _ in range(50):  # a connection refused past the slots is sent again
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        s.sendall(payload)
                        s.shutdown(socket.SHUT_WR)
                        s.recv(1)
                    break
                except OSError:
                    time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    t0 = time.perf_counter()
    senders = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    wait_until(lambda: srv.printed() >= jobs, 300, "every job in the spool folders", interval=0.01)
    elapsed = time.perf_counter() - t0
    done.set()
    watcher.join()
    return elapsed, peak[0]


def measure(exe, work, args):
    srv = Server(work, exe, args.printers)
    try:
        time.sleep(2.0)
        pid = srv.proc.pid
        threads, rss = status(pid, "Threads"), status(pid, "VmRSS")
        payload = b"%!PS-Adobe-3.0\n" + b"x" * 48 + b"\n"
        elapsed, peak = burst(srv, args.jobs, args.clients, payload)
        after = None
        if args.idle_wait > 0:
            time.sleep(args.idle_wait)
            after = status(pid, "Threads")
        t0 = time.perf_counter()
        srv.close()
        stop = time.perf_counter() - t0
        return threads, rss, elapsed, peak, after, stop
    finally:
        srv.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--anchor", help="an older build of the program, measured the same way")
    ap.add_argument("--printers", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=4000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--idle-wait", type=float, default=35.0)
    ap.add_argument("--dir", default="/dev/shm")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))  # the child inherits it
    results = {}
    for label, exe in (("program", args.exe), ("anchor", args.anchor)):
        if exe is None:
            continue
        exe = os.path.abspath(exe)
        if not os.path.isfile(exe):
            sys.exit(f"no program at {exe}")
        work = tempfile.mkdtemp(prefix="sg-threads-bench-", dir=args.dir)
        try:
            results[label] = measure(exe, work, args)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{args.printers} printers (raw, web, LPD), {args.jobs} jobs from {args.clients} clients; "
          f"load {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    for label, (threads, rss, elapsed, peak, after, stop) in results.items():
        later = f", {after} {args.idle_wait:.0f} s after" if after is not None else ""
        print(f"  {label:8s} threads after start {threads:5d}, RSS {rss / 2**20:6.1f} MiB; "
              f"burst {args.jobs / elapsed:7.0f} jobs/s (threads peak {peak}{later}); stop {stop * 1000:.0f} ms")
    if "anchor" in results:
        ratio = results["anchor"][2] / results["program"][2]
        print(f"  jobs/s program / anchor: {ratio:.2f}")


if __name__ == "__main__":
    main()
