#!/usr/bin/env python3
"""Text jobs on Linux to PDF, against CUPS's own text-to-PDF conversion of the same files.

    cmake --preset linux-release && cmake --build build/linux-release --target spoolgate
    bench/text_pdf_bench.py [--exe build/linux-release/spoolgate] [--reps 5]

Jobs: 20 pages (form feeds between them) of 45 lines each, English only and English mixed
with Chinese (the text of render_bench.py), sent to a "render" printer's RAW port, default
family (WenQuanYi Micro Hei through the program's fontconfig alias); the directory spooler
takes the .pdf. Per repetition a fresh server prints the job twice: "first" is a fresh
server's first text job (fontconfig and the font map are loaded for it), "warm" the next
one. Each time runs from the job's last byte until the .pdf is in the printer's folder
(polled every 1 ms). The anchor is `cupsfilter -m application/pdf FILE` (texttopdf), timed
as a whole, in the same repetition. Medians; ratio = spoolgate / cupsfilter. Loopback only.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from helpers import wait_until  # noqa: E402
from render_bench import anchor, text_job  # noqa: E402

PRINTER = "sgbench_text_pdf"


def english_job():
    pages = []
    for p in range(20):
        lines = [f"Page {p + 1} line {i + 1}: The quick brown fox jumps over the lazy dog. "
                 f"Print server test text, line {i + 1}." for i in range(45)]
        pages.append("\n".join(lines) + "\n")
    return "\f".join(pages).encode("utf-8")


def pdf_count(fx):
    folder = os.path.join(fx.target.spool.root, PRINTER)
    return sum(1 for n in os.listdir(folder) if n.endswith(".pdf") and not n.startswith("."))


def one_job(fx, port, payload):
    before = pdf_count(fx)
    with fx.connect(port) as s:
        s.sendall(payload)
        t0 = time.monotonic()
        s.shutdown(2)
    wait_until(lambda: pdf_count(fx) > before, 120, "the rendered job", 0.001)
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "linux-release", "spoolgate"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--settle", type=float, default=0.0, help="seconds between the start and the first job")
    args = ap.parse_args()
    if shutil.which("cupsfilter") is None and not os.path.exists("/usr/sbin/cupsfilter"):
        raise SystemExit("cupsfilter is needed (Debian: cups, cups-filters)")

    root = tempfile.mkdtemp(prefix="sg-text-pdf-bench-")
    target = None
    try:
        target = run_e2e.NativeTarget(args.exe, root)
        fx = run_e2e.Fixture(target)
        fx.add_printer(PRINTER)
        rows = []
        for label, payload in (("20-page English", english_job()), ("20-page English + Chinese", text_job())):
            path = os.path.join(root, "job.txt")
            with open(path, "wb") as f:
                f.write(payload)
            first, warm, theirs = [], [], []
            for _ in range(args.reps):
                theirs.append(anchor(path, "application/pdf")[0])
                raw_port, web_port = fx.free_ports(2)
                server = fx.start_server(fx.config([(PRINTER, raw_port, "render")], web_port))
                time.sleep(args.settle)
                first.append(one_job(fx, raw_port, payload))
                warm.append(one_job(fx, raw_port, payload))
                server.stop()
                fx.cleanup()
            rows.append((label, statistics.median(first), statistics.median(warm), statistics.median(theirs),
                         first, warm, theirs))

        print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} on "
              f"{os.cpu_count()} cores")
        print(f"{'job':<28} {'first s':>8} {'warm s':>8} {'cupsfilter s':>13} {'first/cf':>9} {'warm/cf':>8}")
        for label, f, w, t, fs, ws, ts in rows:
            print(f"{label:<28} {f:>8.4f} {w:>8.4f} {t:>13.4f} {f / t:>9.2f} {w / t:>8.2f}")
            print(f"    runs first {['%.4f' % x for x in fs]}")
            print(f"    runs warm  {['%.4f' % x for x in ws]}")
            print(f"    runs cf    {['%.4f' % x for x in ts]}")
    finally:
        if target is not None:
            target.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
