"""Label and receipt printers: a picture posted for a queue whose name marks it as a ZPL or
ESC/POS device arrives as one label in that language, and its graphic decodes back to the
picture; a text job for such a queue goes to the printer driver instead (Wine: PostScript
through the driver; Linux: one PDF document)."""

import re
from urllib.parse import quote

import ps_check
from helpers import post_print, wait_spool_files

W, H = 300, 150          # picture pixels, 300 dpi nominal
DOTS_W, DOTS_H = 203, 102  # at 8 dots/mm


def _picture(x, y):
    """Black with a white window, and a transparent right part that must print as paper."""
    if x >= 200:
        return (0, 0, 0, 0)
    if 40 <= x < 100 and 40 <= y < 100:
        return (255, 255, 255, 255)
    return (0, 0, 0, 255)


def _black(x, y):
    r, g, b, a = _picture(x, y)
    return a > 0 and (g * 587 + r * 299 + b * 114) // 1000 < 128


def _compare(dots, width, height):
    """Every dot whose source neighbourhood is on one side of the threshold matches it."""
    compared = 0
    for y in range(height):
        for x in range(width):
            sx, sy = int((x + 0.5) * W / width), int((y + 0.5) * H / height)
            want = _black(sx, sy)
            near = {_black(min(max(sx + dx, 0), W - 1), min(max(sy + dy, 0), H - 1))
                    for dx in (-4, 0, 4) for dy in (-4, 0, 4)}
            if len(near) > 1:
                continue
            compared += 1
            assert dots[y][x] == want, f"dot {x},{y}: {dots[y][x]} != {want}"
    assert compared > width * height * 0.8, compared


def _bits(row_bytes, width):
    return [bool(row_bytes[x // 8] & (0x80 >> (x % 8))) for x in range(width)]


def _decode_zpl(job):
    text = job.decode("ascii")
    m = re.fullmatch(r"\^XA\n\^CI28\n\^PW(\d+)\n\^LL(\d+)\n\^LH0,0\n\^FO0,0\n\^GFA,(\d+),(\d+),(\d+),"
                     r"((?:[0-9A-F]+\n)+)\n\^PQ1,0,0,Y\n\^XZ\n", text)
    assert m, text[:200]
    width, height, total, total2, per_row = (int(m.group(i)) for i in range(1, 6))
    rows = m.group(6).split("\n")[:-1]
    assert (total, total2, per_row, len(rows)) == (per_row * height, per_row * height, (width + 7) // 8, height)
    return width, height, [_bits(bytes.fromhex(r), width) for r in rows]


def _decode_escpos(job, width):
    assert job.startswith(b"\x1b@") and job.endswith(b"\x1bd\x03\x1dVB\x00"), job[:20]
    at, rows = 2, []
    while job[at:at + 4] == b"\x1dv0\x00":
        per_row = job[at + 4] | job[at + 5] << 8
        count = job[at + 6] | job[at + 7] << 8
        assert per_row == (width + 7) // 8
        at += 8
        for _ in range(count):
            rows.append(_bits(job[at:at + per_row], width))
            at += per_row
    assert job[at:] == b"\x1bd\x03\x1dVB\x00"
    return rows


def _post(fx, port, printer, body):
    return post_print(fx, port, f"printer={quote(printer)}", body)


def test_pictures_become_zpl_and_escpos_labels_and_text_goes_to_the_driver(fx):
    # CUPS queue names (Wine) cannot hold a space; the directory spooler's can.
    zpl = "ZDesigner GK420d" if fx.target.name == "native" else "ZDesigner_GK420d"
    escpos = "POS-80C"
    ports = fx.free_ports(3)
    for name in (zpl, escpos):
        fx.add_printer(name)
    server = fx.start_server(fx.config([(zpl, ports[0], "render"), (escpos, ports[1], "render")], ports[2]))
    picture = ps_check.png(W, H, _picture, alpha=True, dpi=300)

    assert _post(fx, ports[2], zpl, picture) == (200, "OK")
    jobs = fx.wait_jobs(zpl, 1)
    assert len(jobs) == 1
    width, height, dots = _decode_zpl(jobs[0])
    assert (width, height) == (DOTS_W, DOTS_H)
    _compare(dots, width, height)
    server.wait_for(f"Encoded 1 page(s) as ZPL for label printer {zpl} ({len(jobs[0])} bytes).")

    assert _post(fx, ports[2], escpos, picture) == (200, "OK")
    jobs = fx.wait_jobs(escpos, 1)
    dots = _decode_escpos(jobs[0], DOTS_W)
    assert len(dots) == DOTS_H
    _compare(dots, DOTS_W, DOTS_H)

    # Text cannot be encoded: the driver path takes the whole job.
    assert _post(fx, ports[2], zpl, b"Label text\n") == (200, "OK")
    server.wait_for("Label encoding skipped a page (The page carries no raster content.); falling back to the GDI "
                    "render path.")
    server.wait_for(f"Rendered 1 page(s) through the printer driver to {zpl}.")
    if fx.target.name == "wine":
        job = fx.wait_jobs(zpl, 2)[-1]
        assert job.startswith(b"%!PS"), job[:40]
    else:
        # The Linux driver path writes one PDF document beside the label job.
        (job,) = wait_spool_files(fx, zpl, 1, ".pdf")
        assert job.startswith(b"%PDF-"), job[:40]
        assert len(fx.jobs(zpl)) == 1
    assert "Label text" in ps_check.text(job)
    server.stop()
