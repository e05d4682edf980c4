"""Rendering on Linux: text and pictures become one PDF document per job, drawn with cairo and
Pango, handed to the directory spooler as one .pdf file. Ghostscript shows what the pages
hold (72 dpi, one pixel per point), poppler's pdftotext and pdffonts what text and fonts
they carry. The printable area starts 12 pt (1/6 inch) from every edge of the paper."""

import os
import shutil
import subprocess
import threading
import time

import ps_check
from helpers import (check_placed, ink_in, native_only, post_print, red_blue, render_server, spool_files,
                     wait_spool_files)
from test_render import TEXT_JOB

EDGE = 12  # pt from the paper's edge to the printable area


def _tool(name):
    if shutil.which(name) is None:
        raise AssertionError(f"{name} is not installed (poppler-utils; scripts/install-deps.sh installs it)")
    return name


def pdf_text(pdf):
    return subprocess.run([_tool("pdftotext"), "-layout", "-", "-"], input=pdf, capture_output=True,
                          check=True).stdout.decode("utf-8", "replace")


def pdf_fonts(pdf):
    r = subprocess.run([_tool("pdffonts"), "-"], input=pdf, capture_output=True, check=True)
    return r.stdout.decode("utf-8", "replace")


def check_text_job(pdf):
    """The two-page text job: both lines on page 1 at the printable area's corner, in the
    CJK font the default family maps to, the text after the form feed on page 2."""
    assert pdf.startswith(b"%PDF-"), pdf[:40]
    pages = ps_check.pages(pdf)
    assert len(pages) == 2, f"{len(pages)} pages"
    assert (pages[0].width, pages[0].height) == (595, 842), (pages[0].width, pages[0].height)  # A4
    box = pages[0].ink_box()
    assert box is not None, "the first page is blank"
    # Two lines of 11 pt text (line step 1.2 x the font's height) from the top left corner.
    assert EDGE - 1 <= box[0] <= EDGE + 3 and EDGE <= box[1] <= EDGE + 6, box
    assert EDGE + 20 <= box[3] <= EDGE + 45, box
    assert box[2] > 120, box  # the English line is about 135 pt long
    # Ink in each line's band: the Chinese line is drawn, not left blank.
    middle = (box[1] + box[3]) // 2
    assert ink_in(pages[0], (box[0], box[1], box[2], middle)), "no ink on line 1"
    assert ink_in(pages[0], (box[0], middle, box[2], box[3])), "no ink on line 2"
    second = pages[1].ink_box()
    assert second is not None and EDGE <= second[1] <= EDGE + 6, second
    text = pdf_text(pdf)
    for line in ("Hello Spoolgate English line", "中文测试行 打印服务器", "Second page here"):
        assert line in text, (line, text)
    assert text.index("中文测试行") < text.index("\f") < text.index("Second page"), text
    fonts = pdf_fonts(pdf)
    assert "WenQuanYi" in fonts, fonts


def _server(fx, printer, mode="render"):
    server, raw_ports, web_port = render_server(fx, [(printer, mode)])
    return server, raw_ports[printer], web_port


def _one_pdf(fx, printer, before):
    pdfs = wait_spool_files(fx, printer, before + 1, ".pdf")
    assert len(pdfs) == before + 1, f"{len(pdfs)} PDF jobs, expected {before + 1}"
    return pdfs[-1]


TOO_MANY_PAGES = ("The document has more than 1000 pages, the most this server prints in one job. "
                  "Nothing of it was printed.")


@native_only
def test_form_feed_bomb_fails_whole_and_keeps_the_log(fx):
    printer = "sge2e_linux_feeds"
    server, raw, _ = _server(fx, printer)
    fx.send_raw(raw, b"\f" * (1 << 20))
    server.wait_for(f"Render print failed for {printer}: {TOO_MANY_PAGES}", 60)
    out = server.output()
    assert f"for printer {printer} in RENDER mode." in out and "Server started." in out, out[-2000:]
    assert server.count("[render-trace] drawing") == 0, out[-2000:]
    assert spool_files(fx, printer, ".pdf") == []
    server.stop()


