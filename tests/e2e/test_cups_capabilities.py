"""A CUPS queue's device capabilities, read by the CUPS spooler's unit test against a queue
of the private cupsd made with the test PostScript PPD (run with --target cups)."""

import os
import subprocess

MODEL = "Spoolgate Capabilities Printer"


def test_cups_queue_capabilities(fx):
    queue = fx.add_printer("sge2e_caps", driver=MODEL)
    test_server = os.path.join(os.path.dirname(fx.target.exe), "test_server")
    if not os.path.isfile(test_server):
        fx.skip("test_server is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env.update({"SPOOLGATE_TEST_CUPS_QUEUE": queue, "SPOOLGATE_TEST_CUPS_MODEL": MODEL})
    r = subprocess.run([test_server, "--gtest_filter=CupsSpoolerCapabilities.*"], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 1 test" in r.stdout and "SKIPPED" not in r.stdout, r.stdout
