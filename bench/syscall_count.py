#!/usr/bin/env python3
"""System calls the native program makes for one GET / and for one 4 KiB RAW job (directory
spooler), counted by `strace -f -c` attached to the warm server.

    bench/syscall_count.py [--exe build/linux/spoolgate] [--requests 20] [--jobs 20] [--printers 1]

The server is warmed first (a few requests and jobs), then strace attaches to every thread
and counts while N requests (or N jobs) run one after another; an idle window of the same
length is counted too and taken off, so what idle threads do while waiting (time-outs,
stop polls) is not charged to the requests. Prints the per-request table and the total.
Loopback only; the server is ended by its pid."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from helpers import end_process, free_ports, start_process, wait_until  # noqa: E402


def get(port, path="/"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        r.read()


def send_job(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)


def count_prn(folder):
    return sum(1 for n in os.listdir(folder) if n.endswith(".prn"))


def strace_counts(pid, action, out_path, mode=("-c",)):
    """Runs `action` with strace -f -c attached to `pid`; {syscall: calls}."""
    tracer = subprocess.Popen(["strace", "-f", *mode, "-o", out_path, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached to every thread
    started = time.monotonic()
    action()
    elapsed = time.monotonic() - started
    time.sleep(0.3)  # the last close and log line
    tracer.send_signal(2)
    tracer.wait(10)
    counts = {}
    with open(out_path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                counts[m.group(2)] = int(m.group(1))
    return counts, elapsed


def table(title, counts, idle, n):
    print(f"\n{title} (per one, idle taken off)")
    per = {}
    for name in sorted(set(counts) | set(idle)):
        v = (counts.get(name, 0) - idle.get(name, 0)) / n
        if abs(v) >= 0.05:
            per[name] = v
    for name, v in sorted(per.items(), key=lambda kv: -kv[1]):
        print(f"  {name:<20} {v:7.2f}")
    print(f"  {'total':<20} {sum(per.values()):7.2f}")
    return sum(per.values())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "linux", "spoolgate"))
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=20)
    ap.add_argument("--printers", type=int, default=1)
    ap.add_argument("--trace", help="also write each call of one GET / and one job, with its stack, "
                    "to TRACE.get and TRACE.job (strace -k)")
    args = ap.parse_args()
    if not shutil.which("strace"):
        sys.exit("strace is missing (apt-get install strace)")

    work = tempfile.mkdtemp(prefix="sg-syscalls-")
    proc = None
    try:
        home, spool, temp = (os.path.join(work, d) for d in ("home", "spool", "temp"))
        for d in (home, spool, temp):
            os.makedirs(d)
        ports = free_ports(args.printers + 1)
        web = ports[-1]
        printers = []
        for i in range(args.printers):
            os.makedirs(os.path.join(spool, f"bench{i}"))
            printers.append(f'{{"printer_name": "bench{i}", "port": {ports[i]}, "mode": "raw"}}')
        with open(os.path.join(home, "config.json"), "w") as f:
            f.write('{"printers": [%s], "web_port": %d, "language": "en", "enable_lpd": false, '
                    '"enable_mdns": false}\n' % (", ".join(printers), web))
        env = dict(os.environ, SPOOLGATE_HOME=home, SPOOLGATE_SPOOL_DIR=spool, TEMP=temp, TMPDIR=temp)
        proc = start_process([args.exe, "--headless", "--stop-file", os.path.join(home, "stop")],
                             os.path.join(work, "out.log"), env=env)

        def answers():
            try:
                get(web, "/api/printers")
                return True
            except OSError:
                return False

        wait_until(answers, 30, "the web listener")
        folder = os.path.join(spool, "bench0")
        payload = (b"%!PS-Adobe-3.0\n" + b"x" * 4096)[:4096]
        for _ in range(3):  # warm: first-use work (folders, catalogs, sweeps) is not per request
            get(web)
            send_job(ports[0], payload)
        wait_until(lambda: count_prn(folder) == 3, 30, "the warm-up jobs")

        out = os.path.join(work, "strace.txt")
        print(f"load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}, "
              f"{args.printers} printer(s), exe {args.exe}")

        def requests():
            for _ in range(args.requests):
                get(web)

        counts, elapsed = strace_counts(proc.pid, requests, out)
        idle, _ = strace_counts(proc.pid, lambda: time.sleep(elapsed), out)
        table(f"GET / x {args.requests}", counts, idle, args.requests)

        before = count_prn(folder)

        def jobs():
            for i in range(args.jobs):
                send_job(ports[0], payload)
                wait_until(lambda: count_prn(folder) == before + i + 1, 30, "a job's .prn")

        counts, elapsed = strace_counts(proc.pid, jobs, out)
        idle, _ = strace_counts(proc.pid, lambda: time.sleep(elapsed), out)
        table(f"4 KiB RAW job x {args.jobs}", counts, idle, args.jobs)

        if args.trace:
            strace_counts(proc.pid, lambda: get(web), args.trace + ".get", ("-k", "-tt"))
            before = count_prn(folder)
            strace_counts(proc.pid, lambda: (send_job(ports[0], payload),
                                             wait_until(lambda: count_prn(folder) == before + 1, 30, "the job")),
                          args.trace + ".job", ("-k", "-tt"))
    finally:
        if proc is not None:
            end_process(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
