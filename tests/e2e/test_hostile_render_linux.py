"""Hostile documents on the native build: each is refused with its text within a bounded time
(a 16 MiB line of text prints, in bounded memory), the server's memory stays bounded, a normal
job on another printer still prints while a hostile one renders, a stop ends a running engine
and a slow PDF within the stop grace, and no engine process or job folder is left behind."""

import os
import re
import struct
import threading
import time
import zlib

import ps_check
from helpers import native_only, post_print, render_server, spool_files, wait_until

# Peak resident memory of the server per case (sanitizer build): a refused document costs
# little; one that the engine renders up to the job's 2 GiB raster bound costs that bound.
SMALL_PEAK_MIB = 768
RASTER_BOUND_PEAK_MIB = 2048 + 768


def png_bomb(side=1, inflated=256 * 1024 * 1024):
    """A grey PNG declaring side x side pixels whose IDAT inflates to `inflated` bytes of zeros."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    z = zlib.compressobj(9)
    block = bytes(1024 * 1024)
    idat = b"".join(z.compress(block) for _ in range(inflated // len(block))) + z.flush()
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def huge_png_header(width=100000, height=100000):
    """A PNG whose header declares more pixels than any page may hold (a few bytes of data)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


def pdf_document(objects, root=1):
    """A PDF with a correct cross-reference table; objects[i] is the body of object i + 1."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for o in offsets:
        out += f"{o:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root {root} 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return bytes(out)


def stream(data, extra=b""):
    return b"<< " + extra + b" /Length " + str(len(data)).encode() + b" >>\nstream\n" + data + b"\nendstream"


def nested_forms_pdf(depth=30):
    """One Letter page whose form draws the next form twice, `depth` levels deep: 2^depth
    rectangles from a document of a few KB."""
    first_form = 5
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /XObject << /F 5 0 R >> >> >>",
        stream(b"/F Do"),
    ]
    for level in range(depth):
        if level == depth - 1:
            objects.append(stream(b"0 0 1 rg 10 10 100 100 re f", b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]"))
        else:
            nxt = first_form + level + 1
            res = f"/Resources << /XObject << /F {nxt} 0 R >> >>".encode()
            objects.append(stream(b"/F Do /F Do", b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + res))
    return pdf_document(objects)


def pages_pdf(contents):
    """Letter pages, one per content stream."""
    n = len(contents)
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(n))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", f"<< /Type /Pages /Kids [{kids}] /Count {n} >>".encode()]
    for i, content in enumerate(contents):
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * i} 0 R >>".encode())
        objects.append(stream(content))
    return pdf_document(objects)


# Seven marked pages, then one nesting more saved graphics states than a page may.
LATE_FAILURE_PDF = pages_pdf([b"0 g 72 72 72 72 re f"] * 7 + [b"q " * 3000 + b"Q " * 3000])
LATE_FAILURE = ("Page 8 of the PDF nests more than 2048 saved graphics states, more than this server renders. "
                "Nothing of it was printed.")


def simple_pdf():
    """One Letter page with a black square an inch from the bottom left."""
    return pdf_document([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        stream(b"0 g 72 72 72 72 re f"),
    ])


# 200,000 small marked pages: the page bound ends them (Letter pages would pass the raster bound first).
PAGE_BOMB_PS = (b"%!PS\n<< /PageSize [36 36] >> setpagedevice\n"
                b"0 1 199999 { pop 4 4 moveto 30 30 lineto stroke showpage } for\n")
BLANK_PAGE_BOMB_PS = b"%!PS\n0 1 199999 { pop showpage } for\n"  # 200,000 blank pages
LOOP_PS = b"%!PS\n{} loop\n"


def _pdf_files(fx, printer):
    return spool_files(fx, printer, ".pdf", ".prn")


def _reset_peak(server):
    with open(f"/proc/{server.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size


def _peak_rss_mib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM for the server")


def _children(pid):
    """Processes whose parent is pid (the engines the server started)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    out.append((int(entry), f.read().replace(b"\0", b" ").decode("utf-8", "replace")))
        except (OSError, IndexError, ValueError):
            continue
    return out


def _job_folders(fx):
    """The engines' job folders left in TEMP (the archive and the one render dump are kept)."""
    return [n for n in os.listdir(fx.target.temp) if n.startswith("Spoolgate_pdl")]


def _server(fx, printers):
    server, _, web = render_server(fx, [(name, "render") for name in printers])
    return server, web


def _timed_post(fx, web, printer, body):
    start = time.monotonic()
    status, answer = post_print(fx, web, f"printer={printer}", body)
    return status, answer, time.monotonic() - start


