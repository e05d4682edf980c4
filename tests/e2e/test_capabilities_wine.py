"""The device capabilities of a Wine printer (a queue of the private cupsd, drawn by Wine's
PostScript driver), read by the Windows spooler's unit test under the run's prefix."""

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