@native_only
def test_text_job_becomes_one_pdf_with_two_pages(fx):
    printer = "sge2e_linux_text"
    server, raw_port, web = _server(fx, printer)
    fx.send_raw(raw_port, TEXT_JOB)
    server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", 60)
    for step in ("printer opened", "doc started", "geometry queried", "doc finished"):
        assert server.count(f"[render-trace] {step}") == 1, (step, server.output())
    pdfs = wait_spool_files(fx, printer, 1, ".pdf")
    assert len(pdfs) == 1 and spool_files(fx, printer, ".prn") == [], \
        os.listdir(os.path.join(fx.target.spool.root, printer))
    check_text_job(pdfs[0])

    # A long paragraph wraps inside the printable width: English at spaces, Chinese anywhere.
    paragraph = "Auto mode text " + "wrapping words across the page " * 12 + "自动换行的中文句子" * 12
    fx.send_raw(raw_port, (paragraph + "\n").encode("utf-8"))
    pdf = _one_pdf(fx, printer, 1)
    text = " ".join(pdf_text(pdf).split())
    assert "wrapping words across the page wrapping" in text, text
    assert "自动换行的中文句子自动换行" in text.replace(" ", ""), text
    box = ps_check.pages(pdf)[0].ink_box()
    assert EDGE - 1 <= box[0] and box[2] <= 595 - EDGE + 1, box
    assert box[2] >= 595 - EDGE - 30, box  # the lines fill the width
    assert box[3] - box[1] > 4 * 11, box  # several lines

    # Two documents at once, each with its own fonts and surface.
    answers = []
    threads = [threading.Thread(target=lambda body=body: answers.append(post_print(fx, web, f"printer={printer}",
                                                                                  body)))
               for body in (ps_check.png(600, 600, lambda x, y: (0, 0, 0), dpi=300), "并发的文本页\n".encode())]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert answers == [(200, "OK"), (200, "OK")], answers
    pdfs = wait_spool_files(fx, printer, 4, ".pdf")
    assert sorted(len(ps_check.pages(p)) for p in pdfs[-2:]) == [1, 1]
    assert any("并发的文本页" in pdf_text(p) for p in pdfs[-2:])
    server.stop()


def _check_placed(page, width_pt, what, height_pt):
    """At the top of the printable area, centred."""
    return check_placed(page, width_pt, what, height_pt, top=(EDGE - 1, EDGE + 1), centre_slack=2)