@native_only
def test_hostile_documents_fail_with_their_texts_in_bounded_memory(fx):
    printer = "sge2e_hostile"
    server, web = _server(fx, [printer])
    cases = [
        # (what, body, answer pattern, seconds allowed, peak MiB allowed)
        ("PNG bomb declaring 1 x 1", png_bomb(), r"compressed data unpacks to more than its 1 x 1 pixels", 30,
         SMALL_PEAK_MIB),
        ("PNG header of 100000 x 100000", huge_png_header(), r"100000 x 100000 pixels, more than", 30, SMALL_PEAK_MIB),
        ("200,000-page PostScript", PAGE_BOMB_PS, r"more than 1000 pages.*Nothing of it was printed", 120,
         SMALL_PEAK_MIB),
        # Blank Letter pages are kept until a marked one comes: the raster bound ends these first.
        ("200,000 blank PostScript pages", BLANK_PAGE_BOMB_PS, r"too large to rasterise.*Nothing of it was printed",
         120, RASTER_BOUND_PEAK_MIB),
        ("a million form feeds", b"\f" * (1024 * 1024), r"more than 1000 pages.*Nothing of it was printed", 60,
         SMALL_PEAK_MIB),
    ]
    for what, body, pattern, allowed, peak_allowed in cases:
        _reset_peak(server)
        status, answer, took = _timed_post(fx, web, printer, body)
        assert status != 200 and re.search(pattern, answer), (what, status, answer)
        assert took < allowed, (what, took)
        peak = _peak_rss_mib(server)
        print(f"    {what}: answered in {took:.1f} s, peak RSS {peak:.0f} MiB")
        assert peak < peak_allowed, (what, f"peak RSS {peak:.0f} MiB")
    assert _pdf_files(fx, printer) == [], _pdf_files(fx, printer)
    # One unbroken 16 MiB line prints, laid out a piece at a time.
    _reset_peak(server)
    status, answer, took = _timed_post(fx, web, printer, b"x" * (16 * 1024 * 1024))
    assert (status, answer) == (200, "OK"), (status, answer)
    assert took < 120, took
    peak = _peak_rss_mib(server)
    print(f"    16 MiB one-line text: printed in {took:.1f} s, peak RSS {peak:.0f} MiB")
    assert peak < SMALL_PEAK_MIB, f"peak RSS {peak:.0f} MiB"
    assert len(_pdf_files(fx, printer)) == 1
    assert _children(server.proc.pid) == []
    code, _ = server.stop()
    assert code == 0
    assert _job_folders(fx) == [], _job_folders(fx)


@native_only
def test_a_page_failing_after_printed_pages_prints_nothing(fx):
    """Pages go to the spooler as they are rasterised, a few ahead: the first pages are in the
    spooler's partial file when page 8 fails, and the document is dropped whole."""
    printer = "sge2e_late_failure"
    server, web = _server(fx, [printer])
    status, answer = post_print(fx, web, f"printer={printer}", LATE_FAILURE_PDF)
    assert status != 200 and answer == LATE_FAILURE, (status, answer)
    assert server.count("[render-trace] drawing image page") >= 4, server.output()[-3000:]
    folder = os.path.join(fx.target.spool.root, printer)
    assert os.listdir(folder) == [], os.listdir(folder)
    # The next job on the printer is whole.
    assert post_print(fx, web, f"printer={printer}", simple_pdf()) == (200, "OK")
    assert len(_pdf_files(fx, printer)) == 1
    server.stop()


@native_only
def test_hostile_pdf_does_not_hold_another_printers_pdf(fx):
    hostile, normal = "sge2e_hostile_pdf", "sge2e_normal_pdf"
    server, web = _server(fx, [hostile, normal])
    answers = {}
    t = threading.Thread(target=lambda: answers.update(hostile=_timed_post(fx, web, hostile, nested_forms_pdf())))
    t.start()
    time.sleep(1.0)  # the nested forms are being drawn
    status, answer, took = _timed_post(fx, web, normal, simple_pdf())
    assert (status, answer) == (200, "OK"), (status, answer)
    assert took < 10, f"the normal PDF took {took:.1f} s beside the hostile one"
    assert t.is_alive() or answers["hostile"][2] > took
    t.join(180)
    assert not t.is_alive(), "the nested-forms PDF was never answered"
    status, answer, _ = answers["hostile"]
    assert status != 200 and "Nothing of it was printed" in answer, (status, answer)
    assert len(_pdf_files(fx, normal)) == 1 and _pdf_files(fx, hostile) == []
    pages = ps_check.pages(open(_pdf_files(fx, normal)[0], "rb").read())
    assert len(pages) == 1


@native_only
def test_stop_ends_a_looping_engine_and_a_slow_pdf_and_sends_nothing(fx):
    printer, pdf_printer = "sge2e_hostile_loop", "sge2e_hostile_slow_pdf"
    server, web = _server(fx, [printer, pdf_printer])
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(_timed_post(fx, web, printer, LOOP_PS))),
               threading.Thread(target=lambda: answers.append(_timed_post(fx, web, pdf_printer, nested_forms_pdf())))]
    for t in threads:
        t.start()
    engines = wait_until(lambda: [p for p, cmd in _children(server.proc.pid) if "gs" in cmd or "gpdl" in cmd], 30)
    assert engines, "no engine was started for the PostScript job"
    time.sleep(1.0)  # the nested forms are being drawn
    start = time.monotonic()
    code, _ = server.stop(timeout=60)
    took = time.monotonic() - start
    assert code == 0
    assert took < 15, f"stop took {took:.1f} s"
    for pid in engines:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z", pid
    for t in threads:
        t.join(30)
    assert _pdf_files(fx, printer) == [] and _pdf_files(fx, pdf_printer) == []
    assert _job_folders(fx) == [], _job_folders(fx)
    assert "Server stopped." in server.output()
