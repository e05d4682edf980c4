#!/usr/bin/env python3
"""Serving a ready 60 MiB driver package over loopback: GET /driver/1.zip from the native
program (the package placed beside it, as on a Linux server) against GET of the same file
from `python3 -m http.server`, in one run; median of REPS alternating downloads each.

    bench/driver_serve_bench.py [--exe build/bench-release/spoolgate] [--reps 9] [--dir /dev/shm]

Loopback only; every process started here is ended by its pid."""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from helpers import end_process, free_ports, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def download(port, path):
    """Seconds for one GET until the server closes, and the body size."""
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        total = 0
        head = b""
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            total += len(b)
            if len(head) < 200:
                head += b[:200]
    took = time.perf_counter() - t0
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0], head[:100]
    return took, total


def wait_port(port, proc, timeout=20):
    def answers():
        if proc.poll() is not None:
            raise SystemExit("the server ended at start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    wait_until(answers, timeout, f"a listener on {port}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "bench-release", "spoolgate"))
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--dir", default="/dev/shm")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="sg-serve-bench-", dir=args.dir)
    procs = []
    try:
        home, spool, www = (os.path.join(work, n) for n in ("home", "spool", "www"))
        for d in (home, os.path.join(spool, "BenchPrinter"), www):
            os.makedirs(d)
        with open(os.path.join(spool, "BenchPrinter", "printer.txt"), "w") as f:
            f.write("driver=Bench Driver\n")
        package = os.path.join(home, "Bench Driver.zip")
        with open(package, "wb") as f:
            f.write(os.urandom(60 << 20))
        shutil.copyfile(package, os.path.join(www, "package.zip"))
        raw, web, py = free_ports(3)
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump({"printers": [{"printer_name": "BenchPrinter", "port": raw, "mode": "raw"}], "web_port": web,
                       "language": "en", "enable_lpd": False, "enable_mdns": False}, f)
        env = dict(os.environ, SPOOLGATE_HOME=home, SPOOLGATE_SPOOL_DIR=spool, TEMP=work, TMPDIR=work)
        ours = subprocess.Popen([args.exe, "--headless"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        procs.append(ours)
        theirs = subprocess.Popen([sys.executable, "-m", "http.server", str(py), "--bind", "127.0.0.1",
                                   "--directory", www], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
        procs.append(theirs)
        wait_port(web, ours)
        wait_port(py, theirs)
        t_ours, t_py = [], []
        for _ in range(args.reps):
            took, size = download(web, "/driver/1.zip")
            assert size > 60 << 20
            t_ours.append(took)
            took, size = download(py, "/package.zip")
            assert size > 60 << 20
            t_py.append(took)
        m_ours, m_py = statistics.median(t_ours), statistics.median(t_py)
        mb = 60 * 1.048576
        print(f"60 MiB package, {args.reps} downloads each, median:")
        print(f"  spoolgate /driver/1.zip: {m_ours * 1000:.1f} ms ({mb / m_ours:.0f} MB/s)")
        print(f"  python3 -m http.server:  {m_py * 1000:.1f} ms ({mb / m_py:.0f} MB/s)")
        print(f"  speed ratio spoolgate/http.server: {m_py / m_ours:.2f} (target >= 1.0)")
    finally:
        for p in procs:
            end_process(p, grace=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
