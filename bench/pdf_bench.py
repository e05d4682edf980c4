#!/usr/bin/env python3
"""PDF at 300 dpi: the server's whole PDF job (build/bench/pdf_bench --print: pages rasterised
and printed as they come into a directory spooler's .pdf) and its rasterisation alone (every
page held) against `pdftoppm -r 300` and Ghostscript's png16m device on the same 10-page
text-and-vector PDF, made here with Ghostscript's pdfwrite. Each program runs as its own
process, in rotating order, on 1 core, on 2 cores (taskset -c 0 / 0,1) and on the whole
machine; prints the median wall time, the largest peak memory (VmHWM via /usr/bin/time), the
ratios and the load average.
Run: cmake --build build/bench --target pdf_bench && bench/pdf_bench.py [--reps 5]"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "..", "build", "bench", "pdf_bench")


def postscript(pages=10):
    out = ["%!PS-Adobe-3.0", "<< /PageSize [612 792] >> setpagedevice"]
    words = "The quick brown fox jumps over the lazy dog while the printer hums along".split()
    for n in range(pages):
        out.append("/Times-Roman findfont 11 scalefont setfont")
        for line in range(60):
            text = " ".join(words[(line + n + i) % len(words)] for i in range(12))
            out.append(f"72 {740 - line * 11} moveto ({text}) show")
        out.append("0.2 setlinewidth")
        for k in range(40):
            out.append(f"newpath 306 396 moveto {100 + k * 10} {100 + k * 5} {500 - k * 7} {300 + k * 9} "
                       f"{200 + k * 3} {700 - k * 4} curveto stroke")
        out.append("0.8 setgray 400 600 120 80 rectfill 0 setgray showpage")
    return "\n".join(out) + "\n"


def timed(cmd):
    res = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"{cmd} failed: {res.stderr}")
    seconds, kib = res.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--exe", default=BENCH)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ps, pdf = os.path.join(tmp, "in.ps"), os.path.join(tmp, "doc.pdf")
        with open(ps, "w") as f:
            f.write(postscript())
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps], check=True)
        programs = {
            "job": [args.exe, pdf, "--print", os.path.join(tmp, "spool")],
            "server": [args.exe, pdf],
            "pdftoppm": ["pdftoppm", "-r", "300", pdf, os.path.join(tmp, "ppm")],
            "gs": ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r300",
                   f"-sOutputFile={os.path.join(tmp, 'gs%02d.png')}", pdf],
        }
        names = list(programs)
        print(f"10 Letter pages at 300 dpi: {10 * 2550 * 3300 * 4 / 2**20:.1f} MiB of rasters; "
              f"{os.cpu_count()} processors; median of {args.reps}")
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        print("| cores | job s | rasterise s | pdftoppm s | gs s | job / pdftoppm | rasterise / pdftoppm "
              "| peak MiB job / rasterise / pdftoppm / gs | job's bound (2 x pdftoppm + 64) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for label, prefix in (("1", ["taskset", "-c", "0"]), ("2", ["taskset", "-c", "0,1"]), ("all", [])):
            runs = {n: [] for n in names}
            for rep in range(args.reps):
                for k in range(len(names)):
                    name = names[(rep + k) % len(names)]
                    runs[name].append(timed(prefix + programs[name]))
            t = {n: statistics.median(r[0] for r in runs[n]) for n in names}
            peak = {n: max(r[1] for r in runs[n]) for n in names}
            print(f"| {label} | {t['job']:.2f} | {t['server']:.2f} | {t['pdftoppm']:.2f} | {t['gs']:.2f} | "
                  f"{t['job'] / t['pdftoppm']:.2f} | {t['server'] / t['pdftoppm']:.2f} | "
                  f"{peak['job']:.0f} / {peak['server']:.0f} / {peak['pdftoppm']:.0f} / {peak['gs']:.0f} | "
                  f"{2 * peak['pdftoppm'] + 64:.0f} |")
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    print("targets: job / pdftoppm <= 1.0 on 2 cores and on all; job's peak <= 2 x pdftoppm's + 64 MiB")


if __name__ == "__main__":
    main()
