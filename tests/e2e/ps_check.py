"""Looking at a captured PostScript job: pages rasterised by Ghostscript at 72 dpi (one pixel
per point, origin at the top left of the paper), ink extents, and the text Ghostscript
extracts. Also small picture files written without any imaging library."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import zlib


def _gs(*args):
    if shutil.which("gs") is None:
        raise AssertionError("Ghostscript (gs) is not installed")
    return subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", *args], capture_output=True, check=True)


class Page:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def px(self, x, y):
        o = (y * self.width + x) * 3
        return tuple(self.rgb[o:o + 3])

    def ink_box(self, threshold=200):
        """(left, top, right, bottom) of the pixels darker than `threshold` in any channel,
        or None on a blank page."""
        left, top, right, bottom = self.width, self.height, -1, -1
        w = self.width
        for y in range(self.height):
            row = self.rgb[y * w * 3:(y + 1) * w * 3]
            xs = [i // 3 for i in range(0, len(row), 3) if min(row[i], row[i + 1], row[i + 2]) < threshold]
            if xs:
                left, right = min(left, xs[0]), max(right, xs[-1])
                top, bottom = min(top, y), y
        return None if right < 0 else (left, top, right + 1, bottom + 1)

    def colours_in(self, box):
        l, t, r, b = box
        return {self.px(x, y) for y in range(t, b) for x in range(l, r)}


def pages(ps_bytes, res=72):
    d = tempfile.mkdtemp(prefix="ps-check-")
    try:
        src = os.path.join(d, "job.ps")
        with open(src, "wb") as f:
            f.write(ps_bytes)
        _gs("-sDEVICE=ppmraw", f"-r{res}", f"-sOutputFile={d}/p%d.ppm", src)
        out = []
        i = 1
        while os.path.exists(f"{d}/p{i}.ppm"):
            with open(f"{d}/p{i}.ppm", "rb") as f:
                data = f.read()
            m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
            w, h = int(m.group(1)), int(m.group(2))
            out.append(Page(w, h, data[m.end():]))
            i += 1
        return out
    finally:
        shutil.rmtree(d, ignore_errors=True)


def text(ps_bytes):
    d = tempfile.mkdtemp(prefix="ps-text-")
    try:
        src = os.path.join(d, "job.ps")
        with open(src, "wb") as f:
            f.write(ps_bytes)
        # txtwrite gives U+00A0 for the space glyphs of Wine's PostScript.
        return _gs("-sDEVICE=txtwrite", "-sOutputFile=-", src).stdout.decode("utf-8", "replace").replace("\u00a0", " ")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def page_sizes(ps_bytes):
    """The [w h] of every PageSize request in the job, in points."""
    return [(int(float(a)), int(float(b))) for a, b in re.findall(rb"/PageSize\s*\[\s*([\d.]+)\s+([\d.]+)\s*\]", ps_bytes)]


# Pictures -------------------------------------------------------------------------------

def png(width, height, pixel, alpha=False, dpi=None):
    """A PNG whose pixel (x, y) is pixel(x, y): (r, g, b) or (r, g, b, a)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0))
    if dpi:
        ppm = round(dpi / 0.0254)
        out += chunk(b"pHYs", struct.pack(">IIB", ppm, ppm, 1))
    return out + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")


def bmp(width, height, pixel):
    """A 24-bit bottom-up BMP without resolution (counts as 96 dpi)."""
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for y in reversed(range(height)):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)[:3]
            row.extend((b, g, r))
        body.extend(row + b"\0" * (stride - len(row)))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 0, 0, 0, 0)
    return head + info + bytes(body)


def convert(png_bytes, fmt, *options):
    """The PNG converted by ImageMagick into `fmt` (jpg, gif)."""
    if shutil.which("convert") is None:
        raise AssertionError("ImageMagick (convert) is not installed")
    r = subprocess.run(["convert", "png:-", *options, f"{fmt}:-"], input=png_bytes, capture_output=True, check=True)
    return r.stdout
