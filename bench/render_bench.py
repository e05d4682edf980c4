#!/usr/bin/env python3
"""Rendering through the printer driver under Wine, against CUPS's own conversion of the same
files to PostScript.

    bench/render_bench.py [--exe build/windows/spoolgate.exe] [--reps 3]

Jobs: a 20-page UTF-8 text (mixed English and Chinese, form feeds between pages) sent to a
"render" printer's RAW port (default family, which the test prefix maps to WenQuanYi Micro
Hei), the same text posted to /api/print with font=Liberation Sans (a small font file: Wine's
PostScript driver spends about 20 ms per drawn line with the 5 MB CJK font, see README), and
a 6000 x 4000 JPEG posted to /api/print. The product's time
runs from the job's last byte until the finished spooler document has reached the capture
backend of a private cupsd (Wine's PostScript driver writes the document there when it ends).
The anchor is `cupsfilter -m application/vnd.cups-postscript FILE` (CUPS's text and image
filters to PostScript), timed as a whole. Median of the repetitions; ratios product / anchor.
Peak memory: the program's VmHWM on a fresh server that has printed only the JPEG, and the
anchor's largest process (ru_maxrss over cupsfilter and its filters).
Uses the end-to-end harness (tests/e2e/run_e2e.py) for cupsd, the Wine prefix and the program.
Loopback only.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import run_e2e  # noqa: E402
from helpers import wait_until  # noqa: E402

PRINTER = "sgbench_render"


def text_job():
    pages = []
    for p in range(20):
        lines = [f"Page {p + 1} line {i + 1}: The quick brown fox jumps over the lazy dog. 打印服务器测试文本第{i + 1}行，中英文混排。"
                 for i in range(45)]
        pages.append("\n".join(lines) + "\n")
    return "\f".join(pages).encode("utf-8")


def bench_files(root):
    """The text and JPEG jobs, as bytes and as files in `root`: (text, path, jpeg, path)."""
    text = text_job()
    text_path = os.path.join(root, "job.txt")
    with open(text_path, "wb") as f:
        f.write(text)
    jpeg_path = os.path.join(root, "job.jpg")
    subprocess.run(["convert", "-size", "6000x4000", "gradient:red-blue", "-swirl", "180", "-quality", "90",
                    jpeg_path], check=True)
    with open(jpeg_path, "rb") as f:
        jpeg = f.read()
    return text, text_path, jpeg, jpeg_path


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def anchor(path, mime="application/vnd.cups-postscript"):
    """(seconds, peak KiB) of CUPS converting the file to `mime` (PostScript by default)."""
    t0 = time.monotonic()
    with open(os.devnull, "wb") as out:
        proc = subprocess.Popen(["cupsfilter", "-m", mime, path], stdout=out,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - t0
    if status != 0:
        raise SystemExit(f"cupsfilter failed on {path} (status {status})")
    return elapsed, usage.ru_maxrss


def product_job(fx, server, ports, web, kind, payload, printer=PRINTER, count=None):
    """Seconds from the job's last byte until `count()` (default: the jobs at the queue) grows."""
    if count is None:
        count = lambda: len(fx.target.spool.job_files(printer))  # noqa: E731
    before = count()
    query = f"printer={printer}"
    if kind == "text-liberation":
        query += "&font=Liberation%20Sans"
    if kind == "pdf":
        query += "&paper=Letter"
    if kind == "text":
        with fx.connect(ports[printer]) as s:
            s.sendall(payload)
            t0 = time.monotonic()
            s.shutdown(2)
    else:
        head = (f"POST /api/print?{query} HTTP/1.1\r\nHost: 127.0.0.1:{web}\r\n"
                f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n").encode()
        s = fx.connect(web, timeout=300)
        s.sendall(head + payload)
        t0 = time.monotonic()
    wait_until(lambda: count() > before, 300, "the rendered job", 0.002)
    elapsed = time.monotonic() - t0
    if kind != "text":
        answer = s.recv(4096)
        s.close()
        assert b" 200 OK" in answer, answer[:200]
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "windows", "spoolgate.exe"))
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    for tool in ("cupsfilter", "convert"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")

    root = tempfile.mkdtemp(prefix="sg-render-bench-")
    target = None
    try:
        text, text_path, jpeg, jpeg_path = bench_files(root)
        decoded_mib = 6000 * 4000 * 4 / 1048576

        target = run_e2e.WineTarget(args.exe, root)
        fx = run_e2e.Fixture(target)
        fx.add_printer(PRINTER)
        results = {}
        peak_kib = 0
        baseline_kib = 0
        for kind, payload, path in (("text", text, text_path), ("text-liberation", text, text_path),
                                    ("jpeg", jpeg, jpeg_path)):
            ours, theirs, their_peak = [], [], []
            for rep in range(args.reps):
                ports = fx.free_ports(2)
                server = fx.start_server(fx.config([(PRINTER, ports[0], "render")], ports[1]))
                ours.append(product_job(fx, server, {PRINTER: ports[0]}, ports[1], kind, payload))
                if kind == "jpeg":
                    peak_kib = max(peak_kib, vm_hwm_kib(server.proc.pid))
                elif rep == 0:
                    baseline_kib = max(baseline_kib, vm_hwm_kib(server.proc.pid))
                server.stop()
                fx.cleanup()
                t, m = anchor(path)
                theirs.append(t)
                their_peak.append(m)
            results[kind] = (statistics.median(ours), statistics.median(theirs), max(their_peak), ours, theirs)

        print(f"{'job':<28} {'spoolgate s':>12} {'cupsfilter s':>13} {'ratio':>6}")
        for kind, label in (("text", "20-page text, RAW, default"), ("text-liberation", "same, API, Liberation Sans"),
                            ("jpeg", "6000x4000 JPEG, API")):
            o, t, _, os_, ts = results[kind]
            print(f"{label:<28} {o:>12.3f} {t:>13.3f} {o / t:>6.2f}   runs {['%.3f' % x for x in os_]} / "
                  f"{['%.3f' % x for x in ts]}")
        limit = 2 * decoded_mib + 64
        print(f"peak memory, JPEG job: spoolgate {peak_kib / 1024:.0f} MiB (VmHWM; target <= {limit:.0f} MiB = "
              f"2 x {decoded_mib:.0f} MiB decoded + 64), cupsfilter chain {results['jpeg'][2] / 1024:.0f} MiB; "
              f"spoolgate after a text job {baseline_kib / 1024:.0f} MiB")
    finally:
        if target is not None:
            target.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