@native_only
def test_pictures_land_at_their_natural_size(fx):
    printer = "sge2e_linux_pic"
    server, _, web = _server(fx, printer)
    png300 = ps_check.png(600, 600, red_blue, dpi=300)
    cases = [
        ("PNG 600 px at 300 dpi", png300, "", 144, 144),
        ("JPEG 600 px at 300 dpi", ps_check.convert(png300, "jpg", "-units", "PixelsPerInch", "-density", "300",
                                                     "-quality", "95"), "", 144, 144),
        ("TIFF 600 px at 300 dpi", ps_check.convert(png300, "tiff", "-units", "PixelsPerInch", "-density", "300"), "",
         144, 144),
        ("BMP without resolution", ps_check.bmp(200, 100, lambda x, y: (0, 128, 0)), "", 150, 75),
        ("GIF 192 px", ps_check.convert(ps_check.png(192, 96, lambda x, y: (0, 0, 200)), "gif"), "", 144, 72),
        ("scale=50", png300, "&scale=50", 72, 72),
    ]
    n = 0
    for what, body, query, w, h in cases:
        assert post_print(fx, web, f"printer={printer}{query}", body) == (200, "OK"), what
        n += 1
        pages = ps_check.pages(_one_pdf(fx, printer, n - 1))
        assert len(pages) == 1, (what, len(pages))
        box = _check_placed(pages[0], w, what, h)
        if what.startswith("PNG"):
            # Blue top-left quarter, red elsewhere.
            q = box[0] + 36, box[1] + 36
            assert pages[0].px(*q)[2] > 200 and pages[0].px(*q)[0] < 60, pages[0].px(*q)
            q = box[0] + 108, box[1] + 108
            assert pages[0].px(*q)[0] > 200 and pages[0].px(*q)[2] < 60, pages[0].px(*q)

    # Transparent pixels print white: left half opaque red, right half clear.
    clear = ps_check.png(200, 100, lambda x, y: (255, 0, 0, 255) if x < 100 else (0, 0, 0, 0), alpha=True)
    assert post_print(fx, web, f"printer={printer}", clear) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_pdf(fx, printer, n - 1))[0]
    box = page.ink_box()
    assert box is not None and abs((box[2] - box[0]) - 75) <= 2, box
    assert page.px(box[2] + 20, box[1] + 30) == (255, 255, 255), page.px(box[2] + 20, box[1] + 30)

    # Wider than the page: fit shrinks it to the printable width, keeping its shape.
    wide = ps_check.png(3000, 300, lambda x, y: (0, 0, 200) if x < 1500 else (200, 0, 0), dpi=72)
    assert post_print(fx, web, f"printer={printer}", wide) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_pdf(fx, printer, n - 1))[0]
    box = page.ink_box()
    w, h = box[2] - box[0], box[3] - box[1]
    assert abs(w - (595 - 2 * EDGE)) <= 2 and abs(h - w / 10) <= 2, box
    middle = (box[1] + box[3]) // 2
    left, right = page.px(box[0] + w // 4, middle), page.px(box[0] + 3 * w // 4, middle)
    assert left[2] > 150 and left[0] < 60, left
    assert right[0] > 150 and right[2] < 60, right
    # Monochrome: a colour gradient prints only black and white.
    gradient = ps_check.png(300, 150, lambda x, y: (0, 0, 60) if x < 8 or x >= 292 else (x * 255 // 299, 128, 255 - y),
                            dpi=150)
    assert post_print(fx, web, f"printer={printer}&monochrome=1", gradient) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_pdf(fx, printer, n - 1))[0]
    colours = page.colours_in(_check_placed(page, 144, "monochrome", 72))
    assert colours == {(0, 0, 0), (255, 255, 255)}, sorted(colours)[:10]
    server.stop()


@native_only
def test_paper_copies_and_failures(fx):
    printer = "sge2e_linux_opts"
    server, _, web = _server(fx, printer)
    # The queue's default medium when the job names no paper.
    with open(os.path.join(fx.target.spool.root, printer, "printer.txt"), "w", encoding="utf-8") as f:
        f.write("media=na_letter_8.5x11in\n")
    cases = [
        ("fit=1", (612, 792), 1),
        ("paper=Letter", (612, 792), 1),
        ("paper=A4&orientation=landscape", (842, 595), 1),
        ("paper=100x150", (283, 425), 1),
        # The directory spooler keeps no copy count: the copies are in the document.
        ("copies=2", (612, 792), 2),
    ]
    n = 0
    for query, size, pages in cases:
        assert post_print(fx, web, f"printer={printer}&{query}", b"page text\n") == (200, "OK"), query
        n += 1
        got = ps_check.pages(_one_pdf(fx, printer, n - 1))
        assert len(got) == pages and all((p.width, p.height) == size for p in got), \
            (query, [(p.width, p.height) for p in got])
    failures = [
        ("", b"\x89PNG\r\n\x1a\n" + b"\0" * 200, "The image payload could not be decoded for rendering."),
        ("&font=No%20Such%20Family", b"hello\n", "The text payload could not be rendered."),
        ("&paper=Postcard", b"hello\n", "Unknown paper size: Postcard"),
        # Past the page bound: a page per form feed, or lines flowing over too many pages.
        ("", b"\f" * (1 << 20), TOO_MANY_PAGES),
        ("&fontsize=200", b"\n" * 5000 + b"x", TOO_MANY_PAGES),
    ]
    for query, body, message in failures:
        assert post_print(fx, web, f"printer={printer}{query}", body) == (500, message), (query, message)
    time.sleep(0.5)
    folder = os.path.join(fx.target.spool.root, printer)
    assert len(spool_files(fx, printer, ".pdf")) == n and \
        not any(f.startswith(".partial") for f in os.listdir(folder)), os.listdir(folder)
    server.stop()
