"""A Wine printer (a queue of the private cupsd, drawn by Wine's PostScript driver) through
the Windows unit tests under the run's prefix: its device capabilities, and a page printed
with sides, whose duplex setting the driver writes into the PostScript."""

import re

from helpers import run_unit_test


def test_wine_printer_capabilities(fx):
    printer = fx.add_printer("sge2e_caps_wine")
    out = run_unit_test(fx, "test_platform.exe", "WinSpooler*")
    line = re.search(rf"^{re.escape(printer)}: (\d+) papers, default (\S*),", out, re.M)
    assert line is not None, out
    assert int(line.group(1)) > 0 and line.group(2), line.group(0)


def test_sides_reach_the_wine_driver(fx):
    printer = fx.add_printer("sge2e_sides_wine")
    run_unit_test(fx, "test_render.exe", "GdiSides.*", {"SPOOLGATE_TEST_PRINTER": printer})
    job = fx.wait_jobs(printer, 1)[0]
    # Short-edge binding: the PostScript driver's duplex feature with tumble.
    assert b"DuplexTumble" in job or b"/Tumble true" in job, job[:4000]
