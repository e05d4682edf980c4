"""PDF through the PDF library the program loads at run time. Under Wine the tests' own
stand-in pdfium.dll (tests/render/fixtures/pdfium_fixture.c, built with the tests) sits beside
a copy of the program: a two-page document in its own small format, posted to the print API,
is rasterised and printed as two pages through the driver. A 32-bit build of the same library
cannot be loaded by the 64-bit program: the status says so and the job is forwarded verbatim.
A page that fails after earlier pages went to the driver aborts the document: nothing prints."""

import os
import shutil

import ps_check
from helpers import post_print

# The stand-in's format: a black top left quarter on page 1, page 2 left white.
TWO_PAGES = b"%PDF-fixture\npage 144 144 mark\npage 144 144\n"
WRONG_ARCHITECTURE = ("pdfium.dll could not be loaded: the file has the wrong architecture (likely 32-bit). "
                      "Replace it with the 64-bit (x64) pdfium.dll shipped in third_party\\pdfium\\.")


def _program_with(fx, exe, variant, tag=""):
    """A copy of `exe` in a folder of its own with the stand-in `variant` beside it."""
    folder = os.path.join(fx.target.root, f"with-pdfium-{variant}{tag}")
    os.makedirs(folder)
    shutil.copy(exe, os.path.join(folder, "spoolgate.exe"))
    shutil.copy(os.path.join(os.path.dirname(exe), "pdfium_fixtures", variant, "pdfium.dll"),
                os.path.join(folder, "pdfium.dll"))
    return os.path.join(folder, "spoolgate.exe")


def _render_printer(fx, printer):
    """The configuration of one render printer and its web port."""
    fx.add_printer(printer)
    ports = fx.free_ports(2)
    return fx.config([(printer, ports[0], "render")], ports[1]), ports


def test_pdf_pages_come_from_the_library_and_a_32_bit_library_sends_pdf_raw(fx):
    exe = fx.target.exe
    printer = "sge2e_pdfium"
    config, ports = _render_printer(fx, printer)
    try:
        fx.target.exe = _program_with(fx, exe, "full")
        server = fx.start_server(config)
        assert post_print(fx, ports[1], f"printer={printer}", TWO_PAGES) == (200, "OK")
        server.wait_for("PDF document rasterised into 2 page(s) with PDFium.", timeout=60)
        server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", timeout=60)
        job = fx.wait_jobs(printer, 1)[0]
        assert job.startswith(b"%!PS"), job[:40]
        pages = ps_check.pages(job)
        assert len(pages) == 2, f"{len(pages)} pages"
        box = pages[0].ink_box()
        assert box is not None, "page 1 is blank"
        # The quarter of a 2-inch page rasterised at 300 dpi prints 1 inch square.
        assert abs((box[2] - box[0]) - 72) <= 2 and abs((box[3] - box[1]) - 72) <= 2, box
        assert pages[1].ink_box() is None, f"page 2 has ink at {pages[1].ink_box()}"
        server.stop()

        fx.target.exe = _program_with(fx, exe, "x86")
        server = fx.start_server(config)
        assert post_print(fx, ports[1], f"printer={printer}", TWO_PAGES) == (200, "OK")
        server.wait_for(WRONG_ARCHITECTURE, timeout=60)
        assert fx.wait_jobs(printer, 2)[1] == TWO_PAGES
        assert server.count("rasterised into") == 0, server.output()
        server.stop()
    finally:
        fx.target.exe = exe


def test_a_page_failing_after_printed_pages_aborts_the_document(fx):
    exe = fx.target.exe
    printer = "sge2e_pdfium_late"
    config, ports = _render_printer(fx, printer)
    # One page renders at a time, one ahead of the printer: pages 1 to 4 are printed first.
    failing = b"%PDF-fixture\n" + b"page 144 144 mark\n" * 5 + b"page 144 144 nobitmap\n"
    try:
        fx.target.exe = _program_with(fx, exe, "full", "-late")
        server = fx.start_server(config)
        status, answer = post_print(fx, ports[1], f"printer={printer}", failing)
        assert status != 200 and answer == "A rendering surface for page 6 could not be created.", (status, answer)
        assert server.count("[render-trace] drawing image page") >= 4, server.output()[-3000:]
        assert post_print(fx, ports[1], f"printer={printer}", TWO_PAGES) == (200, "OK")
        server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", timeout=60)
        (job,) = fx.wait_jobs(printer, 1)
        assert len(ps_check.pages(job)) == 2
        server.stop()
        assert len(fx.jobs(printer)) == 1, "the aborted document printed"
    finally:
        fx.target.exe = exe
