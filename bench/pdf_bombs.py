#!/usr/bin/env python3
"""Hostile PDFs against the server's PDF path: a shared page tree of 90,000 pages, a page that
draws a 20000 x 20000 image ten times, forms nested twelve deep (each drawing the next ten
times), a million `q` operators, and a 10000-point-wide page. Each runs through
build/bench/pdf_bench (300 dpi) in its own process under /usr/bin/time; prints the wall time,
the peak memory (maximum resident set) and the outcome. With --beside, a one-page PDF is
rasterised on a second thread while the hostile one renders, and its own time is printed.
Run: cmake --build build/bench --target pdf_bench && bench/pdf_bombs.py [--bench PATH] [--timeout 120]"""

import argparse
import os
import re
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pdf(objects, xref_size=0):
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + obj + b"\nendobj\n"
    xref = len(out)
    size = max(len(objects) + 1, xref_size)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"0000000000 65535 f \n" * (size - len(objects) - 1)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def one_page(content, extra=(), resources=b"", width=612, height=792):
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R /Resources << " % (width, height)
                + resources + b" >> >>", stream(b"", content)] + list(extra))


def shared_tree(leaves=90000):
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [" + b"3 0 R " * leaves + b"] /Count %d >>" % leaves,
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"], leaves + 1)


def big_image(side=20000, draws=10):
    z = zlib.compressobj(9)
    row = b"\x80" * side
    data = b"".join(z.compress(row * 1000) for _ in range(side // 1000)) + z.flush()
    image = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                   b"/BitsPerComponent 8 /Filter /FlateDecode" % (side, side), data)
    return one_page(b"q 612 0 0 792 0 0 cm /I Do Q " * draws, [image], b"/XObject << /I 5 0 R >>")


def nested_forms(depth=12):
    forms = []
    for k in range(depth):
        last = k + 1 == depth
        res = b"" if last else b" /Resources << /XObject << /X %d 0 R >> >>" % (6 + k)
        forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]" + res,
                            b"0 g 10 10 500 500 re f" if last else b"/X Do " * 10))
    return one_page(b"/X Do", forms, b"/XObject << /X 5 0 R >>")


def q_bomb(size=2 << 20):
    return one_page(b"q " * (size // 2))


def wide_page():
    return one_page(b"0 g 20 20 60 60 re f 9900 20 80 60 re f", width=10000, height=100)


def run(bench, path, timeout, beside=None):
    cmd = ["/usr/bin/time", "-f", "peak %M KB", "timeout", str(timeout), bench, path]
    if beside:
        cmd += ["--beside", beside]
    p = subprocess.run(cmd, capture_output=True, text=True)
    peak = re.search(r"peak (\d+) KB", p.stderr)
    lines = [l for l in (p.stdout + p.stderr).splitlines() if not l.startswith("peak ")]
    outcome = " | ".join(l.strip() for l in lines if l.strip())[:300]
    if p.returncode == 124:
        outcome = "killed at the %d s timeout | " % timeout + outcome
    return (int(peak.group(1)) // 1024 if peak else -1), outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench", "pdf_bench"))
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--beside", action="store_true")
    args = ap.parse_args()
    cases = [("shared page tree, 90000 pages", shared_tree()), ("20000 px image drawn 10 times", big_image()),
             ("forms nested 12 deep", nested_forms()), ("a million q", q_bomb()), ("10000 pt wide page", wide_page())]
    with tempfile.TemporaryDirectory() as tmp:
        normal = os.path.join(tmp, "normal.pdf")
        with open(normal, "wb") as f:
            f.write(one_page(b"0 g 100 100 144 144 re f"))
        for name, data in cases:
            path = os.path.join(tmp, "bomb.pdf")
            with open(path, "wb") as f:
                f.write(data)
            peak, outcome = run(args.bench, path, args.timeout, normal if args.beside else None)
            print(f"{name} ({len(data) // 1024} KB): peak {peak} MB: {outcome}", flush=True)


if __name__ == "__main__":
    main()
