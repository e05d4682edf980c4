#!/usr/bin/env python3
"""RAW submission of one 64 MiB file through the product's CUPS spooler, side by side in one
run with `lp -o raw` of the same file to the same queue of a private cupsd.

    bench/cups_submit_bench.py [--exe build/bench/cups_submit_bench] [--reps 5] [--dir /dev/shm]

Both submitters are one process per job, started in alternating order within each
repetition: cups_submit_bench reads the file into memory and makes the RAW submission's
calls (one CUPS job, format application/vnd.cups-raw); lp reads the file and sends it the
same way. Times per job: "submit" until the scheduler has the whole document (spoolgate:
from the open of the queue with the job in memory, as in the server; lp: its whole process,
which reads the file as it sends), "arrive" from the same start until the capture backend's
file of that job is complete, and the whole process (spoolgate's includes reading the file
into memory and start-up).
The median over the repetitions is reported with the ratio lp / spoolgate (above 1.0: the
product is faster). The private cupsd (from tests/e2e/run_e2e.py) keeps its spool, logs
and the captured jobs in the work folder (default tmpfs, so no disk is measured), listens
on a unix socket only, and is ended by its pid.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import run_e2e  # noqa: E402  (the private cupsd of the end-to-end tests)
from helpers import wait_until  # noqa: E402

MiB = 1024 * 1024
QUEUE = "sgbench"


def wait_arrival(cups, job_id, size, timeout=120):
    path = os.path.join(cups.capture_root, QUEUE, f"job-{job_id}.prn")

    def arrived():
        try:
            return os.path.getsize(path) == size
        except OSError:
            return False

    wait_until(arrived, timeout, f"job {job_id} to arrive", interval=0.0005)
    return path


def run_one(kind, args, cups, payload, env):
    """(submit seconds, arrive seconds, process seconds) of one job."""
    if kind == "spoolgate":
        cmd = [args.exe, QUEUE, payload]
    else:
        cmd = ["lp", "-h", cups.socket_path, "-d", QUEUE, "-o", "raw", payload]
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    process = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{kind} failed: {r.stderr.strip()}")
    if kind == "spoolgate":
        m = re.fullmatch(r"([\d.]+) ([\d.]+) CUPS job (\d+)\n", r.stdout)
    else:
        m = re.search(rf"{QUEUE}-(\d+)", r.stdout)
    if not m:
        raise RuntimeError(f"{kind}: no job number in {r.stdout!r}")
    start, submit = (float(m.group(1)), float(m.group(2))) if kind == "spoolgate" else (t0, process)
    path = wait_arrival(cups, int(m.group(m.lastindex)), os.path.getsize(payload))
    arrive = time.monotonic() - start
    os.remove(path)
    return submit, arrive, process


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "bench", "cups_submit_bench"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--dir", default="/dev/shm")
    ap.add_argument("--mib", type=int, default=64)
    args = ap.parse_args()
    if not os.path.isfile(args.exe):
        sys.exit(f"{args.exe} not found; build it: cmake -S bench -B build/bench && cmake --build build/bench")
    work = tempfile.mkdtemp(prefix="sg-cups-bench-", dir=args.dir)
    cups = None
    try:
        cups = run_e2e.PrivateCups(work, extra_conf="LogLevel warn\n")
        cups.add_printer(QUEUE)
        payload = os.path.join(work, "job.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(args.mib * MiB))
        env = dict(os.environ, CUPS_SERVER=cups.socket_path)
        env.pop("SPOOLGATE_SPOOLER", None)
        kinds = ["spoolgate", "lp"]
        results = {k: [] for k in kinds}
        run_one("spoolgate", args, cups, payload, env)  # warm-up, not counted
        run_one("lp", args, cups, payload, env)
        for rep in range(args.reps):
            for kind in (kinds if rep % 2 == 0 else kinds[::-1]):
                results[kind].append(run_one(kind, args, cups, payload, env))
        size_mb = args.mib * MiB / 1e6
        med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
        print(f"RAW submission of {args.mib} MiB to a private cupsd, median of {args.reps} (work folder {args.dir})")
        for k in kinds:
            s, a, p = med[k]
            print(f"  {k:9s}  submit {s * 1000:7.1f} ms ({size_mb / s:6.1f} MB/s)   arrive {a * 1000:7.1f} ms"
                  f"   whole process {p * 1000:7.1f} ms")
        print(f"  ratio lp / spoolgate: submit {med['lp'][0] / med['spoolgate'][0]:.2f}, "
              f"arrive {med['lp'][1] / med['spoolgate'][1]:.2f} (target: at least 1.0)")
    finally:
        if cups is not None:
            cups.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
