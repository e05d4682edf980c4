"""PDF jobs on Linux: Poppler rasterises every page at 300 dpi and the pages print as one PDF
of raster pages (cairo) through the server's spooler. The source documents are made here by
Ghostscript's pdfwrite; Ghostscript also rasterises both sides for the pixel comparison.
A page too large to rasterise and a password-protected document fail with their texts and
print nothing."""

import os
import re
import subprocess
import tempfile
import time

import ps_check
from helpers import native_only, post_print, spool_files
from test_render_linux import _one_pdf, _tool

PAGE_TOO_LARGE = ("Page 2 is too large to rasterise at the requested resolution. Print at a lower resolution or use "
                  "a printer whose driver supports the PDF directly.")
CANNOT_OPEN = "The PDF document could not be opened. It may be damaged or password protected."


def make_pdf(pages, *gs_options):
    """A PDF made by pdfwrite from PostScript pages, each (width_pt, height_pt, drawing)."""
    ps = ["%!PS-Adobe-3.0"]
    for w, h, drawing in pages:
        ps += [f"<< /PageSize [{w} {h}] >> setpagedevice", drawing, "showpage"]
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in.ps"), os.path.join(d, "out.pdf")
        with open(src, "w") as f:
            f.write("\n".join(ps) + "\n")
        subprocess.run([_tool("gs"), "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", *gs_options,
                        f"-sOutputFile={out}", src], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


# Two Letter pages that differ: a black block top left and a grey bar with text, and a
# circle at the bottom right.
TWO_PAGES = [
    (612, 792, "0 setgray 72 600 200 120 rectfill 0.5 setgray 72 300 468 40 rectfill "
               "0 setgray /Helvetica findfont 36 scalefont setfont 100 450 moveto (Spoolgate) show"),
    (612, 792, "0 setgray newpath 450 150 80 0 360 arc fill 1 0 0 setrgbcolor 60 60 100 30 rectfill"),
]


def pdf_info(pdf):
    r = subprocess.run([_tool("pdfinfo"), "-"], input=pdf, capture_output=True, check=True)
    return r.stdout.decode("utf-8", "replace")


def page_images(pdf):
    """(width, height) of every image in the document, in order."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(pdf)
        f.flush()
        r = subprocess.run([_tool("pdfimages"), "-list", f.name], capture_output=True, check=True, text=True)
    return [(int(m.group(1)), int(m.group(2)))
            for m in re.finditer(r"^\s*\d+\s+\d+\s+\w+\s+(\d+)\s+(\d+)", r.stdout, re.M)]


def assert_same_pictures(printed, source, res=36):
    """Page by page, nearly every pixel of the printed document has its source's grey level."""
    ours, theirs = ps_check.pages(printed, res), ps_check.pages(source, res)
    assert len(ours) == len(theirs), (len(ours), len(theirs))
    for n, (a, b) in enumerate(zip(ours, theirs), 1):
        assert (a.width, a.height) == (b.width, b.height), (n, a.width, a.height, b.width, b.height)
        grey = lambda rgb: [sum(rgb[i:i + 3]) // 3 for i in range(0, len(rgb), 3)]  # noqa: E731
        ga, gb = grey(a.rgb), grey(b.rgb)
        off = sum(1 for x, y in zip(ga, gb) if abs(x - y) > 64)
        inked = sum(1 for y in gb if y < 128)
        assert inked > len(gb) * 0.02, f"page {n}: the source has almost no ink"
        assert off <= len(gb) * 0.01, f"page {n}: {off} of {len(gb)} pixels differ from the source"


@native_only
def test_two_page_pdf_prints_as_its_pictures(fx):
    printer, auto = "sge2e_pdf", "sge2e_pdf_auto"
    raw_port, auto_port, web = fx.free_ports(3)
    fx.add_printer(printer)
    fx.add_printer(auto)
    server = fx.start_server(fx.config([(printer, raw_port, "render"), (auto, auto_port, "auto")], web))
    source = make_pdf(TWO_PAGES)

    assert post_print(fx, web, f"printer={printer}&paper=Letter", source) == (200, "OK")
    server.wait_for("PDF document rasterised into 2 page(s) with Poppler.")
    server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.")
    printed = _one_pdf(fx, printer, 0)
    assert spool_files(fx, printer, ".prn") == []
    info = pdf_info(printed)
    assert re.search(r"^Pages:\s+2$", info, re.M) and "612 x 792 pts" in info, info
    # Each page is one 300 dpi picture of the Letter page.
    assert page_images(printed) == [(2550, 3300), (2550, 3300)], page_images(printed)
    assert_same_pictures(printed, source)

    # An automatic printer takes the same way for a PDF on its RAW port.
    fx.send_raw(auto_port, source)
    server.wait_for(f"Rendered 2 page(s) through the printer driver to {auto}.", timeout=60)
    assert len(ps_check.pages(_one_pdf(fx, auto, 0), 18)) == 2
    assert spool_files(fx, auto, ".prn") == []
    server.stop()


@native_only
def test_pdfs_that_cannot_be_rasterised_print_nothing(fx):
    printer = "sge2e_pdf_fail"
    raw_port, web = fx.free_ports(2)
    fx.add_printer(printer)
    server = fx.start_server(fx.config([(printer, raw_port, "render")], web))
    huge = make_pdf([TWO_PAGES[0], (2000, 2000, "0 setgray 100 100 500 500 rectfill")])
    locked = make_pdf(TWO_PAGES, "-sOwnerPassword=owner", "-sUserPassword=user")
    assert b"/Encrypt" in locked
    assert post_print(fx, web, f"printer={printer}", huge) == (500, PAGE_TOO_LARGE)
    assert post_print(fx, web, f"printer={printer}", locked) == (500, CANNOT_OPEN)
    server.wait_for(f"HTTP print job failed for {printer}: {CANNOT_OPEN}")
    # The RAW port reports nothing back; the log says why and nothing reaches the queue.
    fx.send_raw(raw_port, huge)
    server.wait_for(f"Render print failed for {printer}: {PAGE_TOO_LARGE}", timeout=60)
    time.sleep(0.3)
    folder = os.path.join(fx.target.spool.root, printer)
    assert [n for n in os.listdir(folder) if n != "printer.txt"] == [], os.listdir(folder)
    assert "rasterised into" not in server.output()
    server.stop()
