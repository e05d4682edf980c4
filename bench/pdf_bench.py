#!/usr/bin/env python3
"""PDF rasterisation at 300 dpi: the server's PDF path (build/bench/pdf_bench) against
`pdftoppm -r 300` and Ghostscript's png16m device on the same 10-page text-and-vector PDF,
made here with Ghostscript's pdfwrite. Prints wall time, peak memory and the ratios.
Run: cmake --build build/bench --target pdf_bench && bench/pdf_bench.py"""

import os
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
        sys.exit(f"{cmd[0]} failed: {res.stderr}")
    seconds, kib = res.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024, res.stdout.strip()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ps, pdf = os.path.join(tmp, "in.ps"), os.path.join(tmp, "doc.pdf")
        with open(ps, "w") as f:
            f.write(postscript())
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps], check=True)
        ours = timed([BENCH, pdf])
        theirs = timed(["pdftoppm", "-r", "300", pdf, os.path.join(tmp, "ppm")])
        gs = timed(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r300",
                    f"-sOutputFile={os.path.join(tmp, 'gs%02d.png')}", pdf])
    print(f"server PDF path: {ours[0]:.2f} s, peak {ours[1]:.0f} MiB ({ours[2]})")
    print(f"pdftoppm -r 300: {theirs[0]:.2f} s, peak {theirs[1]:.0f} MiB")
    print(f"gs png16m -r300: {gs[0]:.2f} s, peak {gs[1]:.0f} MiB")
    print(f"ratio to pdftoppm: {ours[0] / theirs[0]:.2f} (target <= 1.1); to gs: {ours[0] / gs[0]:.2f}")


if __name__ == "__main__":
    main()
