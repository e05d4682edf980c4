"""CUPS queues of the private cupsd through the Linux unit tests (run with --target cups): a
queue's device capabilities as its PostScript PPD gives them, and a drawn page's sides as the
job option the scheduler hands the backend."""

import os
import subprocess

MODEL = "Spoolgate Capabilities Printer"


def _run_unit_test(fx, gtest_filter, extra_env):
    """Runs one test of test_server (beside the program) against the private cupsd."""
    test_server = os.path.join(os.path.dirname(fx.target.exe), "test_server")
    if not os.path.isfile(test_server):
        fx.skip("test_server is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env.update(extra_env)
    r = subprocess.run([test_server, f"--gtest_filter={gtest_filter}"], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout and "SKIPPED" not in r.stdout, \
        r.stdout + r.stderr


def test_cups_queue_capabilities(fx):
    queue = fx.add_printer("sge2e_caps", driver=MODEL)
    _run_unit_test(fx, "CupsSpoolerCapabilities.TheTestQueueAnswersItsPpd",
                   {"SPOOLGATE_TEST_CUPS_QUEUE": queue, "SPOOLGATE_TEST_CUPS_MODEL": MODEL})


def test_cups_job_carries_sides(fx):
    queue = fx.add_printer("sge2e_sides")
    _run_unit_test(fx, "CupsSpoolerCapabilities.ThePagesGoWithTheirSides", {"SPOOLGATE_TEST_CUPS_SIDES_QUEUE": queue})
    fx.wait_jobs(queue, 1)
    options = fx.target.spool.job_meta(queue)[0]["options"]
    assert "sides=two-sided-long-edge" in options.split(), options
