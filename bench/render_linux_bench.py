#!/usr/bin/env python3
"""Rendering on Linux to PDF, against CUPS's own conversion of the same files to PDF.

    cmake --preset linux-release && cmake --build build/linux-release --target spoolgate
    bench/render_linux_bench.py [--exe build/linux-release/spoolgate] [--reps 3]

Jobs (those of render_bench.py): the 20-page UTF-8 text (English and Chinese, form feeds)
sent to a "render" printer's RAW port (default family, WenQuanYi Micro Hei through the
program's fontconfig alias), and the 6000 x 4000 JPEG posted to /api/print; and the 10-page
Letter text-and-vector PDF of pdf_bench.py posted to /api/print with paper=Letter
(rasterised at 300 dpi by Poppler, printed as 10 raster pages). The native
program runs on the directory spooler; its time runs from the job's last byte until the
.pdf file is in the printer's folder (polled every 2 ms). The anchor is
`cupsfilter -m application/pdf FILE` (texttopdf, imagetopdf) for text and JPEG, timed as a
whole; for the PDF, which CUPS would pass through, `pdftoppm -r 300` of the same file (the
rasterisation alone). Median of the repetitions; ratio = spoolgate / anchor. Peak memory:
the program's VmHWM on a fresh server that printed only that job, and the anchor's largest
process. Loopback only.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402
from pdf_bench import postscript  # noqa: E402
from render_bench import anchor, bench_files, product_job, vm_hwm_kib  # noqa: E402

PRINTER = "sgbench_render_linux"


def pdf_count(fx):
    folder = os.path.join(fx.target.spool.root, PRINTER)
    return sum(1 for n in os.listdir(folder) if n.endswith(".pdf") and not n.startswith("."))


def letter_pdf(root):
    """The 10-page PDF of pdf_bench.py, as bytes and as a file in `root`."""
    ps, pdf = os.path.join(root, "doc.ps"), os.path.join(root, "doc.pdf")
    with open(ps, "w") as f:
        f.write(postscript())
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps], check=True)
    with open(pdf, "rb") as f:
        return f.read(), pdf


def rasterise_anchor(path, root):
    """(seconds, peak KiB) of pdftoppm rasterising the file at 300 dpi."""
    t0 = time.monotonic()
    proc = subprocess.Popen(["pdftoppm", "-r", "300", path, os.path.join(root, "ppm")], stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - t0
    if status != 0:
        raise SystemExit(f"pdftoppm failed on {path} (status {status})")
    for n in os.listdir(root):
        if n.startswith("ppm"):
            os.remove(os.path.join(root, n))
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "linux-release", "spoolgate"))
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    for tool in ("cupsfilter", "convert", "gs", "pdftoppm"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")

    root = tempfile.mkdtemp(prefix="sg-render-linux-bench-")
    target = None
    try:
        text, text_path, jpeg, jpeg_path = bench_files(root)
        pdf, pdf_path = letter_pdf(root)

        target = run_e2e.NativeTarget(args.exe, root)
        fx = run_e2e.Fixture(target)
        fx.add_printer(PRINTER)
        results = {}
        for kind, payload, path in (("text", text, text_path), ("jpeg", jpeg, jpeg_path), ("pdf", pdf, pdf_path)):
            ours, theirs, peaks, their_peaks = [], [], [], []
            for _ in range(args.reps):
                raw_port, web_port = fx.free_ports(2)
                server = fx.start_server(fx.config([(PRINTER, raw_port, "render")], web_port))
                ours.append(product_job(fx, server, {PRINTER: raw_port}, web_port, kind, payload, PRINTER,
                                        lambda: pdf_count(fx)))
                peaks.append(vm_hwm_kib(server.proc.pid))
                server.stop()
                fx.cleanup()
                t, m = rasterise_anchor(path, root) if kind == "pdf" else anchor(path, "application/pdf")
                theirs.append(t)
                their_peaks.append(m)
            results[kind] = (statistics.median(ours), statistics.median(theirs), max(peaks), max(their_peaks), ours,
                             theirs)

        print(f"{'job':<32} {'spoolgate s':>12} {'anchor s':>13} {'ratio':>6}  peak MiB (spoolgate / anchor)")
        for kind, label in (("text", "20-page text, RAW, default font"), ("jpeg", "6000x4000 JPEG, API"),
                            ("pdf", "10-page Letter PDF, API")):
            o, t, p, tp, os_, ts = results[kind]
            print(f"{label:<32} {o:>12.3f} {t:>13.3f} {o / t:>6.2f}  {p / 1024:.0f} / {tp / 1024:.0f}   runs "
                  f"{['%.3f' % x for x in os_]} / {['%.3f' % x for x in ts]}")
    finally:
        if target is not None:
            target.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
