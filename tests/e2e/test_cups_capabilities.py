"""CUPS queues of the private cupsd through the Linux unit tests (run with --target cups): a
queue's device capabilities as its PostScript PPD gives them, and a drawn page's sides as the
job option the scheduler hands the backend."""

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
    r = subprocess.run([test_server, "--gtest_filter=CupsSpoolerCapabilities.TheTestQueueAnswersItsPpd"], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 1 test" in r.stdout and "SKIPPED" not in r.stdout, r.stdout


def test_cups_job_carries_sides(fx):
    queue = fx.add_printer("sge2e_sides")
    test_server = os.path.join(os.path.dirname(fx.target.exe), "test_server")
    if not os.path.isfile(test_server):
        fx.skip("test_server is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env["SPOOLGATE_TEST_CUPS_SIDES_QUEUE"] = queue
    r = subprocess.run([test_server, "--gtest_filter=CupsSpoolerCapabilities.ThePagesGoWithTheirSides"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout, r.stdout + r.stderr
    fx.wait_jobs(queue, 1)
    options = fx.target.spool.job_meta(queue)[0]["options"]
    assert "sides=two-sided-long-edge" in options.split(), options
