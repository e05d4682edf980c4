"""A Wine printer (a queue of the private cupsd, drawn by Wine's PostScript driver) through
the Windows unit tests under the run's prefix: its device capabilities, and a page printed
with sides, whose duplex setting the driver writes into the PostScript."""

import os
import re
import subprocess

from run_e2e import REPO


def _run_unit_test(fx, program, gtest_filter, extra_env=None):
    """Runs one unit test of the Windows build beside the program; its standard output."""
    path = os.path.join(os.path.dirname(fx.target.exe), program)
    if not os.path.isfile(path):
        fx.skip(f"{program} is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env.update(extra_env or {})
    r = subprocess.run([os.path.join(REPO, "scripts", "wine-run"), path, f"--gtest_filter={gtest_filter}"],
                       capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout, r.stdout + r.stderr
    return r.stdout


def test_wine_printer_capabilities(fx):
    printer = fx.add_printer("sge2e_caps_wine")
    out = _run_unit_test(fx, "test_platform.exe", "WinSpooler*")
    line = re.search(rf"^{re.escape(printer)}: (\d+) papers, default (\S*),", out, re.M)
    assert line is not None, out
    assert int(line.group(1)) > 0 and line.group(2), line.group(0)


def test_sides_reach_the_wine_driver(fx):
    printer = fx.add_printer("sge2e_sides_wine")
    _run_unit_test(fx, "test_render.exe", "GdiSides.*", {"SPOOLGATE_TEST_PRINTER": printer})
    job = fx.wait_jobs(printer, 1)[0]
    # Short-edge binding: the PostScript driver's duplex feature with tumble.
    assert b"DuplexTumble" in job or b"/Tumble true" in job, job[:4000]
