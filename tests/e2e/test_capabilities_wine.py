"""A Wine printer (a queue of the private cupsd, drawn by Wine's PostScript driver) through
the Windows unit tests under the run's prefix: its device capabilities, and a page printed
with sides, whose duplex setting the driver writes into the PostScript."""

import os
import re
import subprocess

from run_e2e import REPO


def test_wine_printer_capabilities(fx):
    printer = fx.add_printer("sge2e_caps_wine")
    test_platform = os.path.join(os.path.dirname(fx.target.exe), "test_platform.exe")
    if not os.path.isfile(test_platform):
        fx.skip("test_platform.exe is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    r = subprocess.run([os.path.join(REPO, "scripts", "wine-run"), test_platform, "--gtest_filter=WinSpooler*"],
                       capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout, r.stdout + r.stderr
    line = re.search(rf"^{re.escape(printer)}: (\d+) papers, default (\S*),", r.stdout, re.M)
    assert line is not None, r.stdout
    assert int(line.group(1)) > 0 and line.group(2), line.group(0)


def test_sides_reach_the_wine_driver(fx):
    printer = fx.add_printer("sge2e_sides_wine")
    test_render = os.path.join(os.path.dirname(fx.target.exe), "test_render.exe")
    if not os.path.isfile(test_render):
        fx.skip("test_render.exe is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env["SPOOLGATE_TEST_PRINTER"] = printer
    r = subprocess.run([os.path.join(REPO, "scripts", "wine-run"), test_render, "--gtest_filter=GdiSides.*"],
                       capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout, r.stdout + r.stderr
    job = fx.wait_jobs(printer, 1)[0]
    # Short-edge binding: the PostScript driver's duplex feature with tumble.
    assert b"DuplexTumble" in job or b"/Tumble true" in job, job[:4000]
