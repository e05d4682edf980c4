#!/usr/bin/env python3
"""Job rate of the native program against the size of its job archive: the archive
housekeeping runs after every job, so its cost per job shows as jobs/s.

    bench/archive_bench.py --exe build/linux-release/spoolgate [--before OLD_EXE] [--jobs 2000]
                           [--clients 4] [--reps 3] [--dir /dev/shm]

Archives: empty (the anchor); 50,000 copies of 1 KiB (far below the 1024 MiB quota); 50,000
sparse copies that fill the quota but for 40 KiB (so every ~20 jobs the trim deletes the
oldest). For each program and archive the same jobs (1 KiB each, random) go from `--clients`
loopback clients to one "raw" printer of the directory spooler; a run's time is from the
first connect until every job's .prn is in the printer folder. Prints the median jobs/s of
the repetitions and the ratio to the empty archive of the same program; with --before,
also after/before per archive.

Run by hand on an idle machine, never in CI. Traffic stays on 127.0.0.1; every child is
ended by its pid.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from helpers import end_process, file_text, free_ports, start_process, wait_until  # noqa: E402

QUOTA = 1073741824
JOB = 1024


def fill_archive(folder, count, size, sparse):
    os.makedirs(folder, exist_ok=True)
    now = time.time()
    body = os.urandom(size) if not sparse else b""
    for i in range(count):
        path = os.path.join(folder, f"job_20240101_000000_{i % 1000:03d}_old{i}_9100.prn")
        with open(path, "wb") as f:
            if sparse:
                f.truncate(size)
            else:
                f.write(body)
        t = now - 86400 + i * 0.001  # older than every job of the run, in order
        os.utime(path, (t, t))


def run_once(exe, work, archive_files, sparse, jobs, clients):
    home, spool, temp = (os.path.join(work, d) for d in ("home", "spool", "temp"))
    printer = os.path.join(spool, "bench")
    for d in (home, printer, temp):
        os.makedirs(d)
    if archive_files:
        size = (QUOTA - 40 * 1024) // archive_files if sparse else 1024
        fill_archive(os.path.join(temp, "Spoolgate_jobs"), archive_files, size, sparse)
    port, web = free_ports(2)
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump({"printers": [{"printer_name": "bench", "port": port, "mode": "raw"}], "web_port": web,
                   "language": "en", "enable_lpd": False, "enable_mdns": False}, f)
    env = dict(os.environ, SPOOLGATE_HOME=home, SPOOLGATE_SPOOL_DIR=spool, TEMP=temp, TMPDIR=temp)
    log = os.path.join(work, "out.log")
    proc = start_process([exe, "--headless", "--stop-file", os.path.join(home, "stop")], log, env=env, cwd=home)
    try:
        wait_until(lambda: "Server started." in file_text(log), 60, "Server started.", interval=0.01)
        payload = os.urandom(JOB)
        per = [jobs // clients + (1 if i < jobs % clients else 0) for i in range(clients)]
        errors = []

        def client(n):
            try:
                for _ in range(n):
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        s.sendall(payload)
                        s.shutdown(socket.SHUT_WR)
                        s.recv(1)  # the server's close
            except OSError as e:
                errors.append(e)

        t0 = time.monotonic()
        threads = [threading.Thread(target=client, args=(n,)) for n in per]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        def done():
            return sum(1 for n in os.listdir(printer) if n.endswith(".prn") and not n.startswith(".")) >= jobs

        def done_or_dead():
            if proc.poll() is not None:
                raise RuntimeError(f"the program ended (exit code {proc.returncode}) during the run")
            return done()

        wait_until(done_or_dead, 600, f"{jobs} jobs", interval=0.01)
        took = time.monotonic() - t0
        if errors:
            raise RuntimeError(f"client errors: {errors[:3]}")
        return jobs / took
    finally:
        end_process(proc, grace=60)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--before", help="an earlier build of the program, measured in the same run")
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default="/dev/shm")
    args = ap.parse_args()
    programs = [("after", os.path.abspath(args.exe))]
    if args.before:
        programs.insert(0, ("before", os.path.abspath(args.before)))
    archives = [("empty", 0, False), ("50,000 x 1 KiB", 50000, False), ("50,000 at quota", 50000, True)]
    results = {}
    for rep in range(args.reps):
        for label, exe in programs:
            for name, count, sparse in archives:
                work = tempfile.mkdtemp(prefix="sg-archive-bench-", dir=args.dir)
                try:
                    rate = run_once(exe, work, count, sparse, args.jobs, args.clients)
                except RuntimeError as e:
                    print(f"  rep {rep + 1} {label:6} {name:16} failed: {e}", flush=True)
                    continue
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                results.setdefault((label, name), []).append(rate)
                print(f"  rep {rep + 1} {label:6} {name:16} {rate:8.0f} jobs/s", flush=True)
    print(f"\n{args.jobs} jobs of {JOB} bytes from {args.clients} clients, median of {args.reps}:")
    def median(key):
        return statistics.median(results[key]) if results.get(key) else float("nan")

    for label, _ in programs:
        base = median((label, "empty"))
        for name, _, _ in archives:
            m = median((label, name))
            line = f"  {label:6} {name:16} {m:8.0f} jobs/s  x{m / base:5.2f} of empty"
            if args.before and label == "after":
                line += f"  after/before {m / median(('before', name)):6.2f}"
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
