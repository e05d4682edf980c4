#!/usr/bin/env python3
"""Four PDF jobs (12 Letter pages each, made here with Ghostscript's pdfwrite) rendered at once
at 300 dpi through the render pipeline, with no raster budget and with small ones, each run its
own process under /usr/bin/time: wall time and peak memory (maximum resident set).
Run: cmake --build build/bench --target raster_budget_bench && bench/raster_budget_bench.py"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pdf_bench import postscript  # noqa: E402

BENCH = os.path.join(HERE, "..", "build", "bench", "raster_budget_bench")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=BENCH)
    ap.add_argument("--pages", type=int, default=12)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--print-ms", type=int, default=2000, help="how long each job's pages are held while printing")
    ap.add_argument("--budgets", default="0,700,1400", help="MiB, 0 = no bound")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ps, pdf = os.path.join(tmp, "in.ps"), os.path.join(tmp, "doc.pdf")
        with open(ps, "w") as f:
            f.write(postscript(args.pages))
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps], check=True)
        for budget in args.budgets.split(","):
            res = subprocess.run(["/usr/bin/time", "-f", "%e %M", args.exe, pdf, "--jobs", str(args.jobs),
                                  "--budget-mib", budget, "--print-ms", str(args.print_ms)], capture_output=True, text=True)
            if res.returncode != 0:
                sys.exit(f"budget {budget} failed: {res.stderr}")
            seconds, kib = res.stderr.strip().splitlines()[-1].split()
            print(f"{res.stdout.strip()}; peak RSS {int(kib) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
